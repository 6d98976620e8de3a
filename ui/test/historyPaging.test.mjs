import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadSource } from '../testing/load.mjs';

let lib;
before(async () => {
  lib = await loadSource('src/history/card.ts');
});

const rec = (id, v = 0) => ({ id, v });
const page = (ids, nextCursor, total = 99, displayIndices) => ({
  items: ids.map((id) => (typeof id === 'string' ? rec(id) : id)),
  nextCursor,
  total,
  ...(displayIndices ? { displayIndices } : {}),
});
const ids = (list) => list.items.map((i) => i.id);

describe('page merging', () => {
  it('follows the cursors and ends on the last page', () => {
    let list = lib.emptyList();
    assert.equal(lib.hasMore(list), true);
    list = lib.appendPage(list, page(['a', 'b'], 'c1', 5, { a: 5, b: 4 }));
    assert.equal(list.nextCursor, 'c1');
    list = lib.appendPage(list, page(['c', 'd'], 'c2', 5, { c: 3, d: 2 }));
    list = lib.appendPage(list, page(['e'], null, 5, { e: 1 }));
    assert.deepEqual(ids(list), ['a', 'b', 'c', 'd', 'e']);
    assert.deepEqual(list.displayIndices, { a: 5, b: 4, c: 3, d: 2, e: 1 });
    assert.equal(lib.hasMore(list), false);
  });

  it('keeps a record that comes again in its place with the fresher data', () => {
    let list = lib.appendPage(lib.emptyList(), page(['a', 'b'], 'c1'));
    list = lib.appendPage(list, page([rec('b', 1), 'c'], null));
    assert.deepEqual(ids(list), ['a', 'b', 'c']);
    assert.equal(list.items[1].v, 1);
  });

  it('puts new records of a fresh first page under the pinned ones and keeps the cursor', () => {
    // Loaded: pinned p, then newest first a, b (two pages so far).
    let list = lib.appendPage(lib.emptyList(), page(['p', 'a'], 'c1', 4));
    list = lib.appendPage(list, page(['b', 'c'], 'c2', 4));
    const merged = lib.mergeHead(list, page(['p', 'n1', 'n2', 'a'], 'x', 6, { n1: 5, n2: 4 }));
    assert.deepEqual(ids(merged.list), ['p', 'n1', 'n2', 'a', 'b', 'c']);
    assert.equal(merged.added, 2);
    assert.equal(merged.replaced, false);
    assert.equal(merged.list.nextCursor, 'c2');
    assert.equal(merged.list.total, 6);
    assert.equal(merged.list.displayIndices.n1, 5);
    // The row on screen ("b") moved down by the two new rows; scrolling by that keeps it in view.
    assert.equal(lib.anchorShift(list.items, merged.list.items, 'b'), 2);
    assert.equal(lib.anchorShift(list.items, merged.list.items, 'p'), 0);
    assert.equal(lib.anchorShift(list.items, merged.list.items, null), 0);
  });

  it('starts over when more records arrived than a page holds', () => {
    const list = lib.appendPage(lib.emptyList(), page(['a', 'b'], null));
    const merged = lib.mergeHead(list, page(['n1', 'n2'], 'more', 40));
    assert.equal(merged.replaced, true);
    assert.deepEqual(ids(merged.list), ['n1', 'n2']);
    assert.equal(merged.list.nextCursor, 'more');
    // A fresh page without overlap that is the whole list is merged (the old records are gone).
    const whole = lib.mergeHead(list, page(['n1'], null, 3));
    assert.equal(whole.replaced, false);
    assert.deepEqual(ids(whole.list), ['n1', 'a', 'b']);
  });

  it('updates and removes loaded records', () => {
    const list = lib.appendPage(lib.emptyList(), page(['a', 'b', 'c'], null, 3));
    const next = lib.updateItems(list, [rec('c', 7)], ['a']);
    assert.deepEqual(ids(next), ['b', 'c']);
    assert.equal(next.items[1].v, 7);
    assert.equal(next.total, 2);
  });
});

describe('event-driven refresh', () => {
  const cases = [
    ['ocr', 'workspace-content-added', { workspace: 'image', source: 'manual' }, true],
    ['paste', 'workspace-content-added', { workspace: 'image', source: 'manual' }, false],
    ['paste', 'workspace-content-added', { workspace: 'paste', source: 'manual' }, true],
    ['path_ref', 'workspace-content-added', { workspace: 'path', source: 'manual' }, true],
    ['path_ref', 'workspace-content-added', { workspace: 'transfer', source: 'lan' }, true],
    ['ocr', 'clipboard-collection-saved', { eventId: 'e', savedAt: 1, kind: 'ocr', count: 1 }, true],
    ['ocr', 'clipboard-collection-saved', { eventId: 'e', savedAt: 1, kind: 'paste', count: 3 }, false],
    ['paste', 'clipboard-collection-saved', { eventId: 'e', savedAt: 1, kind: 'paste', count: 0 }, false],
  ];
  for (const [kind, event, payload, expected] of cases) {
    it(`${kind} list, ${event} ${JSON.stringify(payload)} -> ${expected}`, () => {
      assert.equal(lib.eventConcerns(kind, event, payload), expected);
    });
  }

  function manualTimers() {
    const pending = new Map();
    let next = 1;
    return {
      pending,
      set: (callback, ms) => {
        const id = next++;
        pending.set(id, { callback, ms });
        return id;
      },
      clear: (id) => pending.delete(id),
      fire() {
        const all = [...pending.values()];
        pending.clear();
        for (const { callback } of all) callback();
      },
    };
  }

  it('folds a burst into one refresh and runs once more for events during a refresh', async () => {
    const timers = manualTimers();
    let runs = 0;
    let finish;
    const scheduler = new lib.RefreshScheduler(() => {
      runs += 1;
      return new Promise((resolve) => { finish = resolve; });
    }, 150, timers);
    scheduler.request();
    scheduler.request();
    scheduler.request();
    assert.equal(timers.pending.size, 1);
    timers.fire();
    assert.equal(runs, 1);
    // Events while the refresh runs: no second refresh at the same time, one after it.
    scheduler.request();
    scheduler.request();
    assert.equal(timers.pending.size, 0);
    finish();
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(timers.pending.size, 1);
    timers.fire();
    assert.equal(runs, 2);
    finish();
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(timers.pending.size, 0);
    scheduler.stop();
    scheduler.request();
    assert.equal(timers.pending.size, 0);
  });

  it('goes on after a failed refresh', async () => {
    const timers = manualTimers();
    let runs = 0;
    const scheduler = new lib.RefreshScheduler(async () => {
      runs += 1;
      throw new Error('offline');
    }, 10, timers);
    scheduler.request();
    timers.fire();
    await new Promise((resolve) => setImmediate(resolve));
    scheduler.request();
    timers.fire();
    assert.equal(runs, 2);
  });
});

describe('search timing', () => {
  const cases = [
    ['', 0, undefined],
    ['   ', 0, undefined],
    ['a', 600, 'a'],
    ['猫咪', 600, '猫咪'],
    [' 猫咪 ', 600, '猫咪'],
    ['猫咪们', 250, '猫咪们'],
    ['😀😀', 600, '😀😀'],
    ['cat', 250, 'cat'],
  ];
  for (const [text, delay, search] of cases) {
    it(`${JSON.stringify(text)} waits ${delay} ms`, () => {
      assert.equal(lib.searchDelay(text), delay);
      assert.equal(lib.normaliseSearch(text), search);
    });
  }
});

describe('thumbnails', () => {
  it('reads each image once while shown and releases its URL with the last row', async () => {
    const reads = [];
    const revoked = [];
    let n = 0;
    const cache = new lib.ThumbnailCache(async (t) => {
      reads.push(t.path);
      return new Uint8Array([1]);
    }, { create: () => `blob:${++n}`, revoke: (url) => revoked.push(url) });
    const t = { path: '/a.png', assetFilePk: 4 };
    const [u1, u2] = await Promise.all([cache.acquire(t), cache.acquire({ ...t })]);
    assert.equal(u1, 'blob:1');
    assert.equal(u2, 'blob:1');
    assert.deepEqual(reads, ['/a.png']);
    cache.release(t);
    assert.deepEqual(revoked, []);
    cache.release(t);
    assert.deepEqual(revoked, ['blob:1']);
    assert.equal(cache.size, 0);
  });

  it('makes no URL for an image released before it was read, and none for a failed read', async () => {
    const created = [];
    let fail = false;
    const cache = new lib.ThumbnailCache(async () => {
      if (fail) throw 'gone';
      return new Uint8Array([1]);
    }, { create: () => { created.push(1); return 'blob:x'; }, revoke: () => {} });
    const pending = cache.acquire({ path: '/b.png' });
    cache.release({ path: '/b.png' });
    assert.equal(await pending, null);
    fail = true;
    assert.equal(await cache.acquire({ path: '/c.png' }), null);
    assert.deepEqual(created, []);
  });
});

describe('list keyboard', () => {
  const cases = [
    ['ArrowDown', -1, 5, 0],
    ['ArrowDown', 4, 5, 4],
    ['ArrowUp', -1, 5, 0],
    ['ArrowUp', 3, 5, 2],
    ['Home', 3, 5, 0],
    ['End', 0, 5, 4],
    ['PageDown', 1, 50, 11],
    ['PageUp', 5, 50, 0],
    ['a', 1, 5, null],
    ['ArrowDown', -1, 0, null],
  ];
  for (const [key, from, count, to] of cases) {
    it(`${key} from ${from} of ${count} -> ${to}`, () => assert.equal(lib.keyTarget(key, from, count, 10), to));
  }
});
