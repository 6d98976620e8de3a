import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/mainWindowPageEntry.ts');
const { h } = ui;

const image = (n, extra = {}) => ({
  id: `img-${n}`, result: `recognised text ${n}`, timestamp: 1_700_000_000_000 - n * 60_000, clipboardManuallySaved: true,
  clipboardCollected: false, lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false,
  hasAnnotation: false, versions: [], tagIds: [], ...extra,
});
// A page with each kind of line a row can show: plain, an image without text, a favourite, a
// private record, one waiting for its privacy review, and rows with and without a number.
const records = [
  image(0, { favoritedAt: 1_700_000_000_000 }),
  image(1, { result: '   ' }),
  image(2, { tagIds: ['system:private'], result: 'card 4111 1111 1111 1111' }),
  image(3, { privacyReviewPending: true }),
  image(4),
  image(5, { lanSyncReceived: true }),
];
const page = { items: records, nextCursor: 'next', total: 120, displayIndices: { 'img-0': 120, 'img-1': 119, 'img-3': 117 } };
const env = (extra = {}) => ({ document, prefersDark: true, locales: [], height: 64 * 5, ...extra });
const frameRows = () => [...document.querySelectorAll('.first-frame [data-record-id]')];
const removeFrame = () => document.querySelector('.first-frame')?.remove();
// What a row shows: its main line (and whether it is the concealed one), its second line and which
// of its buttons are on.
const shown = (row) => ({
  id: row.getAttribute('data-record-id'),
  text: row.querySelector('.record-text').textContent,
  concealed: row.querySelector('.record-text').classList.contains('record-text-concealed'),
  meta: [...row.querySelector('.record-meta').childNodes].map((n) => n.textContent),
  on: [...row.querySelectorAll('.record-action')].map((b) => b.classList.contains('record-action-on')),
});
const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('the main window’s first frame', () => {
  it('shows the window’s language, theme and the rows that fit the window', () => {
    ui.tl.cleanup();
    for (const c of [
      { settings: { language: 'en_US', theme: 'dark' }, prefersDark: false, tabs: ['History', 'Favourites'], mode: 'dark' },
      { settings: { language: 'zh_CN', theme: 'light' }, prefersDark: true, tabs: ['历史', '收藏'], mode: 'light' },
      // No settings: the engine's locale and the system's colours, as the window follows them.
      { settings: null, locales: ['en-GB'], prefersDark: false, tabs: ['History', 'Favourites'], mode: 'light' },
    ]) {
      assert.equal(ui.lib.drawFirstFrame({ settings: c.settings, page }, env({ prefersDark: c.prefersDark, locales: c.locales ?? [] })), true);
      const frame = document.querySelector('.first-frame');
      assert.deepEqual([...frame.querySelectorAll('.first-frame-tab')].slice(0, 2).map((t) => t.textContent), c.tabs);
      assert.equal(frame.getAttribute('data-theme'), c.mode);
      assert.equal(frame.style.getPropertyValue('--tv-bg'), ui.lib.paletteOf({ mode: c.mode })['--tv-bg']);
      assert.equal(frame.getAttribute('aria-hidden'), 'true');
      // Five rows fit, one more is drawn for the row cut at the bottom; the list is as tall as the page.
      assert.deepEqual(frameRows().map((r) => r.getAttribute('data-record-id')), records.map((r) => r.id));
      assert.equal(frame.querySelector('.record-list-inner').style.height, `${64 * records.length}px`);
      // Drawn once: a second answer does not draw a second frame.
      assert.equal(ui.lib.drawFirstFrame({ settings: c.settings, page }, env()), false);
      removeFrame();
    }
  });

  it('settles at once without reads, after its limit when they are slow', async () => {
    ui.tl.cleanup();
    const at = Date.now();
    await ui.lib.showFirstFrame(Promise.resolve(null), env, 5000);
    await ui.lib.showFirstFrame(Promise.reject(new Error('no store')), env, 5000);
    assert.ok(Date.now() - at < 1000);
    const slow = Date.now();
    await ui.lib.showFirstFrame(new Promise(() => {}), env, 40);
    assert.ok(Date.now() - slow >= 35);
    assert.equal(document.querySelector('.first-frame'), null);
    // Drawn from reads that answer, then settled once it is on screen.
    await ui.lib.showFirstFrame(Promise.resolve({ settings: { language: 'en_US' }, page }), env, 5000);
    assert.equal(frameRows().length, records.length);
    removeFrame();
  });

  // Last: once the page has drawn, the frame is never drawn again in this document.
  it('shows the rows as the History list first draws them, and gives way to it in one commit', async () => {
    ui.tl.cleanup();
    const settings = { language: 'en_US', theme: 'dark', lan_sync_keep_received_badges: true };
    const shell = scriptedShell({
      load_settings: () => settings,
      query_active_history: () => page,
      query_record_pins: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
    });
    const client = ui.lib.createClient(shell);
    ui.lib.askFirstReads(client);
    assert.equal(ui.lib.drawFirstFrame({ settings, page }, env()), true);
    const early = frameRows().map(shown);
    // Whether the frame and the page were ever both in the document, or neither, once the frame was.
    const states = new Set();
    const watch = new MutationObserver(() => {
      states.add(`${document.querySelector('.first-frame') !== null} ${document.querySelector('.app-frame') !== null}`);
    });
    watch.observe(document.body, { childList: true, subtree: true });
    const view = ui.tl.render(h(ui.lib.ClientContext.Provider, { value: client }, h(ui.lib.App)));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('#browse-panel-history [data-record-id]')));
    await settle(20);
    watch.disconnect();
    assert.deepEqual([...states].filter((s) => s !== 'true false'), ['false true']);
    const live = [...document.querySelectorAll('#browse-panel-history [data-record-id]')].map(shown);
    assert.deepEqual(early, live.slice(0, early.length));
    assert.deepEqual(early.map((r) => [r.text, r.concealed]).slice(0, 3),
      [['recognised text 0', false], ['(no recognised text)', false], ['Private content hidden', true]]);
    assert.deepEqual(early[0].on, [true, false, false]);
    assert.ok(early[3].meta.includes('Review'), early[3].meta.join());
    assert.ok(early[5].meta.includes('Received'), early[5].meta.join());
    // The page drew: an answer arriving now draws nothing over it.
    assert.equal(ui.lib.drawFirstFrame({ settings, page }, env()), false);
    assert.equal(document.querySelector('.first-frame'), null);
    view.unmount();
  });

  // After the page drew, as the frame is then never drawn again: a frame element stands in for it.
  it('goes when the failure page is drawn in place of the page', async () => {
    ui.tl.cleanup();
    function Broken() {
      throw new Error('the page could not be drawn');
    }
    for (const element of [h(ui.lib.MainWindowFailure), h(ui.lib.MainWindowBoundary, null, h(Broken))]) {
      const frame = document.createElement('div');
      frame.className = 'first-frame';
      document.body.append(frame);
      const view = ui.tl.render(element);
      assert.equal(document.querySelector('.first-frame'), null);
      assert.ok(document.querySelector('.main-window-failure'));
      view.unmount();
    }
  });
});
