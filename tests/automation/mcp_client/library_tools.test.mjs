// The 24 library tools driven by a real MCP SDK client through the executable's endpoint: records
// of every kind added, read, edited, tagged, grouped, pinned and suggested for cleanup, each write
// checked in the database file; the AI-access filter hiding records from answers and replays;
// retention by age archiving a hidden record inside an AI add; and a restart that keeps the ids
// and answers a repeated request from the store.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Bridge, connectTools, toolOk as ok, toolRefused as refused } from './harness.mjs';

const kUnavailable =
  '数据格式错误：AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user\'s AI access scope';
// A 1×1 PNG.
const kPng = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');
const kEveryGrant = {
  images: true, paste: true, references: true, transfer: false, groups: true, tags: true, favorites: true,
  readText: { images: true, paste: true }, readNotes: true, imagePaths: { images: true, paste: true },
  actions: {
    createRecords: true, editText: true, removeTags: true, removeFavorites: true, manageGroups: true,
    managePins: true, suggestCleanup: true,
  },
};

// Rows of the bridge's database, read by the sqlite3 shell beside the running application.
function rows(root, query) {
  const db = join(root, 'home', '.pelkaro', 'pelkaro.sqlite3');
  const out = execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', db, query]).toString().trim();
  return out === '' ? [] : JSON.parse(out);
}

async function connect(config) {
  return connectTools(config, 'tovaline-library-e2e');
}

describe('the library tools through the endpoint', () => {
  let bridge;
  let root;
  let files;
  let client;
  const ids = {};

  before(async () => {
    bridge = new Bridge();
    root = bridge.root;
    files = join(root, 'files');
    mkdirSync(files);
    writeFileSync(join(files, 'dot.png'), kPng);
    writeFileSync(join(files, 'notes.txt'), 'reference body');
    client = await connect(await bridge.enableAiAccess({ allowedFolders: [files], permissions: kEveryGrant }));
  });
  after(async () => {
    await client?.close();
    assert.equal(await bridge.finish(), 0, bridge.stderr);
  });

  test('adds a record of every kind, each a row of its table', async () => {
    const text = await ok(client, 'add_paste_text', { requestId: 'text-1', text: 'hello world' });
    assert.deepEqual(Object.keys(text), ['requestId', 'status', 'kind', 'recordId']);
    assert.equal(text.status, 'added');
    assert.match(text.recordId, /^paste-file-[0-9a-f]{64}$/);
    ids.text = text.recordId;
    ids.second = (await ok(client, 'add_paste_text', { requestId: 'text-2', text: 'second note' })).recordId;
    ids.image = (await ok(client, 'add_image', { requestId: 'image-1', path: join(files, 'dot.png') })).recordId;
    assert.match(ids.image, /^ai-[0-9a-f]{32}$/);
    ids.pasteImage = (await ok(client, 'add_paste_image', { requestId: 'paste-image-1', path: join(files, 'dot.png') }))
      .recordId;
    ids.reference = (await ok(client, 'add_file_reference', { requestId: 'reference-1', path: join(files, 'notes.txt') }))
      .recordId;

    assert.deepEqual(rows(root, `SELECT kind FROM paste_items WHERE id IN ('${ids.text}','${ids.second}','${ids.pasteImage}') ORDER BY kind`)
      .map((r) => r.kind), ['image', 'text', 'text']);
    assert.equal(rows(root, `SELECT count(*) AS n FROM ocr_records WHERE id = '${ids.image}' AND image_asset_file_pk IS NOT NULL`)[0].n, 1);
    assert.deepEqual(rows(root, `SELECT original_path AS p FROM path_references WHERE id = '${ids.reference}'`),
      [{ p: join(files, 'notes.txt') }]);
    // Each write is an operation of its own, completed, under its request id.
    assert.deepEqual(rows(root, "SELECT id, state FROM ai_operations WHERE id NOT LIKE 'activity:%' ORDER BY id"), [
      { id: 'image-1', state: 'completed' }, { id: 'paste-image-1', state: 'completed' },
      { id: 'reference-1', state: 'completed' }, { id: 'text-1', state: 'completed' },
      { id: 'text-2', state: 'completed' },
    ]);

    // The same request again is answered from the ledger, and adds nothing.
    const before = rows(root, 'SELECT count(*) AS n FROM paste_items')[0].n;
    assert.deepEqual(await ok(client, 'add_paste_text', { requestId: 'text-1', text: 'hello world' }), text);
    assert.equal(rows(root, 'SELECT count(*) AS n FROM paste_items')[0].n, before);
    assert.match(await refused(client, 'add_paste_text', { requestId: 'text-1', text: 'other words' }),
      /requestId was already used with different arguments/);
    // A file outside the allowed folders is refused and stores nothing; its operation failed.
    writeFileSync(join(root, 'elsewhere.png'), kPng);
    assert.equal(await refused(client, 'add_image', { requestId: 'image-2', path: join(root, 'elsewhere.png') }),
      'AI file access is limited to the folders allowed in Tovaline > AI access');
    assert.equal(rows(root, 'SELECT count(*) AS n FROM ocr_records')[0].n, 1);
    assert.equal(rows(root, "SELECT state FROM ai_operations WHERE id = 'image-2'")[0].state, 'failed');
  });

  test('reads what was added', async () => {
    const writes = () => rows(root, "SELECT count(*) AS n FROM ai_operations WHERE id NOT LIKE 'activity:%'")[0].n;
    const writesBefore = writes();
    const paste = await ok(client, 'list_records', { kind: 'paste' });
    assert.deepEqual(paste.records.map((r) => r.id).sort(), [ids.text, ids.second, ids.pasteImage].sort());
    assert.equal(paste.total, 3);
    const found = await ok(client, 'list_records', { kind: 'paste', search: 'second' });
    assert.deepEqual(found.records.map((r) => r.id), [ids.second]);
    ids.secondVersion = found.records[0].contentVersion;
    assert.deepEqual((await ok(client, 'list_records', { kind: 'ocr' })).records.map((r) => r.id), [ids.image]);
    assert.deepEqual((await ok(client, 'list_records', { kind: 'path_ref' })).records.map((r) => r.id), [ids.reference]);

    const read = await ok(client, 'read_record_text', { kind: 'paste', recordId: ids.text });
    assert.equal(read.text, 'hello world');
    assert.equal(read.totalChars, 11);
    assert.equal(read.hasMore, false);
    const page = await ok(client, 'read_record_text',
      { kind: 'paste', recordId: ids.text, offset: 6, limit: 3, version: read.version });
    assert.equal(page.text, 'wor');
    const note = await ok(client, 'read_record_note', { kind: 'paste', recordId: ids.text });
    assert.equal(note.status, 'empty');

    const image = await ok(client, 'get_record_image_path', { kind: 'ocr', recordId: ids.image });
    assert.equal(image.mimeType, 'image/png');
    assert.ok(image.path.startsWith(join(root, 'home', '.pelkaro')), image.path);
    assert.ok(existsSync(image.path));
    // Reading leaves no write operation behind.
    assert.equal(writes(), writesBefore);
  });

  test('edits text, tags and favourites', async () => {
    await ok(client, 'update_record_text',
      { requestId: 'edit-1', kind: 'paste', recordId: ids.text, text: 'hello there', expectedText: 'hello world' });
    assert.equal((await ok(client, 'read_record_text', { kind: 'paste', recordId: ids.text })).text, 'hello there');
    await refused(client, 'update_record_text',
      { requestId: 'edit-2', kind: 'paste', recordId: ids.text, text: 'lost', expectedText: 'hello world' });
    assert.equal((await ok(client, 'read_record_text', { kind: 'paste', recordId: ids.text })).text, 'hello there');

    const created = await ok(client, 'create_tag', { requestId: 'tag-1', name: 'Work' });
    assert.equal(created.tag.name, 'Work');
    ids.tag = created.tag.id;
    // A tag no record carries yet is not listed, but may be attached.
    assert.deepEqual(await ok(client, 'list_tags', {}), { tags: [] });
    const tagged = await ok(client, 'add_record_tags',
      { requestId: 'tag-2', kind: 'paste', recordIds: [ids.text, ids.second], tagIds: [ids.tag] });
    assert.deepEqual(tagged, {
      requestId: 'tag-2', status: 'added',
      records: [{ id: ids.text, tagIds: [ids.tag] }, { id: ids.second, tagIds: [ids.tag] }],
    });
    assert.equal(rows(root, `SELECT count(*) AS n FROM paste_item_tags WHERE tag_pk = (SELECT tag_pk FROM tags WHERE id = '${ids.tag}')`)[0].n, 2);
    assert.deepEqual(await ok(client, 'list_tags', {}), { tags: [{ id: ids.tag, name: 'Work' }] });
    assert.equal(await refused(client, 'add_record_tags',
      { requestId: 'tag-3', kind: 'paste', recordIds: [ids.text], tagIds: ['system:private'] }),
    'AI cannot change privacy; choose 1 to 32 ordinary tags');
    const untagged = await ok(client, 'remove_record_tags',
      { requestId: 'tag-4', kind: 'paste', recordIds: [ids.second], tagIds: [ids.tag] });
    assert.deepEqual(untagged.records, [{ id: ids.second, tagIds: [] }]);
    assert.equal(untagged.status, 'removed');

    const favourite = (id) => rows(root, `SELECT json_extract(unknown_json, '$.favoriteAtMs') > 0 AS f FROM paste_items WHERE id = '${id}'`)[0].f;
    assert.equal((await ok(client, 'add_favorite', { requestId: 'fav-1', kind: 'paste', recordId: ids.second })).status, 'added');
    assert.equal(favourite(ids.second), 1);
    assert.equal((await ok(client, 'remove_favorite', { requestId: 'fav-2', kind: 'paste', recordId: ids.second })).status, 'added');
    assert.notEqual(favourite(ids.second), 1);
  });

  test('groups, pins and cleanup suggestions', async () => {
    const created = await ok(client, 'create_group',
      { requestId: 'group-1', kind: 'paste', name: 'Pair', recordIds: [ids.text, ids.second] });
    assert.deepEqual(created.group.recordIds, [ids.text, ids.second]);
    const group = created.group.id;
    const grown = await ok(client, 'add_group_members',
      { requestId: 'group-2', kind: 'paste', groupId: group, recordIds: [ids.pasteImage] });
    assert.deepEqual(grown.group.recordIds, [ids.text, ids.second, ids.pasteImage]);
    await ok(client, 'rename_group', { requestId: 'group-3', kind: 'paste', groupId: group, name: 'Trio' });
    await ok(client, 'reorder_group',
      { requestId: 'group-4', kind: 'paste', groupId: group, recordIds: [ids.pasteImage, ids.second, ids.text] });
    await ok(client, 'remove_group_members', { requestId: 'group-5', kind: 'paste', groupId: group, recordIds: [ids.pasteImage] });
    assert.deepEqual((await ok(client, 'list_groups', { kind: 'paste' })).groups,
      [{ id: group, name: 'Trio', recordIds: [ids.second, ids.text] }]);
    await ok(client, 'dissolve_group', { requestId: 'group-6', kind: 'paste', groupId: group });
    assert.deepEqual((await ok(client, 'list_groups', { kind: 'paste' })).groups, []);

    const suggested = await ok(client, 'suggest_cleanup', {
      requestId: 'cleanup-1', kind: 'paste', recordId: ids.second, expectedVersion: ids.secondVersion,
      reason: 'duplicate', basis: 'text',
    });
    assert.equal(suggested.status, 'suggested');
    assert.deepEqual(rows(root, `SELECT state, reason FROM ai_cleanup_suggestions WHERE record_id = '${ids.second}'`),
      [{ state: 'suggested', reason: 'duplicate' }]);

    await ok(client, 'set_record_pins',
      { requestId: 'pin-1', kind: 'paste', recordIds: [ids.second], scope: 'history', pinned: true });
    assert.equal(rows(root, `SELECT count(*) AS n FROM paste_pins WHERE item_pk = (SELECT item_pk FROM paste_items WHERE id = '${ids.second}')`)[0].n, 1);
    // A pinned record is the user's to keep: no further suggestion.
    assert.match(await refused(client, 'suggest_cleanup', {
      requestId: 'cleanup-2', kind: 'paste', recordId: ids.second, expectedVersion: ids.secondVersion,
      reason: 'again', basis: 'text',
    }), /AI_CLEANUP_PROTECTED/);
  });

  test('the filter hides records from answers, reduces fresh results and refuses replays that name them', async () => {
    await bridge.ok('configure_device_transfer_ai',
      { enabled: true, allowedFolders: [files], permissions: kEveryGrant, recordFilter: { excludedTagIds: [ids.tag] } });
    // The tagged record is gone from the list and from every tool.
    assert.ok(!(await ok(client, 'list_records', { kind: 'paste' })).records.some((r) => r.id === ids.text));
    assert.equal(await refused(client, 'add_favorite', { requestId: 'fav-3', kind: 'paste', recordId: ids.text }), kUnavailable);
    assert.equal(await refused(client, 'read_record_text', { kind: 'paste', recordId: ids.text }),
      'AI_TEXT_NOT_FOUND: The record is unavailable or deleted');
    // The earlier tag request named it: answered again it is refused rather than reduced.
    assert.equal(await refused(client, 'add_record_tags',
      { requestId: 'tag-2', kind: 'paste', recordIds: [ids.text, ids.second], tagIds: [ids.tag] }), kUnavailable);
    assert.equal(rows(root, "SELECT state FROM ai_operations WHERE id = 'fav-3'")[0].state, 'failed');

    // A new record the filter hides at once: the add stands, its answer names nothing, and the
    // same request replayed is refused.
    await bridge.ok('configure_device_transfer_ai', {
      enabled: true, allowedFolders: [files], permissions: kEveryGrant,
      recordFilter: { toMs: Date.now() - 86400000 },
    });
    assert.deepEqual(await ok(client, 'add_paste_text', { requestId: 'hidden-1', text: 'unseen' }),
      { requestId: 'hidden-1', status: 'added' });
    assert.equal(rows(root, "SELECT count(*) AS n FROM ai_operations WHERE id = 'hidden-1' AND state = 'completed'")[0].n, 1);
    assert.equal(await refused(client, 'add_paste_text', { requestId: 'hidden-1', text: 'unseen' }), kUnavailable);
    await bridge.ok('configure_device_transfer_ai',
      { enabled: true, allowedFolders: [files], permissions: kEveryGrant, recordFilter: {} });
  });

  test('retention by age archives a record the filter hides while an add runs, and the add stands', async () => {
    const settings = await bridge.ok('load_settings');
    await bridge.ok('save_settings', {
      settingsData: { ...settings, enable_max_history_days: true, history_archive_days: 30 },
    });
    const old = (await ok(client, 'add_paste_text', { requestId: 'old-1', text: 'long ago' })).recordId;
    const longAgo = Date.now() - 400 * 86400000;
    rows(root, `UPDATE paste_items SET modified_at_ms = ${longAgo} WHERE id = '${old}'`);
    rows(root, `UPDATE record_activity SET created_at_ms = ${longAgo} WHERE kind = 'paste' AND record_id = '${old}'`);
    await bridge.ok('configure_device_transfer_ai', {
      enabled: true, allowedFolders: [files], permissions: kEveryGrant,
      recordFilter: { fromMs: Date.now() - 86400000 },
    });

    const fresh = await ok(client, 'add_paste_text', { requestId: 'new-1', text: 'just now' });
    assert.equal(fresh.status, 'added');
    assert.ok(fresh.recordId);
    assert.notEqual(rows(root, `SELECT archived_month AS m FROM paste_items WHERE id = '${old}'`)[0].m, null);
    // The archiving is captured with the operation as its automatic side effect.
    assert.deepEqual(rows(root, `SELECT operation_id AS op, bundle_id AS bundle FROM ai_changes WHERE record_id = '${old}' AND field = 'archive'`),
      [{ op: 'new-1', bundle: 'creation' }]);
    assert.equal(rows(root, "SELECT state FROM ai_operations WHERE id = 'new-1'")[0].state, 'completed');
    await bridge.ok('configure_device_transfer_ai',
      { enabled: true, allowedFolders: [files], permissions: kEveryGrant, recordFilter: {} });
  });

  // Last here: it ends the bridge the other tests use.
  test('a restart keeps the ids and answers a repeated request from the store', async () => {
    await client.close();
    assert.equal(await bridge.finish({ keep: true }), 0, bridge.stderr);
    bridge = new Bridge(root);
    await bridge.endpointRunning();
    client = await connect(await bridge.clientConfig());
    assert.equal((await ok(client, 'read_record_text', { kind: 'paste', recordId: ids.second })).text, 'second note');
    const count = rows(root, 'SELECT count(*) AS n FROM paste_items')[0].n;
    const again = await ok(client, 'add_paste_text', { requestId: 'text-2', text: 'second note' });
    assert.equal(again.recordId, ids.second);
    assert.equal(rows(root, 'SELECT count(*) AS n FROM paste_items')[0].n, count);
    assert.match(await refused(client, 'add_paste_text', { requestId: 'text-2', text: 'changed' }), /./);
  });
});
