import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadSource } from '../testing/load.mjs';
import * as scripted from '../testing/lanShell.mjs';

const UI_DIR = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const LAN_SRC = path.join(UI_DIR, '..', 'src', 'lan_sync');

let lib;
let texts;
before(async () => {
  lib = await loadSource('src/client/index.ts');
  texts = await loadSource('src/i18n/texts.js');
});

const errors = () => loadSource('src/client/errors.ts');

// Every C++ source of the LAN part, read once.
function lanSources(dir = LAN_SRC) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return lanSources(full);
    return /\.(cpp|h)$/.test(entry.name) ? [readFileSync(full, 'utf8')] : [];
  });
}

// A transport that records calls; every command answers `reply(command, args)`.
function recordingTransport(reply = () => null) {
  const calls = [];
  const listened = [];
  return {
    calls,
    listened,
    invoke: async (command, args) => {
      calls.push([command, args]);
      return reply(command, args);
    },
    invokeBytes: async (command, body, headers) => {
      calls.push([command, { body, headers }]);
      return reply(command, { body, headers });
    },
    listen: async (event, handler) => {
      listened.push({ event, handler });
      return async () => {};
    },
  };
}

const rule = { includeExisting: true, markedOnly: false, favorites: true, pins: false, groups: false, allGroups: true, groupKeys: [], wholeGroups: false, tagsEnabled: true, notes: false, allTags: false, tagNames: ['work'] };
const scope = { selection: rule, images: true, ocr: true, favorites: true, annotations: false, paste: true, pasteText: true, pasteImages: false, pasteFavorites: false, files: true, fileFavorites: false, groups: false, pins: false, tags: true, notes: false, clipboardCollected: false, pasteGroups: false, pastePins: false, pasteTags: false, pasteNotes: false, pasteClipboardCollected: false, fileGroups: false, filePins: false, fileTags: false, fileNotes: false, fileClipboardCollected: false };
const peerA = 'a'.repeat(32);
const peerB = 'b'.repeat(32);
const target = { localPeerId: peerA, targets: [peerB], requestId: 'send-1' };

// Each call as a view makes it, with the command and arguments the native handler reads.
const CALLS = [
  [(c) => c.getLanSyncStatus(), 'get_lan_sync_status', {}],
  [(c) => c.getLanSyncStatus({ inspectFileActivity: true }), 'get_lan_sync_status', { inspectFileActivity: true }],
  [(c) => c.renameLanDevice('Desk PC'), 'rename_lan_device', { deviceName: 'Desk PC' }],
  [(c) => c.getLanDiscoveryStatus(), 'get_lan_discovery_status', {}],
  [(c) => c.setLanSyncEnabled(false), 'set_lan_sync_enabled', { enabled: false }],
  [(c) => c.setLanSyncEnabled(true, true), 'set_lan_sync_enabled', { enabled: true, onlyIfUnset: true }],
  [(c) => c.refreshLanDiscovery(), 'refresh_lan_discovery', {}],
  [(c) => c.inviteLanDevice(peerB, 'Laptop', scope), 'invite_lan_device', { deviceId: peerB, deviceName: 'Laptop', scope }],
  [(c) => c.answerLanInvitation({ id: 'inv-1', accept: true, revision: 3, pairingCode: '048213', localSending: rule }), 'answer_lan_invitation', { id: 'inv-1', accept: true, revision: 3, pairingCode: '048213', localSending: rule }],
  [(c) => c.answerLanInvitation({ id: 'inv-1', accept: false, revision: 3, pairingCode: '' }), 'answer_lan_invitation', { id: 'inv-1', accept: false, revision: 3, pairingCode: '' }],
  [(c) => c.cancelLanInvitation('inv-2'), 'cancel_lan_invitation', { id: 'inv-2' }],
  [(c) => c.dismissLanDevice(peerB), 'dismiss_lan_device', { deviceId: peerB }],
  [(c) => c.resetLanDeviceIdentity(), 'reset_lan_device_identity', {}],
  [(c) => c.forgetLanDevice(peerB), 'forget_lan_device', { deviceId: peerB }],
  [(c) => c.forgetLanDevices(), 'forget_lan_devices', {}],
  [(c) => c.forgetLanGroup(), 'forget_lan_group', {}],
  [(c) => c.setLanAutoRepair(true), 'set_lan_auto_repair', { enabled: true }],
  [(c) => c.setLanAutoConnect(false), 'set_lan_auto_connect', { enabled: false }],
  [(c) => c.rejoinLanGroup(), 'rejoin_lan_group', {}],
  [(c) => c.rejoinLanGroup(peerB), 'rejoin_lan_group', { deviceId: peerB }],
  [(c) => c.startLanSync('Desk PC', 10, scope), 'start_lan_sync', { deviceName: 'Desk PC', intervalSeconds: 10, scope }],
  [(c) => c.startLanSync('Desk PC', 3), 'start_lan_sync', { deviceName: 'Desk PC', intervalSeconds: 3 }],
  [(c) => c.joinLanSync('Laptop', 'tovaline-sync://10.0.0.2:4000/key'), 'join_lan_sync', { deviceName: 'Laptop', invitation: 'tovaline-sync://10.0.0.2:4000/key' }],
  [(c) => c.stopLanSync(), 'stop_lan_sync', {}],
  [(c) => c.stopLanSync({ localPeerId: peerA, fileSession: 7, confirmed: true }), 'stop_lan_sync', { member: { localPeerId: peerA, fileSession: 7, confirmed: true } }],
  [(c) => c.setLanSyncInterval(5), 'set_lan_sync_interval', { intervalSeconds: 5 }],
  [(c) => c.setLanSyncScope({ files: true, selection: rule }), 'set_lan_sync_scope', { scope: { files: true, selection: rule } }],
  [(c) => c.transferLanRecord(target, { kind: 'paste', id: 'p1' }), 'transfer_lan_record', { localPeerId: peerA, record: { kind: 'paste', id: 'p1' }, targets: [peerB], requestId: 'send-1' }],
  [(c) => c.transferLanPath(target, '/home/me/a.pdf'), 'transfer_lan_path', { localPeerId: peerA, path: '/home/me/a.pdf', targets: [peerB], requestId: 'send-1' }],
  [(c) => c.getLanFileTransferProgress(peerA, 'send-1'), 'get_lan_file_transfer_progress', { localPeerId: peerA, requestId: 'send-1' }],
  [(c) => c.describeLanFiles(['r1', 'r2']), 'describe_lan_files', { ids: ['r1', 'r2'] }],
  [(c) => c.describeLanPaths(['/a', '/b']), 'describe_lan_paths', { paths: ['/a', '/b'] }],
  [(c) => c.cancelLanFileTransfer(peerA, 'send-1'), 'cancel_lan_file_transfer', { localPeerId: peerA, requestId: 'send-1' }],
  [(c) => c.setLanFileTransferPaused(peerA, 'send-1', true), 'set_lan_file_transfer_paused', { localPeerId: peerA, requestId: 'send-1', paused: true }],
  [(c) => c.beginLanDroppedFile(peerA, 'photo.png', 1048577), 'begin_lan_dropped_file', { localPeerId: peerA, name: 'photo.png', size: 1048577 }],
  [(c) => c.finishLanDroppedFile(peerA, 'drop-1'), 'finish_lan_dropped_file', { localPeerId: peerA, id: 'drop-1' }],
  [(c) => c.discardLanDroppedFile(peerA, 'drop-1'), 'discard_lan_dropped_file', { localPeerId: peerA, id: 'drop-1' }],
  [(c) => c.getLanLiveText(peerA), 'get_lan_live_text', { localPeerId: peerA }],
  [(c) => c.updateLanLiveText({ localPeerId: peerA, text: 'hi', targets: [peerB], revision: 4, manual: true }), 'update_lan_live_text', { localPeerId: peerA, text: 'hi', targets: [peerB], revision: 4, manual: true }],
  [(c) => c.appendLanDroppedFile('drop-1', peerA, 0, new Uint8Array([1])), 'append_lan_dropped_file', null],
];

describe('LAN commands', () => {
  it('sends each command the arguments its handler reads, optional ones left out when not given', async () => {
    const transport = recordingTransport((command) => (command === 'begin_lan_dropped_file' ? { id: 'drop-1' } : null));
    const client = lib.createClient(transport);
    for (const [run, command, args] of CALLS) {
      transport.calls.length = 0;
      await run(client);
      assert.equal(transport.calls.length, 1, command);
      assert.equal(transport.calls[0][0], command);
      if (args !== null) assert.deepEqual(transport.calls[0][1], args, command);
    }
  });

  it('has a function for every LAN command the native side registers', () => {
    const registered = new Set(lanSources().flatMap((text) => [...text.matchAll(/registry\.bind\(\s*"([a-z_]+)"/g)].map((m) => m[1])));
    assert.equal(registered.size, 34);
    assert.deepEqual(new Set(CALLS.map((c) => c[1])), registered);
  });

  it('hands on the begin answer as the drop id and the finish answer as the local path', async () => {
    const transport = recordingTransport((command) => (command === 'begin_lan_dropped_file' ? { id: 'drop-9' } : '/tmp/drops/drop-9/photo.png'));
    const client = lib.createClient(transport);
    assert.equal(await client.beginLanDroppedFile(peerA, 'photo.png', 3), 'drop-9');
    assert.equal(await client.finishLanDroppedFile(peerA, 'drop-9'), '/tmp/drops/drop-9/photo.png');
  });
});

describe('dropped file chunks', () => {
  // Offsets past 2^32 and past the exponent form of Number.toString must still go as plain digits.
  const OFFSETS = [
    [0, '0'],
    [524288, '524288'],
    [5 * 2 ** 30, '5368709120'],
    [2 ** 53 - 1, '9007199254740991'],
  ];
  it('sends the chunk as the raw body with the drop, its owner and the offset in the headers', async () => {
    const transport = recordingTransport();
    const client = lib.createClient(transport);
    for (const [offset, text] of OFFSETS) {
      const chunk = new Uint8Array([0, 255, 10, 13, offset % 251]);
      transport.calls.length = 0;
      await client.appendLanDroppedFile('drop-1', peerA, offset, chunk);
      const [[command, { body, headers }]] = transport.calls;
      assert.equal(command, 'append_lan_dropped_file');
      assert.equal(body, chunk);
      assert.deepEqual(headers, { 'x-drop-id': 'drop-1', 'x-drop-peer': peerA, 'x-drop-offset': text });
    }
  });

  it('turns a refused chunk into a command error with the sentence of its code', async () => {
    const transport = recordingTransport(() => {
      throw 'SYNC_FILE_INVALID_OFFSET';
    });
    const client = lib.createClient(transport);
    const failure = await client.appendLanDroppedFile('drop-1', peerA, 7, new Uint8Array([1])).then(() => null, (e) => e);
    assert.ok(failure instanceof lib.CommandError);
    assert.deepEqual(lib.describeCommandError(failure), { kind: 'key', key: 'lan_client_error_sync_file_invalid_offset' });
  });
});

describe('LAN events', () => {
  // The event names the native side sends the window, from its own constants.
  const nativeEvents = () => new Set(lanSources().flatMap((text) => [...text.matchAll(/constexpr std::string_view k\w+Event = "([a-z-]+)"/g)].map((m) => m[1])));

  it('knows every event the LAN part sends, under the same name, and subscribes to it by that name', async () => {
    const names = nativeEvents();
    assert.deepEqual(names, new Set(['lan-sync-status', 'lan-sync-received', 'lan-sync-history-changed', 'lan-sync-clipboard', 'lan-transfer-clipboard', 'lan-live-text-changed']));
    const source = readFileSync(path.join(UI_DIR, 'src/client/events.ts'), 'utf8');
    const payloads = source.slice(source.indexOf('export interface EventPayloads'), source.indexOf('\n}\n', source.indexOf('export interface EventPayloads')));
    for (const name of names) assert.match(payloads, new RegExp(`\\n  '${name}': \\w+;`), name);

    const transport = recordingTransport();
    const client = lib.createClient(transport);
    const got = [];
    for (const name of names) client.events.on(name, (payload) => got.push([name, payload]));
    await Promise.resolve();
    // Besides these, the client listens to AI writes and privacy checks from its start: they raise
    // records-changed.
    const lan = transport.listened.filter((l) => l.event !== 'ai-workspace-changed' && l.event !== 'privacy-management-changed');
    assert.deepEqual(lan.map((l) => l.event), [...names]);
    for (const l of lan) l.handler({ event: l.event, payload: { from: l.event } });
    assert.deepEqual(got, [...names].map((n) => [n, { from: n }]));
  });
});

describe('LAN error sentences', () => {
  const LANGUAGES = ['zh_CN', 'en_US'];
  // Every code the LAN part spells in its code list.
  const codes = () => [...readFileSync(path.join(LAN_SRC, 'codes.h'), 'utf8').matchAll(/= "((?:SYNC|TRANSFER)_[A-Z_]+)(: )?"/g)].map((m) => ({ code: m[1], prefixed: m[2] !== undefined }));
  const sentence = (e, error, language) => e.errorMessage(error, { t: (k) => texts.t(k, language), tf: (k, p) => texts.tf(k, p, language) });

  it('gives every code a sentence of its own in both languages', async () => {
    const e = await errors();
    const all = codes();
    assert.ok(all.length > 90);
    for (const { code } of all) {
      const shown = e.describeCommandError(new e.CommandError('any_lan_command', code));
      assert.equal(shown.kind, 'key', code);
      const [zh, en] = LANGUAGES.map((language) => sentence(e, new e.CommandError('any_lan_command', code), language));
      for (const text of [zh, en]) {
        assert.notEqual(text, shown.key, `${code} has no sentence`);
        assert.ok(!text.includes(code) && !/[{}]/.test(text), `${code}: ${text}`);
      }
      assert.notEqual(zh, en, code);
      assert.match(zh, /[\u4e00-\u9fff]/, code);
    }
    // A code's sentence is its own: two codes sharing one would hide which failure it was.
    const english = all.map(({ code }) => sentence(e, new e.CommandError('c', code), 'en_US'));
    assert.equal(new Set(english).size, english.length);
  });

  it('keeps the system description of a prefixed code as the detail of its sentence', async () => {
    const e = await errors();
    const prefixed = codes().filter((c) => c.prefixed).map((c) => c.code);
    assert.deepEqual(prefixed, ['SYNC_IO_FAILED', 'SYNC_PEER_UNREACHABLE']);
    const CASES = [
      ['SYNC_IO_FAILED: No space left on device', 'No space left on device'],
      ['SYNC_PEER_UNREACHABLE: connect: Connection refused', 'connect: Connection refused'],
      ['  SYNC_IO_FAILED:   Permission denied  ', 'Permission denied'],
    ];
    for (const [answer, detail] of CASES) {
      const error = new e.CommandError('transfer_lan_path', answer);
      for (const language of LANGUAGES) {
        const text = sentence(e, error, language);
        assert.ok(text.includes(detail), `${language}: ${text}`);
        assert.ok(!text.includes('SYNC_'), text);
        assert.equal(e.errorDetail(error, { t: (k) => texts.t(k, language), tf: (k, p) => texts.tf(k, p, language) }), text);
        // Without its description the code still has a whole sentence.
        const bare = sentence(e, new e.CommandError('c', answer.trim().split(':')[0]), language);
        assert.ok(!bare.includes(detail) && !/[{}]/.test(bare) && text !== bare, bare);
      }
    }
    // A prefix that is no LAN code stays a text of its own, inside the sentence that something failed.
    assert.deepEqual(e.describeCommandError(new e.CommandError('c', 'SYNC_SOMETHING_NEW: x')), { kind: 'text', text: 'SYNC_SOMETHING_NEW: x' });
  });

  it('words the error fields of the status objects, a foreign text inside a sentence of failure', async () => {
    const e = await errors();
    const en = { t: (k) => texts.t(k, 'en_US'), tf: (k, p) => texts.tf(k, p, 'en_US') };
    const zh = { t: (k) => texts.t(k, 'zh_CN'), tf: (k, p) => texts.tf(k, p, 'zh_CN') };
    assert.equal(e.lanStatusErrorText('SYNC_SENDING_LOAD_FAILED', en), texts.t('lan_client_error_sync_sending_load_failed', 'en_US'));
    assert.equal(e.lanStatusErrorText('SYNC_PAIR_EXPIRED', zh), texts.t('lan_client_error_sync_pair_expired', 'zh_CN'));
    assert.equal(e.lanStatusErrorText('SYNC_CHANGES_MISSED', zh), '本设备离开期间的部分更改未能收到。');
    assert.equal(e.lanStatusErrorText('SYNC_CHANGES_MISSED', en), 'Some changes made while this device was away were not received.');
    assert.equal(e.lanStatusErrorText('SYNC_IO_FAILED: Read-only file system', en), texts.tf('lan_client_error_sync_io_failed_detail', { detail: 'Read-only file system' }, 'en_US'));
    assert.equal(e.lanStatusErrorText('disk quota exceeded', en), texts.tf('error_with_detail', { error: 'disk quota exceeded' }, 'en_US'));
    assert.equal(e.lanStatusErrorText('SQLite 错误：database is locked', zh), texts.t('error_database_busy', 'zh_CN'));
  });
});

describe('LAN record shapes', () => {
  // The keys each native record writes, in order, from its description.
  function nativeKeys() {
    const text = lanSources().join('\n');
    const records = new Map();
    for (const m of text.matchAll(/describe_record<(\w+)>\(\s*"\w+",\s*\[\]\(auto& r\) \{([\s\S]*?)\n?\s*\}\);/g)) {
      records.set(m[1], [...m[2].matchAll(/r\.field\("(\w+)"/g)].map((f) => f[1]));
    }
    const switches = [...text.matchAll(/\{"(\w+)", &SyncScope::\w+,\s+&ScopePatch::\w+,\s+(?:true|false)\}/g)].map((m) => m[1]);
    records.set('SyncScope', [...records.get('SyncScope'), ...switches]);
    return records;
  }
  // The fields of each interface of the typed client.
  function typedKeys() {
    const source = readFileSync(path.join(UI_DIR, 'src/client/lan.ts'), 'utf8');
    const out = new Map();
    for (const m of source.matchAll(/export interface (\w+) \{\n([\s\S]*?)\n\}/g)) {
      out.set(m[1], [...m[2].matchAll(/^ {2}(\w+)\??:/gm)].map((f) => f[1]));
    }
    return out;
  }
  // Native record, typed interface, scripted builder (the builders leave out what the native
  // side leaves out while empty).
  const SHAPES = [
    ['LanSyncStatus', 'LanSyncStatus', scripted.lanStatus, ['incomingFiles', 'fileSession', 'activeFileTransfers']],
    ['IncomingFileStatus', 'LanIncomingFile', scripted.incomingFile],
    ['SelectionReport', 'LanSelectionReport'],
    ['SelectionRule', 'SelectionRule', scripted.selectionRule],
    ['SyncScope', 'SyncScope', scripted.syncScope],
    ['PeerInfo', 'PeerInfo'],
    ['LanDeviceStatus', 'LanDeviceStatus', scripted.device],
    ['LanInvitationStatus', 'LanInvitationStatus', scripted.invitation],
    ['LanDiscoveryStatus', 'LanDiscoveryStatus', scripted.discoveryStatus],
    ['MemberDisconnect', 'LanMemberDisconnect'],
    ['TransferGroup', 'LanTransferGroup'],
    ['TransferRecord', 'LanTransferRecord'],
    ['FileReceipt', 'LanFileReceipt', scripted.receipt],
    ['LanFileTransferProgress', 'LanFileTransferProgress', scripted.progress],
    ['LanFileDescription', 'DescribedLanPath', scripted.describedPath],
    ['LiveTextSnapshot', 'LanLiveText', scripted.liveText],
    ['ReceivedNotice', 'LanSyncReceived'],
    ['HistoryChangeSummary', 'LanHistoryChangeSummary'],
    ['LanClipboardReport', 'LanClipboardReport'],
  ];

  it('spells every key a native record writes in the typed client and the scripted objects, and no other', () => {
    const native = nativeKeys();
    const typed = typedKeys();
    for (const [record, type, build, leftOut = []] of SHAPES) {
      const keys = native.get(record);
      assert.ok(keys && keys.length > 0, `no description of ${record}`);
      assert.deepEqual(new Set(typed.get(type)), new Set(keys), type);
      if (build) assert.deepEqual(Object.keys(build()), keys.filter((k) => !leftOut.includes(k)), record);
    }
  });

  it('answers the status reads with objects of those shapes', async () => {
    const shell = scripted.lanShell(scripted.lanState());
    const status = await shell.invoke('get_lan_sync_status', {});
    assert.deepEqual(Object.keys(status), Object.keys(scripted.lanStatus()));
    const started = await shell.invoke('start_lan_sync', { deviceName: 'Desk PC', intervalSeconds: 10, scope: scripted.syncScope({ files: true }) });
    assert.equal(started.state, 'hosting');
    assert.ok(started.invitation.startsWith('tovaline-sync://'));
    assert.deepEqual(started.peers, [{ id: started.localPeerId, name: 'Desk PC' }]);
    assert.equal(started.scope.files, true);
  });
});
