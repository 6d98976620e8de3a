// What the History list leaves undone while it scrolls and while pages arrive: the window's style
// sheets stay as they are, thumbnails are read only for rows that stay, and a new page does not
// draw the controls above the list again.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/mainWindowPolishEntry.ts');
const { h } = ui;

const noop = () => {};
const row = (id, extra = {}) => ({ id, kind: 'ocr', text: `row ${id}`, timestamp: 1_800_000_000_000, favorite: false, archived: false, tagIds: [], ...extra });
const listProps = (rows, thumbnails, tagNames = new Map()) => ({
  rows, label: 'Rows', pinnedIds: new Set(), displayIndices: {}, selection: { selected: new Set(), anchor: null, focus: null },
  feedback: null, canReorderPins: false, hasMore: false, loadingMore: false, thumbnails, tagNames, canDelete: true,
  scrollRef: { current: null }, onRowClick: noop, onRowDoubleClick: noop, onListMouseDown: noop, onListKeyDown: () => null,
  onAction: noop, onEndReached: noop,
});
const inEnglish = (element) => h(ui.lib.LanguageContext.Provider, { value: 'en_US' }, element);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('History list while scrolling', () => {
  it('keeps the style sheets of the window while rows with tags come and go', async () => {
    ui.tl.cleanup();
    const cache = new ui.lib.ThumbnailCache(async () => new Uint8Array());
    const plain = Array.from({ length: 5 }, (_, i) => row(`p${i}`));
    const tagged = Array.from({ length: 5 }, (_, i) => row(`t${i}`, { tagIds: ['t1'] }));
    const names = new Map([['t1', 'Work']]);
    const sheets = () => [...document.head.querySelectorAll('style')];
    const view = ui.tl.render(inEnglish(h(ui.lib.HistoryList, listProps(plain, cache, names))));
    await sleep(20);
    const before = sheets();
    // Each change of the window's style sheets restyles every element of the window.
    for (const [rows, tags] of [[tagged, 5], [plain, 0], [tagged, 5], [plain, 0]]) {
      view.rerender(inEnglish(h(ui.lib.HistoryList, listProps(rows, cache, names))));
      await sleep(20);
      assert.equal(view.container.querySelectorAll('.record-row .record-tag').length, tags);
      assert.deepEqual(sheets(), before);
    }
    // The tags are Ant Design tags, their style sheet among those kept.
    assert.ok(before.some((sheet) => sheet.textContent.includes('.ant-tag')));
    view.unmount();
  });

  it('reads the thumbnails of the rows that stay, not of those a scroll passes by', async () => {
    ui.tl.cleanup();
    const reads = [];
    let n = 0;
    const cache = new ui.lib.ThumbnailCache(async (t) => {
      reads.push(t.path);
      return new Uint8Array([1]);
    }, { create: () => `blob:${++n}`, revoke: noop });
    const withImage = (prefix) => Array.from({ length: 3 }, (_, i) => row(`${prefix}${i}`, { thumbnail: { path: `/${prefix}${i}.png` } }));
    const view = ui.tl.render(inEnglish(h(ui.lib.HistoryList, listProps(withImage('passed'), cache))));
    view.rerender(inEnglish(h(ui.lib.HistoryList, listProps(withImage('kept'), cache))));
    await ui.tl.waitFor(() => assert.equal(view.container.querySelectorAll('.record-thumb img').length, 3));
    assert.deepEqual(reads.sort(), ['/kept0.png', '/kept1.png', '/kept2.png']);
    // The rows that went released what they took: only the shown images are kept.
    assert.equal(cache.size, 3);
    view.unmount();
    assert.equal(cache.size, 0);
  });
});

describe('History list while a page arrives', () => {
  it('leaves the filters and the selection toolbar as they are', async () => {
    ui.tl.cleanup();
    const image = (id) => ({
      id, result: `text ${id}`, timestamp: 1_700_000_000_000, clipboardManuallySaved: true, clipboardCollected: false,
      lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, hasAnnotation: false, versions: [], tagIds: [],
    });
    let answerSecond = null;
    const shell = scriptedShell({
      // A short first page: the list asks for the next one at once; that one waits for the test.
      query_active_history: ({ cursor }) => (cursor === undefined
        ? { items: [image('a1'), image('a2')], nextCursor: 'c2', total: 3, displayIndices: {} }
        : new Promise((resolve) => {
          answerSecond = () => resolve({ items: [image('b1')], nextCursor: null, total: 3, displayIndices: {} });
        })),
      query_record_pins: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
      load_settings: () => ({}),
    });
    let extras = 0;
    const toolbarExtra = () => {
      extras += 1;
      return h('span', null, 'extra');
    };
    const view = ui.render(shell, h(ui.lib.RecordListPane, { kind: 'ocr', label: 'Images', toolbarExtra }));
    await view.findByText('text a2');
    await ui.tl.waitFor(() => assert.notEqual(answerSecond, null));
    await sleep(20);
    const drawn = extras;
    const search = view.getByRole('textbox', { name: 'Search records' });
    answerSecond();
    await view.findByText('text b1');
    await sleep(20);
    assert.equal(extras, drawn);
    assert.equal(view.getByRole('textbox', { name: 'Search records' }), search);
    assert.ok(view.getByText('3 records'));
    view.unmount();
  });
});
