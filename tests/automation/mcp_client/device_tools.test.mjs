// The access report, the device tools, the file search and the guide tools driven by a real MCP SDK
// client through the executable's endpoint, with no LAN session: what each answers or refuses, that
// a refusal leaves no transfer input behind, and find_files over a scratch tree inside and outside
// the allowed folders, with the file restriction on and off.
import assert from 'node:assert/strict';
import { mkdirSync, realpathSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Bridge, connectTools, toolOk as ok, toolRefused as refused } from './harness.mjs';

const kNoConnection = 'No active device connection; connect devices in Tovaline first';
const kUnknownBatch = 'Unknown file operation in this application session';
const kBlank = 'Provide non-empty text up to 4 MiB; AI cannot clear the transfer editor';
const kFileCount = 'Choose 1 to 100 individual files';
const kDenied = 'AI permission denied. Enable the corresponding checkbox in Tovaline > AI access.';
const kOutside = 'AI file access is limited to the folders allowed in Tovaline > AI access';
const kInternal = 'Tovaline internal data files are not accessible through MCP';
const kDiagnosisDenied =
  "AI permission denied for settings diagnosis. Enable 'Settings state diagnosis' in Tovaline > AI access.";
const kSafetyNote = 'Settings and permissions are user-controlled. Guide the user with exact menu paths and ' +
  'navigationTarget links; never claim to have modified application settings directly.';
const kCategories = ['general', 'screenshot', 'ocr', 'collection', 'lan_sync', 'privacy', 'ai_access', 'shortcuts',
  'data', 'pdf', 'tags_and_rules', 'notifications'];
const kRule =
  'Redact allows only validated text with [REDACTED] placeholders and requires workspace text permission. ' +
  'Private images, paths, versions, tags, groups and mutations remain unavailable. Missing or stale detection ' +
  'stays excluded. Search and pagination use redacted text. Never infer a missing value.';
const kGrants = {
  images: true, paste: true, references: true, transfer: true, groups: false, tags: false, favorites: false,
  readText: { images: false, paste: false }, readNotes: false, imagePaths: { images: false, paste: false },
  actions: {
    createRecords: false, editText: false, removeTags: false, removeFavorites: false, manageGroups: false,
    managePins: false, suggestCleanup: false,
  },
};
const kNoGrants = {
  ...kGrants, images: false, paste: false, references: false, transfer: false,
};

// Writes FILE with TEXT and a modification time of SECONDS since the epoch.
function fileAt(file, text, seconds) {
  writeFileSync(file, text);
  utimesSync(file, seconds, seconds);
}

describe('the device, access, search and guide tools through the endpoint', () => {
  let bridge;
  let client;
  let tree;
  let outside;

  // The AI-access configuration of most tests; `extra` replaces parts of it.
  const configure = (extra = {}) => bridge.ok('configure_device_transfer_ai',
    { enabled: true, allowedFolders: [tree], permissions: kGrants, restrictFileAccess: true, ...extra });

  before(async () => {
    bridge = new Bridge();
    // The canonical form: the answers carry canonical paths and the scratch folder may lie behind a link.
    const root = realpathSync(bridge.root);
    tree = join(root, 'tree');
    outside = join(root, 'outside');
    mkdirSync(join(tree, 'sub', 'deeper'), { recursive: true });
    mkdirSync(outside);
    fileAt(join(tree, 'alpha-report.txt'), 'alpha', 1700000300);
    fileAt(join(tree, 'Beta-REPORT.md'), 'beta!', 1700000200);
    fileAt(join(tree, 'gamma.txt'), 'gamma', 1700000100);
    fileAt(join(tree, 'Größe-Bericht.txt'), 'größe', 1700000050);
    fileAt(join(tree, 'sub', 'deep-report.txt'), 'deep report', 1700000400);
    // The same time as alpha: the tie is decided by the path's bytes ("…/alpha…" before "…/sub/…").
    fileAt(join(tree, 'sub', 'deeper', 'tie-report.txt'), 'tie', 1700000300);
    symlinkSync(join(tree, 'alpha-report.txt'), join(tree, 'link-report.txt'));
    symlinkSync(join(tree, 'sub'), join(tree, 'linked-dir'));
    fileAt(join(outside, 'elsewhere-report.txt'), 'elsewhere', 1700000500);
    await configure();
    client = await connectTools(await bridge.clientConfig(), 'tovaline-device-e2e');
  });
  after(async () => {
    await client?.close();
    assert.equal(await bridge.finish(), 0, bridge.stderr);
  });

  test('get_ai_access reports the versions, the grants, the filter summary and the limits', async () => {
    await configure({
      recordFilter: {
        privateRecords: 'redact', excludeFavorites: true,
        excludedTagIds: ['system:sync-only', 'tag-a'], excludedReferenceFolders: [`${outside}/`], fromMs: 1000,
      },
      recordQueryLimits: { images: 7, paste: 8, references: 9 },
    });
    const settings = await bridge.ok('get_device_transfer_settings');
    const access = await ok(client, 'get_ai_access', {});
    assert.deepEqual(Object.keys(access), ['integrationVersion', 'appVersion', 'permissions', 'allowSettingsDiagnosis',
      'workspaceWrites', 'recordFilter', 'recordQueryLimits']);
    assert.equal(access.integrationVersion, '1.4.0');
    assert.equal(access.appVersion, '6.33.0');
    assert.deepEqual(access.permissions, settings.permissions);
    assert.equal(access.permissions.transfer, true);
    // No assistant settings saved yet: their defaults offer the diagnosis.
    assert.equal(access.allowSettingsDiagnosis, true);
    assert.equal(access.workspaceWrites, 'authorized-with-local-review');
    assert.deepEqual(access.recordFilter, {
      privateRecordsExcluded: false, privateRecords: 'redact', privateRecordAccess: kRule,
      excludeFavorites: true, excludeGrouped: false, excludeArchived: false,
      // The sync-only system tag is not a tag the user excluded.
      excludedTagCount: 1, excludedReferenceFolderCount: 1,
      referenceFolderScope: 'direct-parent; subfolders are separate; references only',
      fromMs: 1000, toMs: null, timeRange: '[fromMs,toMs)',
      timeFields: { ocr: 'timestamp_ms', paste: 'modified_at_ms', path_ref: 'created_at_ms' },
      editableByAi: false,
    });
    assert.equal(kRule.length, 295);
    assert.deepEqual(access.recordQueryLimits, { images: 7, paste: 8, references: 9 });
    await configure({ recordFilter: {}, recordQueryLimits: { images: 20, paste: 20, references: 20 } });
    const plain = (await ok(client, 'get_ai_access', {})).recordFilter;
    assert.deepEqual([plain.privateRecordsExcluded, plain.privateRecords, plain.excludedTagCount, plain.fromMs,
      plain.toMs], [true, 'exclude', 0, null, null]);
  });

  test('with every grant off only the access report and the guide tools are let through', async () => {
    await configure({ permissions: kNoGrants });
    try {
      const access = await ok(client, 'get_ai_access', {});
      assert.equal(access.permissions.transfer, false);
      assert.equal((await ok(client, 'search_app_guide', {})).status, 'ok');
      assert.equal((await ok(client, 'get_settings_diagnosis', { category: 'pdf' })).status, 'ok');
      for (const [name, args] of [
        ['list_devices', {}],
        ['fill_text', { requestId: 'denied-1', text: 'hello' }],
        ['send_text', { requestId: 'denied-2', text: 'hello' }],
        ['send_files', { requestId: 'denied-3', paths: [join(tree, 'gamma.txt')] }],
        ['get_transfer', { requestId: 'denied-3' }],
        ['cancel_transfer', { requestId: 'denied-3' }],
        ['find_files', { directory: tree }],
      ]) assert.equal(await refused(client, name, args), kDenied, name);
    } finally {
      await configure();
    }
  });

  test('list_devices without a session: stopped, no devices, all devices by default', async () => {
    assert.deepEqual(await ok(client, 'list_devices', {}), {
      connection: 'stopped', localDeviceId: null, devices: [], defaultTarget: { mode: 'all' },
      realtimeTextEnabled: true,
    });
    await bridge.ok('set_device_transfer_realtime', { enabled: false });
    try {
      assert.equal((await ok(client, 'list_devices', {})).realtimeTextEnabled, false);
    } finally {
      await bridge.ok('set_device_transfer_realtime', { enabled: true });
    }
    // The schema takes no member: the protocol layer refuses one before the tool sees it.
    await assert.rejects(client.callTool({ name: 'list_devices', arguments: { all: true } }),
      /Unknown or missing tool argument/);
    await assert.rejects(client.callTool({ name: 'get_ai_access', arguments: { verbose: true } }),
      /Unknown or missing tool argument/);
  });

  test('the sending tools refuse without a session, after their own argument checks, and leave nothing behind', async () => {
    const gamma = join(tree, 'gamma.txt');
    const cases = [
      // [tool, arguments, answer]: each in the order the flow checks.
      ['fill_text', { requestId: 'fill-1', text: 'hello' }, kNoConnection],
      ['send_text', { requestId: 'send-1', text: 'hello', target: null }, kNoConnection],
      ['send_text', { requestId: 'send-2', text: 'hi', target: { deviceIds: ['x'], mode: 'selected' } }, kNoConnection],
      // A malformed request id is admission's concern, which comes after the targets.
      ['fill_text', { requestId: 'bad_id', text: 'hello' }, kNoConnection],
      ['send_files', { requestId: 'files-1', paths: [gamma] }, kNoConnection],
      // The paths are checked after the targets are resolved.
      ['send_files', { requestId: 'files-2', paths: [join(outside, 'elsewhere-report.txt')] }, kNoConnection],
      // Blank texts (Unicode white space too) and the path count come before the connection.
      ['fill_text', { requestId: 'fill-2', text: ' \n\t\u3000\u00a0' }, kBlank],
      ['send_text', { requestId: 'send-3', text: '' }, kBlank],
      // The limit counts UTF-8 bytes: 4 MiB of two-byte letters passes, one byte more does not.
      ['fill_text', { requestId: 'fill-7', text: 'é'.repeat(2 * 1024 * 1024) }, kNoConnection],
      ['fill_text', { requestId: 'fill-3', text: `${'é'.repeat(2 * 1024 * 1024 - 1)}éx` }, kBlank],
      ['send_files', { requestId: 'files-3', paths: [] }, kFileCount],
      ['send_files', { requestId: 'files-4', paths: Array.from({ length: 101 }, (_, i) => `${gamma}.${i}`) }, kFileCount],
      // The argument reader's own messages.
      ['fill_text', { requestId: 'fill-4', text: 'hi', target: { mode: 'all', deviceIds: [] } },
        'Invalid arguments: unknown field `deviceIds`, there are no fields'],
      ['send_text', { requestId: 'send-4', text: 'hi', target: { mode: 'selected' } },
        'Invalid arguments: missing field `deviceIds`'],
      ['send_text', { requestId: 'send-5', text: 'hi', target: { mode: 'Selected', deviceIds: [] } },
        'Invalid arguments: unknown variant `Selected`, expected `all` or `selected`'],
      ['send_files', { requestId: 'files-5', paths: [gamma], target: {} }, 'Invalid arguments: missing field `mode`'],
      ['send_files', { requestId: 'files-6', paths: [gamma], target: [] }, 'Invalid arguments: missing field `mode`'],
      ['send_files', { requestId: 'files-7', paths: [gamma], target: { mode: 'all', extra: 1 } },
        'Invalid arguments: unknown field `extra`, there are no fields'],
      ['send_text', { requestId: 'send-6', text: 'hi', target: { mode: 'selected', deviceIds: [], more: 1 } },
        'Invalid arguments: unknown field `more`, expected `deviceIds`'],
    ];
    for (const [name, args, answer] of cases) {
      assert.equal(await refused(client, name, args), answer, `${name} ${JSON.stringify(args).slice(0, 120)}`);
    }
    // Values of the wrong type: the reader names what it expected.
    for (const [name, args, expected] of [
      ['fill_text', { requestId: 'fill-5', text: 5 }, /^Invalid arguments: invalid type: .*5.*, expected a string$/],
      ['send_text', { requestId: false, text: 'hi' }, /^Invalid arguments: invalid type: .*false.*, expected a string$/],
      ['send_files', { requestId: 'files-8', paths: gamma }, /^Invalid arguments: invalid type: .*, expected a sequence$/],
      ['send_files', { requestId: 'files-9', paths: [7] }, /^Invalid arguments: invalid type: .*7.*, expected a string$/],
      ['send_text', { requestId: 'send-7', text: 'hi', target: 'all' },
        /^Invalid arguments: invalid type: .*all.*, expected internally tagged enum Target$/],
      ['send_text', { requestId: 'send-8', text: 'hi', target: { mode: 3 } },
        /^Invalid arguments: invalid type: .*3.*, expected variant identifier$/],
      ['get_transfer', { requestId: 12 }, /^Invalid arguments: invalid type: .*12.*, expected a string$/],
    ]) assert.match(await refused(client, name, args), expected, name);

    // Nothing reached the transfer editor and nothing was announced.
    assert.equal(await bridge.ok('get_device_transfer_input'), null);
    assert.deepEqual(bridge.events.filter((e) => e.event === 'device-transfer-input'), []);
  });

  test('get_transfer and cancel_transfer know no batch of this session', async () => {
    for (const name of ['get_transfer', 'cancel_transfer']) {
      assert.equal(await refused(client, name, { requestId: 'files-1' }), kUnknownBatch, name);
      // The id rules of admission do not apply to the lookup.
      assert.equal(await refused(client, name, { requestId: 'not_an_id_at_all' }), kUnknownBatch, name);
    }
  });

  test('the guide answers with ranked entries and its safety note', async () => {
    const answer = await ok(client, 'search_app_guide', { query: 'OCR', lang: 'en-US' });
    assert.deepEqual(Object.keys(answer), ['status', 'fallbackOverview', 'categories', 'safetyNote', 'items']);
    assert.deepEqual([answer.status, answer.fallbackOverview, answer.safetyNote], ['ok', false, kSafetyNote]);
    assert.deepEqual(answer.categories, kCategories);
    assert.deepEqual(answer.items.slice(0, 2).map((item) => item.id), ['ocr.engine_and_enable', 'pdf.batch_workspace']);
    assert.deepEqual(Object.keys(answer.items[0]),
      ['id', 'category', 'title', 'navigationPath', 'summary', 'prerequisites', 'navigationTarget']);
    assert.deepEqual(Object.keys(answer.items[0].navigationTarget), ['kind', 'tab', 'subtab', 'label']);
    const overview = await ok(client, 'search_app_guide', { query: 'zzzz', category: 'ai_access' });
    assert.equal(overview.fallbackOverview, true);
    assert.equal(overview.items.length, 3);
    assert.equal(await refused(client, 'search_app_guide', { query: 'x'.repeat(301) }),
      'query must be at most 300 characters');
    assert.equal(await refused(client, 'search_app_guide', { category: 'OCR' }),
      `Invalid category 'OCR'. Expected one of: ${kCategories.join(', ')}`);
  });

  test('the diagnosis follows its own switch in the assistant settings', async () => {
    const diagnosis = await ok(client, 'get_settings_diagnosis', {});
    assert.deepEqual(Object.keys(diagnosis.switches), ['general', 'screenshot', 'ocr', 'collection', 'lan_sync',
      'privacy', 'ai_access', 'notifications', 'data', 'pdf']);
    assert.equal(diagnosis.switches.ai_access.externalMcpEnabled, true);
    assert.equal(diagnosis.switches.ai_access.externalMcpRunning, true);
    assert.equal(diagnosis.switches.ai_access.builtinHasApiKey, false);
    assert.deepEqual(Object.keys((await ok(client, 'get_settings_diagnosis', { category: 'shortcuts' })).switches),
      ['screenshot']);
    await bridge.ok('update_ai_assistant_settings', { patch: { allowSettingsDiagnosis: false } });
    try {
      assert.equal(await refused(client, 'get_settings_diagnosis', {}), kDiagnosisDenied);
      // An argument error still comes first.
      assert.match(await refused(client, 'get_settings_diagnosis', { category: 'nope' }), /^Invalid category 'nope'/);
      assert.equal((await ok(client, 'get_ai_access', {})).allowSettingsDiagnosis, false);
    } finally {
      await bridge.ok('update_ai_assistant_settings', { patch: { allowSettingsDiagnosis: true } });
    }
    assert.equal((await ok(client, 'get_ai_access', {})).allowSettingsDiagnosis, true);
  });

  test('find_files lists matching regular files newest first, without following links', async () => {
    const entry = (path, size, seconds) => ({ path, name: path.slice(path.lastIndexOf('/') + 1), size, modified: seconds * 1000 });
    const alpha = entry(join(tree, 'alpha-report.txt'), 5, 1700000300);
    const beta = entry(join(tree, 'Beta-REPORT.md'), 5, 1700000200);
    const deep = entry(join(tree, 'sub', 'deep-report.txt'), 11, 1700000400);
    const tie = entry(join(tree, 'sub', 'deeper', 'tie-report.txt'), 3, 1700000300);

    assert.deepEqual(await ok(client, 'find_files', { directory: tree, nameContains: 'report' }),
      { files: [alpha, beta], truncated: false, unreadableEntries: 0 });
    // Upper-case needles find the same, beyond ASCII too.
    assert.deepEqual((await ok(client, 'find_files', { directory: tree, nameContains: 'REPORT' })).files, [alpha, beta]);
    assert.deepEqual((await ok(client, 'find_files', { directory: tree, nameContains: 'GRÖSSE' })).files, []);
    assert.deepEqual((await ok(client, 'find_files', { directory: tree, nameContains: 'GRÖẞE' })).files.map((f) => f.name),
      ['Größe-Bericht.txt']);
    // Recursive: the subfolders, ties by path; the linked folder and the linked file stay out.
    assert.deepEqual(await ok(client, 'find_files', { directory: tree, nameContains: 'report', recursive: true }),
      { files: [deep, alpha, tie, beta], truncated: false, unreadableEntries: 0 });
    assert.deepEqual(await ok(client, 'find_files', { directory: tree, nameContains: 'report', recursive: true, limit: 2 }),
      { files: [deep, alpha], truncated: true, unreadableEntries: 0 });
    // Every regular file of the folder for an empty needle, at most 30 when the limit is null.
    assert.deepEqual((await ok(client, 'find_files', { directory: tree, limit: null })).files.map((f) => f.name),
      ['alpha-report.txt', 'Beta-REPORT.md', 'gamma.txt', 'Größe-Bericht.txt']);
    // A directory given through a link is searched under its canonical path.
    assert.deepEqual((await ok(client, 'find_files', { directory: join(tree, 'linked-dir'), nameContains: 'deep' })).files,
      [deep]);
  });

  test('find_files refusals', async () => {
    for (const [args, answer] of [
      [{ directory: outside }, kOutside],
      [{ directory: join(tree, 'gamma.txt') }, 'Choose a directory'],
      [{ directory: 'tree' }, 'Use an absolute path on the computer running Tovaline'],
      [{ directory: join(tree, 'missing') }, 'File or directory is unavailable'],
      [{ directory: tree, limit: 0 }, 'Invalid search limit or name'],
      [{ directory: tree, limit: 101 }, 'Invalid search limit or name'],
      [{ directory: tree, nameContains: 'n'.repeat(1025) }, 'Invalid search limit or name'],
    ]) assert.equal(await refused(client, 'find_files', args), answer, JSON.stringify(args).slice(0, 80));
    assert.deepEqual((await ok(client, 'find_files', { directory: tree, nameContains: 'n'.repeat(1024) })).files, []);
    for (const args of [{ directory: tree, limit: -1 }, { directory: tree, recursive: 'yes' }, { directory: null },
      { directory: tree, nameContains: null }]) {
      assert.match(await refused(client, 'find_files', args), /^Invalid arguments: /, JSON.stringify(args));
    }
  });

  test('find_files with the file restriction off reaches other folders but never the program\'s own', async () => {
    await configure({ restrictFileAccess: false });
    try {
      assert.deepEqual((await ok(client, 'find_files', { directory: outside })).files.map((f) => f.name),
        ['elsewhere-report.txt']);
      const home = join(realpathSync(bridge.root), 'home');
      assert.equal(await refused(client, 'find_files', { directory: join(home, '.pelkaro') }), kInternal);
      // Walking the home meets the program's folder on the way: nothing of it is listed.
      const found = await ok(client, 'find_files', { directory: home, recursive: true, limit: 100 });
      assert.deepEqual(found.files.filter((f) => f.path.includes('/.pelkaro/')), []);
      assert.equal(found.unreadableEntries, 0);
    } finally {
      await configure();
    }
    assert.equal(await refused(client, 'find_files', { directory: outside }), kOutside);
  });
});
