// The LAN sync commands: one typed function per command, argument and reply types following the
// native handlers' records key for key (an absent optional is null unless noted as left out).
import type { BytesCall } from './bytes';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

// The record choice that limits sending to chosen records.
export interface SelectionRule {
  includeExisting: boolean;
  markedOnly: boolean;
  favorites: boolean;
  pins: boolean;
  groups: boolean;
  allGroups: boolean;
  // "<kind>:<id>", in order.
  groupKeys: string[];
  wholeGroups: boolean;
  tagsEnabled: boolean;
  notes: boolean;
  allTags: boolean;
  // Normalised tag names, in order.
  tagNames: string[];
}

// Which kinds of record and which parts of their organisation devices send each other.
export interface SyncScope {
  selection: SelectionRule;
  images: boolean;
  ocr: boolean;
  favorites: boolean;
  annotations: boolean;
  paste: boolean;
  pasteText: boolean;
  pasteImages: boolean;
  pasteFavorites: boolean;
  files: boolean;
  fileFavorites: boolean;
  groups: boolean;
  pins: boolean;
  tags: boolean;
  notes: boolean;
  clipboardCollected: boolean;
  pasteGroups: boolean;
  pastePins: boolean;
  pasteTags: boolean;
  pasteNotes: boolean;
  pasteClipboardCollected: boolean;
  fileGroups: boolean;
  filePins: boolean;
  fileTags: boolean;
  fileNotes: boolean;
  fileClipboardCollected: boolean;
}

// The keys of a scope that are switches (every key but `selection`).
export type SyncScopeSwitch = Exclude<keyof SyncScope, 'selection'>;

// A partial change of the scope: only the keys given change; a given `selection` replaces the
// whole rule.
export type ScopePatch = Partial<SyncScope>;

// One device of a group.
export interface PeerInfo {
  id: string;
  name: string;
}

// One file arriving from a peer.
export interface LanIncomingFile {
  sequence: number;
  peerId: string;
  peerName: string | null;
  name: string;
  size: number;
  bytes: number;
  // "receiving", "paused", "saving", ...
  phase: string;
  error: string | null;
}

// Counts of the last selection of records to send.
export interface LanSelectionReport {
  eligible: number;
  skippedExisting: number;
  skippedCategory: number;
}

export type LanSyncState = 'stopped' | 'hosting' | 'connected';

export interface LanSyncStatus {
  state: LanSyncState;
  deviceName: string;
  localPeerId: string | null;
  coordinatorPeerId: string | null;
  // The invitation text of the running room; it carries the group key.
  invitation: string | null;
  intervalSeconds: number;
  scope: SyncScope;
  peers: PeerInfo[];
  // Milliseconds since the Unix epoch.
  lastSyncAt: number | null;
  // The last LAN error code.
  error: string | null;
  sentChanges: number;
  receivedChanges: number;
  fileWarnings: string[];
  // Left out while empty; only get_lan_sync_status fills it.
  incomingFiles?: LanIncomingFile[];
  // The running session's number (left out without a session): the member's stop names it.
  fileSession?: number;
  // Left out unless asked for with `inspectFileActivity`.
  activeFileTransfers?: boolean;
  selectionReport: LanSelectionReport | null;
}

export type LanDeviceAvailability = 'available' | 'busy' | 'incompatible';

// One device found on the network.
export interface LanDeviceStatus {
  id: string;
  name: string;
  platform: string;
  online: boolean;
  availability: LanDeviceAvailability;
  // A member of this device's running group.
  sameSession: boolean;
  // Only while online and in the running group.
  peerId: string | null;
  // A member of the usable remembered group.
  previousGroupMember: boolean;
  // The remembered group can be rejoined through it.
  canRejoin: boolean;
}

export type LanInvitationDirection = 'incoming' | 'outgoing';
// Active: sending, pending, accepted, connecting; ended: the rest.
export type LanInvitationPhase =
  | 'sending'
  | 'pending'
  | 'accepted'
  | 'connecting'
  | 'expired'
  | 'declined'
  | 'cancelled'
  | 'connected'
  | 'interrupted'
  | 'failed';

// One invitation in progress or recently ended.
export interface LanInvitationStatus {
  id: string;
  deviceId: string;
  deviceName: string;
  direction: LanInvitationDirection;
  phase: LanInvitationPhase;
  // Six digits, while the code can be confirmed.
  pairingCode: string | null;
  // Milliseconds since the Unix epoch.
  expiresAt: number;
  revision: number;
  scope: SyncScope;
  members: PeerInfo[];
  error: string | null;
  peerId: string | null;
}

export type LanDiscoveryState = 'ready' | 'starting' | 'disabled' | 'error';

export interface LanDiscoveryStatus {
  enabled: boolean;
  activationConfigured: boolean;
  hasPreviousGroup: boolean;
  previousGroupId: string | null;
  autoRecoveryActive: boolean;
  autoRepair: boolean;
  repairPaused: boolean;
  // "idle", "waiting", "recovering", "connected", ...
  repairState: string;
  repairError: string | null;
  state: LanDiscoveryState;
  deviceId: string | null;
  devices: LanDeviceStatus[];
  invitations: LanInvitationStatus[];
  error: string | null;
  autoConnect: boolean;
  autoConnectAvailable: boolean;
  autoConnectError: string | null;
  // The trusted devices, in stored order.
  rememberedDevices: PeerInfo[];
}

// The confirmation (or refusal) of an invitation's code.
export interface LanInvitationAnswer {
  id: string;
  accept: boolean;
  revision: number;
  pairingCode: string;
  // On an incoming invitation: the sending rule the person saw (the status' scope.selection).
  localSending?: SelectionRule;
}

// A member's stop: the session it saw and whether the person agreed to break off file transfers.
export interface LanMemberDisconnect {
  localPeerId: string;
  fileSession: number;
  confirmed: boolean;
}

// The record group a record is sent as a member of.
export interface LanTransferGroup {
  id: string;
  sourceId: string;
  name: string;
  position: number;
  count: number;
  createdAtMs?: number;
}

export type LanTransferRecordKind = 'ocr' | 'paste' | 'path';

// A stored record sent to chosen devices.
export interface LanTransferRecord {
  kind: LanTransferRecordKind;
  id: string;
  group?: LanTransferGroup | null;
}

// What both send commands take besides the item. `requestId`: 1 to 64 of [A-Za-z0-9-], fresh
// per send; `targets`: peer ids of members, never this device's.
export interface LanTransferTarget {
  localPeerId: string;
  targets: string[];
  requestId: string;
}

// The delivery state of a file at one device.
export interface LanFileReceipt {
  peerId: string;
  bytes: number;
  complete: boolean;
  error: string | null;
}

// "sending": a member's file is on its way up to the host.
export type LanTransferPhase = 'preparing' | 'sending' | 'receiving' | 'complete' | 'cancelled' | 'failed';

// The progress of one outgoing file transfer.
export interface LanFileTransferProgress {
  phase: LanTransferPhase;
  name: string;
  size: number;
  preparedBytes: number;
  uploadedBytes: number;
  uploadRequired: boolean;
  receipts: LanFileReceipt[];
  paused: boolean;
  error: string | null;
}

// A file described before sending: `id` is the path (describe_lan_paths) or the path reference's
// id (describe_lan_files); `size` null and `error` a code when it cannot be sent.
export interface DescribedLanPath {
  id: string;
  name: string;
  size: number | null;
  error: string | null;
}

// The live text this device shows.
export interface LanLiveText {
  version: number;
  text: string;
  sourcePeerId: string;
  sourceName: string;
  // The text is a paste item of this device's history.
  historySaved: boolean;
  // Milliseconds since the Unix epoch, when it was stored.
  receivedAt: number;
}

// One update of the live text typed here.
export interface LanLiveTextUpdate {
  localPeerId: string;
  // At most 4 MiB of UTF-8.
  text: string;
  targets: string[];
  // Rises with each update; never 0.
  revision: number;
  // Typed by the person: without it the send needs the automation's realtime switch on
  // ("TRANSFER_REALTIME_DISABLED").
  manual?: boolean;
  // The device-transfer settings' generation the sender saw; absent means 0
  // ("TRANSFER_INPUT_CHANGED" when it differs).
  automationVersion?: number;
}

// The events of a receive.
export interface LanSyncReceived {
  receivedAt: number;
}

export interface LanHistoryChangeSummary {
  receivedIds: string[];
  createdImageIds: string[];
  receivedPasteIds: string[];
  createdPasteIds: string[];
  receivedPathIds: string[];
  createdPathIds: string[];
  archivedIds: string[];
  auxiliaryChanged: boolean;
}

export interface LanClipboardReport {
  kind: 'files' | 'text';
  success: boolean;
  count: number;
  name: string;
}

// The largest chunk one append takes.
export const LAN_DROP_CHUNK_BYTES = 524288;
// The longest device name, in characters.
export const LAN_DEVICE_NAME_MAX = 64;
// The most paths or ids one describe takes.
export const LAN_DESCRIBE_MAX = 10000;
// The intervals the room offers, in seconds.
export const LAN_SYNC_INTERVALS: readonly number[] = [3, 5, 10];

export function lanCommands(call: Call, bytes: BytesCall) {
  return {
    // The status; `inspectFileActivity` fills `activeFileTransfers`, `retrySending` retries a
    // failed load of the sending rule.
    getLanSyncStatus: (options: { inspectFileActivity?: boolean; retrySending?: boolean } = {}) =>
      call<LanSyncStatus>('get_lan_sync_status', compact(options)),
    // Renames this device (the 64-character rule is checked there too); answers null.
    renameLanDevice: (deviceName: string) => call<null>('rename_lan_device', { deviceName }),

    getLanDiscoveryStatus: () => call<LanDiscoveryStatus>('get_lan_discovery_status'),
    // Switches LAN networking; `onlyIfUnset` stores it only when never switched before.
    setLanSyncEnabled: (enabled: boolean, onlyIfUnset?: boolean) =>
      call<LanDiscoveryStatus>('set_lan_sync_enabled', compact({ enabled, onlyIfUnset })),
    refreshLanDiscovery: () => call<LanDiscoveryStatus>('refresh_lan_discovery'),

    // Invites a device found online, hosting a room first when none runs.
    inviteLanDevice: (deviceId: string, deviceName: string, scope: SyncScope) =>
      call<LanDiscoveryStatus>('invite_lan_device', { deviceId, deviceName, scope }),
    answerLanInvitation: (answer: LanInvitationAnswer) =>
      call<LanDiscoveryStatus>('answer_lan_invitation', compact({ ...answer })),
    cancelLanInvitation: (id: string) => call<LanDiscoveryStatus>('cancel_lan_invitation', { id }),

    // Forgets an offline device found before.
    dismissLanDevice: (deviceId: string) => call<LanDiscoveryStatus>('dismiss_lan_device', { deviceId }),
    resetLanDeviceIdentity: () => call<LanDiscoveryStatus>('reset_lan_device_identity'),
    forgetLanDevice: (deviceId: string) => call<LanDiscoveryStatus>('forget_lan_device', { deviceId }),
    forgetLanDevices: () => call<LanDiscoveryStatus>('forget_lan_devices'),

    forgetLanGroup: () => call<LanDiscoveryStatus>('forget_lan_group'),
    setLanAutoRepair: (enabled: boolean) => call<LanDiscoveryStatus>('set_lan_auto_repair', { enabled }),
    setLanAutoConnect: (enabled: boolean) => call<LanDiscoveryStatus>('set_lan_auto_connect', { enabled }),
    // Rejoins the remembered group, through one device when given.
    rejoinLanGroup: (deviceId?: string) => call<LanDiscoveryStatus>('rejoin_lan_group', compact({ deviceId })),

    // Hosts a room; without a scope the current one is offered.
    startLanSync: (deviceName: string, intervalSeconds: number, scope?: SyncScope) =>
      call<LanSyncStatus>('start_lan_sync', compact({ deviceName, intervalSeconds, scope })),
    joinLanSync: (deviceName: string, invitation: string) =>
      call<LanSyncStatus>('join_lan_sync', { deviceName, invitation }),
    // Stops; a member names its session (and confirms breaking off transfers when asked to).
    stopLanSync: (member?: LanMemberDisconnect) => call<LanSyncStatus>('stop_lan_sync', compact({ member })),
    setLanSyncInterval: (intervalSeconds: number) =>
      call<LanSyncStatus>('set_lan_sync_interval', { intervalSeconds }),
    setLanSyncScope: (patch: ScopePatch) => call<LanSyncStatus>('set_lan_sync_scope', { scope: patch }),

    // A file (a path, or a record of kind "path") answers null once its transfer ended (the
    // cancel's "SYNC_TRANSFER_CANCELLED" when cancelled): its progress is read meanwhile by
    // `requestId`. Any other record answers once the session took it.
    transferLanRecord: (target: LanTransferTarget, record: LanTransferRecord) =>
      call<null>('transfer_lan_record', transferArgs(target, 'record', record)),
    transferLanPath: (target: LanTransferTarget, path: string) =>
      call<null>('transfer_lan_path', transferArgs(target, 'path', path)),
    // Null while nothing is known of the request.
    getLanFileTransferProgress: (localPeerId: string, requestId: string) =>
      call<LanFileTransferProgress | null>('get_lan_file_transfer_progress', { localPeerId, requestId }),
    describeLanFiles: (ids: string[]) => call<DescribedLanPath[]>('describe_lan_files', { ids }),
    describeLanPaths: (paths: string[]) => call<DescribedLanPath[]>('describe_lan_paths', { paths }),
    cancelLanFileTransfer: (localPeerId: string, requestId: string) =>
      call<null>('cancel_lan_file_transfer', { localPeerId, requestId }),
    setLanFileTransferPaused: (localPeerId: string, requestId: string, paused: boolean) =>
      call<null>('set_lan_file_transfer_paused', { localPeerId, requestId, paused }),

    // A dropped file without a path: begun (answers the drop's id), appended in chunks of at
    // most LAN_DROP_CHUNK_BYTES, finished (answers its local path, sent by transferLanPath),
    // and discarded once its transfer ended.
    beginLanDroppedFile: async (localPeerId: string, name: string, size: number) =>
      (await call<{ id: string }>('begin_lan_dropped_file', { localPeerId, name, size })).id,
    appendLanDroppedFile: (dropId: string, peerId: string, offset: number, chunk: Uint8Array) =>
      bytes<null>('append_lan_dropped_file', chunk, dropHeaders(dropId, peerId, offset)),
    finishLanDroppedFile: (localPeerId: string, id: string) =>
      call<string>('finish_lan_dropped_file', { localPeerId, id }),
    discardLanDroppedFile: (localPeerId: string, id: string) =>
      call<null>('discard_lan_dropped_file', { localPeerId, id }),

    // Null while no text arrived in this session. This device's own sends are stored too, as the
    // hub echoes them: a text whose `sourcePeerId` is this device's was written here.
    getLanLiveText: (localPeerId: string) => call<LanLiveText | null>('get_lan_live_text', { localPeerId }),
    updateLanLiveText: (update: LanLiveTextUpdate) => call<null>('update_lan_live_text', compact({ ...update })),
  };
}

// The send commands' arguments in the order the handler reads them.
function transferArgs(target: LanTransferTarget, key: 'record' | 'path', item: unknown): Record<string, unknown> {
  return { localPeerId: target.localPeerId, [key]: item, targets: target.targets, requestId: target.requestId };
}

// The headers an append carries: the drop, its owner and the chunk's byte offset in decimal.
export function dropHeaders(dropId: string, peerId: string, offset: number): Record<string, string> {
  return { 'x-drop-id': dropId, 'x-drop-peer': peerId, 'x-drop-offset': String(offset) };
}

// Leaves out keys whose value is undefined, so optional arguments are absent rather than null.
function compact(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) out[key] = value;
  return out;
}
