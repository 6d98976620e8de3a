// The pairing of the LAN drawer: every invitation, incoming and outgoing, with its six-digit code in
// large digits for the person to compare with the other screen, the other device, the offered room
// and what it shares, its phase and the time left; confirm, decline or cancel. An answer refused
// because the offer or this device's sending rule changed reads the state again and asks again.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { CommandError, lanStatusErrorText } from '../client/errors';
import { useClient } from '../client/context';
import type { LanInvitationStatus, SelectionRule } from '../client/lan';
import { useTexts, type TextKey } from '../i18n/catalog';
import InlineNotice, { noticeText, useNotice } from '../views/InlineNotice';
import { roleOf, type LanRole } from './logic/devices';
import {
  answerArgs,
  answerChoices,
  asksAgain,
  canCancel,
  codeGroups,
  formatCountdown,
  isActivePhase,
  offeredKinds,
  orderInvitations,
  phaseOf,
  ruleSummary,
  secondsLeft,
  shownMembers,
  type InvitationPhase,
  type OfferedKind,
  type RuleMark,
} from './logic/invitations';
import ActionButton from './ActionButton';
import type { LanSectionProps } from './sectionProps';
import './devices.css';

const PHASE_TEXT: Readonly<Record<InvitationPhase, TextKey>> = {
  sending: 'lan_pairing_phase_sending',
  pending: 'lan_pairing_phase_pending',
  accepted: 'lan_pairing_phase_accepted',
  connecting: 'lan_pairing_phase_connecting',
  connected: 'lan_pairing_phase_connected',
  expired: 'lan_pairing_phase_expired',
  declined: 'lan_pairing_phase_declined',
  cancelled: 'lan_pairing_phase_cancelled',
  interrupted: 'lan_pairing_phase_interrupted',
  failed: 'lan_pairing_phase_failed',
  unknown: 'lan_pairing_phase_unknown',
};

const KIND_TEXT: Readonly<Record<OfferedKind, TextKey>> = {
  images: 'lan_pairing_kind_images',
  snippets: 'lan_pairing_kind_snippets',
  files: 'lan_pairing_kind_files',
};

const MARK_TEXT: Readonly<Record<RuleMark, TextKey>> = {
  favorites: 'lan_pairing_mark_favorites',
  pins: 'lan_pairing_mark_pins',
  groups: 'lan_pairing_mark_groups',
  tags: 'lan_pairing_mark_tags',
  notes: 'lan_pairing_mark_notes',
};

// The current time, ticking each second while `ticking`.
function useNow(ticking: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!ticking) return undefined;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [ticking]);
  return now;
}

// The time left of one entry: only this text redraws each second, and only while the drawer is
// shown; when the time runs out it tells its entry, which then takes away the code and the answers.
function Countdown({ expiresAt, ticking, onRanOut }: { expiresAt: number; ticking: boolean; onRanOut(): void }) {
  const { tf } = useTexts();
  const left = secondsLeft(expiresAt, useNow(ticking));
  useEffect(() => {
    if (left === 0) onRanOut();
  }, [left, onRanOut]);
  return (
    <span className="lan-invitation-countdown" role="timer">
      {' · '}
      {tf('lan_pairing_countdown', { time: formatCountdown(left) })}
    </span>
  );
}

export interface PairingSectionProps extends LanSectionProps {
  // Whether the drawer is shown: closed, it stays mounted but no countdown ticks.
  open?: boolean;
}

export default function PairingSection({ status, discovery, reread, open = true }: PairingSectionProps) {
  const { t, tf } = useTexts();
  const client = useClient();
  const { notice, show, showError, closeNotice } = useNotice();
  const [working, setWorking] = useState<string | null>(null);
  const invitations = useMemo(() => orderInvitations(discovery?.invitations ?? []), [discovery]);
  const role = roleOf(status.state);

  const answer = useCallback(
    async (invitation: LanInvitationStatus, accept: boolean) => {
      setWorking(`${accept ? 'confirm' : 'decline'}:${invitation.id}`);
      try {
        await client.answerLanInvitation(answerArgs(invitation, accept, status.scope.selection));
        show('info', noticeText(accept ? 'lan_pairing_confirmed' : 'lan_pairing_declined', { name: invitation.deviceName }));
      } catch (error) {
        const code = error instanceof CommandError && typeof error.value === 'string' ? error.value : null;
        // What the person compared is out of date: the read below shows the new offer to confirm.
        if (asksAgain(code)) show('error', noticeText(code === 'SYNC_PAIR_OFFER_CHANGED' ? 'lan_pairing_offer_changed' : 'lan_pairing_sending_changed'));
        else showError(error);
      } finally {
        setWorking(null);
        reread();
      }
    },
    [client, reread, show, showError, status.scope.selection, t, tf],
  );

  const cancel = useCallback(
    async (invitation: LanInvitationStatus) => {
      setWorking(`cancel:${invitation.id}`);
      try {
        await client.cancelLanInvitation(invitation.id);
        show('info', noticeText('lan_pairing_cancelled', { name: invitation.deviceName }));
      } catch (error) {
        showError(error);
      } finally {
        setWorking(null);
        reread();
      }
    },
    [client, reread, show, showError, tf],
  );

  if (invitations.length === 0 && notice === null) return null;
  return (
    <section className="lan-pairing" aria-labelledby="lan-pairing-title">
      <h3 id="lan-pairing-title" className="lan-section-title">{t('lan_pairing_title')}</h3>
      <InlineNotice notice={notice} onClose={closeNotice} />
      {invitations.length > 0 ? (
        <ul className="lan-invitation-list" aria-label={t('lan_pairing_list')}>
          {invitations.map((invitation) => (
            <InvitationCard
              key={invitation.id}
              invitation={invitation}
              role={role}
              ticking={open}
              sending={status.scope.selection}
              working={working}
              onAnswer={(accept) => void answer(invitation, accept)}
              onCancel={() => void cancel(invitation)}
            />
          ))}
        </ul>
      ) : null}
    </section>
  );
}

interface InvitationCardProps {
  invitation: LanInvitationStatus;
  role: LanRole;
  ticking: boolean;
  sending: SelectionRule;
  working: string | null;
  onAnswer(accept: boolean): void;
  onCancel(): void;
}

function InvitationCard({ invitation, role, ticking, sending, working, onAnswer, onCancel }: InvitationCardProps) {
  const texts = useTexts();
  // The entry reads the clock when it draws; its countdown redraws it once, when the time runs out.
  const [, redraw] = useState(0);
  const ranOutNow = useCallback(() => redraw((n) => n + 1), []);
  const now = Date.now();
  const { t, tf } = texts;
  const name = invitation.deviceName;
  const incoming = invitation.direction === 'incoming';
  const active = isActivePhase(invitation.phase);
  const left = secondsLeft(invitation.expiresAt, now);
  const choices = answerChoices(invitation, role, now);
  const ranOut = active && left === 0;
  const separator = t('lan_pairing_list_separator');
  const kinds = offeredKinds(invitation.scope).map((kind) => t(KIND_TEXT[kind]));
  const heading = tf(incoming ? 'lan_pairing_incoming' : 'lan_pairing_outgoing', { name });
  return (
    <li className={`lan-invitation${active ? '' : ' lan-invitation-ended'}`} aria-label={heading}>
      <div className="lan-invitation-head">
        <span className="lan-invitation-title">{heading}</span>
        <span className="lan-invitation-phase">
          {t(PHASE_TEXT[phaseOf(invitation.phase)])}
          {active && !ranOut ? <Countdown expiresAt={invitation.expiresAt} ticking={ticking} onRanOut={ranOutNow} /> : null}
        </span>
      </div>
      {invitation.pairingCode && active && !ranOut ? (
        <>
          <div className="lan-pairing-code" role="img" aria-label={tf('lan_pairing_code_label', { code: spokenDigits(invitation.pairingCode) })}>
            {codeGroups(invitation.pairingCode).map((group, index) => (
              <span key={index} className="lan-pairing-code-group" aria-hidden="true">{group}</span>
            ))}
          </div>
          {/* The comparison is asked only where this device can confirm; the hints below say why not. */}
          {choices.confirm ? <p className="lan-pairing-compare">{tf('lan_pairing_compare', { name })}</p> : null}
        </>
      ) : null}
      {invitation.phase === 'sending' && !ranOut ? <p className="lan-drawer-hint">{t('lan_pairing_waiting_code')}</p> : null}
      {ranOut ? <p className="lan-drawer-hint">{t('lan_pairing_ran_out')}</p> : null}
      {active ? (
        <div className="lan-invitation-offer">
          <div>{membersText(invitation.members, texts)}</div>
          <div>{kinds.length > 0 ? tf('lan_pairing_offers', { kinds: kinds.join(separator) }) : t('lan_pairing_offers_nothing')}</div>
          {incoming && choices.confirm ? <div>{tf('lan_pairing_sending', { rule: ruleText(sending, texts) })}</div> : null}
        </div>
      ) : null}
      {invitation.error ? <p className="lan-invitation-error">{lanStatusErrorText(invitation.error, texts)}</p> : null}
      {incoming && invitation.phase === 'pending' && !ranOut && role !== 'idle' ? <p className="lan-drawer-hint">{t('lan_pairing_busy_here')}</p> : null}
      {!incoming && invitation.phase === 'pending' && !ranOut && role !== 'host' ? <p className="lan-drawer-hint">{t('lan_pairing_host_required')}</p> : null}
      <div className="lan-invitation-actions">
        {choices.confirm ? (
          <ActionButton action={`confirm:${invitation.id}`} working={working} primary label={tf('lan_pairing_confirm_label', { name })} onClick={() => onAnswer(true)}>
            {t('lan_pairing_confirm')}
          </ActionButton>
        ) : null}
        {choices.decline ? (
          <ActionButton action={`decline:${invitation.id}`} working={working} label={tf('lan_pairing_decline_label', { name })} onClick={() => onAnswer(false)}>
            {t('lan_pairing_decline')}
          </ActionButton>
        ) : null}
        {canCancel(invitation) && !ranOut ? (
          <ActionButton action={`cancel:${invitation.id}`} working={working} label={tf('lan_pairing_cancel_label', { name })} onClick={onCancel}>
            {t('lan_pairing_cancel')}
          </ActionButton>
        ) : null}
      </div>
    </li>
  );
}

// The room's members in words: none yet, a few by name, or the first ones and how many more.
function membersText(members: readonly { name: string }[], { t, tf }: ReturnType<typeof useTexts>): string {
  if (members.length === 0) return t('lan_pairing_no_members');
  const { names, more } = shownMembers(members);
  const list = names.join(t('lan_pairing_list_separator'));
  return more > 0 ? tf('lan_pairing_members_more', { names: list, count: more }) : tf('lan_pairing_members', { names: list });
}

// Digit by digit, so a screen reader reads the code as it is compared rather than as a number.
function spokenDigits(code: string): string {
  return code.split('').join(' ');
}

// The sending rule in words: every new record of the shared kinds, or only the marked ones.
function ruleText(rule: SelectionRule, { t, tf }: ReturnType<typeof useTexts>): string {
  const summary = ruleSummary(rule);
  const marks = summary.marks.map((mark) => t(MARK_TEXT[mark])).join(t('lan_pairing_list_separator'));
  const base = !summary.markedOnly
    ? t('lan_pairing_rule_all')
    : summary.marks.length > 0
      ? tf('lan_pairing_rule_marked', { marks })
      : t('lan_pairing_rule_marked_none');
  return summary.includeExisting ? base + t('lan_pairing_rule_existing') : base;
}
