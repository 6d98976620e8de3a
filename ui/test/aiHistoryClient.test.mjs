import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadSource } from '../testing/load.mjs';
import { scriptedShell } from '../testing/shell.mjs';

let m;
before(async () => {
  m = await loadSource('testing/aiHistoryEntry.ts');
});

const REFUSED = 'SQLite 错误：AI_REVIEW_REQUIRED';
const CONFLICTS = { count: 2, changes: [{ id: 'c1', label: 'r1', field: 'text' }, { id: 'c2', label: 'r2', field: 'group' }] };

// A shell whose edit command is refused until it carries a review; the group reads answer members.
function reviewShell(command, { conflicts = CONFLICTS, refuseAlways = false } = {}) {
  return scriptedShell({
    [command]: (args) => {
      if (args.aiReview === undefined || refuseAlways) throw REFUSED;
      return command === 'get_content_group_records' ? null : { done: true };
    },
    get_ai_edit_conflicts: () => conflicts,
    get_image_group_records: () => [{ id: 'm1' }, { id: 'm2' }],
    get_record_group_records: () => [{ id: 'm3' }],
    get_content_group_records: () => ({ records: [{ reference: { kind: 'paste', id: 'p9' } }, { reference: { kind: 'ocr', id: 'o9' } }] }),
  });
}

// Each command that takes a review, called through its client function, and the targets its edit names.
const REVIEWED = [
  ['save_ocr_text_revision', (c) => c.saveOcrTextRevision({ recordId: 'o1', expectedRowVersion: 1, storageRevision: 2, requestId: 'r', text: 'x' }),
    [{ kind: 'ocr', recordIds: ['o1'], fields: ['text'] }]],
  ['set_history_favorite', (c) => c.setHistoryFavorite('o1', true), [{ kind: 'ocr', recordIds: ['o1'], fields: ['favorite'], favorite: true }]],
  ['mutate_paste_text', (c) => c.mutatePasteText({ recordId: 'p1', storageRevision: 1, requestId: 'r', token: 't', action: { kind: 'save', text: 'x' } }),
    [{ kind: 'paste', recordIds: ['p1'], fields: ['text'] }]],
  ['set_paste_favorite', (c) => c.setPasteFavorite('p1', false), [{ kind: 'paste', recordIds: ['p1'], fields: ['favorite'], favorite: false }]],
  ['set_path_reference_favorite', (c) => c.setPathReferenceFavorite('f1', true), [{ kind: 'path_ref', recordIds: ['f1'], fields: ['favorite'], favorite: true }]],
  ['mutate_records_tags', (c) => c.mutateRecordsTags({ kind: 'paste', recordIds: ['p1', 'p2'], tagIds: ['t1'], action: 'add' }),
    [{ kind: 'paste', recordIds: ['p1', 'p2'], fields: ['tags'], tagIds: ['t1'] }]],
  // Setting a record's whole tag list may change any of its tags: no tag ids narrow the question.
  ['set_record_tags', (c) => c.setRecordTags('ocr', 'o1', []), [{ kind: 'ocr', recordIds: ['o1'], fields: ['tags'] }]],
  // A group change that names no member asks about the group's current members.
  ['mutate_image_group', (c) => c.mutateImageGroup({ action: 'dissolve', groupId: 'g1' }), [{ kind: 'ocr', recordIds: ['m1', 'm2'], fields: ['group'] }]],
  ['mutate_record_group', (c) => c.mutateRecordGroup('paste', { action: 'add', groupId: 'g2', recordIds: ['p1'] }),
    [{ kind: 'paste', recordIds: ['p1', 'm3'], fields: ['group'] }]],
  ['mutate_record_group', (c) => c.mutateRecordGroup('path_ref', { action: 'favorite', groupId: 'g2', favorite: true }),
    [{ kind: 'path_ref', recordIds: ['m3'], fields: ['favorite'], favorite: true }]],
  ['mutate_content_group', (c) => c.mutateContentGroup({ action: 'add', groupId: 'cg', members: [{ kind: 'ocr', id: 'o1' }] }),
    [{ kind: 'ocr', recordIds: ['o1', 'o9'], fields: ['group'] }, { kind: 'paste', recordIds: ['p9'], fields: ['group'] }]],
  ['set_content_archive', (c) => c.setContentArchive([{ kind: 'paste', id: 'p1' }, { kind: 'ocr', id: 'o1' }, { kind: 'paste', id: 'p2' }], true),
    [{ kind: 'paste', recordIds: ['p1', 'p2'], fields: ['archive'], archiveActive: false }, { kind: 'ocr', recordIds: ['o1'], fields: ['archive'], archiveActive: false }]],
  ['set_content_favorite', (c) => c.setContentFavorite([{ kind: 'path_ref', id: 'f1' }], true), [{ kind: 'path_ref', recordIds: ['f1'], fields: ['favorite'], favorite: true }]],
  ['move_archived_history_to_active', (c) => c.moveArchivedHistoryToActive(['o1', 'o2']), [{ kind: 'ocr', recordIds: ['o1', 'o2'], fields: ['archive'], archiveActive: true }]],
  ['keep_ai_cleanup_record', (c) => c.keepAiCleanupRecord({ kind: 'paste', id: 'p1', createdAtMs: 5, contentVersion: 'sha256:v' }),
    [{ kind: 'paste', recordIds: ['p1'], fields: ['cleanup'] }]],
];

describe('manual review of pending AI changes', () => {
  it('covers exactly the commands that accept a review', () => {
    assert.deepEqual(Object.keys(m.AI_REVIEW_TARGETS).sort(), [...new Set(REVIEWED.map(([command]) => command))].sort());
    assert.equal(Object.keys(m.AI_REVIEW_TARGETS).length, 14);
  });

  for (const [command, run, targets] of REVIEWED) {
    it(`${command}: asks for the conflicts of its edit and repeats it with the approved ids`, async () => {
      const shell = reviewShell(command);
      const client = m.createClient(shell);
      const asked = [];
      client.setAiReviewApprover(async (name, changes) => {
        asked.push([name, changes.map((c) => c.id)]);
        return true;
      });
      assert.deepEqual(await run(client), { done: true });
      assert.deepEqual(shell.argsOf('get_ai_edit_conflicts'), [{ targets }]);
      assert.deepEqual(asked, [[command, ['c1', 'c2']]]);
      const sent = shell.argsOf(command);
      assert.equal(sent.length, 2);
      assert.equal(sent[0].aiReview, undefined);
      assert.deepEqual(sent[1], { ...sent[0], aiReview: { changeIds: ['c1', 'c2'] } });
    });
  }

  it('keeps the refusal when the person declines, no one is asked, or nothing is left to approve', async () => {
    const cases = [
      ['declined', async () => false, CONFLICTS],
      ['no approver', null, CONFLICTS],
      ['no conflicts', async () => true, { count: 0, changes: [] }],
    ];
    for (const [name, approver, conflicts] of cases) {
      const shell = reviewShell('set_paste_favorite', { conflicts });
      const client = m.createClient(shell);
      client.setAiReviewApprover(approver);
      await assert.rejects(client.setPasteFavorite('p1', true), (error) => m.commandErrorCode(error) === 'AI_REVIEW_REQUIRED', name);
      assert.equal(shell.argsOf('set_paste_favorite').length, 1, name);
    }
  });

  it('sends an edit that already carries a review as it is, and repeats a refused review only once', async () => {
    const given = reviewShell('set_paste_favorite', { refuseAlways: true });
    const client = m.createClient(given);
    let asked = 0;
    client.setAiReviewApprover(async () => {
      asked += 1;
      return true;
    });
    await assert.rejects(client.setPasteFavorite('p1', true, { changeIds: ['c0'] }));
    assert.deepEqual(given.argsOf('set_paste_favorite'), [{ recordId: 'p1', favorite: true, aiReview: { changeIds: ['c0'] } }]);
    assert.equal(asked, 0);
    // A change that turned pending in between refuses the repeated edit too: that refusal stands.
    await assert.rejects(client.setPasteFavorite('p1', true), (error) => m.commandErrorCode(error) === 'AI_REVIEW_REQUIRED');
    assert.equal(given.argsOf('set_paste_favorite').length, 3);
    assert.equal(asked, 1);
  });

  it('passes other failures through without asking', async () => {
    const shell = scriptedShell({ set_history_favorite: () => { throw '数据格式错误：record_missing'; }, get_ai_edit_conflicts: () => CONFLICTS });
    const client = m.createClient(shell);
    client.setAiReviewApprover(async () => true);
    await assert.rejects(client.setHistoryFavorite('o1', true), (error) => m.commandErrorCode(error) === 'record_missing');
    assert.equal(shell.argsOf('get_ai_edit_conflicts').length, 0);
  });
});

describe('AI history commands and codes', () => {
  it('sends only the filter keys that are set, and the review commands their pinned suggestion', async () => {
    const shell = scriptedShell({
      list_ai_operation_history: () => ({ items: [], total: 0, pendingCount: 0 }),
      resolve_ai_operation_history: () => ({ changed: 1 }),
      get_ai_history_record: () => ({ exists: false }),
      get_ai_cleanup_image: () => new Uint8Array([1, 2]),
      get_ai_cleanup_record: () => ({ concealed: true }),
    });
    const client = m.createClient(shell);
    await client.listAiOperationHistory(m.historyFilter('all', ['pending'], 20, 1_000));
    await client.resolveAiOperationHistory('undo', { changeIds: ['c1'] });
    await client.getAiHistoryRecord('c1', 0, undefined);
    await client.getAiHistoryRecord('c1', 4000, 'v1', true);
    const ref = { kind: 'ocr', id: 'o1', createdAtMs: 7, contentVersion: 'sha256:ab' };
    assert.deepEqual(await client.getAiCleanupImage(ref), new Uint8Array([1, 2]));
    await client.getAiCleanupRecord(ref, 4000);
    assert.deepEqual(shell.calls, [
      ['list_ai_operation_history', { filter: { statuses: ['pending'], offset: 20, limit: 20 } }],
      ['resolve_ai_operation_history', { action: 'undo', changeIds: ['c1'] }],
      ['get_ai_history_record', { changeId: 'c1', offset: 0, revealPrivate: false }],
      ['get_ai_history_record', { changeId: 'c1', offset: 4000, expectedVersion: 'v1', revealPrivate: true }],
      ['get_ai_cleanup_image', { kind: 'ocr', recordId: 'o1', suggestedAtMs: 7, expectedVersion: 'sha256:ab' }],
      ['get_ai_cleanup_record', { kind: 'ocr', recordId: 'o1', suggestedAtMs: 7, expectedVersion: 'sha256:ab', offset: 4000 }],
    ]);
  });

  it('finds the codes behind both prefixes and bare, each with its own sentence', () => {
    const table = [
      ['数据格式错误：AI_HISTORY_CONFLICT', 'AI_HISTORY_CONFLICT', 'ai_history_error_conflict'],
      ['数据格式错误：AI_HISTORY_LATER_CHANGE', 'AI_HISTORY_LATER_CHANGE', 'ai_history_error_later_change'],
      ['数据格式错误：AI_HISTORY_SELECTION_TOO_LARGE', 'AI_HISTORY_SELECTION_TOO_LARGE', 'ai_history_error_too_large'],
      ['数据格式错误：AI_CLEANUP_CONTENT_CHANGED', 'AI_CLEANUP_CONTENT_CHANGED', 'ai_cleanup_error_content_changed'],
      ['AI_CLEANUP_ACCESS_DENIED', 'AI_CLEANUP_ACCESS_DENIED', 'ai_cleanup_error_access_denied'],
      [REFUSED, 'AI_REVIEW_REQUIRED', 'error_ai_review_required'],
    ];
    for (const [text, code, key] of table) {
      const error = new m.CommandError('x', text);
      assert.equal(m.commandErrorCode(error), code, text);
      assert.deepEqual(m.describeCommandError(error), { kind: 'key', key }, text);
    }
    assert.equal(m.commandErrorCode(new Error('transport')), undefined);
  });
});

describe('AI history rules', () => {
  const DAY = 86_400_000;
  it('makes the list and cleanup filters of the choices, never cleaning up pending operations', () => {
    assert.deepEqual(m.historyFilter('week', [], 40, 10 * DAY), { fromMs: 3 * DAY, statuses: [], offset: 40, limit: 20 });
    assert.deepEqual(m.historyFilter('month', ['undone'], 0, DAY), { fromMs: 0, statuses: ['undone'], offset: 0, limit: 20 });
    assert.deepEqual(m.cleanupFilter('day', ['pending', 'confirmed'], 2 * DAY), { fromMs: DAY, statuses: ['confirmed'] });
    assert.deepEqual(m.cleanupFilter('all', [], 0), { statuses: [] });
    assert.equal(m.cleanupFilter('all', ['pending'], 0), null);
  });

  it('names the newest later operation that holds the same field of the same record', () => {
    const change = (id, recordId, field, canUndo = true) => ({ id, kind: 'paste', recordId, field, canUndo });
    const op = (id, createdAtMs, changes) => ({ id, createdAtMs, changes });
    const mine = op('a', 10, [change('a1', 'p1', 'text')]);
    const page = [
      op('d', 40, [change('d1', 'p1', 'text', false)]),
      op('c', 30, [change('c1', 'p1', 'text')]),
      op('b', 20, [change('b1', 'p1', 'text')]),
      op('e', 50, [change('e1', 'p2', 'text'), change('e2', 'p1', 'favorite')]),
      op('z', 5, [change('z1', 'p1', 'text')]),
      mine,
    ];
    assert.equal(m.laterBlocker(mine, mine.changes[0], page)?.id, 'c');
    assert.equal(m.laterBlocker(mine, mine.changes[0], [mine, page[3]]), null);
  });

  it('reads values as text and knows a hidden change', () => {
    assert.equal(m.valueText('plain'), 'plain');
    assert.equal(m.valueText({ a: [1, true] }), '{"a":[1,true]}');
    assert.equal(m.valueText({ text: 'the note', assetFilePk: 2, byteSize: 8 }), 'the note');
    assert.equal(m.valueText({ text: 3 }), '{"text":3}');
    assert.equal(m.valueText(false), 'false');
    assert.equal(m.valueText(null), null);
    assert.equal(m.isConcealed({ isPrivate: true, before: null, after: null, recordLabel: '', label: 'Private record' }), true);
    assert.equal(m.isConcealed({ isPrivate: true, before: 'a', after: 'b', recordLabel: 'x', label: 'x' }), false);
  });
});
