// The LAN drawer's device-transfer section: the "Realtime text" switch (whether the live-text
// panel sends as you type), shown whether or not a room runs, the text an AI client last wrote into
// the transfer editor (its devices, whether it was sent, and its dismissal; the live-text panel
// holds the text to edit and send), and, while a room runs, the recipients that AI tools send to
// when they name no device: all connected devices or the chosen ones.
// Each change of the recipients is saved at once with a higher revision and the settings view's
// automation version; when an AI client changed the device transfer meanwhile, the refusal reads
// the settings and the recipients again and says so.
//
// Names a window flow can drive: the section is `[data-section="device-transfer"]` in the drawer
// and `data-testid="device-transfer-section"`; the switch `data-testid="device-transfer-realtime"`
// (role switch, named "Realtime text"); the recipients `data-testid="device-transfer-recipients"`
// (a radio group named "Recipients" with "All connected devices" and "Chosen devices", then the
// member picker's group "Send to"); the save state `data-testid="device-transfer-state"`; the
// AI-written input `data-testid="device-transfer-input"` (a region named "Written by an AI
// client") with its text `device-transfer-input-text`, its devices `device-transfer-input-devices`
// and its state `device-transfer-input-state`, and the buttons "Edit and send" and "Dismiss".
import Button from 'antd/es/button';
import Radio from 'antd/es/radio';
import Switch from 'antd/es/switch';
import { useCallback, useEffect, useId, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import dayjs from 'dayjs';
import type { DeviceTransferInput, DeviceTransferSettingsView, Target } from '../client/automation';
import type { Client } from '../client/client';
import { useClient } from '../client/context';
import { CommandError, errorDetail } from '../client/errors';
import type { PeerInfo } from '../client/lan';
import { useTexts } from '../i18n/catalog';
import InlineNotice, { errorDetailNotice, noticeText, useNotice } from '../views/InlineNotice';
import {
  choiceTarget,
  sameTarget,
  TargetRevisions,
  targetExcluded,
  transferInputDevices,
  transferInputState,
  TransferInputStore,
  TransferSettingsStore,
  type RecipientsMode,
  type TransferInputSnapshot,
  type TransferSettingsSnapshot,
} from './logic/deviceTransfer';
import { liveTextMembers, membersKey } from './logic/liveText';
import { replyOrder } from './logic/statusMerge';
import MemberPicker from './MemberPicker';
import type { LanSectionProps } from './sectionProps';
// The drawer's and the live-text panel's classes, which this section's rows share.
import './lan.css';
import './liveText.css';

const SESSION_GONE = new Set(['SYNC_NOT_RUNNING', 'SYNC_SESSION_EXPIRED', 'SYNC_STOPPED']);
const codeOf = (error: unknown) => (error instanceof CommandError && typeof error.value === 'string' ? error.value.trim() : '');

// One of `make` per client.
function perClient<T extends object>(make: (client: Client) => T): (client: Client) => T {
  const made = new WeakMap<Client, T>();
  return (client) => {
    let value = made.get(client);
    if (value === undefined) {
      value = make(client);
      made.set(client, value);
    }
    return value;
  };
}

// One settings view per client, shared by this section and the live-text panel.
export const transferSettingsStore = perClient((client) => new TransferSettingsStore({
  read: () => client.getDeviceTransferSettings(),
  follow: (take) => client.events.on('device-transfer-settings-changed', take),
}));

// The settings view as the window knows it now, with the store to refresh or feed it.
export function useTransferSettings(): TransferSettingsSnapshot & { store: TransferSettingsStore } {
  const store = transferSettingsStore(useClient());
  const snapshot = useSyncExternalStore(store.subscribe, store.snapshot);
  return { ...snapshot, store };
}

// One AI-written input per client, shared by this section and the live-text panel; each input
// taken raises the automation version the settings view hands back (the input's version is it).
export const transferInputStore = perClient((client) => new TransferInputStore({
  read: () => client.getDeviceTransferInput(),
  follow: (take) => client.events.on('device-transfer-input', take),
  ack: (version) => client.ackDeviceTransferInput(version),
  seen: (input) => transferSettingsStore(client).sawAutomationVersion(input.version),
}));

export function useTransferInput(): TransferInputSnapshot & { store: TransferInputStore } {
  const store = transferInputStore(useClient());
  const snapshot = useSyncExternalStore(store.subscribe, store.snapshot);
  return { ...snapshot, store };
}

// The live-text panel's text box, which "Edit and send" brings into view.
export const LIVE_TEXT_INPUT_ID = 'lan-live-text-input';

interface AiInputProps {
  input: DeviceTransferInput;
  localPeerId: string | null;
  peers: readonly PeerInfo[];
  store: TransferInputStore;
}

function AiInput({ input, localPeerId, peers, store }: AiInputProps) {
  const texts = useTexts();
  const { t, tf } = texts;
  const { notice, show, closeNotice } = useNotice();
  const [dismissing, setDismissing] = useState(false);
  const titleId = useId();
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const state = transferInputState(input);
  const names = transferInputDevices(input, peers);
  const stateLine = state === 'failed'
    ? tf('device_transfer_input_failed', { error: errorDetail(new CommandError('', input.error ?? ''), texts) })
    : state === 'sent'
      ? tf('device_transfer_input_sent', { time: dayjs(input.submittedAt ?? 0).format('YYYY-MM-DD HH:mm:ss') })
      : t('device_transfer_input_editor');

  const dismiss = () => {
    setDismissing(true);
    store.acknowledge(input.version).then(() => {
      if (mounted.current) setDismissing(false);
    }, (error: unknown) => {
      if (!mounted.current) return;
      setDismissing(false);
      show('error', noticeText('device_transfer_input_dismiss_failed', { error: errorDetailNotice(error) }));
    });
  };
  const edit = () => {
    const box = document.getElementById(LIVE_TEXT_INPUT_ID);
    box?.scrollIntoView?.({ block: 'nearest' });
    box?.focus();
  };

  return (
    <div className="lan-live-received lan-transfer-input" role="region" aria-labelledby={titleId} data-testid="device-transfer-input">
      <h4 id={titleId} className="lan-live-label">{t('device_transfer_input_title')}</h4>
      <div className="lan-live-received-text" data-testid="device-transfer-input-text">{input.text}</div>
      <div className="lan-live-received-meta">
        <span data-testid="device-transfer-input-devices">
          {names.length === 0 ? t('device_transfer_input_to_none') : tf('device_transfer_input_to', { names: names.join(t('device_transfer_input_separator')) })}
        </span>
        <span className={`lan-transfer-input-state lan-transfer-input-${state}`} role="status" data-testid="device-transfer-input-state">{stateLine}</span>
      </div>
      {localPeerId !== null && input.localPeerId !== localPeerId ? <p className="lan-live-hint">{t('device_transfer_input_other_room')}</p> : null}
      <p className="lan-live-hint">{t('device_transfer_input_hint')}</p>
      <div className="lan-live-received-meta">
        {localPeerId !== null ? <Button size="small" onClick={edit}>{t('device_transfer_input_edit')}</Button> : null}
        <Button size="small" loading={dismissing} onClick={dismiss}>{t('device_transfer_input_dismiss')}</Button>
      </div>
      <InlineNotice notice={notice} onClose={closeNotice} />
    </div>
  );
}

// The waiting input, read again each time the drawer opens (the section stays while it is closed,
// and an input may have been dismissed in another window meanwhile).
function AiInputSlot({ open, localPeerId, peers }: { open: boolean; localPeerId: string | null; peers: readonly PeerInfo[] }) {
  const texts = useTexts();
  const { t, tf } = texts;
  const { input, error, store } = useTransferInput();
  const wasOpen = useRef(open);
  useEffect(() => {
    if (open && !wasOpen.current) void store.refresh();
    wasOpen.current = open;
  }, [open, store]);

  // Keyed by version: a newer input starts with no dismissal of the older one under way.
  if (input !== null) return <AiInput key={input.version} input={input} localPeerId={localPeerId} peers={peers} store={store} />;
  if (error === null) return null;
  return (
    <div className="lan-drawer-problem" role="alert">
      <span>{tf('device_transfer_input_read_failed', { error: errorDetail(error, texts) })}</span>
      <Button size="small" type="link" onClick={() => void store.refresh()}>{t('retry')}</Button>
    </div>
  );
}

function RealtimeSwitch({ view, store }: { view: DeviceTransferSettingsView | null; store: TransferSettingsStore }) {
  const client = useClient();
  const texts = useTexts();
  const { t } = texts;
  const { notice, show, closeNotice } = useNotice();
  // The value switched to while its save runs.
  const [switching, setSwitching] = useState<boolean | null>(null);
  const labelId = useId();
  const hintId = useId();

  const change = async (enabled: boolean) => {
    if (switching !== null) return;
    setSwitching(enabled);
    try {
      store.push(await client.setDeviceTransferRealtime(enabled));
      closeNotice();
    } catch (error) {
      show('error', noticeText('device_transfer_realtime_failed', { error: errorDetailNotice(error) }));
      // What is stored now, whatever the failure left.
      void store.refresh();
    }
    setSwitching(null);
  };

  const checked = switching ?? view?.realtimeTextEnabled ?? false;
  return (
    <>
      <div className="lan-receive-row">
        <Switch
          size="small"
          data-testid="device-transfer-realtime"
          checked={checked}
          loading={switching !== null}
          disabled={view === null}
          aria-labelledby={labelId}
          aria-describedby={hintId}
          onChange={(next) => void change(next)}
        />
        <span className="lan-receive-text">
          <span id={labelId}>{t('device_transfer_realtime')}</span>
          <span id={hintId} className="lan-drawer-hint">
            {t(checked ? 'device_transfer_realtime_on_hint' : 'device_transfer_realtime_off_hint')}
          </span>
        </span>
      </div>
      <InlineNotice notice={notice} onClose={closeNotice} />
    </>
  );
}

// The recipients stored for one session, as last read or saved here.
interface Stored {
  session: string;
  target: Target;
}

type SaveState = { kind: 'idle' } | { kind: 'saving' } | { kind: 'saved'; target: Target };

interface RecipientsProps {
  localPeerId: string;
  peers: readonly PeerInfo[];
  view: DeviceTransferSettingsView;
  store: TransferSettingsStore;
  reread(): void;
}

function Recipients({ localPeerId, peers, view, store, reread }: RecipientsProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const { notice, show, closeNotice } = useNotice();
  const groupLabel = useId();

  // Each status read brings a new peer list; the members are made again only when it changed.
  const peersKey = membersKey(peers);
  const peersNow = useRef(peers);
  peersNow.current = peers;
  const members = useMemo(() => liveTextMembers(peersNow.current, localPeerId), [peersKey, localPeerId]);

  const [stored, setStored] = useState<Stored | null>(null);
  const [readError, setReadError] = useState<unknown>(null);
  const [saveState, setSaveState] = useState<SaveState>({ kind: 'idle' });
  const revisions = useRef(new TargetRevisions());
  // A read answered after a save was sent is older than the choice shown.
  const readOrder = useRef(replyOrder());
  const saveSerial = useRef(0);
  const [readSerial, setReadSerial] = useState(0);
  const readAgain = useCallback(() => setReadSerial((n) => n + 1), []);

  // Read for each session, again when the automation version moved (an AI client may have
  // changed the recipients), and when asked.
  const automationVersion = view.automationVersion;
  useEffect(() => {
    let gone = false;
    const rank = readOrder.current.sent();
    client.getDeviceTransferTargets(localPeerId).then((answer) => {
      if (gone) return;
      revisions.current.seen(localPeerId, answer.revision);
      if (rank() !== 'newest') return;
      setStored({ session: localPeerId, target: answer.target });
      setReadError(null);
      // An AI client's write replaced what was saved here: the note of that save no longer holds.
      setSaveState((before) => (before.kind === 'saved' && !sameTarget(before.target, answer.target) ? { kind: 'idle' } : before));
    }, (error: unknown) => {
      if (gone || rank() !== 'newest') return;
      if (SESSION_GONE.has(codeOf(error))) reread();
      else setReadError(error);
    });
    return () => {
      gone = true;
    };
  }, [client, localPeerId, automationVersion, readSerial, reread]);

  const latest = useRef({ view, texts, show, closeNotice, reread, readAgain, store });
  latest.current = { view, texts, show, closeNotice, reread, readAgain, store };
  const save = useCallback((target: Target) => {
    const revision = revisions.current.next(localPeerId);
    readOrder.current.pushed();
    setStored({ session: localPeerId, target });
    setSaveState({ kind: 'saving' });
    const serial = ++saveSerial.current;
    const now = latest.current;
    client.setDeviceTransferTargets({ localPeerId, target, revision, automationVersion: now.view.automationVersion }).then(() => {
      if (serial !== saveSerial.current) return;
      setSaveState({ kind: 'saved', target });
      latest.current.closeNotice();
    }, (error: unknown) => {
      if (serial !== saveSerial.current) return;
      setSaveState({ kind: 'idle' });
      const after = latest.current;
      const code = codeOf(error);
      if (code === 'TRANSFER_INPUT_CHANGED') {
        after.show('error', noticeText('device_transfer_changed'));
        // The new automation version reads the recipients again; read them in any case, as the
        // event may have brought that version before this refusal.
        void after.store.refresh();
        after.readAgain();
        return;
      }
      if (SESSION_GONE.has(code)) {
        after.reread();
        return;
      }
      after.show('error', noticeText('device_transfer_save_failed', { error: errorDetailNotice(error) }));
      after.readAgain();
    });
  }, [client, localPeerId]);

  const current = stored !== null && stored.session === localPeerId ? stored.target : null;
  const excluded = useMemo(() => (current === null ? new Set<string>() : targetExcluded(current, members)), [current, members]);
  // The devices last chosen, offered again when the person goes back from all devices to chosen
  // ones; every member before any was chosen.
  const lastChosen = useRef<Target | null>(null);
  if (current?.mode === 'selected') lastChosen.current = current;
  const chooseMode = (mode: RecipientsMode) => {
    if (current === null || mode === current.mode) return;
    const offered = mode === 'selected' && lastChosen.current !== null ? targetExcluded(lastChosen.current, members) : excluded;
    save(choiceTarget(mode, members, offered));
  };
  const latestChoice = useRef({ members, save, current });
  latestChoice.current = { members, save, current };
  const switchMembers = useCallback((next: ReadonlySet<string>) => {
    const now = latestChoice.current;
    const target = choiceTarget('selected', now.members, next);
    if (now.current === null || !sameTarget(target, now.current)) now.save(target);
  }, []);

  if (current === null) {
    return readError !== null ? (
      <div className="lan-drawer-problem" role="alert">
        <span>{tf('device_transfer_targets_read_failed', { error: errorDetail(readError, texts) })}</span>
        <Button size="small" type="link" onClick={readAgain}>{t('retry')}</Button>
      </div>
    ) : <p className="lan-live-hint">{t('device_transfer_reading_targets')}</p>;
  }

  const stateLine = saveState.kind === 'saving'
    ? t('device_transfer_saving')
    : saveState.kind === 'saved'
      ? saveState.target.mode === 'all'
        ? t('device_transfer_saved_all')
        : tf('device_transfer_saved_selected', { count: saveState.target.deviceIds.length })
      : '';
  const noneChosen = current.mode === 'selected' && current.deviceIds.length === 0;
  return (
    <div className="lan-live-compose" data-testid="device-transfer-recipients">
      <span id={groupLabel} className="lan-drawer-network-label">{t('device_transfer_recipients')}</span>
      <Radio.Group
        size="small"
        value={current.mode}
        aria-labelledby={groupLabel}
        onChange={(event) => chooseMode(event.target.value as RecipientsMode)}
      >
        <Radio value="all">{t('device_transfer_all')}</Radio>
        <Radio value="selected">{t('device_transfer_selected')}</Radio>
      </Radio.Group>
      {current.mode === 'selected' ? (
        <MemberPicker peers={peers} localPeerId={localPeerId} excluded={excluded} onChange={switchMembers} />
      ) : null}
      {noneChosen && members.length > 0 ? <span className="lan-drawer-hint">{t('device_transfer_none_chosen')}</span> : null}
      <span className="lan-live-state" role="status" data-testid="device-transfer-state">{stateLine}</span>
      <InlineNotice notice={notice} onClose={closeNotice} />
    </div>
  );
}

// `open`: whether the drawer is open now (the section is kept while it is closed).
export default function DeviceTransferSection({ status, reread, compact, open = true }: LanSectionProps & { open?: boolean }) {
  const texts = useTexts();
  const { t, tf } = texts;
  const { view, error, store } = useTransferSettings();
  const running = (status.state === 'hosting' || status.state === 'connected') && status.localPeerId !== null;
  const titleId = useId();

  return (
    <section className="lan-live" aria-labelledby={titleId} data-testid="device-transfer-section">
      <h3 id={titleId} className="lan-section-title">{t('device_transfer_title')}</h3>
      {error !== null ? (
        <div className="lan-drawer-problem" role="alert">
          <span>{tf('device_transfer_read_failed', { error: errorDetail(error, texts) })}</span>
          <Button size="small" type="link" onClick={() => void store.refresh()}>{t('retry')}</Button>
        </div>
      ) : view === null ? <p className="lan-live-hint">{t('device_transfer_reading')}</p> : null}
      <RealtimeSwitch view={view} store={store} />
      <AiInputSlot open={open} localPeerId={running ? status.localPeerId : null} peers={status.peers} />
      {!running ? (
        <p className="lan-live-empty">{t('device_transfer_not_running')}</p>
      ) : view === null ? null : (
        <>
          {compact ? null : <p className="lan-live-hint">{t('device_transfer_intro')}</p>}
          <Recipients key={status.localPeerId!} localPeerId={status.localPeerId!} peers={status.peers} view={view} store={store} reread={reread} />
        </>
      )}
    </section>
  );
}
