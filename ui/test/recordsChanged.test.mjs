import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const UI_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');

const ui = componentSuite('testing/mainWindowPolishEntry.ts');

const { h } = ui;

const image = (id, result, extra = {}) => ({
  id, result, timestamp: 1_700_000_000_000, clipboardManuallySaved: true, clipboardCollected: false,
  lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, hasAnnotation: false,
  versions: [], tagIds: [], ...extra,
});

describe('records-changed signal', () => {
  it('is raised by the client after a changing command succeeded, never for a query or a failure', async () => {
    const listened = [];
    const client = ui.lib.createClient({
      invoke: async (command) => {
        if (command === 'set_paste_favorite') throw { code: 'not_found', message: 'gone' };
        return command === 'list_tags' ? [] : { id: 'r1' };
      },
      listen: async (event) => {
        listened.push(event);
        return async () => {};
      },
    });
    const seen = [];
    const off = client.events.on('records-changed', (payload) => seen.push(payload.command));
    await client.listTags();
    await client.setHistoryFavorite('r1', true);
    await assert.rejects(client.setPasteFavorite('r1', true));
    await client.deleteHistoryRecords(['r1']);
    await client.undoHistoryDelete('u1');
    assert.deepEqual(seen, ['set_history_favorite', 'delete_history_records', 'undo_history_delete']);
    // A front-end event: no native subscription is made under its name, only for the native
    // events that raise it.
    assert.deepEqual(listened, ['ai-workspace-changed', 'privacy-management-changed']);
    off();
    await client.setHistoryFavorite('r1', false);
    assert.equal(seen.length, 3);
    for (const name of ['set_content_favorite', 'mutate_history_archive', 'mutate_records_tags', 'mutate_record_group', 'save_record_note', 'save_ocr_text_revision', 'set_record_pin']) {
      assert.ok(ui.lib.RECORD_MUTATING_COMMANDS.has(name), name);
    }
  });

  it('defers a change seen while hidden until the list is shown, and runs once', () => {
    const runs = [];
    const tracker = new ui.lib.StaleTracker(false, () => runs.push('run'));
    tracker.changed();
    tracker.changed();
    assert.deepEqual(runs, []);
    assert.equal(tracker.stale, true);
    tracker.setShown(true);
    assert.deepEqual(runs, ['run']);
    tracker.setShown(false);
    tracker.setShown(true);
    assert.deepEqual(runs, ['run']);
    tracker.changed();
    assert.deepEqual(runs, ['run', 'run']);
  });

  it('reads the loaded part of a list again, page by page', async () => {
    const all = Array.from({ length: 250 }, (_, i) => ({ id: `r${i}` }));
    const asked = [];
    const fetch = async (cursor) => {
      asked.push(cursor);
      const from = cursor === null ? 0 : Number(cursor);
      return { items: all.slice(from, from + 100), nextCursor: from + 100 < all.length ? String(from + 100) : null, total: all.length };
    };
    const loaded = { items: all.slice(0, 180), nextCursor: '200', started: true, total: 250, displayIndices: {} };
    all.splice(5, 1);
    const fresh = await ui.lib.reloadLoaded(fetch, loaded, () => true);
    assert.deepEqual(asked, [null, '100']);
    assert.equal(fresh.items.length, 200);
    assert.equal(fresh.items[5].id, 'r6');
    assert.equal(fresh.nextCursor, '200');
    assert.equal(await ui.lib.reloadLoaded(fetch, loaded, () => false), null);
  });
});

describe('AI writes', () => {
  it('are announced by the native side under the name the client listens to', () => {
    const header = readFileSync(path.join(UI_DIR, '..', 'src/automation/tools/executor.h'), 'utf8');
    const native = header.match(/kWorkspaceChangedEvent = "([a-z-]+)"/)?.[1];
    assert.equal(native, 'ai-workspace-changed');
    const source = readFileSync(path.join(UI_DIR, 'src/client/events.ts'), 'utf8');
    assert.match(source, /\n  'ai-workspace-changed': null;/);
  });

  it('raise records-changed while anyone listens to it, and end the native subscription with the last listener', async () => {
    const shell = scriptedShell({});
    const hub = new ui.lib.EventHub(shell);
    const seen = [];
    const first = hub.on('records-changed', (payload) => seen.push(payload));
    const second = hub.on('records-changed', (payload) => seen.push(payload));
    assert.equal(await hub.subscribed('records-changed'), true);
    shell.emit('ai-workspace-changed', null);
    assert.deepEqual(seen, [{ command: 'ai-workspace-changed' }, { command: 'ai-workspace-changed' }]);
    first();
    second();
    await new Promise((resolve) => setTimeout(resolve, 0));
    shell.emit('ai-workspace-changed', null);
    assert.equal(seen.length, 2);
    // Listening to the native event itself still works on its own.
    const direct = [];
    const off = hub.on('ai-workspace-changed', (payload) => direct.push(payload));
    await hub.subscribed('ai-workspace-changed');
    shell.emit('ai-workspace-changed', null);
    assert.deepEqual(direct, [null]);
    assert.equal(seen.length, 2);
    off();
  });

  it('make a mounted list read again what it had loaded', async () => {
    ui.tl.cleanup();
    const store = [image('a', 'before the AI edit'), image('b', 'untouched')];
    const shell = scriptedShell({
      query_active_history: () => ({ items: store.map((r) => ({ ...r })), nextCursor: null, total: store.length }),
      query_record_pins: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
      load_settings: () => ({}),
    });
    const client = ui.lib.createClient(shell);
    const view = ui.tl.render(ui.inEnglish(client, h(ui.lib.RecordListPane, { scope: 'active', kind: 'ocr', label: 'History images' })));
    await view.findByText('before the AI edit');
    const reads = shell.argsOf('query_active_history').length;
    store[0].result = 'after the AI edit';
    ui.tl.act(() => shell.emit('ai-workspace-changed', null));
    await view.findByText('after the AI edit');
    assert.ok(shell.argsOf('query_active_history').length > reads);
    assert.ok(view.getByText('untouched'));
    view.unmount();
  });
});

describe('views that stay mounted', () => {
  it('shows records favourited in History when Favourites is shown again, not before', async () => {
    ui.tl.cleanup();
    const store = [image('a', 'first capture'), image('b', 'second capture'), image('c', 'third capture')];
    const answers = {
      query_active_history: () => ({ items: store, nextCursor: null, total: store.length }),
      query_favorite_history: () => {
        const items = store.filter((r) => r.favoritedAt !== undefined);
        return { items, nextCursor: null, total: items.length };
      },
      query_pinned_favorite_history: () => [],
      query_record_pins: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
      load_settings: () => ({}),
      set_history_favorite: ({ recordId, favorite }) => {
        const record = store.find((r) => r.id === recordId);
        if (favorite) record.favoritedAt = 1_700_000_001_000;
        else delete record.favoritedAt;
        return { ...record };
      },
    };
    const shell = scriptedShell(answers);
    const client = ui.lib.createClient(shell);
    const pane = (scope, label) => async () => ({ default: () => h(ui.lib.RecordListPane, { scope, kind: 'ocr', label }) });
    const views = { history: pane('active', 'History images'), favorites: pane('favorites', 'Favourite images'), archive: pane('archive', 'Archived'), content: pane('active', 'Content') };
    const view = ui.tl.render(ui.inEnglish(client, h(ui.lib.BrowseModeSwitch, { views })));
    await view.findByText('first capture');
    const tabs = view.getAllByRole('tab');
    ui.tl.fireEvent.click(tabs[1]);
    await view.findByText('No records');
    ui.tl.fireEvent.click(tabs[0]);

    const history = () => view.getByRole('listbox', { name: 'History images' });
    const row = (text) => ui.tl.within(history()).getAllByRole('option').find((o) => o.textContent.includes(text));
    ui.tl.fireEvent.click(ui.tl.within(row('first capture')).getByRole('button', { name: 'Add to favourites' }));
    await ui.tl.waitFor(() => assert.ok(ui.tl.within(row('first capture')).queryByRole('button', { name: 'Remove from favourites' })));
    ui.tl.fireEvent.click(ui.tl.within(row('third capture')).getByRole('button', { name: 'Add to favourites' }));
    await ui.tl.waitFor(() => assert.ok(ui.tl.within(row('third capture')).queryByRole('button', { name: 'Remove from favourites' })));
    // The hidden favourites list waits until it is shown.
    const favouriteQueries = shell.argsOf('query_favorite_history').length;
    await new Promise((resolve) => setTimeout(resolve, 250));
    assert.equal(shell.argsOf('query_favorite_history').length, favouriteQueries);

    ui.tl.fireEvent.click(tabs[1]);
    const favourites = () => view.getByRole('listbox', { name: 'Favourite images' });
    await ui.tl.waitFor(() => assert.deepEqual(
      ui.tl.within(favourites()).queryAllByRole('option').map((o) => o.querySelector('.record-text').textContent),
      ['first capture', 'third capture'],
    ));
    assert.equal(view.queryByText('No records'), null);
    view.unmount();
  });
});

describe('content browser kept mounted', () => {
  it('shows a favourite set in another view when it is shown again', async () => {
    ui.tl.cleanup();
    const store = [image('o1', 'receipt from the shop'), image('o2', 'ticket of the train')];
    const unitOf = (record) => ({
      key: `record:ocr:${record.id}`, groupId: null, matchingMembers: [], pinnedMembers: [], pinned: false,
      record: { reference: { kind: 'ocr', id: record.id }, record: { ...record }, createdAt: 1, restoredAt: null, groupId: null, pins: [] },
    });
    const answers = {
      get_content_preferences: () => ({ workspaceOrder: ['image', 'paste', 'path', 'transfer', 'ai'], browseMode: 'combined' }),
      query_content_groups: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
      query_content_records: () => ({ items: store.map(unitOf), nextCursor: null, total: store.length, recordCount: store.length, pinnedCount: 0,
        availableKinds: ['ocr'], archivedCount: 0, favoriteCount: store.filter((r) => r.favoritedAt).length }),
      set_history_favorite: ({ recordId }) => {
        const record = store.find((r) => r.id === recordId);
        record.favoritedAt = 1_700_000_002_000;
        return { ...record };
      },
    };
    const shell = scriptedShell(answers);
    const client = ui.lib.createClient(shell);
    function Elsewhere() {
      const own = ui.React.useContext(ui.lib.ClientContext);
      return h('button', { type: 'button', onClick: () => void own.setHistoryFavorite('o2', true) }, 'favourite the ticket');
    }
    const views = {
      history: async () => ({ default: Elsewhere }),
      favorites: async () => ({ default: Elsewhere }),
      archive: async () => ({ default: Elsewhere }),
      content: async () => ({ default: ui.lib.ContentBrowser }),
    };
    const view = ui.tl.render(ui.inEnglish(client, h(ui.lib.BrowseModeSwitch, { views, initialMode: 'content' })));
    await view.findByText('ticket of the train');
    const row = () => ui.tl.within(view.getByRole('listbox', { name: 'Content browser' })).getAllByRole('option').find((o) => o.textContent.includes('ticket'));
    assert.ok(ui.tl.within(row()).getByRole('button', { name: 'Add to favourites' }));
    const tabs = view.getAllByRole('tab');
    ui.tl.fireEvent.click(tabs[0]);
    ui.tl.fireEvent.click(await view.findByRole('button', { name: 'favourite the ticket' }));
    await ui.tl.waitFor(() => assert.ok(shell.argsOf('set_history_favorite').length > 0));
    const reads = shell.argsOf('query_content_records').length;
    await new Promise((resolve) => setTimeout(resolve, 250));
    assert.equal(shell.argsOf('query_content_records').length, reads);
    ui.tl.fireEvent.click(tabs[3]);
    await ui.tl.waitFor(() => assert.ok(ui.tl.within(row()).queryByRole('button', { name: 'Remove from favourites' })));
    view.unmount();
  });
});

describe('record rows', () => {
  it('format each time once, however often rows are drawn, and draw their icons', async () => {
    ui.tl.cleanup();
    const formats = [];
    const format = ui.lib.dayjs.prototype.format;
    ui.lib.dayjs.prototype.format = function counted(...args) {
      formats.push(this.valueOf());
      return format.apply(this, args);
    };
    try {
      // Two records per minute: 40 rows, 20 distinct times.
      const rows = Array.from({ length: 40 }, (_, i) => ({
        id: `r${i}`, kind: 'ocr', text: `row ${i}`, timestamp: 1_800_000_000_000 + Math.floor(i / 2) * 60_000,
        favorite: i === 0, archived: false, tagIds: [],
      }));
      const noop = () => {};
      const props = (selection) => ({
        rows, label: 'Rows', pinnedIds: new Set(['r1']), displayIndices: {}, selection, feedback: null, canReorderPins: false,
        hasMore: false, loadingMore: false, thumbnails: new ui.lib.ThumbnailCache(async () => new Uint8Array()), tagNames: new Map(),
        canDelete: true, scrollRef: { current: null }, onRowClick: noop, onRowDoubleClick: noop, onListMouseDown: noop,
        onListKeyDown: () => null, onAction: noop, onEndReached: noop,
      });
      const list = (selection) => h(ui.lib.LanguageContext.Provider, { value: 'en_US' }, h(ui.lib.HistoryList, props(selection)));
      const view = ui.tl.render(list({ selected: new Set(), anchor: null, focus: null }));
      const drawn = view.getAllByRole('option');
      assert.ok(drawn.length >= 10);
      const distinct = new Set(drawn.map((o) => o.querySelector('time').getAttribute('datetime')));
      assert.ok(formats.length <= distinct.size, `${formats.length} formats for ${distinct.size} times`);
      assert.equal(drawn[2].querySelector('time').textContent, format.call(ui.lib.dayjs(rows[2].timestamp), 'YYYY-MM-DD HH:mm'));
      const before = formats.length;
      view.rerender(list({ selected: new Set(['r3']), anchor: 'r3', focus: 'r3' }));
      assert.equal(formats.length, before);
      // The shared icons: filled star and pin where on, outlined elsewhere, one delete icon per row.
      const first = ui.tl.within(drawn[0]);
      assert.ok(first.getByRole('button', { name: 'Remove from favourites' }).querySelector('.anticon-star.record-icon-starFilled'));
      assert.ok(ui.tl.within(drawn[1]).getByRole('button', { name: 'Unpin' }).querySelector('.anticon-pushpin.record-icon-pinFilled'));
      // Each icon is one element, its shape in the page's one icon style sheet.
      assert.equal(view.container.querySelectorAll('.record-row svg').length, 0);
      assert.match(document.getElementById('record-row-icons').textContent, /\.record-icon-starFilled\{-webkit-mask-image:url\("data:image\/svg\+xml,/);
      assert.equal(view.container.querySelectorAll('.record-action .anticon-delete').length, drawn.length);
      assert.equal(ui.lib.rowTime(rows[0].timestamp), ui.lib.rowTime(rows[1].timestamp));
      view.unmount();
    } finally {
      ui.lib.dayjs.prototype.format = format;
    }
  });
});
