// The LAN sync drawer: LAN networking and this device's name at the top, then the sections
// (pairing while invitations exist, devices, the room, transfers, live text, device transfer,
// receive settings).
// While open it reads the LAN status and the discovery state every 2 s and after each command;
// "lan-sync-status" events and the answers of commands that answer the status are shown at once.
// Closed, it keeps its sections (a transfer or a dropped file's upload goes on) but reads nothing.
import Button from 'antd/es/button';
import Drawer from 'antd/es/drawer';
import Input from 'antd/es/input';
import Spin from 'antd/es/spin';
import Switch from 'antd/es/switch';
import Tag from 'antd/es/tag';
import theme from 'antd/es/theme';
import ReloadOutlined from '@ant-design/icons/es/icons/ReloadOutlined';
import { memo, useCallback, useEffect, useId, useMemo, useRef, useState, type CSSProperties } from 'react';
import { useClient } from '../client/context';
import { errorDetail, lanStatusErrorText } from '../client/errors';
import type { LanDiscoveryState, LanDiscoveryStatus, LanSyncStatus } from '../client/lan';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useSettings } from '../settings/useSettings';
import InlineNotice, { errorDetailNotice, noticeText, useNotice } from '../views/InlineNotice';
import DeviceTransferSection from './DeviceTransferSection';
import DevicesSection from './DevicesSection';
import LiveTextSection from './LiveTextSection';
import PairingSection from './PairingSection';
import ReceiveSettings from './ReceiveSettings';
import RoomSection from './RoomSection';
import TransfersSection from './TransfersSection';
import { checkDeviceName, DEVICE_NAME_MAX, type DeviceNameProblem } from './logic/deviceName';
import { keepEqual, replyOrder, takeStatus, type StatusSource } from './logic/statusMerge';
import type { LanSectionProps } from './sectionProps';
import { OnboardingTip } from '../onboarding/onboarding';
import './lan.css';

export interface LanSyncDrawerProps {
  open: boolean;
  onClose(): void;
  // Told of every status the drawer takes, so the title-bar icon follows its reads too.
  onStatus?(status: LanSyncStatus): void;
}

// How often the open drawer reads the status and the discovery state again.
export const LAN_REREAD_MS = 2000;
const DRAWER_WIDTH = 560;
// The compact layout also takes less of the window.
const COMPACT_WIDTH = 440;

const DISCOVERY_LABELS: Readonly<Record<LanDiscoveryState, TextKey>> = {
  ready: 'lan_frame_discovery_ready',
  starting: 'lan_frame_discovery_starting',
  disabled: 'lan_frame_discovery_disabled',
  error: 'lan_frame_discovery_error',
};
const DISCOVERY_COLORS: Readonly<Record<LanDiscoveryState, string>> = {
  ready: 'success',
  starting: 'processing',
  disabled: 'default',
  error: 'error',
};

const NAME_PROBLEMS: Readonly<Record<DeviceNameProblem, TextKey>> = {
  empty: 'lan_frame_name_empty',
  tooLong: 'lan_frame_name_too_long',
  control: 'lan_frame_name_control',
  invalid: 'lan_frame_name_invalid',
};

// The drawer's colours from the theme, as variables for lan.css: the drawer is drawn outside the
// window frame that holds the frame's own variables.
function useDrawerColors(): CSSProperties {
  const { token } = theme.useToken();
  return useMemo(() => ({
    '--lan-text': token.colorText,
    '--lan-muted': token.colorTextSecondary,
    '--lan-border': token.colorBorderSecondary,
    '--lan-surface': token.colorFillQuaternary,
    '--lan-accent': token.colorPrimary,
    '--lan-success': token.colorSuccess,
    '--lan-warning': token.colorWarning,
    '--lan-error': token.colorError,
  }) as CSSProperties, [token]);
}

// Memoised: a section skips its render while its inputs keep their identity (see keepEqual).
const Pairing = memo(PairingSection);
const Devices = memo(DevicesSection);
const Room = memo(RoomSection);
const Transfers = memo(TransfersSection);
const Live = memo(LiveTextSection);
const DeviceTransfer = memo(DeviceTransferSection);
const Receive = memo(ReceiveSettings);

interface ReadState {
  status: LanSyncStatus | null;
  discovery: LanDiscoveryStatus | null;
  // The failure of the last status read, while no status could be read since.
  statusError: unknown;
  // The same for the discovery state.
  discoveryError: unknown;
}

// The reads and the status shown: the newest status wins, whatever its source. A read's answer
// counts as older news once a status was pushed (an event, a command's answer) after the read was
// sent, or a read sent later has answered: it then brings only what reads alone carry.
function useLanReads(open: boolean, onStatus: ((status: LanSyncStatus) => void) | undefined) {
  const client = useClient();
  const [state, setState] = useState<ReadState>({ status: null, discovery: null, statusError: null, discoveryError: null });
  const statusOrder = useRef(replyOrder());
  const discoveryOrder = useRef(replyOrder());
  const reported = useRef(onStatus);
  reported.current = onStatus;

  // Status reads not answered yet: the timer sends no new one while one is out.
  const reading = useRef(0);

  const showStatus = useCallback((next: LanSyncStatus, source: StatusSource) => {
    setState((shown) => ({ ...shown, status: keepEqual(shown.status, takeStatus(shown.status, next, source)), ...(source === 'older' ? {} : { statusError: null }) }));
    if (source !== 'older') reported.current?.(next);
  }, []);
  const pushStatus = useCallback((next: LanSyncStatus) => {
    statusOrder.current.pushed();
    showStatus(next, 'pushed');
  }, [showStatus]);
  const showDiscovery = useCallback((next: LanDiscoveryStatus) => {
    setState((shown) => ({ ...shown, discovery: keepEqual(shown.discovery, next), discoveryError: null }));
  }, []);
  const pushDiscovery = useCallback((next: LanDiscoveryStatus) => {
    discoveryOrder.current.pushed();
    showDiscovery(next);
  }, [showDiscovery]);

  const reread = useCallback(() => {
    const statusReply = statusOrder.current.sent();
    reading.current += 1;
    client.getLanSyncStatus().then(
      (next) => {
        const rank = statusReply();
        if (rank !== 'stale') showStatus(next, rank === 'newest' ? 'read' : 'older');
      },
      (error: unknown) => {
        if (statusReply() === 'newest') setState((shown) => ({ ...shown, statusError: error }));
      },
    ).finally(() => {
      reading.current -= 1;
    });
    const discoveryReply = discoveryOrder.current.sent();
    client.getLanDiscoveryStatus().then(
      (next) => {
        if (discoveryReply() === 'newest') showDiscovery(next);
      },
      // The discovery state keeps what was last read; the next read tries again.
      (error: unknown) => {
        if (discoveryReply() === 'newest') setState((shown) => ({ ...shown, discoveryError: error }));
      },
    );
  }, [client, showStatus, showDiscovery]);

  const applyStatus = useCallback((next: LanSyncStatus) => {
    pushStatus(next);
    reread();
  }, [pushStatus, reread]);
  const applyDiscovery = useCallback((next: LanDiscoveryStatus) => {
    pushDiscovery(next);
    reread();
  }, [pushDiscovery, reread]);

  // Closed, the drawer follows nothing (a room's events would redraw its hidden sections); it
  // reads both states again when it opens.
  useEffect(() => (open ? client.events.on('lan-sync-status', pushStatus) : undefined), [client, open, pushStatus]);

  useEffect(() => {
    if (!open) return undefined;
    reread();
    const timer = setInterval(() => {
      if (reading.current === 0) reread();
    }, LAN_REREAD_MS);
    return () => clearInterval(timer);
  }, [open, reread]);

  return { ...state, reread, applyStatus, applyDiscovery };
}

interface HeaderProps {
  status: LanSyncStatus;
  discovery: LanDiscoveryStatus | null;
  discoveryError: unknown;
  applyDiscovery(next: LanDiscoveryStatus): void;
  reread(): void;
}

function NetworkHeader({ status, discovery, discoveryError, applyDiscovery, reread }: HeaderProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const { notice, show, closeNotice } = useNotice();
  const [switching, setSwitching] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const switchLabel = useId();

  const toggle = async (enabled: boolean) => {
    setSwitching(true);
    try {
      applyDiscovery(await client.setLanSyncEnabled(enabled));
    } catch (error) {
      show('error', noticeText('lan_frame_switch_failed', { error: errorDetailNotice(error) }));
      reread();
    }
    setSwitching(false);
  };
  const refresh = async () => {
    setRefreshing(true);
    try {
      applyDiscovery(await client.refreshLanDiscovery());
    } catch (error) {
      show('error', noticeText('lan_frame_refresh_failed', { error: errorDetailNotice(error) }));
      reread();
    }
    setRefreshing(false);
  };

  const discoveryState = discovery?.state;
  const enabled = discovery?.enabled ?? false;
  return (
    <div className="lan-drawer-header">
      <div className="lan-drawer-network">
        <Switch
          aria-labelledby={switchLabel}
          checked={enabled}
          disabled={discovery === null}
          loading={switching}
          onChange={(checked) => void toggle(checked)}
        />
        <div className="lan-drawer-network-text">
          <span id={switchLabel} className="lan-drawer-network-label">{t('lan_frame_networking')}</span>
          <span className="lan-drawer-hint">{t('lan_frame_networking_hint')}</span>
        </div>
        <Tag className="lan-drawer-discovery" color={discoveryState ? DISCOVERY_COLORS[discoveryState] : 'default'}>
          {discoveryState ? t(DISCOVERY_LABELS[discoveryState]) : t('lan_frame_discovery_reading')}
        </Tag>
        <Button
          type="text"
          size="small"
          icon={<ReloadOutlined aria-hidden="true" />}
          aria-label={t('lan_frame_refresh')}
          title={t('lan_frame_refresh')}
          disabled={!enabled}
          loading={refreshing}
          onClick={() => void refresh()}
        />
      </div>
      {discoveryError !== null ? (
        <div className="lan-drawer-problem" role="alert">
          {tf('lan_frame_discovery_read_failed', { error: errorDetail(discoveryError, texts) })}
        </div>
      ) : null}
      {discovery?.error ? (
        <div className="lan-drawer-problem" role="alert">
          {tf('lan_frame_discovery_problem', { error: lanStatusErrorText(discovery.error, texts) })}
        </div>
      ) : null}
      <DeviceName status={status} show={show} reread={reread} />
      <InlineNotice notice={notice} onClose={closeNotice} />
    </div>
  );
}

function DeviceName({ status, show, reread }: { status: LanSyncStatus; show: ReturnType<typeof useNotice>['show']; reread(): void }) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  // What the person typed; null while the field shows the stored name.
  const [draft, setDraft] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const inputId = useId();
  const hintId = useId();
  const text = draft ?? status.deviceName;
  const check = checkDeviceName(text);
  const locked = status.state !== 'stopped';
  const changed = draft !== null && check.name !== status.deviceName;
  const problem = draft !== null && check.problem !== null ? tf(NAME_PROBLEMS[check.problem], { max: DEVICE_NAME_MAX, count: check.length }) : null;

  const save = async () => {
    if (!changed || check.problem !== null || locked || saving) return;
    setSaving(true);
    try {
      await client.renameLanDevice(check.name);
      setDraft(null);
      show('info', noticeText('lan_frame_name_saved'));
    } catch (error) {
      show('error', noticeText('lan_frame_name_failed', { error: errorDetailNotice(error) }));
    }
    // The rename answers nothing of the status: read it, whatever the outcome.
    reread();
    setSaving(false);
  };

  return (
    <div className="lan-drawer-name">
      <label htmlFor={inputId} className="lan-drawer-network-label">{t('lan_frame_name_label')}</label>
      <div className="lan-drawer-name-row">
        <Input
          id={inputId}
          size="small"
          value={text}
          disabled={locked}
          status={problem !== null ? 'error' : ''}
          aria-invalid={problem !== null}
          aria-describedby={hintId}
          suffix={<span className="lan-drawer-count">{tf('lan_frame_name_count', { count: check.length, max: DEVICE_NAME_MAX })}</span>}
          onChange={(event) => setDraft(event.target.value)}
          onPressEnter={() => void save()}
          onKeyDown={(event) => {
            if (event.key === 'Escape' && draft !== null) {
              event.stopPropagation();
              setDraft(null);
            }
          }}
        />
        <Button size="small" disabled={!changed || check.problem !== null || locked} loading={saving} onClick={() => void save()}>
          {t('lan_frame_name_save')}
        </Button>
      </div>
      <span id={hintId} className={problem !== null ? 'lan-drawer-problem' : 'lan-drawer-hint'}>
        {problem ?? (locked ? t('lan_frame_name_locked') : t('lan_frame_name_hint'))}
      </span>
    </div>
  );
}

export default function LanSyncDrawer({ open, onClose, onStatus }: LanSyncDrawerProps) {
  const texts = useTexts();
  const { t, tf } = texts;
  const { settings } = useSettings();
  const colors = useDrawerColors();
  const { status, discovery, statusError, discoveryError, reread, applyStatus, applyDiscovery } = useLanReads(open, onStatus);
  const compact = settings?.lan_transfer_sidebar_compact === true;

  let body;
  if (status === null) {
    body = statusError !== null ? (
      <div className="lan-drawer-problem" role="alert">
        <span>{tf('lan_frame_read_failed', { error: errorDetail(statusError, texts) })}</span>
        <Button size="small" type="link" onClick={reread}>{t('retry')}</Button>
      </div>
    ) : (
      <div className="lan-drawer-loading"><Spin size="small" /> <span>{t('lan_frame_loading')}</span></div>
    );
  } else {
    const props: LanSectionProps = { status, discovery, applyStatus, reread, compact };
    const invitations = discovery?.invitations.length ?? 0;
    body = (
      <>
        <NetworkHeader status={status} discovery={discovery} discoveryError={discoveryError} applyDiscovery={applyDiscovery} reread={reread} />
        {statusError !== null ? (
          <div className="lan-drawer-problem" role="alert">{tf('lan_frame_read_failed', { error: errorDetail(statusError, texts) })}</div>
        ) : null}
        {invitations > 0 ? <div className="lan-drawer-section" data-section="pairing"><Pairing {...props} open={open} /></div> : null}
        <div className="lan-drawer-section" data-section="devices"><OnboardingTip id="devices" /><Devices {...props} /></div>
        <div className="lan-drawer-section" data-section="room"><Room {...props} /></div>
        <div className="lan-drawer-section" data-section="transfers"><Transfers {...props} /></div>
        <div className="lan-drawer-section" data-section="live"><Live {...props} /></div>
        <div className="lan-drawer-section" data-section="device-transfer"><DeviceTransfer {...props} open={open} /></div>
        <div className="lan-drawer-section" data-section="receive"><Receive compact={compact} /></div>
      </>
    );
  }

  return (
    <Drawer
      title={t('lan_frame_title')}
      placement="right"
      size={compact ? COMPACT_WIDTH : DRAWER_WIDTH}
      open={open}
      onClose={onClose}
      rootClassName="lan-drawer"
      classNames={{ body: `lan-drawer-body${compact ? ' lan-drawer-compact' : ''}` }}
      styles={{ body: colors }}
    >
      {body}
    </Drawer>
  );
}
