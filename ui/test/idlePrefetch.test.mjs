import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadSource } from '../testing/load.mjs';

let lib;
before(async () => {
  lib = await loadSource('src/views/idlePrefetch.ts');
});

// A window whose frames, timers and idle periods run only when the test says so.
function fakeWindow({ idleCallbacks }) {
  const frames = [];
  const timers = [];
  const idles = [];
  const win = {
    requestAnimationFrame: (callback) => frames.push(callback),
    setTimeout: (callback, ms) => timers.push({ callback, ms }),
  };
  if (idleCallbacks) win.requestIdleCallback = (callback, options) => idles.push({ callback, options });
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  return {
    win,
    idles,
    timers,
    frame: () => frames.splice(0).forEach((f) => f()),
    // Runs the timers and idle periods asked for so far, then lets the tasks' promises settle.
    async tick() {
      for (const t of timers.splice(0)) t.callback();
      for (const i of idles.splice(0)) i.callback();
      await settle();
    },
  };
}

describe('idle prefetch queue', () => {
  it('runs nothing before the first rows, then one task at a time in order, past failures', async () => {
    for (const idleCallbacks of [true, false]) {
      const w = fakeWindow({ idleCallbacks });
      const queue = lib.idlePrefetch(w.win);
      const ran = [];
      let release;
      queue.add(() => { ran.push('a'); return new Promise((resolve) => { release = resolve; }); });
      queue.add(() => { ran.push('b'); throw new Error('no chunk'); });
      queue.add(() => { ran.push('c'); return Promise.reject(new Error('fetch failed')); });
      queue.add(() => { ran.push('d'); return Promise.resolve(); });
      await w.tick();
      w.frame();
      await w.tick();
      assert.deepEqual(ran, [], 'nothing runs before start');

      queue.start();
      await w.tick();
      assert.deepEqual(ran, [], 'nothing runs in the frame of the first rows');
      w.frame();
      await w.tick(); // the timer after the frame
      await w.tick(); // the first idle period
      assert.deepEqual(ran, ['a']);
      // The next waits for the one running.
      await w.tick();
      assert.deepEqual(ran, ['a']);
      release();
      for (let i = 0; i < 4; i += 1) await w.tick();
      assert.deepEqual(ran, ['a', 'b', 'c', 'd'], `idle callbacks: ${idleCallbacks}`);
      // A task added later runs in an idle period of its own.
      queue.add(() => { ran.push('e'); return Promise.resolve(); });
      assert.deepEqual(ran.length, 4);
      await w.tick();
      assert.deepEqual(ran, ['a', 'b', 'c', 'd', 'e']);
      if (idleCallbacks) assert.equal(w.idles.length, 0);
    }
  });

  it('drops a task taken out before its turn and starts once however often it is told', async () => {
    const w = fakeWindow({ idleCallbacks: true });
    const queue = lib.idlePrefetch(w.win);
    const ran = [];
    const removeA = queue.add(() => { ran.push('a'); return Promise.resolve(); });
    queue.add(() => { ran.push('b'); return Promise.resolve(); });
    removeA();
    queue.start();
    queue.start();
    w.frame();
    for (let i = 0; i < 4; i += 1) await w.tick();
    assert.deepEqual(ran, ['b']);
    // Taking out a task that already ran changes nothing.
    removeA();
    queue.add(() => { ran.push('c'); return Promise.resolve(); });
    await w.tick();
    assert.deepEqual(ran, ['b', 'c']);
  });

  it('without idle callbacks, runs a task only after a pause that was not held up by other work', async () => {
    let clock = 0;
    const timers = [];
    const frames = [];
    const win = {
      requestAnimationFrame: (callback) => frames.push(callback),
      setTimeout: (callback, ms) => timers.push({ callback, ms }),
      performance: { now: () => clock },
    };
    const queue = lib.idlePrefetch(win);
    const ran = [];
    queue.add(() => { ran.push('a'); return Promise.resolve(); });
    queue.start();
    frames.splice(0).forEach((f) => f());
    // The queue starts well after the first rows, not at the next turn.
    const [quiet] = timers.splice(0);
    assert.ok(quiet.ms >= 500, `starts after ${quiet.ms} ms`);
    quiet.callback();
    // Its pause's timer comes long after it was due: the page was busy, so it pauses again.
    const [busy] = timers.splice(0);
    clock += busy.ms + 200;
    busy.callback();
    assert.deepEqual(ran, []);
    const [calm] = timers.splice(0);
    clock += calm.ms;
    calm.callback();
    assert.deepEqual(ran, ['a']);
  });

  it('waits while the person scrolls or types, and runs once the page has been calm a while', async () => {
    let clock = 0;
    const timers = [];
    const frames = [];
    const listeners = new Map();
    const win = {
      requestAnimationFrame: (callback) => frames.push(callback),
      setTimeout: (callback, ms) => timers.push({ callback, ms }),
      performance: { now: () => clock },
      addEventListener: (type, listener) => listeners.set(type, listener),
    };
    const queue = lib.idlePrefetch(win);
    const ran = [];
    queue.add(() => { ran.push('a'); return Promise.resolve(); });
    queue.start();
    frames.splice(0).forEach((f) => f());
    const fire = () => {
      const [timer] = timers.splice(0);
      clock += timer.ms;
      timer.callback();
    };
    fire(); // the quiet time after the first rows
    for (const type of ['scroll', 'keydown']) {
      listeners.get(type)();
      fire(); // a pause on time, but just after the scroll or the key
      assert.deepEqual(ran, [], type);
      fire(); // the wait for calm
    }
    // The timers keep coming on time and nothing has happened for a while.
    while (ran.length === 0 && timers.length > 0) fire();
    assert.deepEqual(ran, ['a']);
    assert.ok(clock >= 500);
  });
});
