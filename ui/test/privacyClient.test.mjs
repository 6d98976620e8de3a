import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadSource } from '../testing/load.mjs';

const UI_DIR = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const REPO = path.join(UI_DIR, '..');

let lib;
before(async () => {
  lib = await loadSource('src/client/index.ts');
});

// The privacy management rows of the native command table: command -> its argument names ("?" optional).
function tableArguments() {
  const table = readFileSync(path.join(REPO, 'src/commands/command_table.inc'), 'utf8');
  const rows = new Map();
  for (const m of table.matchAll(/TOVA_COMMAND\((\w+), (?:Sync|Async), 33, "Privacy management", "([^"]*)"/g)) {
    rows.set(m[1], m[2].split(' ').filter(Boolean));
  }
  return rows;
}

function recordingTransport() {
  const calls = [];
  const listened = [];
  return {
    calls,
    listened,
    invoke: async (command, args) => {
      calls.push([command, args]);
      return null;
    },
    invokeBytes: async () => null,
    listen: async (event, handler) => {
      listened.push({ event, handler });
      return async () => {};
    },
  };
}

const RULE = { id: 'r1', name: 'Staff', pattern: 'S-\\d+', enabled: true };
const FILTER = { kinds: ['paste'], scope: 'archive', include_private: true };
// Each call as a view makes it, with the command and arguments the native handler reads.
const CALLS = [
  [(c) => c.privacyRecordStates('paste', ['p1', 'p2']), 'privacy_management_record_states', { kind: 'paste', recordIds: ['p1', 'p2'] }],
  [(c) => c.privacyTextPreview('ocr', 'o1'), 'privacy_management_text_preview', { kind: 'ocr', recordId: 'o1' }],
  [(c) => c.privacyRecordContent('path_ref', 'f1'), 'privacy_management_record_content', { kind: 'path_ref', recordId: 'f1' }],
  [(c) => c.privacyRecords({ offset: 20, limit: 20 }), 'privacy_management_records', { offset: 20, limit: 20 }],
  [(c) => c.privacyRecords({ offset: 0, limit: 20, startMs: 100, endMs: 200 }), 'privacy_management_records', { offset: 0, limit: 20, startMs: 100, endMs: 200 }],
  [(c) => c.privacyRecords({ offset: 0, limit: 20, undatedOnly: true }), 'privacy_management_records', { offset: 0, limit: 20, undatedOnly: true }],
  [(c) => c.privacyTimeline(), 'privacy_management_timeline', {}],
  [(c) => c.privacyOverview(), 'privacy_management_overview', {}],
  [(c) => c.privacyActivity(), 'privacy_management_activity', {}],
  [(c) => c.privacyBatchPreview(FILTER), 'privacy_management_batch_preview', { filter: FILTER }],
  [(c) => c.privacyBatchStart(FILTER), 'privacy_management_batch_start', { filter: FILTER }],
  [(c) => c.privacyBatchStatus(), 'privacy_management_batch_status', {}],
  [(c) => c.privacyBatchCancel('privacy-batch-1-2'), 'privacy_management_batch_cancel', { jobId: 'privacy-batch-1-2' }],
  [(c) => c.privacyBuiltinRegexRules(), 'privacy_management_builtin_regex_rules', {}],
  [(c) => c.privacyTestRegexRules([RULE], 'S-1'), 'privacy_management_test_regex_rules', { rules: [RULE], sample: 'S-1' }],
  [(c) => c.privacyTestRegexRules([], 'x', [RULE]), 'privacy_management_test_regex_rules', { rules: [], sample: 'x', builtinOverrides: [RULE] }],
  [(c) => c.privacyRetryModelChecks(), 'privacy_management_retry_model_checks', {}],
];

describe('privacy management commands', () => {
  it('sends each command the arguments the native table lists for it, in its order', async () => {
    const transport = recordingTransport();
    const client = lib.createClient(transport);
    const table = tableArguments();
    for (const [run, command, args] of CALLS) {
      transport.calls.length = 0;
      await run(client);
      assert.deepEqual(transport.calls, [[command, args]], command);
      const listed = table.get(command);
      assert.ok(listed, `${command} is not a privacy management command of the table`);
      const names = listed.map((name) => name.replace(/\?$/, ''));
      assert.deepEqual(Object.keys(args), names.filter((name, i) => !listed[i].endsWith('?') || Object.hasOwn(args, name)), command);
    }
    // Every privacy management command of the table has its function.
    assert.deepEqual(new Set(CALLS.map((c) => c[1])), new Set(table.keys()));
  });

  it('takes the three privacy events under their native names', async () => {
    const transport = recordingTransport();
    const client = lib.createClient(transport);
    const got = [];
    const names = ['privacy-management-changed', 'privacy-management-batch-changed', 'privacy-management-activity-changed'];
    for (const name of names) client.events.on(name, (payload) => got.push([name, payload]));
    await Promise.resolve();
    for (const name of names) {
      const own = transport.listened.filter((l) => l.event === name);
      assert.ok(own.length >= 1, name);
      own.at(-1).handler({ event: name, payload: { from: name } });
    }
    assert.deepEqual(got, names.map((n) => [n, { from: n }]));
  });

  it('raises records-changed for a privacy change', async () => {
    const transport = recordingTransport();
    const client = lib.createClient(transport);
    const seen = [];
    client.events.on('records-changed', (changed) => seen.push(changed.command));
    await Promise.resolve();
    const source = transport.listened.find((l) => l.event === 'privacy-management-changed');
    assert.ok(source);
    source.handler({ event: 'privacy-management-changed', payload: { kind: 'paste', ids: ['p1'] } });
    assert.deepEqual(seen, ['privacy-management-changed']);
  });
});
