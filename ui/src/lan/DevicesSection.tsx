// The devices of the LAN drawer: the devices found on this network (invite, remove an offline one,
// rejoin the remembered group through one) and the trusted devices (forget one, forget all, reset
// this device's identity), each forget and the reset behind a confirmation saying what it does here.
import Button from 'antd/es/button';
import Modal from 'antd/es/modal';
import Tag from 'antd/es/tag';
import { memo, useCallback, useMemo, useState } from 'react';
import { useClient } from '../client/context';
import type { LanDeviceStatus, LanDiscoveryStatus, PeerInfo } from '../client/lan';
import { useTexts, type TextKey } from '../i18n/catalog';
import InlineNotice, { noticeText, useNotice, type NoticeText } from '../views/InlineNotice';
import {
  availabilityOf,
  deviceActions,
  isRemembered,
  orderDevices,
  platformLabel,
  roleOf,
  sameDeviceId,
  type Availability,
  type LanRole,
  type TrustAction,
} from './logic/devices';
import { isActivePhase } from './logic/invitations';
import ActionButton from './ActionButton';
import type { LanSectionProps } from './sectionProps';
import './devices.css';

const AVAILABILITY_TEXT: Readonly<Record<Availability, TextKey>> = {
  available: 'lan_devices_available',
  busy: 'lan_devices_busy',
  incompatible: 'lan_devices_incompatible',
  unknown: 'lan_devices_unknown',
};

// A member invites nobody: to it an available device is only available.
function availabilityText(availability: Availability, role: LanRole): TextKey {
  return availability === 'available' && role === 'member' ? 'lan_devices_available_member' : AVAILABILITY_TEXT[availability];
}

const FORGET_TEXT: Readonly<Record<LanRole, TextKey>> = {
  host: 'lan_devices_forget_host',
  member: 'lan_devices_forget_member',
  idle: 'lan_devices_forget_idle',
};

const FORGET_ALL_TEXT: Readonly<Record<LanRole, TextKey>> = {
  host: 'lan_devices_forget_all_host',
  member: 'lan_devices_forget_all_member',
  idle: 'lan_devices_forget_all_idle',
};

export default function DevicesSection({ status, discovery, reread }: LanSectionProps) {
  const { t, tf } = useTexts();
  const client = useClient();
  const { notice, show, showError, closeNotice } = useNotice();
  // The action under way ("invite:<id>", "forget", ...): one at a time, its button spinning.
  const [working, setWorking] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<TrustAction | null>(null);
  const role = roleOf(status.state);

  const run = useCallback(
    async (key: string, action: () => Promise<unknown>, done: NoticeText) => {
      setWorking(key);
      try {
        await action();
        show('info', done);
        return true;
      } catch (error) {
        showError(error);
        return false;
      } finally {
        setWorking(null);
        // Every one of these commands answers the discovery state; the frame reads both again.
        reread();
      }
    },
    [reread, show, showError],
  );

  // Kept the same from one status to the next, so the memoised lists below skip a status that
  // changed neither the devices nor what an invitation sends.
  const { deviceName, scope } = status;
  const onInvite = useCallback(
    (device: LanDeviceStatus) =>
      void run(`invite:${device.id}`, () => client.inviteLanDevice(device.id, deviceName, scope), noticeText('lan_devices_invited', { name: device.name })),
    [client, deviceName, run, scope, tf],
  );
  const onDismiss = useCallback(
    (device: LanDeviceStatus) => void run(`dismiss:${device.id}`, () => client.dismissLanDevice(device.id), noticeText('lan_devices_dismissed', { name: device.name })),
    [client, run, tf],
  );
  const onRejoin = useCallback(
    (device: LanDeviceStatus) => void run(`rejoin:${device.id}`, () => client.rejoinLanGroup(device.id), noticeText('lan_devices_rejoining', { name: device.name })),
    [client, run, tf],
  );

  const confirm = useCallback(async () => {
    if (confirming === null) return;
    const action = confirming;
    const ok =
      action.kind === 'forget'
        ? await run('forget', () => client.forgetLanDevice(action.id), noticeText('lan_devices_forgotten', { name: action.name }))
        : action.kind === 'forgetAll'
          ? await run('forget', () => client.forgetLanDevices(), noticeText('lan_devices_forgot_all'))
          : await run('forget', () => client.resetLanDeviceIdentity(), noticeText('lan_devices_reset_done'));
    // A failure keeps the question open beside its notice, so it can be asked again at once.
    if (ok) setConfirming(null);
  }, [client, confirming, run, t, tf]);

  return (
    <section className="lan-devices" aria-labelledby="lan-devices-title">
      <h3 id="lan-devices-title" className="lan-section-title">{t('lan_devices_title')}</h3>
      <InlineNotice notice={notice} onClose={closeNotice} />
      <FoundDevices
        discovery={discovery}
        role={role}
        working={working}
        onInvite={onInvite}
        onDismiss={onDismiss}
        onRejoin={onRejoin}
      />
      <TrustedDevices trusted={discovery?.rememberedDevices ?? NO_PEERS} working={working} onAsk={setConfirming} />
      <Modal
        open={confirming !== null}
        title={confirmTitle(confirming, t, tf)}
        okText={confirming?.kind === 'reset' ? t('lan_devices_confirm_reset') : t('lan_devices_confirm_forget')}
        okButtonProps={{ danger: true }}
        cancelText={t('lan_devices_cancel')}
        confirmLoading={working === 'forget'}
        onOk={() => void confirm()}
        onCancel={() => setConfirming(null)}
        destroyOnHidden
      >
        {confirming !== null
          ? confirmText(confirming, role, t, tf).map((text) => <p key={text} className="lan-devices-consequence">{text}</p>)
          : null}
      </Modal>
    </section>
  );
}

type Texts = ReturnType<typeof useTexts>;

function confirmTitle(action: TrustAction | null, t: Texts['t'], tf: Texts['tf']): string {
  if (action === null) return '';
  if (action.kind === 'forget') return tf('lan_devices_forget_title', { name: action.name });
  if (action.kind === 'forgetAll') return tf('lan_devices_forget_all_title', { count: action.count });
  return t('lan_devices_reset_title');
}

// The paragraphs of a confirmation: what the action does, here, in this device's role.
function confirmText(action: TrustAction, role: LanRole, t: Texts['t'], tf: Texts['tf']): string[] {
  if (action.kind === 'forget') return [tf(FORGET_TEXT[role], { name: action.name })];
  if (action.kind === 'forgetAll') return [t(FORGET_ALL_TEXT[role])];
  if (role === 'idle') return [t('lan_devices_reset_text')];
  return [t('lan_devices_reset_text'), t(role === 'host' ? 'lan_devices_reset_host' : 'lan_devices_reset_member')];
}

const NO_PEERS: readonly PeerInfo[] = [];

interface FoundDevicesProps {
  discovery: LanDiscoveryStatus | null;
  role: LanRole;
  working: string | null;
  onInvite(device: LanDeviceStatus): void;
  onDismiss(device: LanDeviceStatus): void;
  onRejoin(device: LanDeviceStatus): void;
}

const FoundDevices = memo(function FoundDevices({ discovery, role, working, onInvite, onDismiss, onRejoin }: FoundDevicesProps) {
  const { t, tf } = useTexts();
  const devices = useMemo(() => orderDevices(discovery?.devices ?? []), [discovery]);
  if (discovery === null) return <p className="lan-drawer-hint">{t('lan_devices_loading')}</p>;
  if (devices.length === 0) {
    return <p className="lan-drawer-hint">{t(discovery.enabled ? 'lan_devices_empty' : 'lan_devices_networking_off')}</p>;
  }
  return (
    <ul className="lan-device-list" aria-label={t('lan_devices_list')}>
      {devices.map((device) => {
        const inInvitation = discovery.invitations.some((i) => sameDeviceId(i.deviceId, device.id) && isActivePhase(i.phase));
        const actions = deviceActions(device, role, inInvitation);
        const availability = availabilityOf(device);
        return (
          <li key={device.id} className={`lan-device${device.online ? '' : ' lan-device-offline'}`}>
            <div className="lan-device-main">
              <span className="lan-device-name">{device.name}</span>
              <span className="lan-device-meta">
                {platformLabel(device.platform, t)}
                {' · '}
                {device.online ? t('lan_devices_online') : t('lan_devices_offline')}
                {/* In this room or in a pairing under way, its mark says more than its availability. */}
                {device.online && !device.sameSession && !inInvitation ? ` · ${t(availabilityText(availability, role))}` : null}
              </span>
              <span className="lan-device-marks">
                {device.sameSession ? <Tag color="processing">{t('lan_devices_mark_room')}</Tag> : null}
                {isRemembered(device, discovery.rememberedDevices) ? <Tag>{t('lan_devices_mark_trusted')}</Tag> : null}
                {device.previousGroupMember ? <Tag>{t('lan_devices_mark_previous')}</Tag> : null}
                {/* Why it offers no invitation now: its pairing is shown above. */}
                {inInvitation ? <Tag color="warning">{t('lan_devices_mark_invitation')}</Tag> : null}
              </span>
            </div>
            <div className="lan-device-actions">
              {actions.invite ? (
                <ActionButton
                  action={`invite:${device.id}`}
                  working={working}
                  primary
                  label={tf('lan_devices_invite_label', { name: device.name })}
                  title={role === 'idle' ? t('lan_devices_invite_hint') : undefined}
                  onClick={() => onInvite(device)}
                >
                  {t('lan_devices_invite')}
                </ActionButton>
              ) : null}
              {actions.rejoin ? (
                <ActionButton action={`rejoin:${device.id}`} working={working} label={tf('lan_devices_rejoin_label', { name: device.name })} onClick={() => onRejoin(device)}>
                  {t('lan_devices_rejoin')}
                </ActionButton>
              ) : null}
              {actions.dismiss ? (
                <ActionButton action={`dismiss:${device.id}`} working={working} label={tf('lan_devices_dismiss_label', { name: device.name })} onClick={() => onDismiss(device)}>
                  {t('lan_devices_dismiss')}
                </ActionButton>
              ) : null}
            </div>
          </li>
        );
      })}
    </ul>
  );
});

interface TrustedDevicesProps {
  trusted: readonly PeerInfo[];
  working: string | null;
  onAsk(action: TrustAction): void;
}

const TrustedDevices = memo(function TrustedDevices({ trusted, working, onAsk }: TrustedDevicesProps) {
  const { t, tf } = useTexts();
  const busy = working !== null;
  return (
    <div className="lan-trusted" role="group" aria-labelledby="lan-trusted-title">
      <h4 id="lan-trusted-title" className="lan-subsection-title">
        {t('lan_devices_trusted_title')}
        {trusted.length > 0 ? <span className="lan-drawer-hint"> · {tf('lan_devices_trusted_count', { count: trusted.length })}</span> : null}
      </h4>
      {trusted.length === 0 ? (
        <p className="lan-drawer-hint">{t('lan_devices_trusted_empty')}</p>
      ) : (
        <ul className="lan-device-list" aria-label={t('lan_devices_trusted_list')}>
          {trusted.map((peer) => (
            <li key={peer.id} className="lan-device">
              <div className="lan-device-main">
                <span className="lan-device-name">{peer.name}</span>
              </div>
              <div className="lan-device-actions">
                <Button
                  size="small"
                  danger
                  aria-label={tf('lan_devices_forget_label', { name: peer.name })}
                  disabled={busy}
                  onClick={() => onAsk({ kind: 'forget', id: peer.id, name: peer.name })}
                >
                  {t('lan_devices_forget')}
                </Button>
              </div>
            </li>
          ))}
        </ul>
      )}
      <div className="lan-trusted-actions">
        {trusted.length > 0 ? (
          <Button size="small" danger disabled={busy} onClick={() => onAsk({ kind: 'forgetAll', count: trusted.length })}>
            {t('lan_devices_forget_all')}
          </Button>
        ) : null}
        <Button size="small" danger disabled={busy} onClick={() => onAsk({ kind: 'reset' })}>
          {t('lan_devices_reset')}
        </Button>
      </div>
    </div>
  );
});
