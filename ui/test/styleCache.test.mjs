import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { antdStyleCache, splitStyleCache } from '../styleCache.mjs';

// Built as the application is: the library keys its styles differently outside production.
const ui = componentSuite('testing/mainWindowPageEntry.ts', { production: true });
const { h } = ui;

const image = (n) => ({
  id: `img-${n}`, result: `recognised text ${n}`, timestamp: 1_700_000_000_000 - n * 1000, clipboardManuallySaved: true,
  clipboardCollected: false, lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false,
  hasAnnotation: false, versions: [], tagIds: [],
});

// The main window over a shell with a History list, in the theme `theme`, its style cache filled
// with `entries` (none: empty, as before the build had styles), or with `keepCache` the cache and
// style elements the page before left. What its page then holds: the library's style elements in
// document order, and the styles generated while it rendered.
async function firstPage(theme, entries, { keepCache = false } = {}) {
  ui.tl.cleanup();
  if (!keepCache) {
    for (const style of document.head.querySelectorAll('style')) style.remove();
    ui.lib.resetMainStyleCache(entries);
  }
  const records = Array.from({ length: 12 }, (_, n) => image(n));
  const shell = scriptedShell({
    load_settings: () => ({ language: 'en_US', theme, accent_color: 'emerald', surface_style: 'classic' }),
    query_active_history: () => ({ items: records, nextCursor: null, total: records.length }),
    query_record_pins: () => [],
    get_available_filter_tags: () => [],
    list_tags: () => [],
  });
  const view = ui.tl.render(h(ui.lib.ClientContext.Provider, { value: ui.lib.createClient(shell) }, h(ui.lib.App)));
  await ui.tl.waitFor(() => assert.equal(document.querySelectorAll('[data-record-id]').length, records.length));
  await new Promise((resolve) => setTimeout(resolve, 300));
  // React numbers the ids of a page's components (and so its CSS variable scopes, and the hashes of
  // the style elements of those scopes) from a counter of the process: the second page of a run
  // counts on. They are named by their order of appearance instead.
  const names = new Map();
  const named = (text) => text.replace(/_r_[0-9a-z]+_/g, (id) => {
    if (!names.has(id)) names.set(id, `_id${names.size}_`);
    return names.get(id);
  });
  const styles = [...document.head.querySelectorAll('style')].map((style) => {
    const scoped = style.hasAttribute('data-token-hash');
    return {
      attributes: [...style.attributes]
        .map((a) => `${a.name}=${scoped && a.name === 'data-css-hash' ? 'scope' : named(a.value)}`).sort(),
      text: named(style.textContent),
    };
  });
  const generated = [...ui.lib.mainStyleCache().cache.keys()].filter((key) => key.startsWith('style%') && !(key in (entries ?? {})));
  view.unmount();
  return { styles, generated };
}

describe('the component styles of the build', () => {
  let built;
  before(async () => {
    built = await antdStyleCache();
  });

  for (const theme of ['dark', 'light']) {
    it(`give the main window's first page the style sheets it generates itself, in the ${theme} theme`, async () => {
      const own = await firstPage(theme, undefined);
      assert.ok(own.generated.length > 0);
      const cached = await firstPage(theme, built);
      // Nothing of the first page's styles is generated any more, and its page holds the same
      // style elements in the same order with the same text.
      assert.deepEqual(cached.generated, []);
      assert.deepEqual(cached.styles.map((s) => s.attributes), own.styles.map((s) => s.attributes));
      assert.deepEqual(cached.styles, own.styles);
    });
  }

  for (const theme of ['dark', 'light']) {
    it(`need only the first page's part of them for the first page, in the ${theme} theme`, async () => {
      const own = await firstPage(theme, undefined);
      const { first, later } = splitStyleCache(built);
      assert.ok(Object.keys(later).length > 0);
      const cached = await firstPage(theme, first);
      assert.deepEqual(cached.generated, []);
      assert.deepEqual(cached.styles, own.styles);
    });
  }

  it('add the later part to the main cache once, keeping what was generated meanwhile, and fetch it again after a failure', async () => {
    const { first, later } = splitStyleCache(built);
    ui.lib.resetMainStyleCache(first);
    const cache = ui.lib.mainStyleCache();
    const [generatedKey] = Object.keys(later);
    // A component drew before the chunk came and generated this entry itself; it is in use.
    cache.opUpdate(generatedKey, () => [1, ['generated', 'hash']]);
    await assert.rejects(ui.lib.laterStyles(() => Promise.reject(new Error('offline'))), /offline/);
    let loads = 0;
    const load = async () => {
      loads += 1;
      return { default: later };
    };
    await ui.lib.laterStyles(load);
    await ui.lib.laterStyles(load);
    assert.equal(loads, 1);
    for (const key of Object.keys(later)) {
      if (key === generatedKey) assert.deepEqual(cache.cache.get(key), [1, ['generated', 'hash']]);
      else assert.deepEqual(cache.cache.get(key), [0, later[key]], key);
    }
    for (const key of Object.keys(first)) assert.deepEqual(cache.cache.get(key), [0, first[key]], key);
    ui.lib.resetMainStyleCache();
  });

  it('stay in the main cache once nothing draws them, so drawing the same components again generates none of them', async () => {
    const own = await firstPage('dark', undefined);
    const cache = ui.lib.mainStyleCache();
    const kept = new Map([...cache.cache].filter(([key]) => key.startsWith('style%') || key.startsWith('cssVar%')));
    assert.ok(own.generated.length > 0);
    assert.ok([...kept.keys()].some((key) => key.startsWith('cssVar%')));
    // The page is gone: every entry it generated is still there, as not in use.
    for (const key of own.generated) assert.equal(kept.get(key)?.[0], 0, key);
    for (const [key, [count]] of kept) assert.equal(count, 0, key);
    const again = await firstPage('dark', undefined, { keepCache: true });
    // Drawn again from the kept entries themselves, to the same style sheets (the elements the
    // page before left stay where they were, so only their order may differ).
    for (const [key, [, value]] of kept) assert.equal(cache.cache.get(key)?.[1], value, key);
    const sorted = (styles) => styles.map((style) => JSON.stringify(style)).sort();
    assert.deepEqual(sorted(again.styles), sorted(own.styles));
    ui.lib.resetMainStyleCache();
  });

  it('are the same in every theme and keyed by the library version and class prefix', () => {
    const keys = Object.keys(built);
    assert.ok(keys.includes('style%%ant-design-icons%anticon'));
    for (const component of ['Button-Button%ant-btn', 'Input-Component%ant-input', 'Select-Select%ant-select', 'Modal-Modal%ant-modal', 'Tooltip-Tooltip%ant-tooltip']) {
      assert.ok(keys.some((key) => key.includes(`%${component}%`)), component);
    }
    for (const key of keys) {
      const [text, hash] = built[key];
      assert.equal(typeof text, 'string', key);
      assert.equal(typeof hash, 'string', key);
    }
  });
});
