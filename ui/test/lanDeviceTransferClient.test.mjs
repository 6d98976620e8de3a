import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadSource } from '../testing/load.mjs';
import { lanState, transferView } from '../testing/lanShell.mjs';

const UI_DIR = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const REPO = path.join(UI_DIR, '..');

let lib;
let errors;
let texts;
before(async () => {
  lib = await loadSource('src/client/index.ts');
  errors = await loadSource('src/client/errors.ts');
  texts = await loadSource('src/i18n/texts.js');
});

// Every C++ source of the automation server, read once.
function automationSources(dir = path.join(REPO, 'src/automation')) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return automationSources(full);
    return /\.(cpp|h)$/.test(entry.name) ? [readFileSync(full, 'utf8')] : [];
  });
}

// The automation rows of the native command table: command -> its argument names ("?" optional).
function tableArguments() {
  const table = readFileSync(path.join(REPO, 'src/commands/command_table.inc'), 'utf8');
  const rows = new Map();
  for (const m of table.matchAll(/TOVA_COMMAND\((\w+), (?:Sync|Async), 29, "Automation server", "([^"]*)"/g)) {
    rows.set(m[1], m[2].split(' ').filter(Boolean));
  }
  return rows;
}

function recordingTransport() {
  const calls = [];
  return {
    calls,
    invoke: async (command, args) => {
      calls.push([command, args]);
      return null;
    },
    invokeBytes: async () => null,
    listen: async () => async () => {},
  };
}

const peerA = 'a'.repeat(32);
const peerB = 'b'.repeat(32);
const CONFIGURATION = {
  enabled: true,
  allowedFolders: ['/home/me/docs'],
  restrictFileAccess: false,
  port: 20555,
  permissions: { images: true },
  recordFilter: { privateRecords: 'redact' },
  recordQueryLimits: { images: 1, paste: 2, references: 3 },
};
// Each call as a view makes it, with the command and arguments the native handler reads.
const CALLS = [
  [(c) => c.getDeviceTransferSettings(), 'get_device_transfer_settings', {}],
  [(c) => c.getDeviceTransferTargets(peerA), 'get_device_transfer_targets', { localPeerId: peerA }],
  [(c) => c.setDeviceTransferTargets({ localPeerId: peerA, target: { mode: 'selected', deviceIds: [peerB] }, revision: 3, automationVersion: 2 }),
    'set_device_transfer_targets', { localPeerId: peerA, target: { mode: 'selected', deviceIds: [peerB] }, revision: 3, automationVersion: 2 }],
  [(c) => c.setDeviceTransferTargets({ localPeerId: peerA, target: { mode: 'all' }, revision: 1, automationVersion: 0 }),
    'set_device_transfer_targets', { localPeerId: peerA, target: { mode: 'all' }, revision: 1, automationVersion: 0 }],
  [(c) => c.getDeviceTransferAiConfig(), 'get_device_transfer_ai_config', {}],
  [(c) => c.getDeviceTransferInput(), 'get_device_transfer_input', {}],
  [(c) => c.ackDeviceTransferInput(7), 'ack_device_transfer_input', { version: 7 }],
  [(c) => c.resetDeviceTransferAiToken(), 'reset_device_transfer_ai_token', {}],
  [(c) => c.setDeviceTransferRealtime(false), 'set_device_transfer_realtime', { enabled: false }],
  [(c) => c.getDeviceTransferAiRecordCounts(), 'get_device_transfer_ai_record_counts', {}],
  // The page edits the whole configuration: the optional arguments are sent too.
  [(c) => c.configureDeviceTransferAi(CONFIGURATION), 'configure_device_transfer_ai', CONFIGURATION],
];

describe('device-transfer commands', () => {
  it('sends each command the arguments the native table lists for it, in its order', async () => {
    const transport = recordingTransport();
    const client = lib.createClient(transport);
    const table = tableArguments();
    for (const [run, command, args] of CALLS) {
      transport.calls.length = 0;
      await run(client);
      assert.deepEqual(transport.calls, [[command, args]], command);
      const listed = table.get(command);
      assert.ok(listed, `${command} is not an automation command of the table`);
      // Every required argument, and the optional ones sent, in the table's order.
      const names = listed.map((name) => name.replace(/\?$/, ''));
      assert.deepEqual(Object.keys(args), names.filter((name, i) => !listed[i].endsWith('?') || Object.hasOwn(args, name)), command);
    }
    // Every automation command of the table has its function.
    assert.deepEqual(new Set(CALLS.map((c) => c[1])), new Set(table.keys()));
  });

  it('takes the settings event under its native name', async () => {
    const listened = [];
    const client = lib.createClient({ ...recordingTransport(), listen: async (event, handler) => (listened.push({ event, handler }), async () => {}) });
    const got = [];
    client.events.on('device-transfer-settings-changed', (view) => got.push(view));
    await Promise.resolve();
    // The other subscriptions are the client's own, for AI writes and privacy checks (they raise
    // records-changed).
    assert.deepEqual(listened.map((l) => l.event), ['ai-workspace-changed', 'privacy-management-changed', 'device-transfer-settings-changed']);
    listened[2].handler({ event: 'device-transfer-settings-changed', payload: { realtimeTextEnabled: false } });
    assert.deepEqual(got, [{ realtimeTextEnabled: false }]);
  });
});

describe('device-transfer record shapes', () => {
  // The keys each native record description writes, in order, by the record's name.
  function nativeKeys() {
    const records = new Map();
    for (const m of automationSources().join('\n').matchAll(/describe_record<\w+>\(\s*"(\w+)",\s*\[\]\(auto& r\) \{([\s\S]*?)\n\s*\}\);/g)) {
      records.set(m[1], [...m[2].matchAll(/r\.field\("(\w+)"/g)].map((f) => f[1]));
    }
    return records;
  }
  // The fields of each interface of the typed client, in order.
  function typedKeys() {
    const source = readFileSync(path.join(UI_DIR, 'src/client/automation.ts'), 'utf8');
    const out = new Map();
    for (const m of source.matchAll(/export interface (\w+) \{\n([\s\S]*?)\n\}/g)) {
      out.set(m[1], [...m[2].matchAll(/^ {2}(\w+)\??:/gm)].map((f) => f[1]));
    }
    return out;
  }
  // Native record, typed interface.
  const SHAPES = [
    ['ContentWorkspaces', 'ContentWorkspaces'],
    ['ActionPermissions', 'ActionPermissions'],
    ['Permissions', 'AiPermissions'],
    ['RecordFilter', 'AiRecordFilter'],
    ['RecordQueryLimits', 'AiRecordQueryLimits'],
    ['DeviceTransferSettingsView', 'DeviceTransferSettingsView'],
    ['StoredTargets', 'DeviceTransferTargets'],
    ['DeviceTransferInput', 'DeviceTransferInput'],
    ['AiDayCount', 'AiRecordDay'],
    ['AiFolderCount', 'AiReferenceFolder'],
    ['AiRecordCounts', 'AiRecordCounts'],
    ['McpClientConfig', 'McpClientConfig'],
  ];

  it('spells every key a native record writes in the typed client, in the same order', () => {
    const native = nativeKeys();
    const typed = typedKeys();
    for (const [record, type] of SHAPES) {
      const keys = native.get(record);
      assert.ok(keys && keys.length > 0, `no description of ${record}`);
      assert.deepEqual(typed.get(type), keys, type);
    }
    // The scripted back end answers the same view.
    const view = transferView(lanState());
    assert.deepEqual(Object.keys(view), native.get('DeviceTransferSettingsView'));
    assert.deepEqual(Object.keys(view.permissions), native.get('Permissions'));
    assert.deepEqual(Object.keys(view.permissions.actions), native.get('ActionPermissions'));
    assert.deepEqual(Object.keys(view.recordFilter), native.get('RecordFilter'));
  });

  it('has a function for every device-transfer command the native side binds', () => {
    const bound = new Set(automationSources().flatMap((text) => [...text.matchAll(/registry\.bind\(\s*"([a-z_]+)"/g)].map((m) => m[1])));
    assert.ok(bound.size >= 8);
    const typed = new Set(CALLS.map((c) => c[1]));
    for (const command of bound) assert.ok(typed.has(command), command);
  });
});

describe('device-transfer refusals', () => {
  const LANGUAGES = ['zh_CN', 'en_US'];
  const sentence = (error, language) => errors.errorMessage(error, { t: (k) => texts.t(k, language), tf: (k, p) => texts.tf(k, p, language) });
  // Every code the automation server spells, and the fixed texts of its connected-device check.
  const codes = () => [...readFileSync(path.join(REPO, 'src/automation/codes.h'), 'utf8').matchAll(/= "(TRANSFER_[A-Z_]+)"/g)].map((m) => m[1]);
  const TARGET_TEXTS = [
    'No active device connection; connect devices in Tovaline first',
    'No local session',
    'Select at least one currently connected device ID; never fall back to all devices',
    'Duplicate device IDs',
  ];

  it('gives every code and fixed text a sentence of its own in both languages', () => {
    const all = [...codes(), ...TARGET_TEXTS];
    assert.ok(codes().length >= 9);
    const english = [];
    for (const answer of all) {
      const error = new errors.CommandError('set_device_transfer_targets', answer);
      const shown = errors.describeCommandError(error);
      assert.equal(shown.kind, 'key', answer);
      const [zh, en] = LANGUAGES.map((language) => sentence(error, language));
      for (const text of [zh, en]) {
        assert.notEqual(text, shown.key, `${answer} has no sentence`);
        assert.ok(!text.includes(answer) && !/TRANSFER_|[{}]/.test(text), `${answer}: ${text}`);
      }
      assert.match(zh, /[\u4e00-\u9fff]/, answer);
      english.push(en);
    }
    assert.equal(new Set(english).size, english.length, 'one failure, one sentence');
    // Wrapped in the code prefix of the data layer, a code keeps its sentence.
    assert.equal(sentence(new errors.CommandError('c', '数据格式错误：TRANSFER_ACCESS_DENIED'), 'en_US'), 'Only the main window can do this.');
  });
});
