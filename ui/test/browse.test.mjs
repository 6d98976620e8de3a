import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/historyEntry.ts');

const { h, inEnglish } = ui;

describe('browse modes', () => {
  it('loads a view when first chosen and keeps the others mounted', async () => {
    ui.tl.cleanup();
    const loads = [];
    const Counter = (name) => function View() {
      const [n, setN] = ui.React.useState(0);
      return h('button', { type: 'button', onClick: () => setN(n + 1) }, `${name} ${n}`);
    };
    let failArchive = true;
    const views = {
      history: async () => { loads.push('history'); return { default: Counter('history') }; },
      favorites: async () => { loads.push('favorites'); return { default: Counter('favorites') }; },
      archive: async () => {
        loads.push('archive');
        if (failArchive) throw new Error('chunk missing');
        return { default: Counter('archive') };
      },
      content: async () => { loads.push('content'); return { default: Counter('content') }; },
      pdf: async () => { loads.push('pdf'); return { default: Counter('pdf') }; },
      assistant: async () => { loads.push('assistant'); return { default: Counter('assistant') }; },
    };
    const errors = [];
    const client = ui.lib.createClient({ invoke: async () => null, listen: async () => async () => {} });
    const view = ui.tl.render(inEnglish(client, h(ui.lib.BrowseModeSwitch, { views, onLoadError: (e) => errors.push(e.message) })));
    ui.tl.fireEvent.click(await view.findByText('history 0'));
    assert.ok(view.getByText('history 1'));
    assert.deepEqual(loads, ['history']);

    const tabs = view.getAllByRole('tab');
    assert.deepEqual(tabs.map((t) => t.textContent), ['History', 'Favourites', 'Archive', 'Content browser', 'PDF', 'AI assistant']);
    ui.tl.fireEvent.click(tabs[1]);
    await view.findByText('favorites 0');
    assert.equal(tabs[1].getAttribute('aria-selected'), 'true');
    // The history view kept its state while hidden.
    ui.tl.fireEvent.click(tabs[0]);
    assert.ok(view.getByText('history 1'));
    assert.deepEqual(loads, ['history', 'favorites']);

    // Arrow keys move along the tabs; a view that fails to load offers a retry.
    tabs[0].focus();
    ui.tl.fireEvent.keyDown(tabs[0], { key: 'ArrowLeft' });
    assert.equal(tabs[5].getAttribute('aria-selected'), 'true');
    await view.findByText('assistant 0');
    ui.tl.fireEvent.keyDown(tabs[5], { key: 'ArrowLeft' });
    await view.findByText('pdf 0');
    ui.tl.fireEvent.keyDown(tabs[4], { key: 'ArrowLeft' });
    await view.findByText('content 0');
    ui.tl.fireEvent.keyDown(tabs[3], { key: 'ArrowLeft' });
    await view.findByText('This view could not be loaded');
    assert.deepEqual(errors, ['chunk missing']);
    failArchive = false;
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Retry' }));
    await view.findByText('archive 0');
    view.unmount();
  });
});

const fav = (id, result, extra = {}) => ({
  id, result, timestamp: 1_700_000_000_000, clipboardManuallySaved: true, clipboardCollected: false,
  lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, hasAnnotation: false,
  versions: [], tagIds: [], favoritedAt: 1_700_000_000_500, ...extra,
});

describe('favourite images', () => {
  it('shows a view that is part of the page in its first render, without loading it', () => {
    ui.tl.cleanup();
    const loads = [];
    const views = Object.fromEntries(['history', 'favorites', 'archive', 'content', 'pdf', 'assistant'].map((mode) => [mode, async () => {
      loads.push(mode);
      return { default: () => h('p', null, `${mode} loaded`) };
    }]));
    const client = ui.lib.createClient({ invoke: async () => null, listen: async () => async () => {} });
    const view = ui.tl.render(inEnglish(client, h(ui.lib.BrowseModeSwitch, { views, ready: { history: () => h('p', null, 'history here') } })));
    // Synchronously: no loading state, no load.
    assert.ok(view.getByText('history here'));
    assert.equal(view.queryByRole('status'), null);
    assert.deepEqual(loads, []);
    view.unmount();
  });

  it('moves to the mode a request names and hands the request to that mode’s view alone', async () => {
    ui.tl.cleanup();
    const shown = (mode) => ({ request }) => h('p', null, `${mode}:${request ? `${request.serial}/${request.groupId}` : 'none'}`);
    const views = Object.fromEntries(['history', 'favorites', 'archive', 'content', 'pdf', 'assistant'].map((mode) => [mode, async () => ({ default: shown(mode) })]));
    const client = ui.lib.createClient({ invoke: async () => null, listen: async () => async () => {} });
    const switcher = (request) => inEnglish(client, h(ui.lib.BrowseModeSwitch, { views, ready: { history: shown('history') }, request }));
    const view = ui.tl.render(switcher(null));
    assert.ok(view.getByText('history:none'));
    const request = { mode: 'content', serial: 1, groupId: 'content:g1' };
    view.rerender(switcher(request));
    assert.ok(await view.findByText('content:1/content:g1'));
    assert.equal(view.getByRole('tab', { name: 'Content browser' }).getAttribute('aria-selected'), 'true');
    // The person moves away; the same request does not pull them back, a new one does.
    ui.tl.fireEvent.click(view.getByRole('tab', { name: 'History' }));
    view.rerender(switcher(request));
    assert.equal(view.getByRole('tab', { name: 'History' }).getAttribute('aria-selected'), 'true');
    assert.ok(view.getByText('history:none'));
    view.rerender(switcher({ ...request, serial: 2 }));
    assert.ok(await view.findByText('content:2/content:g1'));
    view.unmount();
  });

  it('lists pinned favourites first, pins through the favourite pins and drops an unfavourited record', async () => {
    ui.tl.cleanup();
    let pinned = [fav('p1', 'pinned favourite')];
    const pages = [fav('f1', 'plain favourite'), fav('f2', 'other favourite')];
    const answers = {
      query_pinned_favorite_history: () => pinned,
      query_favorite_history: () => ({ items: pages.filter((r) => !pinned.some((p) => p.id === r.id)), nextCursor: null, total: 2 }),
      query_record_pins: ({ scope }) => (scope === 'favorites' ? pinned.map((r, i) => ({ id: r.id, position: i })) : []),
      set_history_favorite_pin: ({ recordId, pinned: on }) => {
        pinned = on ? [pages.find((r) => r.id === recordId), ...pinned] : pinned.filter((r) => r.id !== recordId);
        return pinned;
      },
      set_history_favorite: ({ recordId }) => {
        const record = pages.find((r) => r.id === recordId);
        return { ...record, favoritedAt: undefined };
      },
      get_available_filter_tags: () => [],
      list_tags: () => [],
    };
    const shell = scriptedShell(answers);
    const client = ui.lib.createClient(shell);
    const view = ui.tl.render(inEnglish(client, h(ui.lib.RecordListPane, { scope: 'favorites', kind: 'ocr', label: 'Favourite images' })));
    await view.findByText('plain favourite');
    const texts = () => ui.tl.within(view.getByRole('listbox', { name: 'Favourite images' })).getAllByRole('option').map((o) => o.querySelector('.record-text').textContent);
    assert.deepEqual(texts(), ['pinned favourite', 'plain favourite', 'other favourite']);
    // The favourites list has no archive or group switches and no delete.
    assert.equal(view.queryByText('Include archived'), null);
    assert.equal(view.queryByRole('button', { name: 'Delete' }), null);
    assert.deepEqual(shell.argsOf('get_available_filter_tags')[0], { kind: 'ocr', scope: 'favorites' });

    const row = (text) => ui.tl.within(view.getByRole('listbox', { name: 'Favourite images' })).getAllByRole('option').find((o) => o.textContent.includes(text));
    ui.tl.fireEvent.click(ui.tl.within(row('other favourite')).getByRole('button', { name: 'Pin' }));
    await ui.tl.waitFor(() => assert.deepEqual(texts(), ['other favourite', 'pinned favourite', 'plain favourite']));
    assert.deepEqual(shell.argsOf('set_history_favorite_pin')[0], { recordId: 'f2', pinned: true });

    ui.tl.fireEvent.click(ui.tl.within(row('plain favourite')).getByRole('button', { name: 'Remove from favourites' }));
    // A boolean, not the element: a diff of a DOM node with its React state takes seconds to print.
    await ui.tl.waitFor(() => assert.ok(view.queryByText('plain favourite') === null));
    assert.deepEqual(shell.argsOf('set_history_favorite')[0], { recordId: 'f1', favorite: false });
    view.unmount();
  });
});

describe('archive', () => {
  it('lists a month of archived images and returns one to the history', async () => {
    ui.tl.cleanup();
    const archived = [fav('a1', 'archived one', { favoritedAt: undefined, archiveMonth: '2026-10' }), fav('a2', 'archived two', { favoritedAt: undefined, archiveMonth: '2026-10' })];
    const answers = {
      list_archive_months: () => ({ ocr: [{ month: '2026-10', count: 2 }, { month: '2026-09', count: 5 }], paste: [], pathRef: [] }),
      query_ocr_archive: () => ({ items: archived, nextCursor: null, total: archived.length }),
      query_record_pins: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
      move_archived_history_to_active: ({ ids }) => {
        const moved = archived.filter((r) => ids.includes(r.id));
        archived.splice(0, archived.length, ...archived.filter((r) => !ids.includes(r.id)));
        return { upserted: moved.map((r) => ({ ...r, archiveMonth: undefined })), removedIds: [] };
      },
    };
    const shell = scriptedShell(answers);
    const client = ui.lib.createClient(shell);
    const view = ui.tl.render(inEnglish(client, h(ui.lib.RecordListPane, { scope: 'archive', kind: 'ocr', label: 'Archived images' })));
    await view.findByText('archived two');
    assert.deepEqual(shell.argsOf('query_ocr_archive')[0], { pinnedFirst: true, limit: 100 });
    assert.deepEqual(shell.argsOf('get_available_filter_tags')[0], { kind: 'ocr', scope: 'archive' });
    assert.ok(view.getAllByText('Archived').length >= 2);

    // Choosing a month asks for that month only.
    ui.tl.fireEvent.mouseDown(view.getByRole('combobox', { name: 'Archive month' }));
    const choice = (await view.findAllByText('September 2026 (5)')).find((e) => e.closest('.ant-select-item-option'));
    ui.tl.fireEvent.click(choice);
    await ui.tl.waitFor(() => assert.ok(shell.argsOf('query_ocr_archive').some((a) => a.month === '2026-09')));

    const list = view.getByRole('listbox', { name: 'Archived images' });
    await ui.tl.waitFor(() => assert.equal(ui.tl.within(list).getAllByRole('option').length, 2));
    ui.tl.fireEvent.click(ui.tl.within(list).getAllByRole('option')[0]);
    ui.tl.fireEvent.click(view.getByRole('button', { name: /Return to history/ }));
    await view.findByText('1 record returned to history');
    assert.deepEqual(shell.argsOf('move_archived_history_to_active')[0], { ids: ['a1'] });
    assert.equal(view.queryByText('archived one'), null);
    view.unmount();
  });
});
