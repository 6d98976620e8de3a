import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/contentEntry.ts');

const image = (id, result, extra = {}) => ({
  id, result, timestamp: 1_700_000_000_000, clipboardManuallySaved: true, clipboardCollected: false,
  lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, hasAnnotation: false,
  versions: [], tagIds: [], ...extra,
});
const snippet = (id, preview, extra = {}) => ({
  id, preview, path: `/data/${id}.txt`, filename: `${id}.txt`, kind: 'text', size: 1, line_count: 1, modified: 1_700_000_000_000,
  lastEditedAt: null, versionCount: 0, selectedVersionId: null, clipboardCollected: false, lanSyncReceived: false,
  lanTransferReceived: false, privacyReviewPending: false, fileStatus: 'ready', tagIds: [], ...extra,
});
const item = (kind, record, groupId = null) => ({
  reference: { kind, id: record.id }, record, createdAt: 1_700_000_000_000, restoredAt: null, groupId, pins: [],
});
const unit = (contentItem, members = [contentItem.reference]) => ({
  key: contentItem.groupId ?? `record:${contentItem.reference.kind}:${contentItem.reference.id}`,
  groupId: contentItem.groupId, record: contentItem, matchingMembers: members, pinnedMembers: [], pinned: false,
});

const render = (shell, View) => ui.render(shell, ui.h(View));

describe('Content browser', () => {
  it('renders a page of units, applies a filter and shows the chosen record', async () => {
    ui.tl.cleanup();
    const plain = item('ocr', image('o1', 'receipt from the shop'));
    const favourite = item('paste', snippet('p1', 'favourite snippet', { favoritedAt: 5 }));
    const grouped = item('ocr', image('o2', 'first of the trip'), 'content:g1');
    const group = { id: 'content:g1', name: 'Trip', members: [{ kind: 'ocr', id: 'o2' }, { kind: 'path_ref', id: 'x1' }],
      createdAtMs: 1, favoriteCount: 0, revision: 'rev1', legacyKind: null, legacyId: null };
    const page = (units) => ({ items: units, nextCursor: null, total: units.length, recordCount: units.length + 1, pinnedCount: 0,
      availableKinds: ['ocr', 'paste'], archivedCount: 0, favoriteCount: 1 });
    const shell = scriptedShell({
      get_content_preferences: () => ({ workspaceOrder: ['image', 'paste', 'path', 'transfer', 'ai'], browseMode: 'combined' }),
      query_content_groups: () => [group],
      get_available_filter_tags: () => [],
      list_tags: () => [],
      query_content_records: ({ query }) => page(query.onlyFavorites ? [unit(favourite)] : [unit(plain), unit(favourite), unit(grouped, group.members)]),
      get_content_record: ({ reference }) => [plain, favourite, grouped].find((i) => i.reference.id === reference.id) ?? null,
      get_content_records: ({ references }) => [plain, favourite, grouped].filter((i) => references.some((r) => r.id === i.reference.id)),
      set_content_favorite: ({ references }) => [{ kind: references[0].kind, recordIds: references.map((r) => r.id), pins: [], times: [['o1', 9]] }],
    });
    const view = render(shell, ui.lib.ContentBrowser);
    await view.findByText('receipt from the shop');
    const list = view.getByRole('listbox', { name: 'Content browser' });
    assert.equal(ui.tl.within(list).getAllByRole('option').length, 3);
    assert.ok(view.getByText('2 records in the group “Trip”'));
    await view.findByText('3 items, 4 records');
    // The combined mode (the saved preference) lists every kind: no kind in the query.
    await ui.tl.waitFor(() => assert.ok(shell.argsOf('query_content_records').some((a) => a.query.kind === undefined && a.query.scope === 'history')));

    ui.tl.fireEvent.click(view.getByText('Favourites only').closest('label').querySelector('[role="switch"]'));
    await ui.tl.waitFor(() => assert.equal(ui.tl.within(list).getAllByRole('option').length, 1));
    assert.deepEqual(shell.argsOf('query_content_records').at(-1), { query: { scope: 'history', limit: 100, onlyFavorites: true } });
    assert.ok(view.getByText('favourite snippet'));

    // Choosing a unit shows its record in full beside the list.
    ui.tl.fireEvent.click(ui.tl.within(list).getByText('favourite snippet'));
    const details = await view.findByRole('complementary', { name: 'Record details' });
    assert.ok(ui.tl.within(details).getByText('favourite snippet'));
    assert.deepEqual(shell.argsOf('get_content_record').at(-1), { reference: { kind: 'paste', id: 'p1' } });
    view.unmount();
  });

  it('favourites a record across kinds and undoes it from the notice', async () => {
    ui.tl.cleanup();
    const plain = item('path_ref', { id: 'x1', filename: 'plan.pdf', original_path: '/home/plan.pdf', backup_path: null, size: 1,
      created_at: 1, favoritedAt: null, tagIds: [], clipboardCollected: false, lanSyncReceived: false, lanTransferReceived: false,
      privacyReviewPending: false });
    const shell = scriptedShell({
      get_content_preferences: () => ({ workspaceOrder: ['path', 'image', 'paste', 'transfer', 'ai'], browseMode: 'separate' }),
      query_content_groups: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
      query_content_records: () => ({ items: [unit(plain)], nextCursor: null, total: 1, recordCount: 1, pinnedCount: 0,
        availableKinds: ['path_ref'], archivedCount: 0, favoriteCount: 0 }),
      get_content_records: () => [plain],
      set_content_favorite: ({ references, favorite }) => [{ kind: 'path_ref', recordIds: references.map((r) => r.id), pins: [], times: [['x1', favorite ? 9 : 0]] }],
    });
    const view = render(shell, ui.lib.ContentBrowser);
    await view.findByText('plan.pdf');
    // The separate mode follows the saved workspace order: files first.
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('query_content_records').at(-1).query.kind, 'path_ref'));
    const list = view.getByRole('listbox');
    ui.tl.fireEvent.click(ui.tl.within(list).getByRole('button', { name: 'Add to favourites' }));
    await view.findByText('1 record added to favourites');
    assert.deepEqual(shell.argsOf('set_content_favorite')[0], { references: [{ kind: 'path_ref', id: 'x1' }], favorite: true });
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Undo' }));
    await view.findByText('Undone');
    const undo = shell.argsOf('set_content_favorite')[1];
    assert.equal(undo.favorite, false);
    assert.deepEqual(undo.references, [{ kind: 'path_ref', id: 'x1' }]);
    assert.deepEqual(undo.undo, [{ kind: 'path_ref', recordIds: ['x1'], pins: [], times: [['x1', 9]] }]);
    view.unmount();
  });
});

describe('Content browser events', () => {
  it('shows a new record without a reload', async () => {
    ui.tl.cleanup();
    const units = [unit(item('ocr', image('o1', 'older capture')))];
    const shell = scriptedShell({
      get_content_preferences: () => ({ workspaceOrder: ['image', 'paste', 'path', 'transfer', 'ai'], browseMode: 'combined' }),
      query_content_groups: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
      query_content_records: () => ({ items: [...units], nextCursor: null, total: units.length, recordCount: units.length, pinnedCount: 0,
        availableKinds: ['ocr', 'paste'], archivedCount: 0, favoriteCount: 0 }),
      get_content_record: () => null,
    });
    const view = render(shell, ui.lib.ContentBrowser);
    await view.findByText('older capture');
    units.unshift(unit(item('paste', snippet('p9', 'just copied'))));
    shell.emit('workspace-content-added', { workspace: 'paste', source: 'clipboard' });
    await view.findByText('just copied');
    assert.ok(view.getByText('older capture'));
    assert.ok(view.getByText('2 items, 2 records'));
    view.unmount();
  });
});

describe('Archive view', () => {
  it('lists the months with their counts and returns a record to the history', async () => {
    ui.tl.cleanup();
    const archived = [image('a1', 'old invoice', { archiveMonth: '2026-03' }), image('a2', 'older note', { archiveMonth: '2026-01' })];
    const summary = () => ({
      ocr: { archiveCount: archived.length, activeFavorites: false, archivedFavorites: true },
      paste: { archiveCount: 0, activeFavorites: false, archivedFavorites: false },
      path_ref: { archiveCount: 0, activeFavorites: false, archivedFavorites: false },
    });
    const shell = scriptedShell({
      get_history_scope_summary: summary,
      list_archive_months: () => ({
        ocr: archived.map((r) => ({ month: r.archiveMonth, count: 1 })).sort((a, b) => (a.month < b.month ? 1 : -1)),
        paste: [], pathRef: [],
      }),
      query_ocr_archive: ({ month }) => {
        const items = archived.filter((r) => month === undefined || r.archiveMonth === month);
        return { items, nextCursor: null, total: items.length };
      },
      query_record_pins: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
      move_archived_history_to_active: ({ ids }) => {
        const moved = archived.filter((r) => ids.includes(r.id));
        archived.splice(0, archived.length, ...archived.filter((r) => !ids.includes(r.id)));
        return { upserted: moved.map((r) => ({ ...r, archiveMonth: undefined })), removedIds: [] };
      },
    });
    const view = render(shell, ui.lib.ArchiveBrowser);
    await view.findByText('old invoice');
    await view.findByText('Images: 2, with favourites');

    // The month chooser: each month by name with its count, grouped by year.
    const month = view.getByRole('combobox', { name: 'Archive month' });
    ui.tl.fireEvent.mouseDown(month);
    const march = await ui.tl.waitFor(() => {
      const found = [...document.querySelectorAll('.ant-select-item-option')].find((o) => o.textContent === 'March 2026 (1)');
      assert.ok(found, 'month option');
      return found;
    });
    assert.ok([...document.querySelectorAll('.ant-select-item-option')].some((o) => o.textContent === 'January 2026 (1)'));
    ui.tl.fireEvent.click(march);
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('query_ocr_archive').at(-1).month, '2026-03'));
    await ui.tl.waitFor(() => assert.equal(view.queryByText('older note'), null));

    const list = view.getByRole('listbox', { name: 'Images' });
    ui.tl.fireEvent.click(ui.tl.within(list).getByText('old invoice'));
    ui.tl.fireEvent.click(view.getByRole('button', { name: /Return to history/ }));
    await view.findByText('1 record returned to history');
    assert.deepEqual(shell.argsOf('move_archived_history_to_active'), [{ ids: ['a1'] }]);
    assert.equal(view.queryByText('old invoice'), null);
    // The overview follows: one archived image left.
    await view.findByText('Images: 1, with favourites');
    view.unmount();
  });
});

describe('Content groups', () => {
  it('makes a group of the selected records and renames it from the details', async () => {
    ui.tl.cleanup();
    const a = item('ocr', image('o1', 'first shot'));
    const b = item('paste', snippet('p1', 'a snippet'));
    let groups = [];
    const shell = scriptedShell({
      get_content_preferences: () => ({ workspaceOrder: ['image', 'paste', 'path', 'transfer', 'ai'], browseMode: 'combined' }),
      query_content_groups: () => groups,
      get_available_filter_tags: () => [],
      list_tags: () => [],
      query_content_records: () => ({ items: [unit(a), unit(b)], nextCursor: null, total: 2, recordCount: 2, pinnedCount: 0,
        availableKinds: ['ocr', 'paste'], archivedCount: 0, favoriteCount: 0 }),
      get_content_record: ({ reference }) => [a, b].find((i) => i.reference.id === reference.id),
      get_content_group_records: ({ groupId }) => ({ group: groups.find((g) => g.id === groupId), records: [a, b] }),
      mutate_content_group: ({ mutation }) => {
        if (mutation.action === 'create') {
          groups = [{ id: 'content:new', name: mutation.name, members: mutation.members, createdAtMs: 1, favoriteCount: 0,
            revision: 'rev9', legacyKind: null, legacyId: null }];
          return { groupId: 'content:new', groups };
        }
        groups = groups.map((g) => ({ ...g, name: mutation.name, revision: 'rev10' }));
        return { groupId: mutation.groupId, groups };
      },
    });
    const view = render(shell, ui.lib.ContentBrowser);
    await view.findByText('a snippet');
    const list = view.getByRole('listbox');
    ui.tl.fireEvent.click(ui.tl.within(list).getByText('first shot'));
    ui.tl.fireEvent.click(ui.tl.within(list).getByText('a snippet'), { ctrlKey: true });
    const actions = await view.findByRole('toolbar', { name: 'Actions on the selected records' });
    assert.ok(ui.tl.within(actions).getByText('2 records selected'));
    const create = ui.tl.within(actions).getByRole('button', { name: 'New group' });
    assert.equal(create.disabled, true);
    ui.tl.fireEvent.change(ui.tl.within(actions).getByRole('textbox', { name: 'Group name' }), { target: { value: 'Receipts' } });
    ui.tl.fireEvent.click(create);
    await view.findByText('Group created');
    assert.deepEqual(shell.argsOf('mutate_content_group')[0], {
      mutation: { action: 'create', name: 'Receipts', members: [{ kind: 'ocr', id: 'o1' }, { kind: 'paste', id: 'p1' }] },
    });
    // The new group is shown beside the list and renamed there, with the revision it was read at.
    const details = await view.findByRole('complementary', { name: 'Group details' });
    const name = ui.tl.within(details).getByRole('textbox', { name: 'Group name' });
    await ui.tl.waitFor(() => assert.equal(name.value, 'Receipts'));
    ui.tl.fireEvent.change(name, { target: { value: 'Receipts 2026' } });
    ui.tl.fireEvent.click(ui.tl.within(details).getByRole('button', { name: 'Rename' }));
    await view.findByText('Group renamed');
    assert.deepEqual(shell.argsOf('mutate_content_group')[1], { mutation: { action: 'rename', groupId: 'content:new', name: 'Receipts 2026', revision: 'rev9' } });
    // Typed a key at a time and sent with Enter before the details heard the last keys: every key
    // is in the new name.
    await ui.tl.waitFor(() => assert.equal(name.value, 'Receipts 2026'));
    let typed = '';
    for (const c of 'Inventory shots') ui.tl.fireEvent.change(name, { target: { value: (typed += c) } });
    ui.tl.fireEvent.submit(name.closest('form'));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('mutate_content_group').length, 3));
    assert.equal(shell.argsOf('mutate_content_group')[2].mutation.name, 'Inventory shots');
    view.unmount();
  });
});
