import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';
import { drawFirstPage } from '../testing/computedStyles.mjs';

const ui = componentSuite('testing/mainWindowPageEntry.ts');
const { h } = ui;

const image = (n) => ({
  id: `img-${n}`, result: `recognised text ${n}`, timestamp: 1_700_000_000_000 - n * 1000, clipboardManuallySaved: true,
  clipboardCollected: false, lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false,
  hasAnnotation: false, versions: [], tagIds: [],
});

describe('the main window’s first frame', () => {
  // The first reads are asked for when the page module is loaded; the window is first drawn once
  // they have answered, with the History list's rows in that very frame.
  it('waits for the settings and the first page and is drawn with the rows', async () => {
    ui.tl.cleanup();
    const records = Array.from({ length: 5 }, (_, n) => image(n));
    const page = deferred();
    const shell = scriptedShell({
      load_settings: () => ({ language: 'en_US', theme: 'dark' }),
      query_active_history: () => page.promise,
      query_record_pins: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
    });
    const client = ui.lib.createClient(shell);
    ui.lib.askFirstReads(client);
    // What the page held each time the window's frame was first in it.
    const seen = [];
    const watch = new MutationObserver(() => {
      if (seen.length === 0 && document.querySelector('.app-frame')) seen.push(document.querySelectorAll('[data-record-id]').length);
    });
    watch.observe(document.body, { childList: true, subtree: true });
    const view = ui.tl.render(h(ui.lib.ClientContext.Provider, { value: client }, h(ui.lib.App)));
    await new Promise((resolve) => setTimeout(resolve, 50));
    // The settings are here, the first page is not: nothing is drawn yet.
    assert.equal(document.querySelector('.app-frame'), null);
    page.resolve({ items: records, nextCursor: null, total: records.length });
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.app-frame')));
    watch.disconnect();
    assert.deepEqual(seen, [records.length]);
    assert.equal(shell.argsOf('query_active_history').length, 1);
    view.unmount();
  });
});

describe('the main window mounted after its first reads answered', () => {
  // The entry mounts the page once its own first frame, drawn from those answers, is on screen: the
  // page is drawn in its first commit, without a render that waits for the settings.
  it('is drawn in its first commit, in its language and with the rows', async () => {
    ui.tl.cleanup();
    const records = Array.from({ length: 5 }, (_, n) => image(n));
    const shell = scriptedShell({
      load_settings: () => ({ language: 'en_US', theme: 'dark' }),
      query_active_history: () => ({ items: records, nextCursor: null, total: records.length }),
      query_record_pins: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
    });
    const client = ui.lib.createClient(shell);
    ui.lib.askFirstReads(client);
    await ui.lib.firstReads();
    const view = ui.tl.render(h(ui.lib.ClientContext.Provider, { value: client }, h(ui.lib.App)));
    assert.ok(document.querySelector('.app-frame'));
    assert.equal(document.querySelectorAll('.app-frame [data-record-id]').length, records.length);
    assert.equal(document.documentElement.getAttribute('lang'), 'en-US');
    view.unmount();
  });
});

describe('the first frame’s wait', () => {
  const WAIT_MS = 60;
  // What each render of a component using the wait returned, with `ready` set after `readyAfter`
  // ms (never when null).
  const renders = async (readyAfter) => {
    const seen = [];
    function Window({ ready }) {
      seen.push(ui.lib.useFirstFrameWait(ready, WAIT_MS));
      return null;
    }
    const view = ui.tl.render(h(Window, { ready: readyAfter === 0 }));
    if (readyAfter !== null && readyAfter > 0) {
      await new Promise((resolve) => setTimeout(resolve, readyAfter));
      view.rerender(h(Window, { ready: true }));
    }
    await new Promise((resolve) => setTimeout(resolve, WAIT_MS * 3));
    view.unmount();
    return seen;
  };
  // A window ready before the wait ends is rendered once for being ready and never for the wait.
  for (const c of [
    { name: 'ready at once', readyAfter: 0, seen: [true] },
    { name: 'ready within the wait', readyAfter: 10, seen: [false, true] },
    { name: 'never ready: drawn when the wait ends', readyAfter: null, seen: [false, true] },
    { name: 'ready after the wait: drawn at its end, and rendered for the readiness alone', readyAfter: WAIT_MS * 2, seen: [false, true, true] },
  ]) {
    it(c.name, async () => {
      ui.tl.cleanup();
      assert.deepEqual(await renders(c.readyAfter), c.seen);
    });
  }
});

// One family list for every text of the window: the web engine looks each family of a list up for
// every size and weight it draws, so a text in another list (the boot document's, or none) costs
// lookups of its own and may be drawn in another face.
describe('the main window’s texts', () => {
  it('are all drawn in the window’s family list', async () => {
    const view = await drawFirstPage(ui, 'dark');
    const families = (value) => value.split(',').map((name) => name.trim().replace(/^['"]|['"]$/g, ''));
    const drawn = [];
    for (const element of document.querySelectorAll('#root *, body > div *')) {
      const text = [...element.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent.trim()).join('');
      if (text) drawn.push({ text, family: families(window.getComputedStyle(element).fontFamily) });
    }
    const texts = drawn.map((d) => d.text);
    for (const expected of ['Tovaline', 'History', 'recognised text 0']) assert.ok(texts.some((t) => t.includes(expected)), `${expected} in ${texts}`);
    assert.deepEqual(drawn.filter((d) => d.family.join() !== families(ui.lib.windowFontFamily()).join()), []);
    view.unmount();
  });
});

// A document that lays a text out as the web engine draws it: in the first family of its list that
// has a face (`faces`: family → width of the sample; monospace and serif always have one), once it
// is in the body.
function measuringDocument(faces, { body = true } = {}) {
  const widths = { monospace: 100, serif: 120, 'sans-serif': 110, ...faces };
  const doc = {};
  const inBody = (element) => {
    for (let e = element; e; e = e.parent) if (e === doc.body) return true;
    return false;
  };
  doc.createElement = () => ({
    style: {},
    textContent: '',
    parent: null,
    children: [],
    appendChild(child) {
      this.children.push(child);
      child.parent = this;
      return child;
    },
    remove() {
      if (this.parent) this.parent.children.splice(this.parent.children.indexOf(this), 1);
      this.parent = null;
    },
    get offsetWidth() {
      if (!inBody(this)) return 0;
      const list = this.style.fontFamily.split(',').map((name) => name.trim().replace(/^"|"$/g, ''));
      return widths[list.find((name) => name in widths)];
    },
  });
  doc.body = body ? doc.createElement() : null;
  return doc;
}

describe('the window’s family list', () => {
  const cases = [
    { name: 'no face for a named family: the generic one alone', faces: {}, drawn: ['sans-serif'] },
    { name: 'a face for Noto Sans SC', faces: { 'Noto Sans SC': 130 }, drawn: ['Noto Sans SC', 'sans-serif'] },
    { name: 'a face for system-ui', faces: { 'system-ui': 140 }, drawn: ['system-ui', 'sans-serif'] },
    { name: 'faces for both', faces: { 'Noto Sans SC': 90, 'system-ui': 140 }, drawn: null },
    { name: 'a face as wide as monospace', faces: { 'Noto Sans SC': 100 }, drawn: ['Noto Sans SC', 'sans-serif'] },
    { name: 'a face as wide as serif', faces: { 'system-ui': 120 }, drawn: ['system-ui', 'sans-serif'] },
    { name: 'monospace and serif alike: every family', faces: { serif: 100 }, drawn: null },
    { name: 'no body to measure in: every family', faces: {}, body: false, drawn: null },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const doc = measuringDocument(c.faces, { body: c.body ?? true });
      assert.deepEqual(ui.lib.familiesWithFaces(ui.lib.WINDOW_FONT_FAMILIES, doc), c.drawn ?? [...ui.lib.WINDOW_FONT_FAMILIES]);
      // Nothing of the measuring is left in the document.
      assert.deepEqual(doc.body?.children ?? [], []);
    });
  }
});

describe('the main window’s onboarding', () => {
  const mountApp = (onboarding) => {
    const records = Array.from({ length: 2 }, (_, n) => image(n));
    const shell = scriptedShell({
      load_settings: () => ({ language: 'en_US', theme: 'light' }),
      query_active_history: () => ({ items: records, nextCursor: null, total: records.length }),
      query_record_pins: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
      get_onboarding: () => ({ preferences: { completed: false, roles: [], tipsEnabled: true, dismissedTips: [], copyCount: 0, ...onboarding }, revision: 'r1' }),
    });
    const client = ui.lib.createClient(shell);
    ui.lib.askFirstReads(client);
    return ui.tl.render(h(ui.lib.ClientContext.Provider, { value: client }, h(ui.lib.App)));
  };

  it('opens the introduction on the first run, and shows the toolbar’s tip after it', async () => {
    ui.tl.cleanup();
    const first = mountApp({});
    // Found by its title's text: the component library's element ids are all one in tests.
    await ui.tl.waitFor(() => assert.match(first.getByRole('dialog').querySelector('.ant-modal-title').textContent, /Welcome to Tovaline/));
    assert.equal(first.queryByText(/this toolbar tags, groups or archives/), null, 'no tips before the introduction is finished');
    first.unmount();

    ui.tl.cleanup();
    const later = mountApp({ completed: true });
    const tip = await later.findByText(/this toolbar tags, groups or archives/);
    // Under the history list's selection toolbar.
    assert.ok(tip.closest('.record-pane')?.querySelector('[role="toolbar"]'));
    assert.equal(later.queryByRole('dialog'), null);
    later.unmount();
  });
});

describe('the main window’s first layout', () => {
  // The settings and the first page answer together, after the window's first (empty) render: the
  // list's first layout read (its virtualizer's size, in the commit that draws it) already sees the
  // user's language and theme. Set after that commit, each laid the whole window out again.
  it('is in the user’s language and theme', async () => {
    ui.tl.cleanup();
    const root = document.documentElement;
    root.lang = 'en-US';
    root.removeAttribute('data-theme');
    const records = Array.from({ length: 3 }, (_, n) => image(n));
    const answers = deferred();
    const shell = scriptedShell({
      // Not the language detected from the system (en_US here), which the window shows until then.
      load_settings: () => answers.promise.then(() => ({ language: 'zh_CN', theme: 'light' })),
      query_active_history: () => answers.promise.then(() => ({ items: records, nextCursor: null, total: records.length })),
      query_record_pins: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
    });
    const client = ui.lib.createClient(shell);
    ui.lib.askFirstReads(client);
    let owner = Object.getPrototypeOf(document.createElement('div'));
    while (!Object.getOwnPropertyDescriptor(owner, 'clientHeight')) owner = Object.getPrototypeOf(owner);
    const height = Object.getOwnPropertyDescriptor(owner, 'clientHeight');
    const firstRead = [];
    Object.defineProperty(owner, 'clientHeight', {
      configurable: true,
      get() {
        if (firstRead.length === 0 && this.classList?.contains('record-list')) firstRead.push(root.lang, root.getAttribute('data-theme'));
        return height.get.call(this);
      },
    });
    try {
      const view = ui.tl.render(h(ui.lib.ClientContext.Provider, { value: client }, h(ui.lib.App)));
      await new Promise((resolve) => setTimeout(resolve, 20));
      assert.equal(document.querySelector('.app-frame'), null);
      answers.resolve();
      await ui.tl.waitFor(() => assert.equal(document.querySelectorAll('[data-record-id]').length, records.length));
      assert.deepEqual(firstRead, ['zh-CN', 'light']);
      view.unmount();
    } finally {
      Object.defineProperty(owner, 'clientHeight', height);
    }
  });
});

// The History pane drawn from the window's first read ends as the pane that reads its first page
// itself: the same rows, the same error, and the records that came in between; only an answer that
// is there and still current saves the pane its own read.
describe('the History pane after the window’s first read', () => {
  const settle = () => new Promise((resolve) => setTimeout(resolve, 30));
  const pageOf = (records) => ({ items: records.map((r) => ({ ...r })), nextCursor: null, total: records.length });
  // A store the test changes: `records` is what the list holds now; `failures` answers fail first.
  function store({ failures = 0 } = {}) {
    const state = { records: [image(1), image(2), image(3)], failures, pending: null };
    state.shell = scriptedShell({
      query_active_history: () => {
        if (state.failures > 0) {
          state.failures -= 1;
          throw 'database is locked';
        }
        return state.pending ? state.pending.promise.then(() => pageOf(state.records)) : pageOf(state.records);
      },
      query_record_pins: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
      load_settings: () => ({ language: 'en_US', theme: 'dark' }),
    });
    return state;
  }
  const optionsOf = (view) => view.queryAllByRole('option').map((o) => o.dataset.recordId);
  const alertOf = (view) => view.queryByRole('alert')?.textContent ?? null;
  const pane = (client) => ui.tl.render(ui.inEnglish(client, h(ui.lib.RecordListPane, { label: 'Records', kind: 'ocr' })));
  const added = (state) => {
    state.records = [image(0), ...state.records];
    state.shell.emit('workspace-content-added', { workspace: 'image', recordId: 'img-0' });
  };

  const cases = [
    { name: 'answered before the pane: drawn with it at once', drawnAtOnce: true, reads: 1 },
    { name: 'still on its way: the pane waits for it', pendingUntilMount: true, reads: 1 },
    { name: 'failed: the pane reads again', failures: 1, reads: 2 },
    { name: 'failed twice: the pane shows the failure as its own read does', failures: 2, reads: 2, error: true },
    { name: 'a record came after the answer: the pane reads again', between: added, reads: 2 },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      // The pane reading its first page itself, on a store that went the same way.
      ui.tl.cleanup();
      const plain = store({ failures: Math.max(0, c.failures - 1) });
      if (c.between) c.between(plain);
      const plainView = pane(ui.lib.createClient(plain.shell));
      // Its rows or its failure, however long a busy machine takes; then nothing more comes.
      await ui.tl.waitFor(() => assert.ok(optionsOf(plainView).length > 0 || alertOf(plainView) !== null));
      await settle();
      const expected = { rows: optionsOf(plainView), alert: alertOf(plainView) };
      plainView.unmount();
      assert.equal(expected.rows.length > 0, !c.error);
      assert.equal(expected.alert !== null, c.error === true);

      ui.tl.cleanup();
      const state = store({ failures: c.failures });
      if (c.pendingUntilMount) state.pending = deferred();
      const client = ui.lib.createClient(state.shell);
      const asked = client.askEarly((early) => ui.lib.openingPage(early, 'active', 'ocr'));
      if (!c.pendingUntilMount) await asked;
      if (c.between) c.between(state);
      const view = pane(client);
      assert.equal(optionsOf(view).length > 0, c.drawnAtOnce === true);
      state.pending?.resolve();
      await ui.tl.waitFor(() => assert.deepEqual({ rows: optionsOf(view), alert: alertOf(view) }, expected));
      await settle();
      assert.deepEqual({ rows: optionsOf(view), alert: alertOf(view) }, expected);
      assert.equal(state.shell.argsOf('query_active_history').length, c.reads);
      view.unmount();
    });
  }
});
