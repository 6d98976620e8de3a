import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadSource } from '../testing/load.mjs';

let lib;
before(async () => {
  lib = await loadSource('testing/contentLogic.ts');
});

const filters = (change = {}) => ({ ...lib.DEFAULT_FILTERS, ...change });

describe('content filters to query', () => {
  it('maps each filter to the listing query, leaving neutral ones out', () => {
    const cases = [
      [filters(), null, { scope: 'history', limit: 100 }],
      [filters({ scope: 'archive', kind: 'paste' }), null, { scope: 'archive', limit: 100, kind: 'paste' }],
      // The search is sent trimmed, and not at all when only spaces are left.
      [filters({ search: '  invoice  ' }), null, { scope: 'history', limit: 100, search: 'invoice' }],
      [filters({ search: '   ' }), null, { scope: 'history', limit: 100 }],
      [filters({ tagIds: ['t1', 'system:group'] }), null, { scope: 'history', limit: 100, tagIds: ['t1', 'system:group'] }],
      [filters({ grouping: 'groups' }), null, { scope: 'history', limit: 100, groupsOnly: true }],
      [filters({ grouping: 'ungrouped' }), null, { scope: 'history', limit: 100, ungroupedOnly: true }],
      [filters({ onlyFavorites: true, scope: 'all' }), null, { scope: 'all', limit: 100, onlyFavorites: true }],
      // The favourites scope holds favourites only: the flag adds nothing to the query or its cursor.
      [filters({ onlyFavorites: true, scope: 'favorites' }), null, { scope: 'favorites', limit: 100 }],
      [filters({ from: 1000.7, to: 2000 }), null, { scope: 'history', limit: 100, startTimestamp: 1000, endTimestamp: 2000 }],
      [filters({ from: 0 }), 'abc', { scope: 'history', limit: 100, startTimestamp: 0, cursor: 'abc' }],
    ];
    for (const [given, cursor, expected] of cases) assert.deepEqual(lib.contentQuery(given, cursor), expected, JSON.stringify(given));
  });

  it('never sends more tag ids than the listing takes', () => {
    const many = Array.from({ length: 70 }, (_, i) => `t${i}`);
    assert.equal(lib.contentQuery(filters({ tagIds: many })).tagIds.length, lib.MAX_TAG_FILTER);
  });

  it('chooses the pin and tag scopes of a listing scope', () => {
    assert.deepEqual(['history', 'archive', 'favorites', 'all'].map(lib.pinScopeOf), ['history', 'archive', 'favorites', 'history']);
    assert.deepEqual(['history', 'archive', 'favorites', 'all'].map((s) => lib.tagScopeOf(s, false)), ['active', 'archive', 'favorites', 'all']);
    assert.deepEqual(['history', 'all'].map((s) => lib.tagScopeOf(s, true)), ['active_favorites', 'favorites']);
  });

  it('orders the kinds as the workspaces and moves one among them', () => {
    assert.deepEqual(lib.kindOrder(['ai', 'path', 'transfer', 'image', 'paste']), ['path_ref', 'ocr', 'paste']);
    assert.deepEqual(lib.kindOrder([]), ['ocr', 'paste', 'path_ref']);
    // The other workspaces keep their slots; only the kinds swap.
    assert.deepEqual(lib.moveKind(['image', 'transfer', 'paste', 'path', 'ai'], 'paste', -1), ['paste', 'transfer', 'image', 'path', 'ai']);
    assert.deepEqual(lib.moveKind(['image', 'paste', 'path', 'transfer', 'ai'], 'ocr', -1), ['image', 'paste', 'path', 'transfer', 'ai']);
    assert.deepEqual(lib.moveKind(['image', 'paste', 'path', 'transfer', 'ai'], 'path_ref', 1), ['image', 'paste', 'path', 'transfer', 'ai']);
  });

  it('draws a unit by its key, a group unit with its group line', () => {
    const unit = (groupId, kind, record) => ({
      key: groupId ?? `record:${kind}:${record.id}`, groupId, pinned: false,
      matchingMembers: [{ kind, id: record.id }, { kind: 'paste', id: 'p2' }], pinnedMembers: [],
      record: { reference: { kind, id: record.id }, record, createdAt: 10, restoredAt: null, groupId, pins: [] },
    });
    const path = { id: 'x1', filename: 'a.txt', original_path: '/home/a.txt', created_at: 5, favoritedAt: 9, tagIds: ['t1'] };
    const alone = lib.contentRow(unit(null, 'path_ref', path), () => 'unused');
    assert.equal(alone.id, 'record:path_ref:x1');
    assert.equal(alone.detail, '/home/a.txt');
    assert.equal(alone.favorite, true);
    assert.equal(alone.timestamp, 10);
    const grouped = lib.contentRow(unit('content:g1', 'path_ref', path), (u) => `group of ${u.matchingMembers.length}`);
    assert.equal(grouped.id, 'content:g1');
    assert.equal(grouped.detail, 'group of 2');
  });
});

describe('archive months', () => {
  it('groups months by year, newest first, named in the language', () => {
    const months = [
      { month: '2025-12', count: 3 },
      { month: '2026-03', count: 10 },
      { month: '2026-01', count: 1 },
      { month: '2026-03', count: 2 },
      { month: 'odd', count: 4 },
    ];
    const en = lib.groupMonths(months, 'en_US', (name, count) => `${name} (${count})`);
    assert.deepEqual(en.map((g) => g.label), ['2026', '2025', 'odd']);
    assert.deepEqual(en[0].options, [
      { value: '2026-03', label: 'March 2026 (12)' },
      { value: '2026-01', label: 'January 2026 (1)' },
    ]);
    assert.deepEqual(en[2].options, [{ value: 'odd', label: 'odd (4)' }]);
    assert.equal(lib.monthName('2026-03', 'zh_CN'), '2026年3月');
    assert.equal(lib.monthName('2026-13', 'en_US'), '2026-13');
    assert.equal(lib.monthsTotal(months), 20);
    assert.deepEqual(lib.groupMonths([], 'en_US', String), []);
  });
});

describe('content client', () => {
  it('sends the commands\' arguments under their exact keys', async () => {
    const calls = [];
    const client = lib.createClient({
      invoke: async (command, args) => {
        calls.push([command, args]);
        return command === 'set_content_favorite' ? [{ kind: 'ocr', recordIds: ['a'], pins: [], times: [['a', 5]] }] : null;
      },
      listen: async () => async () => {},
    });
    await client.queryContentRecords({ scope: 'all', limit: 5 });
    await client.getContentRecord({ kind: 'paste', id: 'p1' });
    await client.mutateContentGroup({ action: 'rename', groupId: 'content:g', name: 'N', revision: 'r' });
    await client.saveContentPreferences({ browseMode: 'combined' });
    const receipt = await client.setContentFavorite([{ kind: 'ocr', id: 'a' }], true);
    await client.setContentFavorite([{ kind: 'ocr', id: 'a' }], false, { undo: receipt });
    await client.setContentFavorite([{ kind: 'ocr', id: 'a' }], true, { group: { id: 'content:g', revision: 'r' } });
    await client.getHistoryScopeSummary();
    assert.deepEqual(calls, [
      ['query_content_records', { query: { scope: 'all', limit: 5 } }],
      ['get_content_record', { reference: { kind: 'paste', id: 'p1' } }],
      ['mutate_content_group', { mutation: { action: 'rename', groupId: 'content:g', name: 'N', revision: 'r' } }],
      ['save_content_preferences', { browseMode: 'combined' }],
      ['set_content_favorite', { references: [{ kind: 'ocr', id: 'a' }], favorite: true }],
      ['set_content_favorite', { references: [{ kind: 'ocr', id: 'a' }], favorite: false, undo: receipt }],
      ['set_content_favorite', { references: [{ kind: 'ocr', id: 'a' }], favorite: true, group: { id: 'content:g', revision: 'r' } }],
      ['get_history_scope_summary', {}],
    ]);
  });
});
