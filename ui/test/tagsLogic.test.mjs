import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadSource } from '../testing/load.mjs';

let m;
before(async () => {
  m = await loadSource('testing/tagsLogic.ts');
});

const rec = (id, tagIds = []) => ({ id, tagIds });

describe('tag changes on a selection', () => {
  it('tells whether all, some or none of the records carry a tag', () => {
    const records = [rec('a', ['t1', 't2']), rec('b', ['t1'])];
    assert.equal(m.selectionTagState(records, 't1'), 'all');
    assert.equal(m.selectionTagState(records, 't2'), 'some');
    assert.equal(m.selectionTagState(records, 't3'), 'none');
    assert.equal(m.selectionTagState([], 't1'), 'none');
  });

  it('adds a tag to the records lacking it and removes it when every record has it', () => {
    const records = [rec('a', ['t1']), rec('b', []), rec('a', ['t1']), rec('c', ['t1'])];
    assert.deepEqual(m.tagToggleMutations('paste', records, 't1'), [
      { kind: 'paste', recordIds: ['b'], tagIds: ['t1'], action: 'add' },
    ]);
    const all = [rec('a', ['t1']), rec('b', ['t1', 't2'])];
    assert.deepEqual(m.tagToggleMutations('ocr', all, 't1'), [
      { kind: 'ocr', recordIds: ['a', 'b'], tagIds: ['t1'], action: 'remove' },
    ]);
    // Nothing to change: no request at all.
    assert.deepEqual(m.tagMutations('ocr', all, ['t1'], 'add'), []);
  });

  it('splits a large selection into requests of at most 200 records', () => {
    const records = Array.from({ length: 450 }, (_, i) => rec(`r${i}`));
    const batches = m.tagToggleMutations('path_ref', records, 't9');
    assert.deepEqual(batches.map((b) => b.recordIds.length), [200, 200, 50]);
    assert.equal(batches[2].recordIds[49], 'r449');
    assert.ok(batches.every((b) => b.action === 'add' && b.kind === 'path_ref'));
  });

  it('takes the answered tag ids and keeps the records the answer does not name', () => {
    const records = [rec('a', ['t1']), rec('b', ['t2'])];
    const next = m.applyTagResults(records, [{ id: 'b', tagIds: ['t2', 't3'] }]);
    assert.deepEqual(next, [rec('a', ['t1']), rec('b', ['t2', 't3'])]);
    assert.equal(next[0], records[0]);
  });

  it('separates the tags a person sets from those that follow the record', () => {
    const table = [
      ['tag_0123', true, true],
      ['system:private', true, false],
      ['system:note', false, false],
      ['system:archive', false, false],
      ['system:paste-versions', false, false],
      ['system:ai-cleanup', false, false],
      ['system:clipboard', false, false],
    ];
    for (const [id, assignable, editable] of table) {
      assert.equal(m.isAssignable(id), assignable, id);
      assert.equal(m.isEditable(id), editable, id);
    }
    assert.deepEqual(m.storedTagIds(['system:private', 't1', 'system:note', 'system:archive']), ['system:private', 't1']);
  });
});

describe('new tag names', () => {
  const tags = [{ id: 't1', name: 'Work notes', rowVersion: 1, usageCount: 0 }, { id: 'system:private', name: 'Private', rowVersion: 1, usageCount: 0 }];
  const shown = (tag) => (tag.id === 'system:private' ? '隐私' : tag.name);
  it('collapses white space and refuses names that exist, are empty or too long', () => {
    assert.deepEqual(m.checkNewTagName('  Trip \u3000 2026 ', tags, shown), { ok: true, name: 'Trip 2026' });
    assert.deepEqual(m.checkNewTagName('WORK   notes', tags, shown), { ok: false, reason: 'exists', existingId: 't1' });
    assert.deepEqual(m.checkNewTagName('隐私', tags, shown), { ok: false, reason: 'exists', existingId: 'system:private' });
    assert.deepEqual(m.checkNewTagName('   ', tags, shown), { ok: false, reason: 'empty' });
    // Characters, not UTF-16 units: 40 wide characters pass, 41 do not.
    assert.equal(m.checkNewTagName('字'.repeat(40), tags, shown).ok, true);
    assert.equal(m.checkNewTagName('𝒜'.repeat(40), tags, shown).ok, true);
    assert.deepEqual(m.checkNewTagName('字'.repeat(41), tags, shown), { ok: false, reason: 'too_long' });
  });

  it('filters by the shown name', () => {
    assert.deepEqual(m.filterTags(tags, ' work ', shown).map((t) => t.id), ['t1']);
    assert.deepEqual(m.filterTags(tags, '隐', shown).map((t) => t.id), ['system:private']);
    assert.equal(m.filterTags(tags, '', shown).length, 2);
  });
});

describe('tag manager rows', () => {
  it('puts the per-kind counts beside the catalogue in its order', () => {
    const tags = [
      { id: 't2', name: 'B', rowVersion: 3, usageCount: 4 },
      { id: 't1', name: 'A', rowVersion: 1, usageCount: 0 },
      { id: 'system:note', name: 'Notes', rowVersion: 1, usageCount: 2 },
    ];
    const rows = m.tagManagerRows(tags, { t2: { ocr: 3, paste: 0, path_ref: 1 }, 'system:note': { ocr: 1, paste: 1, path_ref: 0 } });
    assert.deepEqual(rows.map((r) => [r.id, r.editable, r.system, r.counts?.ocr]), [
      ['t2', true, false, 3], ['t1', true, false, undefined], ['system:note', false, true, 1],
    ]);
    assert.equal('counts' in rows[1], false);
    const renamed = m.replaceTag(tags, { id: 't1', name: 'A2', rowVersion: 2, usageCount: 0 });
    assert.deepEqual(renamed.map((t) => t.name), ['B', 'A2', 'Notes']);
    assert.deepEqual(m.replaceTag(tags, null, 't2').map((t) => t.id), ['t1', 'system:note']);
  });
});

describe('group choices', () => {
  const g1 = { id: 'g1', name: 'One', recordIds: ['a', 'b', 'c'], favoriteCount: 0 };
  const g2 = { id: 'g2', name: 'Two', recordIds: ['d', 'e'], favoriteCount: 0 };
  const groups = [g1, g2];
  const pick = (c) => ({ create: c.create, addTo: c.addTo.map((g) => g.id), remove: c.remove, single: c.single?.id ?? null, dissolve: c.dissolve.map((g) => g.id) });
  it('offers what the selection allows', () => {
    const table = [
      [['x', 'y'], { create: true, addTo: ['g1', 'g2'], remove: false, single: null, dissolve: [] }],
      [['x'], { create: false, addTo: ['g1', 'g2'], remove: false, single: null, dissolve: [] }],
      [['a', 'x'], { create: false, addTo: ['g1'], remove: true, single: 'g1', dissolve: ['g1'] }],
      [['a', 'b'], { create: false, addTo: [], remove: true, single: 'g1', dissolve: ['g1'] }],
      [['a', 'd', 'x'], { create: false, addTo: [], remove: true, single: null, dissolve: ['g1', 'g2'] }],
    ];
    for (const [selected, expected] of table) assert.deepEqual(pick(m.groupChoices(selected, groups)), expected, selected.join());
  });

  it('takes records out of their groups, dissolving a group that would be left empty', () => {
    assert.deepEqual(m.removalMutations(['a', 'd', 'e', 'x'], groups), [
      { action: 'remove', groupId: 'g1', recordId: 'a' },
      { action: 'dissolve', groupId: 'g2' },
    ]);
    assert.deepEqual(m.removalMutations(['x'], groups), []);
  });

  it('sees a group as pinned when every member is', () => {
    assert.equal(m.groupPinned(g2, new Set(['d', 'e', 'z'])), true);
    assert.equal(m.groupPinned(g2, new Set(['d'])), false);
  });
});

describe('tag and group errors', () => {
  it('shows coded refusals in words and sentences as they are', () => {
    const shown = (value) => m.describeCommandError(new m.CommandError('x', value));
    assert.deepEqual(shown('数据格式错误：image_group_last_member'), { kind: 'key', key: 'error_group_last_member' });
    assert.deepEqual(shown('数据格式错误：image_group_members_changed'), { kind: 'key', key: 'error_group_members_changed' });
    assert.deepEqual(shown('SQLite 错误：AI_REVIEW_REQUIRED'), { kind: 'key', key: 'error_ai_review_required' });
    const conflict = '标签已被其他操作修改：id=t1, expected=1, actual=2';
    assert.deepEqual(shown(conflict), { kind: 'text', text: conflict });
    const taken = '数据格式错误：标签名称已存在（冲突标签 ID：tag_1）';
    assert.deepEqual(shown(taken), { kind: 'text', text: taken });
  });
});

describe('tag and group commands', () => {
  it('send the keys the commands read', async () => {
    const calls = [];
    const client = m.createClient({
      invoke: async (command, args) => {
        calls.push([command, args]);
        return command === 'mutate_records_tags' ? [] : null;
      },
      listen: async () => async () => {},
    });
    await client.mutateRecordsTags({ kind: 'ocr', recordIds: ['a'], tagIds: ['t1'], action: 'remove' });
    await client.setRecordTags('paste', 'p1', ['t1'], { changeIds: ['c1'] });
    await client.renameTag('t1', 2, 'New');
    await client.deleteTag('t1', 2);
    await client.mutateImageGroup({ action: 'dissolve', groupId: 'g1' });
    await client.mutateRecordGroup('paste', { action: 'remove', groupId: 'g1', recordId: 'p1' });
    await client.setRecordGroupPin('path_ref', 'history', 'g1', ['x', 'y'], true);
    assert.deepEqual(calls, [
      ['mutate_records_tags', { kind: 'ocr', recordIds: ['a'], tagIds: ['t1'], action: 'remove' }],
      ['set_record_tags', { kind: 'paste', recordId: 'p1', tagIds: ['t1'], aiReview: { changeIds: ['c1'] } }],
      ['rename_tag', { tagId: 't1', expectedRowVersion: 2, name: 'New' }],
      ['delete_tag', { tagId: 't1', expectedRowVersion: 2 }],
      ['mutate_image_group', { mutation: { action: 'dissolve', groupId: 'g1' } }],
      ['mutate_record_group', { kind: 'paste', mutation: { action: 'remove', groupId: 'g1', recordId: 'p1' } }],
      ['set_record_group_pin', { kind: 'path_ref', scope: 'history', groupId: 'g1', expectedRecordIds: ['x', 'y'], pinned: true }],
    ]);
  });
});
