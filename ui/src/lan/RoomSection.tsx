// The room of the LAN sync drawer: host one or join one with an invitation, leave it, see who is
// in it, how often it syncs and what this device sends, and the remembered room that reconnects.
import Button from 'antd/es/button';
import Input from 'antd/es/input';
import Popconfirm from 'antd/es/popconfirm';
import Segmented from 'antd/es/segmented';
import Switch from 'antd/es/switch';
import theme from 'antd/es/theme';
import CopyOutlined from '@ant-design/icons/es/icons/CopyOutlined';
import EyeInvisibleOutlined from '@ant-design/icons/es/icons/EyeInvisibleOutlined';
import EyeOutlined from '@ant-design/icons/es/icons/EyeOutlined';
import WarningOutlined from '@ant-design/icons/es/icons/WarningOutlined';
import dayjs from 'dayjs';
import { memo, useCallback, useEffect, useId, useMemo, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { useClient } from '../client/context';
import { CommandError, lanStatusErrorText } from '../client/errors';
import { LAN_SYNC_INTERVALS, type LanDiscoveryStatus, type LanSyncStatus, type SelectionRule } from '../client/lan';
import { useTexts, type TextKey } from '../i18n/catalog';
import InlineNotice, { errorDetailNotice, noticeText, useNotice } from '../views/InlineNotice';
import ScopeEditor from './ScopeEditor';
import type { LanSectionProps } from './sectionProps';
import {
  draftChanges, draftScope, EMPTY_DRAFT, ruleProblem, sameRule, scopePatch, withRule, withSwitch,
  type ScopeDraft, type ScopeSwitchKey,
} from './logic/scope';
import { fileWarningParts, invitationProblem, memberRows, rejoinOffered, stopRequest } from './logic/room';

// How many members fit before their list scrolls.
const MEMBERS_BEFORE_SCROLL = 8;

// The code a command failed with, when its answer was one.
function failureCode(error: unknown): string | null {
  return error instanceof CommandError && typeof error.value === 'string' ? error.value : null;
}

export default function RoomSection({ status, discovery, applyStatus, reread, compact }: LanSectionProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const { token } = theme.useToken();
  const { notice, show, showError, closeNotice } = useNotice();
  const [busy, setBusy] = useState<string | null>(null);
  const [draft, setDraft] = useState<ScopeDraft>(EMPTY_DRAFT);
  const [startInterval, setStartInterval] = useState<number | null>(null);
  const [invitationInput, setInvitationInput] = useState('');
  const [inputProblem, setInputProblem] = useState<string | null>(null);
  const [filesConfirm, setFilesConfirm] = useState(false);
  const [invitationShown, setInvitationShown] = useState(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const ids = useId();

  const running = status.state !== 'stopped';
  // Leaving or entering a room starts the editing afresh: what was drafted belonged to the other.
  useEffect(() => {
    setDraft(EMPTY_DRAFT);
    setFilesConfirm(false);
    setInvitationShown(false);
  }, [status.state]);

  // Runs one command at a time; a status answer is shown at once, any other answer re-reads.
  const run = useCallback(async <T,>(name: string, action: () => Promise<T>, done?: (answer: T) => void): Promise<boolean> => {
    setBusy(name);
    try {
      const answer = await action();
      if (!live.current) return true;
      done?.(answer);
      return true;
    } catch (error) {
      if (live.current) showError(error);
      return false;
    } finally {
      if (live.current) setBusy(null);
    }
  }, [showError]);
  const tookStatus = (next: LanSyncStatus) => applyStatus(next);
  const tookDiscovery = (_next: LanDiscoveryStatus) => reread();

  // The editor is the section's largest part: it draws again only when the scope or the draft
  // changed, not on every sync round's new counts.
  const shownScope = useMemo(() => draftScope(status.scope, draft), [status.scope, draft]);
  const edited = draftChanges(status.scope, draft);
  const ruleEdited = !sameRule(status.scope.selection, shownScope.selection);
  const problem = ruleProblem(shownScope.selection);

  const liveScope = status.scope;
  const onSwitch = useCallback((key: ScopeSwitchKey, value: boolean) => setDraft((d) => withSwitch(liveScope, d, key, value)), [liveScope]);
  const onRule = useCallback((rule: SelectionRule) => setDraft((d) => withRule(liveScope, d, rule)), [liveScope]);

  const applyScope = () => {
    const patch = scopePatch(status.scope, shownScope);
    // Without a room only the rule can be stored; the kinds wait for the start.
    const sent = running ? patch : { selection: patch.selection };
    void run('scope', () => client.setLanSyncScope(sent), (next) => {
      tookStatus(next);
      setDraft((d) => (running ? EMPTY_DRAFT : { switches: d.switches }));
      show('info', noticeText(running ? 'lan_room_scope_applied' : 'lan_room_scope_rule_saved'));
    });
  };

  const interval = startInterval ?? status.intervalSeconds;
  const start = () => {
    void run('start', async () => {
      // The host takes the stored rule, so an edited rule is stored first.
      if (ruleEdited) applyStatus(await client.setLanSyncScope({ selection: shownScope.selection }));
      return client.startLanSync(status.deviceName, interval, shownScope);
    }, (next) => {
      tookStatus(next);
      setStartInterval(null);
    });
  };

  const join = () => {
    const problemKey = invitationProblem(invitationInput);
    if (problemKey !== null) {
      setInputProblem(t(problemKey));
      return;
    }
    setInputProblem(null);
    void run('join', () => client.joinLanSync(status.deviceName, invitationInput.trim()), (next) => {
      tookStatus(next);
      setInvitationInput('');
    });
  };

  const stop = async (confirmed: boolean) => {
    setFilesConfirm(false);
    setBusy('stop');
    try {
      // A member names the session it leaves; only the status as read carries its number.
      const seen = status.state === 'connected' && status.fileSession === undefined ? await client.getLanSyncStatus() : status;
      const next = await client.stopLanSync(stopRequest(seen, confirmed));
      if (live.current) applyStatus(next);
    } catch (error) {
      if (!live.current) return;
      const code = failureCode(error);
      if (code === 'SYNC_DISCONNECT_CONFIRM_FILES') setFilesConfirm(true);
      else {
        showError(error);
        if (code === 'SYNC_SESSION_EXPIRED') reread();
      }
    } finally {
      if (live.current) setBusy(null);
    }
  };

  const copyInvitation = (text: string) => {
    void client.writeClipboardText(text).then(() => {
      if (live.current) show('info', noticeText('lan_room_invitation_copied'));
    }, (error: unknown) => {
      if (live.current) show('error', noticeText('lan_room_invitation_copy_failed', { error: errorDetailNotice(error) }));
    });
  };

  const gap = compact ? token.paddingXS : token.paddingSM;
  const muted: CSSProperties = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  const row: CSSProperties = { display: 'flex', flexWrap: 'wrap', gap, alignItems: 'center' };
  const heading: CSSProperties = { fontSize: token.fontSize, fontWeight: token.fontWeightStrong, margin: 0 };
  const intervalOptions = LAN_SYNC_INTERVALS.map((seconds) => ({ value: seconds, label: tf('lan_room_interval_option', { count: seconds }) }));
  const coordinatorName = status.peers.find((peer) => peer.id === status.coordinatorPeerId)?.name;
  const isBusy = busy !== null;

  const intervalPicker = (value: number, onChange: (seconds: number) => void) => (
    <div style={row}>
      <span id={`${ids}-interval`}>{t('lan_room_interval')}</span>
      <Segmented<number>
        size="small"
        aria-labelledby={`${ids}-interval`}
        options={intervalOptions}
        value={value}
        disabled={isBusy}
        onChange={onChange}
      />
    </div>
  );

  const scopeBlock = (
    <section aria-labelledby={`${ids}-scope`} style={{ display: 'grid', gap: token.paddingXS }}>
      <h4 id={`${ids}-scope`} style={heading}>{t('lan_room_scope_title')}</h4>
      {!running && !compact ? <div style={muted}>{t('lan_room_scope_hint_stopped')}</div> : null}
      <ScopeEditor scope={shownScope} onSwitch={onSwitch} onRule={onRule} disabled={isBusy} compact={compact} />
      {edited ? (
        <div style={row}>
          {running || ruleEdited ? (
            <Button size="small" type="primary" loading={busy === 'scope'} disabled={isBusy || problem !== null} onClick={applyScope}>
              {t(running ? 'lan_room_scope_apply' : 'lan_room_scope_rule_save')}
            </Button>
          ) : null}
          <Button size="small" disabled={isBusy} onClick={() => setDraft(EMPTY_DRAFT)}>{t('lan_room_scope_discard')}</Button>
        </div>
      ) : null}
    </section>
  );

  let body: ReactNode;
  if (!running) {
    body = (
      <>
        <div style={muted}>{t('lan_room_state_stopped')}</div>
        <section aria-labelledby={`${ids}-host`} style={{ display: 'grid', gap: token.paddingXS }}>
          <h4 id={`${ids}-host`} style={heading}>{t('lan_room_host_heading')}</h4>
          {!compact ? <div style={muted}>{t('lan_room_host_hint')}</div> : null}
          <div style={row}>
            {intervalPicker(interval, setStartInterval)}
            <Button type="primary" size="small" loading={busy === 'start'} disabled={isBusy || problem !== null} onClick={start}>
              {t('lan_room_start')}
            </Button>
          </div>
        </section>
        <section aria-labelledby={`${ids}-join`} style={{ display: 'grid', gap: token.paddingXS }}>
          <h4 id={`${ids}-join`} style={heading}>{t('lan_room_join_heading')}</h4>
          <form
            style={row}
            onSubmit={(event) => {
              event.preventDefault();
              join();
            }}
          >
            <Input.Password
              size="small"
              style={{ flex: '1 1 220px', minWidth: 0 }}
              aria-label={t('lan_room_join_label')}
              placeholder={t('lan_room_join_placeholder')}
              value={invitationInput}
              autoComplete="off"
              status={inputProblem !== null ? 'error' : undefined}
              aria-invalid={inputProblem !== null}
              aria-describedby={inputProblem !== null ? `${ids}-join-problem` : undefined}
              onChange={(event) => {
                setInvitationInput(event.target.value);
                setInputProblem(null);
              }}
            />
            <Button size="small" htmlType="submit" loading={busy === 'join'} disabled={isBusy}>{t('lan_room_join')}</Button>
          </form>
          {inputProblem !== null ? <div id={`${ids}-join-problem`} role="alert" style={{ ...muted, color: token.colorErrorText }}>{inputProblem}</div> : null}
        </section>
        {scopeBlock}
      </>
    );
  } else {
    body = (
      <>
        <div style={row}>
          <strong>
            {status.state === 'hosting'
              ? t('lan_room_state_hosting')
              : coordinatorName !== undefined ? tf('lan_room_state_connected', { name: coordinatorName }) : t('lan_room_state_connected_unnamed')}
          </strong>
          <Button size="small" danger loading={busy === 'stop'} disabled={isBusy} onClick={() => void stop(false)}>
            {t(status.state === 'hosting' ? 'lan_room_stop_host' : 'lan_room_leave')}
          </Button>
        </div>
        {filesConfirm ? (
          <div role="alertdialog" aria-labelledby={`${ids}-files`} aria-describedby={`${ids}-files-text`} style={{ border: `1px solid ${token.colorWarningBorder}`, background: token.colorWarningBg, borderRadius: token.borderRadius, padding: token.paddingSM, display: 'grid', gap: token.paddingXS }}>
            <strong id={`${ids}-files`}>{t('lan_room_stop_files_title')}</strong>
            <span id={`${ids}-files-text`}>{t('lan_room_stop_files_text')}</span>
            <div style={row}>
              <Button size="small" danger disabled={isBusy} onClick={() => void stop(true)}>{t('lan_room_stop_files_confirm')}</Button>
              <Button size="small" disabled={isBusy} onClick={() => setFilesConfirm(false)}>{t('lan_room_keep')}</Button>
            </div>
          </div>
        ) : null}
        {status.invitation !== null ? (
          <section aria-labelledby={`${ids}-invitation`} style={{ display: 'grid', gap: token.paddingXXS }}>
            <div style={row}>
              <h4 id={`${ids}-invitation`} style={heading}>{t('lan_room_invitation')}</h4>
              <Button
                size="small"
                type="text"
                icon={invitationShown ? <EyeInvisibleOutlined aria-hidden="true" /> : <EyeOutlined aria-hidden="true" />}
                aria-label={t(invitationShown ? 'lan_room_invitation_hide' : 'lan_room_invitation_show')}
                title={t(invitationShown ? 'lan_room_invitation_hide' : 'lan_room_invitation_show')}
                aria-expanded={invitationShown}
                onClick={() => setInvitationShown((shown) => !shown)}
              />
              {invitationShown ? (
                <Button
                  size="small"
                  type="text"
                  icon={<CopyOutlined aria-hidden="true" />}
                  aria-label={t('lan_room_invitation_copy')}
                  title={t('lan_room_invitation_copy')}
                  onClick={() => status.invitation !== null && copyInvitation(status.invitation)}
                />
              ) : null}
            </div>
            {!compact ? <div style={muted}>{t('lan_room_invitation_hint')}</div> : null}
            {invitationShown ? (
              <code className="lan-room-invitation" style={{ wordBreak: 'break-all', userSelect: 'all', fontSize: token.fontSizeSM, padding: token.paddingXXS, background: token.colorFillTertiary, borderRadius: token.borderRadiusSM }}>
                {status.invitation}
              </code>
            ) : null}
          </section>
        ) : null}
        <section aria-labelledby={`${ids}-members`} style={{ display: 'grid', gap: token.paddingXXS }}>
          <h4 id={`${ids}-members`} style={heading}>
            {t('lan_room_members')} <span style={muted}>{tf('lan_room_members_count', { count: status.peers.length })}</span>
          </h4>
          <MemberList labelledBy={`${ids}-members`} peers={status.peers} coordinatorPeerId={status.coordinatorPeerId} localPeerId={status.localPeerId} compact={compact} />
        </section>
        {intervalPicker(status.intervalSeconds, (seconds) => {
          void run('interval', () => client.setLanSyncInterval(seconds), tookStatus);
        })}
        <div style={{ display: 'grid', gap: token.paddingXXS, ...muted }}>
          <span>{status.lastSyncAt !== null ? tf('lan_room_last_sync', { time: dayjs(status.lastSyncAt).format('YYYY-MM-DD HH:mm:ss') }) : t('lan_room_never_synced')}</span>
          <span>{tf('lan_room_changes', { sent: status.sentChanges, received: status.receivedChanges })}</span>
          {status.selectionReport !== null ? (
            <span>{tf('lan_room_selection_report', {
              eligible: status.selectionReport.eligible,
              existing: status.selectionReport.skippedExisting,
              category: status.selectionReport.skippedCategory,
            })}</span>
          ) : null}
        </div>
        {status.fileWarnings.length > 0 ? (
          <section aria-labelledby={`${ids}-warnings`}>
            <h4 id={`${ids}-warnings`} style={heading}>{t('lan_room_file_warnings')}</h4>
            {/* The warning colour is too faint for text on a light background (and its text token is
                the same colour): the words keep the normal colour, the icon carries the warning. */}
            <ul style={{ margin: 0, padding: 0, listStyle: 'none', display: 'grid', gap: token.paddingXXS, color: token.colorText }}>
              {status.fileWarnings.map((warning, i) => {
                const parts = fileWarningParts(warning);
                const reason = parts.code !== null ? lanStatusErrorText(parts.code, { t, tf }) : parts.reason;
                return (
                  <li key={i} style={{ display: 'flex', gap: token.paddingXS, alignItems: 'baseline' }}>
                    <WarningOutlined aria-hidden="true" style={{ color: token.colorWarning, flex: 'none' }} />
                    <span style={{ minWidth: 0, overflowWrap: 'anywhere' }}>{parts.subject !== '' ? tf('lan_room_file_warning', { subject: parts.subject, reason }) : reason}</span>
                  </li>
                );
              })}
            </ul>
          </section>
        ) : null}
        {scopeBlock}
      </>
    );
  }

  return (
    <section className="lan-room" aria-labelledby={`${ids}-title`} style={{ display: 'grid', gap }}>
      <h3 id={`${ids}-title`} style={{ ...heading, fontSize: token.fontSizeLG }}>{t('lan_room_title')}</h3>
      <InlineNotice notice={notice} onClose={closeNotice} />
      {status.error !== null ? (
        <div role="alert" style={{ color: token.colorErrorText, fontSize: token.fontSizeSM }}>
          {tf('lan_room_error', { error: lanStatusErrorText(status.error, texts) })}
        </div>
      ) : null}
      {body}
      {discovery?.hasPreviousGroup ? (
        <RememberedGroup
          discovery={discovery}
          offerRejoin={rejoinOffered(status, discovery)}
          busy={busy}
          run={run}
          took={tookDiscovery}
          compact={compact}
        />
      ) : null}
    </section>
  );
}

interface MemberListProps {
  labelledBy: string;
  peers: LanSyncStatus['peers'];
  coordinatorPeerId: LanSyncStatus['coordinatorPeerId'];
  localPeerId: LanSyncStatus['localPeerId'];
  compact: boolean;
}

// The members, memoised on what they are drawn from: a room of many devices is not drawn again for
// each status that changed something else (the drawer keeps an unchanged peer list as the same array).
const MemberList = memo(function MemberList({ labelledBy, peers, coordinatorPeerId, localPeerId, compact }: MemberListProps) {
  const { t } = useTexts();
  const { token } = theme.useToken();
  const members = useMemo(() => memberRows({ peers, coordinatorPeerId, localPeerId }), [peers, coordinatorPeerId, localPeerId]);
  const muted: CSSProperties = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  const row: CSSProperties = { display: 'flex', flexWrap: 'wrap', gap: compact ? token.paddingXS : token.paddingSM, alignItems: 'center' };
  return (
    // A room of many devices scrolls inside its own box, reachable by keyboard.
    <ul
      aria-labelledby={labelledBy}
      tabIndex={members.length > MEMBERS_BEFORE_SCROLL ? 0 : undefined}
      style={{ listStyle: 'none', margin: 0, padding: 0, display: 'grid', gap: token.paddingXXS, maxHeight: compact ? 120 : 200, overflowY: 'auto' }}
    >
      {members.map((member) => (
        <li key={member.id} style={row}>
          <span>{member.name}</span>
          {member.coordinator ? <span className="lan-room-mark" style={{ ...muted, color: token.colorPrimaryText }}>{t('lan_room_member_host')}</span> : null}
          {member.self ? <span className="lan-room-mark" style={muted}>{t('lan_room_member_you')}</span> : null}
        </li>
      ))}
    </ul>
  );
});

const REPAIR_STATES: Readonly<Record<string, TextKey>> = {
  idle: 'lan_room_repair_idle',
  waiting: 'lan_room_repair_waiting',
  recovering: 'lan_room_repair_recovering',
  connected: 'lan_room_repair_connected',
};

interface RememberedGroupProps {
  discovery: LanDiscoveryStatus;
  offerRejoin: boolean;
  busy: string | null;
  run<T>(name: string, action: () => Promise<T>, done?: (answer: T) => void): Promise<boolean>;
  took(next: LanDiscoveryStatus): void;
  compact: boolean;
}

// The room this device remembers: whether it reconnects by itself, how that goes, rejoin and forget.
function RememberedGroup({ discovery, offerRejoin, busy, run, took, compact }: RememberedGroupProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const { token } = theme.useToken();
  const ids = useId();
  const muted: CSSProperties = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  const row: CSSProperties = { display: 'flex', flexWrap: 'wrap', gap: token.paddingSM, alignItems: 'center' };
  const isBusy = busy !== null;
  // Each known state is a sentence of its own; an unknown one is shown as written.
  const repairState = Object.hasOwn(REPAIR_STATES, discovery.repairState)
    ? t(REPAIR_STATES[discovery.repairState]!)
    : tf('lan_room_repair_state_other', { state: discovery.repairState });
  const switchRow = (id: string, checked: boolean, label: string, change: (value: boolean) => Promise<LanDiscoveryStatus>, off = false) => (
    <div style={row}>
      <Switch id={`${ids}-${id}`} size="small" checked={checked} disabled={isBusy || off} loading={busy === id} onChange={(value) => void run(id, () => change(value), took)} />
      <label htmlFor={`${ids}-${id}`}>{label}</label>
    </div>
  );
  return (
    <section aria-labelledby={`${ids}-group`} style={{ display: 'grid', gap: token.paddingXS }}>
      <h4 id={`${ids}-group`} style={{ fontSize: token.fontSize, fontWeight: token.fontWeightStrong, margin: 0 }}>{t('lan_room_group')}</h4>
      {!compact ? <div style={muted}>{t('lan_room_group_hint')}</div> : null}
      {switchRow('repair', discovery.autoRepair, t('lan_room_auto_repair'), (value) => client.setLanAutoRepair(value))}
      {switchRow('connect', discovery.autoConnect, t('lan_room_auto_connect'), (value) => client.setLanAutoConnect(value), !discovery.autoConnectAvailable)}
      <div role="status" style={muted}>{repairState}</div>
      {discovery.repairPaused ? <div style={muted}>{t('lan_room_repair_paused')}</div> : null}
      {discovery.repairError !== null ? (
        <div role="alert" style={{ ...muted, color: token.colorErrorText }}>{tf('lan_room_repair_error', { error: lanStatusErrorText(discovery.repairError, texts) })}</div>
      ) : null}
      {discovery.autoConnectError !== null ? (
        <div role="alert" style={{ ...muted, color: token.colorErrorText }}>{tf('lan_room_auto_connect_error', { error: lanStatusErrorText(discovery.autoConnectError, texts) })}</div>
      ) : null}
      <div style={row}>
        {offerRejoin ? (
          <Button size="small" loading={busy === 'rejoin'} disabled={isBusy} onClick={() => void run('rejoin', () => client.rejoinLanGroup(), took)}>
            {t('lan_room_rejoin')}
          </Button>
        ) : null}
        <Popconfirm
          title={t('lan_room_forget_group_title')}
          description={t('lan_room_forget_group_text')}
          okText={t('lan_room_forget_group_confirm')}
          okButtonProps={{ danger: true }}
          cancelText={t('lan_room_cancel')}
          onConfirm={() => void run('forget', () => client.forgetLanGroup(), took)}
        >
          <Button size="small" danger loading={busy === 'forget'} disabled={isBusy}>{t('lan_room_forget_group')}</Button>
        </Popconfirm>
      </div>
    </section>
  );
}
