// Test support: a scripted LAN back end. Builders give status objects with every field the native
// side writes; `lanHandlers(state)` answers the LAN commands from one mutable state, with the
// native checks a drawer meets (device names, intervals, invitation revisions and codes, session
// peer ids, drop offsets), so a component test reads as a person's steps. The helpers at the end
// play the other device's part (an invitation arrives, a peer joins, a text or a transfer
// receipt comes in).
//
// Stricter than the native side in one way: an argument the command does not take is refused,
// so a misspelt optional argument fails the test instead of being ignored.
import { scriptedShell } from './shell.mjs';

const MINUTE = 60_000;

// Ids as the native side writes them: 32 lower-case hexadecimal digits.
export function hexId(n) {
  return n.toString(16).padStart(32, '0');
}

export function selectionRule(over = {}) {
  return {
    includeExisting: false,
    markedOnly: false,
    favorites: false,
    pins: false,
    groups: false,
    allGroups: true,
    groupKeys: [],
    wholeGroups: false,
    tagsEnabled: false,
    notes: false,
    allTags: true,
    tagNames: [],
    ...over,
  };
}

// The scope a device offers before it chose any: images with text, favourites and annotations,
// pasted texts and images with favourites, file favourites; the rest off.
export function syncScope(over = {}) {
  const { selection, ...switches } = over;
  return {
    selection: selectionRule(selection),
    images: true,
    ocr: true,
    favorites: true,
    annotations: true,
    paste: false,
    pasteText: true,
    pasteImages: true,
    pasteFavorites: true,
    files: false,
    fileFavorites: true,
    groups: false,
    pins: false,
    tags: false,
    notes: false,
    clipboardCollected: false,
    pasteGroups: false,
    pastePins: false,
    pasteTags: false,
    pasteNotes: false,
    pasteClipboardCollected: false,
    fileGroups: false,
    filePins: false,
    fileTags: false,
    fileNotes: false,
    fileClipboardCollected: false,
    ...switches,
  };
}

export const SCOPE_SWITCHES = Object.freeze(Object.keys(syncScope()).filter((k) => k !== 'selection'));
const RULE_KEYS = Object.freeze(Object.keys(selectionRule()));

export function peer(id, name) {
  return { id, name };
}

export function incomingFile(over = {}) {
  return { sequence: 1, peerId: hexId(0xb1), peerName: 'Desk PC', name: 'report.pdf', size: 2_000_000, bytes: 500_000, phase: 'receiving', error: null, ...over };
}

// A stopped device unless told otherwise. `incomingFiles`, `fileSession` and
// `activeFileTransfers` are left out unless given, as the native side leaves them out.
export function lanStatus(over = {}) {
  const { scope, ...rest } = over;
  return {
    state: 'stopped',
    deviceName: 'Laptop',
    localPeerId: null,
    coordinatorPeerId: null,
    invitation: null,
    intervalSeconds: 5,
    scope: syncScope(scope),
    peers: [],
    lastSyncAt: null,
    error: null,
    sentChanges: 0,
    receivedChanges: 0,
    fileWarnings: [],
    selectionReport: null,
    ...rest,
  };
}

export function device(over = {}) {
  return {
    id: hexId(0xd1),
    name: 'Desk PC',
    platform: 'windows',
    online: true,
    availability: 'available',
    sameSession: false,
    peerId: null,
    previousGroupMember: false,
    canRejoin: false,
    ...over,
  };
}

export function invitation(over = {}) {
  const { scope, ...rest } = over;
  return {
    id: 'inv-1',
    deviceId: hexId(0xd1),
    deviceName: 'Desk PC',
    direction: 'incoming',
    phase: 'pending',
    pairingCode: '482913',
    expiresAt: Date.now() + MINUTE,
    revision: 1,
    scope: syncScope(scope),
    members: [],
    error: null,
    peerId: null,
    ...rest,
  };
}

// LAN networking on and discovery ready unless told otherwise.
export function discoveryStatus(over = {}) {
  return {
    enabled: true,
    activationConfigured: true,
    hasPreviousGroup: false,
    previousGroupId: null,
    autoRecoveryActive: false,
    autoRepair: false,
    repairPaused: false,
    repairState: 'idle',
    repairError: null,
    state: 'ready',
    deviceId: hexId(0xa0),
    devices: [],
    invitations: [],
    error: null,
    autoConnect: false,
    autoConnectAvailable: false,
    autoConnectError: null,
    rememberedDevices: [],
    ...over,
  };
}

export function receipt(over = {}) {
  return { peerId: hexId(0xb1), bytes: 0, complete: false, error: null, ...over };
}

export function progress(over = {}) {
  return {
    phase: 'preparing',
    name: 'report.pdf',
    size: 2_000_000,
    preparedBytes: 0,
    uploadedBytes: 0,
    uploadRequired: false,
    receipts: [],
    paused: false,
    error: null,
    ...over,
  };
}

export function liveText(over = {}) {
  return { version: 1, text: 'hello from the desk', sourcePeerId: hexId(0xb1), sourceName: 'Desk PC', historySaved: false, receivedAt: Date.now(), ...over };
}

export function describedPath(over = {}) {
  return { id: '/home/me/report.pdf', name: 'report.pdf', size: 2_000_000, error: null, ...over };
}

// This device as a member of a room of three (the host, this device, a third device), in the
// peer ids `ROOM` names.
export const ROOM = Object.freeze({ SELF: hexId(0xa1), HOST: hexId(0xb1), STUDIO: hexId(0xc1) });
export function roomOfThree(extra = {}) {
  return {
    state: 'connected', localPeerId: ROOM.SELF, coordinatorPeerId: ROOM.HOST,
    peers: [peer(ROOM.HOST, 'Desk PC'), peer(ROOM.SELF, 'Laptop'), peer(ROOM.STUDIO, 'Studio Mac')], ...extra,
  };
}

// The state the handlers answer from and change. Everything in it may be read or set by a test.
export function lanState(over = {}) {
  const { status, discovery, ...rest } = over;
  return {
    status: lanStatus(status),
    discovery: discoveryStatus(discovery),
    // The clock invitations expire by; fake timers move Date.now.
    now: () => Date.now(),
    // Pairing codes handed out in turn, then random ones.
    codes: ['482913', '105726', '930418'],
    // Invitation texts another device hosts: text -> { hostId, hostName, peers, scope, intervalSeconds }.
    joinable: new Map(),
    // Local files describe_lan_paths finds: path -> { name, size }; path references by id.
    files: new Map(),
    pathRefs: new Map(),
    // Outgoing transfers by request id: { progress, item, targets, localPeerId, settled }.
    transfers: new Map(),
    // Dropped files by id: { peerId, name, size, written, chunks, path, finished }; the finished
    // ones also by id with their bytes, kept after the discard; the ids discarded, in order.
    drops: new Map(),
    finishedDrops: new Map(),
    discardedDrops: [],
    // The live text this device shows, and every update sent (its arguments).
    live: null,
    liveUpdates: [],
    // The device-transfer settings (their view is `transferView(state)`), the recipients stored
    // { localPeerId, target, revision } and every change asked for (its arguments), the input an
    // AI client last wrote, and the record counts answered.
    realtimeEnabled: false,
    automationGeneration: 0,
    aiEnabled: false,
    aiPort: 19422,
    aiToken: 'a'.repeat(64),
    transferTargets: null,
    targetWrites: [],
    transferInput: null,
    recordCounts: { images: 0, paste: 0, references: 0, timeline: { images: [], paste: [], references: [] }, referenceFolders: [] },
    // Rejoins asked for (the device id, or null for any); scope patches sent, as sent.
    rejoins: [],
    scopePatches: [],
    // command -> codes to fail its next calls with, one per call.
    failures: new Map(),
    // Set by lanShell: delivers an event to the window.
    emit: () => {},
    nextId: 0x100,
    ...rest,
  };
}

// Makes the next call of `command` fail with `code` (the native side's answer text).
export function failNext(state, command, code) {
  const queue = state.failures.get(command) ?? [];
  queue.push(code);
  state.failures.set(command, queue);
}

function freshId(state) {
  state.nextId += 1;
  return hexId(state.nextId);
}

function nextCode(state) {
  return state.codes.shift() ?? String(Math.floor(100000 + Math.random() * 900000));
}

const clone = (value) => (value === undefined ? null : structuredClone(value));

// The status object the event carries: the shared record, without the per-call fields.
function sharedStatus(status) {
  const { incomingFiles, fileSession, activeFileTransfers, ...shared } = status;
  return clone(shared);
}

function statusChanged(state) {
  state.emit('lan-sync-status', sharedStatus(state.status));
}

// The device-name rule: trimmed, not empty, no control characters, at most 64 characters.
export function validDeviceName(text) {
  if (typeof text !== 'string') return null;
  const trimmed = text.trim();
  if (!trimmed) return null;
  const chars = [...trimmed];
  if (chars.length > 64) return null;
  if (chars.some((c) => { const p = c.codePointAt(0); return p < 0x20 || (p >= 0x7f && p <= 0x9f); })) return null;
  return trimmed;
}

const isHexId = (text) => typeof text === 'string' && /^[0-9a-fA-F]{32}$/.test(text);
const running = (state) => state.status.state === 'hosting' || state.status.state === 'connected';

// The argument checks of the command layer: required keys of the right type, nothing unknown.
function readArgs(command, args, spec) {
  const given = args ?? {};
  for (const key of Object.keys(given)) {
    if (!Object.hasOwn(spec, key)) throw `invalid args \`${key}\` for command \`${command}\`: not an argument of ${command}`;
  }
  for (const [key, type] of Object.entries(spec)) {
    const optional = type.endsWith('?');
    const base = optional ? type.slice(0, -1) : type;
    const value = given[key];
    if (value === undefined || value === null) {
      if (optional) continue;
      throw `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`;
    }
    const fits =
      base === 'string' ? typeof value === 'string'
        : base === 'bool' ? typeof value === 'boolean'
          : base === 'uint' ? Number.isInteger(value) && value >= 0
            : base === 'strings' ? Array.isArray(value) && value.every((v) => typeof v === 'string')
              : base === 'object' ? typeof value === 'object' && !Array.isArray(value)
                : false;
    if (!fits) throw `invalid args \`${key}\` for command \`${command}\`: expected ${base}`;
  }
  return given;
}

function checkRule(command, rule) {
  for (const key of Object.keys(rule)) if (!RULE_KEYS.includes(key)) throw `invalid args \`scope\` for command \`${command}\`: unknown key ${key}`;
  return { ...selectionRule({ allTags: false }), ...rule };
}

// A whole scope as invite_lan_device and start_lan_sync take it: every switch given.
function readScope(command, scope) {
  const out = {};
  for (const key of Object.keys(scope)) if (key !== 'selection' && !SCOPE_SWITCHES.includes(key)) throw `invalid args \`scope\` for command \`${command}\`: unknown key ${key}`;
  for (const key of SCOPE_SWITCHES) {
    if (typeof scope[key] !== 'boolean') throw `invalid args \`scope\` for command \`${command}\`: missing required key ${key}`;
    out[key] = scope[key];
  }
  out.selection = scope.selection === undefined ? selectionRule() : checkRule(command, scope.selection);
  return out;
}

function readPatch(command, patch) {
  const out = {};
  for (const [key, value] of Object.entries(patch)) {
    if (key === 'selection') out.selection = checkRule(command, value);
    else if (SCOPE_SWITCHES.includes(key) && typeof value === 'boolean') out[key] = value;
    else throw `invalid args \`scope\` for command \`${command}\`: unknown key or value ${key}`;
  }
  return out;
}

const sameRule = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// The session check of the transfer, drop and live-text commands.
function checkSession(state, localPeerId) {
  if (!running(state)) throw 'SYNC_NOT_RUNNING';
  if (state.status.localPeerId !== localPeerId) throw 'SYNC_SESSION_EXPIRED';
}

function requireDiscovery(state) {
  if (!state.discovery.enabled) throw 'SYNC_DISCOVERY_FAILED';
}

// Ends active invitations (before a start or join, and when networking goes off).
function cancelActiveInvitations(state) {
  for (const entry of state.discovery.invitations) {
    if (['sending', 'pending', 'accepted', 'connecting'].includes(entry.phase)) {
      entry.phase = 'cancelled';
      entry.pairingCode = null;
    }
  }
}

function expireInvitations(state) {
  for (const entry of state.discovery.invitations) {
    if (['sending', 'pending'].includes(entry.phase) && state.now() >= entry.expiresAt) {
      entry.phase = 'expired';
      entry.pairingCode = null;
    }
  }
}

function invitationText() {
  const key = Buffer.from(crypto.getRandomValues(new Uint8Array(32))).toString('base64url');
  return `tovaline-sync://192.168.1.20:48213/${key}`;
}

function host(state, deviceName, intervalSeconds, scope) {
  const id = freshId(state);
  state.status = {
    ...state.status,
    state: 'hosting',
    deviceName,
    localPeerId: id,
    coordinatorPeerId: id,
    invitation: invitationText(),
    intervalSeconds,
    scope: { ...scope, selection: state.status.scope.selection },
    peers: [peer(id, deviceName)],
    error: null,
    fileSession: (state.status.fileSession ?? 0) + 1,
  };
  statusChanged(state);
}

function stopSession(state) {
  const { incomingFiles, fileSession, activeFileTransfers, ...rest } = state.status;
  state.status = { ...rest, state: 'stopped', peers: [], coordinatorPeerId: null, invitation: null, error: null };
  state.drops.clear();
  state.live = null;
  statusChanged(state);
}

function transferItem(state, command, args, item) {
  readArgs(command, args, { localPeerId: 'string', [item]: item === 'path' ? 'string' : 'object', targets: 'strings', requestId: 'string' });
  if (!/^[A-Za-z0-9-]{1,64}$/.test(args.requestId)) throw 'SYNC_INVALID_DATA';
  checkSession(state, args.localPeerId);
  if (args.targets.length === 0 || args.targets.includes(args.localPeerId)) throw 'SYNC_TRANSFER_INVALID_TARGET';
  if (args.targets.some((t) => !state.status.peers.some((p) => p.id === t))) throw 'SYNC_TRANSFER_TARGET_LEFT';
  const isFile = item === 'path' || args.record.kind === 'path';
  if (!isFile) return null;
  const known = state.transfers.get(args.requestId);
  if (known && !known.settled) throw 'SYNC_TRANSFER_BUSY';
  let name = args.record?.id ?? args.path;
  let size = 0;
  if (item === 'path') {
    const file = state.files.get(args.path);
    if (!file) throw 'SYNC_FILE_UNAVAILABLE';
    ({ name, size } = file);
  } else {
    const ref = state.pathRefs.get(args.record.id);
    if (!ref || ref.error) throw ref?.error ?? 'SYNC_TRANSFER_RECORD_MISSING';
    ({ name, size } = ref);
  }
  // A file transfer answers once it ended: the test settles it (settleTransfer), a cancel ends it.
  let settle;
  const done = new Promise((resolve, reject) => { settle = { resolve, reject }; });
  state.transfers.set(args.requestId, {
    progress: progress({ name, size, uploadRequired: state.status.state === 'connected', receipts: args.targets.map((peerId) => receipt({ peerId })) }),
    item: item === 'path' ? args.path : args.record,
    targets: [...args.targets],
    localPeerId: args.localPeerId,
    settled: false,
    settle,
  });
  return done;
}

function runningTransfer(state, args) {
  checkSession(state, args.localPeerId);
  return state.transfers.get(args.requestId);
}

// The settings view the native side answers and sends with "device-transfer-settings-changed".
export function transferView(state) {
  // The grants of a fresh install: device transfer alone.
  const grants = { images: false, paste: false, references: false, transfer: true, groups: false, tags: false, favorites: false };
  return {
    integrationVersion: '1.4.0',
    realtimeTextEnabled: state.realtimeEnabled,
    aiEnabled: state.aiEnabled,
    permissions: {
      ...grants,
      readText: { images: false, paste: false },
      readNotes: false,
      imagePaths: { images: false, paste: false },
      actions: { createRecords: false, editText: false, removeTags: false, removeFavorites: false, manageGroups: false, managePins: false, suggestCleanup: false },
    },
    recordFilter: { privateRecords: 'exclude', excludeFavorites: false, excludeGrouped: false, excludeArchived: false, excludedTagIds: [], excludedReferenceFolders: [], fromMs: null, toMs: null },
    recordQueryLimits: { images: 20, paste: 20, references: 20 },
    running: false,
    port: state.aiPort,
    endpoint: `http://127.0.0.1:${state.aiPort}/mcp`,
    allowedFolders: [],
    restrictFileAccess: true,
    error: null,
    automationVersion: state.automationGeneration,
  };
}

// The settings changed (here or elsewhere): the event reaches the main window.
export function transferSettingsChanged(state) {
  const view = transferView(state);
  state.emit('device-transfer-settings-changed', clone(view));
  return view;
}

// The argument reader's refusals of a target: the two tagged forms and nothing else.
function readTarget(command, target) {
  const bad = (why) => `invalid args \`target\` for command \`${command}\`: ${why}`;
  if (target === null || typeof target !== 'object' || Array.isArray(target)) throw bad('invalid type, expected internally tagged enum Target');
  if (!Object.hasOwn(target, 'mode')) throw bad('missing field `mode`');
  if (target.mode === 'all') {
    for (const key of Object.keys(target)) if (key !== 'mode') throw bad(`unknown field \`${key}\`, there are no fields`);
    return { mode: 'all' };
  }
  if (target.mode !== 'selected') throw bad(`unknown variant \`${target.mode}\`, expected \`all\` or \`selected\``);
  for (const key of Object.keys(target)) if (key !== 'mode' && key !== 'deviceIds') throw bad(`unknown field \`${key}\`, expected \`deviceIds\``);
  if (!Array.isArray(target.deviceIds) || !target.deviceIds.every((id) => typeof id === 'string')) throw bad('missing field `deviceIds`');
  return { mode: 'selected', deviceIds: [...target.deviceIds] };
}

// The connected-device check of a chosen list, with the native texts.
function checkTargets(state, deviceIds) {
  if (!running(state)) throw 'No active device connection; connect devices in Tovaline first';
  const connected = state.status.peers.map((p) => p.id).filter((id) => id !== state.status.localPeerId);
  const choose = 'Select at least one currently connected device ID; never fall back to all devices';
  if (deviceIds.length === 0 || deviceIds.length > 100 || connected.length === 0) throw choose;
  if (deviceIds.some((id) => !connected.includes(id))) throw choose;
  if (new Set(deviceIds).size !== deviceIds.length) throw 'Duplicate device IDs';
}

export function lanHandlers(state) {
  const handlers = {
    get_lan_sync_status: (args) => {
      readArgs('get_lan_sync_status', args, { inspectFileActivity: 'bool?', retrySending: 'bool?' });
      const answer = clone(state.status);
      if (args?.inspectFileActivity && running(state)) answer.activeFileTransfers = [...state.transfers.values()].some((t) => !t.settled);
      if (args?.retrySending && answer.error === 'SYNC_SENDING_LOAD_FAILED') state.status.error = answer.error = null;
      return answer;
    },
    rename_lan_device: (args) => {
      readArgs('rename_lan_device', args, { deviceName: 'string' });
      const name = validDeviceName(args.deviceName);
      if (name === null) throw 'SYNC_INVALID_DEVICE_NAME';
      if (running(state)) throw 'SYNC_ALREADY_RUNNING';
      state.status.deviceName = name;
      statusChanged(state);
      return null;
    },

    get_lan_discovery_status: (args) => {
      readArgs('get_lan_discovery_status', args, {});
      expireInvitations(state);
      return clone(state.discovery);
    },
    set_lan_sync_enabled: (args) => {
      readArgs('set_lan_sync_enabled', args, { enabled: 'bool', onlyIfUnset: 'bool?' });
      if (args.onlyIfUnset && state.discovery.activationConfigured && state.discovery.enabled) return clone(state.discovery);
      state.discovery.activationConfigured = true;
      state.discovery.enabled = args.enabled;
      state.discovery.error = null;
      if (args.enabled) {
        state.discovery.state = 'ready';
      } else {
        state.discovery.state = 'disabled';
        state.discovery.devices = [];
        state.discovery.invitations = [];
        if (running(state)) stopSession(state);
      }
      return clone(state.discovery);
    },
    refresh_lan_discovery: (args) => {
      readArgs('refresh_lan_discovery', args, {});
      requireDiscovery(state);
      state.refreshes = (state.refreshes ?? 0) + 1;
      return clone(state.discovery);
    },

    invite_lan_device: (args) => {
      readArgs('invite_lan_device', args, { deviceId: 'string', deviceName: 'string', scope: 'object' });
      const name = validDeviceName(args.deviceName);
      if (name === null) throw 'SYNC_INVALID_DEVICE_NAME';
      const scope = readScope('invite_lan_device', args.scope);
      requireDiscovery(state);
      const target = state.discovery.devices.find((d) => d.id === args.deviceId);
      if (!target || !target.online) throw 'SYNC_PEER_UNREACHABLE';
      if (target.availability !== 'available') throw 'SYNC_PAIR_DEVICE_BUSY';
      if (state.status.state === 'connected') throw 'SYNC_PAIR_HOST_REQUIRED';
      if (state.status.state !== 'hosting') host(state, name, 5, scope);
      state.discovery.invitations.push(invitation({
        id: `inv-${freshId(state).slice(-4)}`,
        deviceId: target.id,
        deviceName: target.name,
        direction: 'outgoing',
        phase: 'pending',
        pairingCode: nextCode(state),
        expiresAt: state.now() + MINUTE,
        revision: 1,
        scope: state.status.scope,
        members: clone(state.status.peers),
      }));
      return clone(state.discovery);
    },
    answer_lan_invitation: (args) => {
      readArgs('answer_lan_invitation', args, { id: 'string', accept: 'bool', revision: 'uint', pairingCode: 'string', localSending: 'object?' });
      requireDiscovery(state);
      expireInvitations(state);
      const entry = state.discovery.invitations.find((i) => i.id === args.id);
      if (!entry) throw 'SYNC_PAIR_EXPIRED';
      if (entry.direction === 'outgoing') {
        if (state.status.state !== 'hosting') throw 'SYNC_PAIR_HOST_REQUIRED';
      } else if (args.accept) {
        if (running(state)) throw 'SYNC_PAIR_DEVICE_BUSY';
        const rule = args.localSending === undefined ? undefined : checkRule('answer_lan_invitation', args.localSending);
        if (rule === undefined || !sameRule(rule, state.status.scope.selection)) throw 'SYNC_LOCAL_SENDING_CHANGED';
      }
      if (entry.phase !== 'pending') throw 'SYNC_PAIR_EXPIRED';
      if (args.accept && (args.revision !== entry.revision || entry.pairingCode !== args.pairingCode)) throw 'SYNC_PAIR_OFFER_CHANGED';
      entry.phase = args.accept ? 'accepted' : 'declined';
      return clone(state.discovery);
    },
    cancel_lan_invitation: (args) => {
      readArgs('cancel_lan_invitation', args, { id: 'string' });
      requireDiscovery(state);
      const entry = state.discovery.invitations.find((i) => i.id === args.id);
      if (!entry) throw 'SYNC_PAIR_EXPIRED';
      if (entry.direction !== 'outgoing') throw 'SYNC_INVALID_PEER';
      if (entry.phase === 'connecting' || entry.phase === 'connected') throw 'SYNC_PAIR_ALREADY_ACCEPTED';
      entry.phase = 'cancelled';
      entry.pairingCode = null;
      return clone(state.discovery);
    },

    dismiss_lan_device: (args) => {
      readArgs('dismiss_lan_device', args, { deviceId: 'string' });
      requireDiscovery(state);
      if (!isHexId(args.deviceId)) throw 'SYNC_INVALID_PEER';
      const found = state.discovery.devices.find((d) => d.id.toLowerCase() === args.deviceId.toLowerCase());
      if (!found) return clone(state.discovery);
      if (found.online) throw 'SYNC_DISCOVERY_DEVICE_ONLINE';
      if (state.discovery.invitations.some((i) => i.deviceId === found.id && ['sending', 'pending', 'accepted', 'connecting'].includes(i.phase))) throw 'SYNC_PAIR_ALREADY_PENDING';
      if (found.sameSession) throw 'SYNC_PAIR_DEVICE_BUSY';
      state.discovery.devices = state.discovery.devices.filter((d) => d !== found);
      return clone(state.discovery);
    },
    reset_lan_device_identity: (args) => {
      readArgs('reset_lan_device_identity', args, {});
      if (running(state)) stopSession(state);
      state.discovery.deviceId = freshId(state);
      state.discovery.rememberedDevices = [];
      state.discovery.hasPreviousGroup = false;
      state.discovery.previousGroupId = null;
      for (const d of state.discovery.devices) d.previousGroupMember = d.canRejoin = false;
      return clone(state.discovery);
    },
    forget_lan_device: (args) => {
      readArgs('forget_lan_device', args, { deviceId: 'string' });
      requireDiscovery(state);
      if (!isHexId(args.deviceId)) throw 'SYNC_INVALID_PEER';
      const id = args.deviceId.toLowerCase();
      if (id === state.discovery.deviceId) throw 'SYNC_INVALID_PEER';
      forgetTrust(state, (d) => d.id.toLowerCase() === id);
      return clone(state.discovery);
    },
    forget_lan_devices: (args) => {
      readArgs('forget_lan_devices', args, {});
      requireDiscovery(state);
      forgetTrust(state, () => true);
      state.discovery.hasPreviousGroup = false;
      return clone(state.discovery);
    },

    forget_lan_group: (args) => {
      readArgs('forget_lan_group', args, {});
      requireDiscovery(state);
      state.discovery.hasPreviousGroup = false;
      state.discovery.previousGroupId = null;
      state.discovery.repairState = 'idle';
      state.discovery.repairError = null;
      for (const d of state.discovery.devices) d.previousGroupMember = d.canRejoin = false;
      cancelActiveInvitations(state);
      stopSession(state);
      return clone(state.discovery);
    },
    set_lan_auto_repair: (args) => {
      readArgs('set_lan_auto_repair', args, { enabled: 'bool' });
      requireDiscovery(state);
      state.discovery.autoRepair = args.enabled;
      state.discovery.repairError = null;
      return clone(state.discovery);
    },
    set_lan_auto_connect: (args) => {
      readArgs('set_lan_auto_connect', args, { enabled: 'bool' });
      requireDiscovery(state);
      state.discovery.autoConnect = args.enabled;
      state.discovery.repairError = null;
      return clone(state.discovery);
    },
    rejoin_lan_group: (args) => {
      readArgs('rejoin_lan_group', args, { deviceId: 'string?' });
      requireDiscovery(state);
      if (args?.deviceId !== undefined && !isHexId(args.deviceId)) throw 'SYNC_INVALID_PEER';
      if (!state.discovery.hasPreviousGroup) throw 'SYNC_RECOVERY_NO_GROUP';
      state.rejoins.push(args?.deviceId ?? null);
      state.discovery.repairState = 'recovering';
      return clone(state.discovery);
    },

    start_lan_sync: (args) => {
      readArgs('start_lan_sync', args, { deviceName: 'string', intervalSeconds: 'uint', scope: 'object?' });
      if (!state.discovery.enabled) throw 'SYNC_TRUST_LOAD_FAILED';
      cancelActiveInvitations(state);
      const name = validDeviceName(args.deviceName);
      if (name === null) throw 'SYNC_INVALID_DEVICE_NAME';
      const scope = args.scope === undefined ? syncScope() : readScope('start_lan_sync', args.scope);
      if (![3, 5, 10].includes(args.intervalSeconds)) throw 'SYNC_INVALID_INTERVAL';
      if (running(state)) throw 'SYNC_ALREADY_RUNNING';
      host(state, name, args.intervalSeconds, scope);
      return clone(state.status);
    },
    join_lan_sync: (args) => {
      readArgs('join_lan_sync', args, { deviceName: 'string', invitation: 'string' });
      if (!state.discovery.enabled) throw 'SYNC_TRUST_LOAD_FAILED';
      cancelActiveInvitations(state);
      const name = validDeviceName(args.deviceName);
      if (name === null) throw 'SYNC_INVALID_DEVICE_NAME';
      if (running(state)) throw 'SYNC_ALREADY_RUNNING';
      const text = args.invitation.trim();
      if (!text.startsWith('tovaline-sync://')) throw 'SYNC_INVALID_INVITATION';
      const room = state.joinable.get(text);
      if (!room) throw 'SYNC_JOIN_CONNECT_FAILED';
      const id = freshId(state);
      state.status = {
        ...state.status,
        state: 'connected',
        deviceName: name,
        localPeerId: id,
        coordinatorPeerId: room.hostId,
        invitation: text,
        intervalSeconds: room.intervalSeconds ?? 5,
        scope: { ...(room.scope ?? syncScope()), selection: state.status.scope.selection },
        peers: [...(room.peers ?? [peer(room.hostId, room.hostName ?? 'Desk PC')]), peer(id, name)],
        error: null,
        fileSession: (state.status.fileSession ?? 0) + 1,
      };
      statusChanged(state);
      return clone(state.status);
    },
    stop_lan_sync: (args) => {
      readArgs('stop_lan_sync', args, { member: 'object?' });
      if (args?.member !== undefined) {
        const { localPeerId, fileSession, confirmed } = args.member;
        if (typeof localPeerId !== 'string' || !Number.isInteger(fileSession) || typeof confirmed !== 'boolean' || Object.keys(args.member).length !== 3) {
          throw 'invalid args `member` for command `stop_lan_sync`: expected localPeerId, fileSession and confirmed';
        }
        checkSession(state, localPeerId);
        if (state.status.state !== 'connected' || state.status.fileSession !== fileSession) throw 'SYNC_SESSION_EXPIRED';
        const busy = [...state.transfers.values()].some((t) => !t.settled);
        if (!confirmed && busy) throw 'SYNC_DISCONNECT_CONFIRM_FILES';
      }
      stopSession(state);
      return clone(state.status);
    },
    set_lan_sync_interval: (args) => {
      readArgs('set_lan_sync_interval', args, { intervalSeconds: 'uint' });
      if (![3, 5, 10].includes(args.intervalSeconds)) throw 'SYNC_INVALID_INTERVAL';
      if (!running(state)) throw 'SYNC_NOT_RUNNING';
      state.status.intervalSeconds = args.intervalSeconds;
      statusChanged(state);
      return clone(state.status);
    },
    set_lan_sync_scope: (args) => {
      readArgs('set_lan_sync_scope', args, { scope: 'object' });
      const patch = readPatch('set_lan_sync_scope', args.scope);
      const switchesChange = Object.keys(patch).some((k) => k !== 'selection' && patch[k] !== state.status.scope[k]);
      // Stopped, only the sending rule can change (it is stored for the next room).
      if (!running(state) && (patch.selection === undefined || switchesChange)) throw 'SYNC_NOT_RUNNING';
      state.status.scope = { ...state.status.scope, ...patch };
      if (patch.selection !== undefined && state.status.error === 'SYNC_SENDING_LOAD_FAILED') state.status.error = null;
      state.scopePatches.push(clone(args.scope));
      if (running(state)) statusChanged(state);
      return clone(state.status);
    },

    transfer_lan_record: (args) => transferItem(state, 'transfer_lan_record', args, 'record'),
    transfer_lan_path: (args) => transferItem(state, 'transfer_lan_path', args, 'path'),
    get_lan_file_transfer_progress: (args) => {
      readArgs('get_lan_file_transfer_progress', args, { localPeerId: 'string', requestId: 'string' });
      return clone(runningTransfer(state, args)?.progress);
    },
    describe_lan_files: (args) => {
      readArgs('describe_lan_files', args, { ids: 'strings' });
      if (args.ids.length > 10000) throw 'SYNC_INVALID_DATA';
      return args.ids.map((id) => {
        const ref = state.pathRefs.get(id);
        if (!ref) return describedPath({ id, name: id, size: null, error: 'SYNC_TRANSFER_RECORD_MISSING' });
        return describedPath({ id, name: ref.name, size: ref.error ? null : ref.size, error: ref.error ?? null });
      });
    },
    describe_lan_paths: (args) => {
      readArgs('describe_lan_paths', args, { paths: 'strings' });
      if (args.paths.length > 10000) throw 'SYNC_INVALID_DATA';
      return args.paths.map((path) => {
        const file = state.files.get(path);
        const name = path.split(/[\\/]/).filter(Boolean).pop() ?? path;
        if (!file) return describedPath({ id: path, name, size: null, error: 'SYNC_FILE_UNAVAILABLE' });
        return describedPath({ id: path, name: file.name ?? name, size: file.error ? null : file.size, error: file.error ?? null });
      });
    },
    cancel_lan_file_transfer: (args) => {
      readArgs('cancel_lan_file_transfer', args, { localPeerId: 'string', requestId: 'string' });
      const job = runningTransfer(state, args);
      if (!job || job.progress.phase === 'complete') return null;
      job.progress.phase = 'cancelled';
      job.progress.paused = false;
      job.progress.error = null;
      if (!job.settled) {
        job.settled = true;
        job.settle.reject('SYNC_TRANSFER_CANCELLED');
      }
      return null;
    },
    set_lan_file_transfer_paused: (args) => {
      readArgs('set_lan_file_transfer_paused', args, { localPeerId: 'string', requestId: 'string', paused: 'bool' });
      const job = runningTransfer(state, args);
      if (!job) return null;
      if (job.progress.phase === 'cancelled') throw 'SYNC_TRANSFER_CANCELLED';
      if (job.progress.phase !== 'complete') job.progress.paused = args.paused;
      return null;
    },

    begin_lan_dropped_file: (args) => {
      readArgs('begin_lan_dropped_file', args, { localPeerId: 'string', name: 'string', size: 'uint' });
      checkSession(state, args.localPeerId);
      if (!args.name || args.name.length > 240 || /[\\/]/.test(args.name)) throw 'SYNC_FILE_INVALID';
      if (args.size > 8 * 1024 ** 3) throw 'SYNC_FILE_TOO_LARGE';
      if (state.drops.size >= 16) throw 'SYNC_FILE_SPOOL_FULL';
      const id = `drop-${freshId(state).slice(-6)}`;
      state.drops.set(id, { peerId: args.localPeerId, name: args.name, size: args.size, written: 0, chunks: [], path: null, finished: false });
      return { id };
    },
    append_lan_dropped_file: ({ body, headers }) => {
      const header = (name) => {
        const value = headers?.[name];
        if (typeof value !== 'string' || value === '') throw 'SYNC_FILE_INVALID';
        return value;
      };
      const id = header('x-drop-id');
      const peerId = header('x-drop-peer');
      const drop = state.drops.get(id);
      // Every refusal after the drop and its owner were read ends the drop, as the native side does.
      const refuse = (code) => {
        if (drop && drop.peerId === peerId) state.drops.delete(id);
        throw code;
      };
      try {
        checkSession(state, peerId);
      } catch (code) {
        refuse(code);
      }
      const offsetText = headers['x-drop-offset'];
      if (typeof offsetText !== 'string' || !/^\+?[0-9]+$/.test(offsetText)) refuse('SYNC_FILE_INVALID_OFFSET');
      if (!(body instanceof Uint8Array) || body.length === 0 || body.length > 524288) refuse('SYNC_FILE_INVALID');
      if (!drop) throw 'SYNC_FILE_NOT_READY';
      if (drop.peerId !== peerId) throw 'SYNC_SESSION_EXPIRED';
      if (drop.finished) refuse('SYNC_FILE_NOT_READY');
      const offset = Number(offsetText);
      if (offset !== drop.written || drop.written + body.length > drop.size) refuse('SYNC_FILE_INVALID_OFFSET');
      drop.chunks.push({ offset, bytes: new Uint8Array(body) });
      drop.written += body.length;
      return null;
    },
    finish_lan_dropped_file: (args) => {
      readArgs('finish_lan_dropped_file', args, { localPeerId: 'string', id: 'string' });
      const drop = state.drops.get(args.id);
      try {
        checkSession(state, args.localPeerId);
      } catch (code) {
        if (drop?.peerId === args.localPeerId) state.drops.delete(args.id);
        throw code;
      }
      if (!drop) throw 'SYNC_FILE_NOT_READY';
      if (drop.peerId !== args.localPeerId) throw 'SYNC_SESSION_EXPIRED';
      if (drop.written !== drop.size) {
        state.drops.delete(args.id);
        throw 'SYNC_FILE_CHANGED';
      }
      drop.finished = true;
      drop.path = `/tmp/tovaline-drops/${args.id}/${drop.name}`;
      // The finished file is a local file the path commands find.
      state.files.set(drop.path, { name: drop.name, size: drop.size });
      state.finishedDrops.set(args.id, { name: drop.name, size: drop.size, path: drop.path, bytes: joinChunks(drop) });
      return drop.path;
    },
    discard_lan_dropped_file: (args) => {
      readArgs('discard_lan_dropped_file', args, { localPeerId: 'string', id: 'string' });
      const drop = state.drops.get(args.id);
      if (drop && drop.peerId !== args.localPeerId) throw 'SYNC_SESSION_EXPIRED';
      if (drop?.path) state.files.delete(drop.path);
      state.drops.delete(args.id);
      state.discardedDrops.push(args.id);
      return null;
    },

    get_lan_live_text: (args) => {
      readArgs('get_lan_live_text', args, { localPeerId: 'string' });
      checkSession(state, args.localPeerId);
      return clone(state.live);
    },
    update_lan_live_text: (args) => {
      readArgs('update_lan_live_text', args, { localPeerId: 'string', text: 'string', targets: 'strings', revision: 'uint', manual: 'bool?', automationVersion: 'uint?' });
      if (args.revision === 0) throw 'SYNC_INVALID_DATA';
      if ((args.automationVersion ?? 0) !== state.automationGeneration) throw 'TRANSFER_INPUT_CHANGED';
      if (!args.manual && !state.realtimeEnabled) throw 'TRANSFER_REALTIME_DISABLED';
      if (new TextEncoder().encode(args.text).length > 4_194_304) throw 'SYNC_INVALID_DATA';
      checkSession(state, args.localPeerId);
      state.liveUpdates.push(clone(args));
      // The hub's echo becomes what this device shows, as on the native side.
      const version = (state.live?.version ?? 0) + 1;
      state.live = liveText({ version, text: args.text, sourcePeerId: args.localPeerId, sourceName: state.status.deviceName, historySaved: false, receivedAt: state.now() });
      return null;
    },

    get_device_transfer_settings: (args) => {
      readArgs('get_device_transfer_settings', args, {});
      return transferView(state);
    },
    get_device_transfer_targets: (args) => {
      readArgs('get_device_transfer_targets', args, { localPeerId: 'string' });
      if (state.status.localPeerId === null || state.status.localPeerId !== args.localPeerId) throw 'SYNC_SESSION_EXPIRED';
      const stored = state.transferTargets;
      if (stored && stored.localPeerId === args.localPeerId) return { target: clone(stored.target), revision: stored.revision };
      return { target: { mode: 'all' }, revision: 0 };
    },
    set_device_transfer_targets: (args) => {
      readArgs('set_device_transfer_targets', args, { localPeerId: 'string', target: 'object', revision: 'uint', automationVersion: 'uint' });
      const target = readTarget('set_device_transfer_targets', args.target);
      state.targetWrites.push(clone(args));
      if (state.status.localPeerId === null || state.status.localPeerId !== args.localPeerId) throw 'SYNC_SESSION_EXPIRED';
      if (target.mode === 'selected' && target.deviceIds.length > 0) checkTargets(state, target.deviceIds);
      if (args.automationVersion !== state.automationGeneration) throw 'TRANSFER_INPUT_CHANGED';
      if (args.revision === 0) throw 'SYNC_INVALID_DATA';
      const stored = state.transferTargets;
      if (stored && stored.localPeerId === args.localPeerId && stored.revision >= args.revision) return null;
      state.transferTargets = { localPeerId: args.localPeerId, target, revision: args.revision };
      return null;
    },
    get_device_transfer_ai_config: (args) => {
      readArgs('get_device_transfer_ai_config', args, {});
      if (!state.aiEnabled) throw 'TRANSFER_AI_DISABLED';
      return { mcpServers: { tovaline: { type: 'http', url: `http://127.0.0.1:${state.aiPort}/mcp`, headers: { Authorization: `Bearer ${state.aiToken}` } } } };
    },
    get_device_transfer_input: (args) => {
      readArgs('get_device_transfer_input', args, {});
      return clone(state.transferInput);
    },
    ack_device_transfer_input: (args) => {
      readArgs('ack_device_transfer_input', args, { version: 'uint' });
      if (state.transferInput?.version === args.version) state.transferInput = null;
      return null;
    },
    reset_device_transfer_ai_token: (args) => {
      readArgs('reset_device_transfer_ai_token', args, {});
      state.aiToken = Buffer.from(crypto.getRandomValues(new Uint8Array(32))).toString('hex');
      return transferSettingsChanged(state);
    },
    set_device_transfer_realtime: (args) => {
      readArgs('set_device_transfer_realtime', args, { enabled: 'bool' });
      state.realtimeEnabled = args.enabled;
      return transferSettingsChanged(state);
    },
    get_device_transfer_ai_record_counts: (args) => {
      readArgs('get_device_transfer_ai_record_counts', args, {});
      return clone(state.recordCounts);
    },
  };
  const wrapped = {};
  for (const [command, handler] of Object.entries(handlers)) {
    wrapped[command] = (args) => {
      const queue = state.failures.get(command);
      if (queue?.length) throw queue.shift();
      return handler(args);
    };
  }
  return wrapped;
}

// The trust of the devices `which` picks goes: on the host the room is keyed anew (the forgotten
// device can no longer join, and it leaves the members); on a member only the local trust goes.
function forgetTrust(state, which) {
  const forgotten = state.discovery.rememberedDevices.filter(which).map((d) => d.id);
  state.discovery.rememberedDevices = state.discovery.rememberedDevices.filter((d) => !which(d));
  for (const d of state.discovery.devices) if (forgotten.includes(d.id)) d.previousGroupMember = d.canRejoin = false;
  if (state.status.state === 'hosting') {
    const gone = new Set(state.discovery.devices.filter((d) => forgotten.includes(d.id) && d.peerId).map((d) => d.peerId));
    for (const d of state.discovery.devices) if (forgotten.includes(d.id)) { d.sameSession = false; d.peerId = null; }
    state.status.peers = state.status.peers.filter((p) => !gone.has(p.id));
    state.status.invitation = invitationText();
    statusChanged(state);
  }
}

// A scripted shell answering the LAN commands from `state` (plus any other handlers given), whose
// status changes reach the window as "lan-sync-status" events.
export function lanShell(state = lanState(), extra = {}) {
  const shell = scriptedShell({ ...lanHandlers(state), ...extra });
  state.emit = (event, payload) => shell.emit(event, payload);
  shell.state = state;
  return shell;
}

// --- The other side's steps ---

// A device invites this one: an incoming invitation waits for the code to be confirmed.
export function inviteArrives(state, over = {}) {
  const entry = invitation({
    id: `inv-${freshId(state).slice(-4)}`,
    direction: 'incoming',
    pairingCode: nextCode(state),
    expiresAt: state.now() + MINUTE,
    ...over,
  });
  state.discovery.invitations.push(entry);
  return entry;
}

// The other device changed its offer: a new revision and code for the same invitation.
export function offerChanges(state, id, over = {}) {
  const entry = state.discovery.invitations.find((i) => i.id === id);
  entry.revision += 1;
  entry.pairingCode = nextCode(state);
  Object.assign(entry, over);
  return entry;
}

// Both sides confirmed: the invitation is connected; an incoming one joins this device to the
// inviter's room, an outgoing one adds the invited device to this device's room.
export function pairingCompletes(state, id) {
  const entry = state.discovery.invitations.find((i) => i.id === id);
  entry.phase = 'connected';
  entry.pairingCode = null;
  const found = state.discovery.devices.find((d) => d.id === entry.deviceId);
  if (!state.discovery.rememberedDevices.some((d) => d.id === entry.deviceId)) state.discovery.rememberedDevices.push(peer(entry.deviceId, entry.deviceName));
  if (entry.direction === 'outgoing') {
    const memberId = entry.peerId ?? freshId(state);
    entry.peerId = memberId;
    state.status.peers = [...state.status.peers, peer(memberId, entry.deviceName)];
    if (found) Object.assign(found, { sameSession: true, peerId: memberId, availability: 'busy' });
  } else {
    const hostPeer = freshId(state);
    const id2 = freshId(state);
    state.status = {
      ...state.status,
      state: 'connected',
      localPeerId: id2,
      coordinatorPeerId: hostPeer,
      invitation: invitationText(),
      scope: { ...entry.scope, selection: state.status.scope.selection },
      peers: [peer(hostPeer, entry.deviceName), ...entry.members.filter((m) => m.id !== hostPeer), peer(id2, state.status.deviceName)],
      fileSession: (state.status.fileSession ?? 0) + 1,
    };
    if (found) Object.assign(found, { sameSession: true, peerId: hostPeer });
  }
  statusChanged(state);
  return entry;
}

// Another device joins the running room.
export function peerJoins(state, member) {
  state.status.peers = [...state.status.peers, member];
  statusChanged(state);
}

// An AI client fills the transfer editor: the automation version rises, the recipients become
// the target it used with the revision stored before, and its input waits (with its event).
export function aiFillsEditor(state, { target = { mode: 'all' }, text = 'from the assistant' } = {}) {
  state.automationGeneration += 1;
  const localPeerId = state.status.localPeerId;
  state.transferTargets = { localPeerId, target: clone(target), revision: state.transferTargets?.revision ?? 0 };
  const targets = target.mode === 'all' ? state.status.peers.map((p) => p.id).filter((id) => id !== localPeerId) : [...target.deviceIds];
  state.transferInput = { version: state.automationGeneration, localPeerId, targets, target: clone(target), text, submitted: false, submittedAt: null, liveVersion: null, error: null };
  state.emit('device-transfer-input', clone(state.transferInput));
  return state.transferInput;
}

// A live text arrives from another device (with its event).
export function liveTextArrives(state, over = {}) {
  state.live = liveText({ version: (state.live?.version ?? 0) + 1, receivedAt: state.now(), ...over });
  state.emit('lan-live-text-changed', clone(state.live));
  return state.live;
}

// Moves an outgoing transfer on: fields of its progress, and receipts by peer id.
export function transferMoves(state, requestId, over = {}) {
  const job = state.transfers.get(requestId);
  const { receipts, ...fields } = over;
  Object.assign(job.progress, fields);
  if (receipts) {
    for (const [peerId, change] of Object.entries(receipts)) {
      const known = job.progress.receipts.find((r) => r.peerId === peerId);
      if (known) Object.assign(known, change);
      else job.progress.receipts.push(receipt({ peerId, ...change }));
    }
  }
  return job.progress;
}

// Ends an outgoing transfer: complete (every receipt complete) or failed with `error`; the send
// command's answer settles accordingly.
export function transferEnds(state, requestId, error = null) {
  const job = state.transfers.get(requestId);
  if (error === null) {
    Object.assign(job.progress, { phase: 'complete', paused: false, error: null, preparedBytes: job.progress.size, uploadedBytes: job.progress.uploadRequired ? job.progress.size : 0 });
    for (const r of job.progress.receipts) Object.assign(r, { bytes: job.progress.size, complete: true });
  } else {
    Object.assign(job.progress, { phase: 'failed', paused: false, error });
  }
  if (!job.settled) {
    job.settled = true;
    if (error === null) job.settle.resolve(null);
    else job.settle.reject(error);
  }
  return job.progress;
}

function joinChunks(drop) {
  const out = new Uint8Array(drop.written);
  for (const chunk of drop.chunks) out.set(chunk.bytes, chunk.offset);
  return out;
}

// The bytes of a dropped file as they arrived, chunks joined in order (kept once it was finished,
// also after its discard).
export function droppedBytes(state, id) {
  const drop = state.drops.get(id);
  return drop ? joinChunks(drop) : state.finishedDrops.get(id)?.bytes;
}

// A room this device can join by pasting its invitation text.
export function roomToJoin(state, over = {}) {
  const text = over.invitation ?? invitationText();
  const hostId = over.hostId ?? freshId(state);
  state.joinable.set(text, { hostId, hostName: 'Desk PC', intervalSeconds: 5, scope: syncScope(), peers: [peer(hostId, over.hostName ?? 'Desk PC')], ...over });
  return text;
}
