import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  afterFirstPaint, checkSelectorDisplay, isConfirmableRegion, regionFromPoints, regionToCss, selectorKeyAction,
} from '../src/capture/regionSelection.js';
import {
  createFrozenCaptureSession, EMPTY_PREVIEW_TEXT, INVALID_CONTEXT_TEXT, nativeFrozenCaptureBridge, parseFrozenCaptureContext,
} from '../src/capture/frozenCapture.js';

const CONTEXT = Object.freeze({
  captureId: 'cap-1700000000000-42',
  display: { id: '69733382', originX: -1440, originY: 0, width: 2880, height: 1800, scaleFactor: 2, name: 'Built-in Retina Display', primary: false },
  language: 'en_US',
  nativePreview: true,
});

describe('region from a drag', () => {
  const retina = { width: 2880, height: 1800, scaleFactor: 2 };
  const cases = [
    ['CSS pixels times the scale factor', { x: 10, y: 20 }, { x: 110, y: 70 }, retina, { x: 20, y: 40, width: 200, height: 100 }],
    ['a drag up and to the left', { x: 110, y: 70 }, { x: 10, y: 20 }, retina, { x: 20, y: 40, width: 200, height: 100 }],
    ['edges rounded to whole pixels', { x: 10.3, y: 0.2 }, { x: 20.6, y: 10.8 }, { width: 1000, height: 1000, scaleFactor: 1.5 }, { x: 15, y: 0, width: 16, height: 16 }],
    ['clamped at the top left', { x: -30, y: -5 }, { x: 50, y: 40 }, retina, { x: 0, y: 0, width: 100, height: 80 }],
    ['clamped to the display size', { x: 1400, y: 880 }, { x: 5000, y: 5000 }, retina, { x: 2800, y: 1760, width: 80, height: 40 }],
    ['wholly outside the display', { x: 1500, y: 10 }, { x: 1600, y: 20 }, retina, { x: 2880, y: 20, width: 0, height: 20 }],
    ['a press without movement', { x: 7, y: 9 }, { x: 7, y: 9 }, retina, { x: 14, y: 18, width: 0, height: 0 }],
  ];
  for (const [name, start, end, display, region] of cases) {
    it(name, () => assert.deepEqual(regionFromPoints(start, end, display), region));
  }

  it('draws the region back in CSS pixels', () => {
    assert.deepEqual(regionToCss({ x: 20, y: 40, width: 201, height: 100 }, 2), { left: 10, top: 20, width: 100.5, height: 50 });
  });

  it('refuses a display it cannot map to', () => {
    for (const display of [
      { width: 0, height: 10, scaleFactor: 1 },
      { width: 10.5, height: 10, scaleFactor: 1 },
      { width: 10, height: 10, scaleFactor: 0 },
      { width: 10, height: 10, scaleFactor: Number.NaN },
      { width: 10, height: '10', scaleFactor: 1 },
    ]) {
      assert.throws(() => checkSelectorDisplay(display), RangeError, JSON.stringify(display));
      assert.throws(() => regionFromPoints({ x: 0, y: 0 }, { x: 1, y: 1 }, display), RangeError);
    }
  });

  it('confirms only a region of at least the minimum size', () => {
    assert.equal(isConfirmableRegion({ x: 0, y: 0, width: 1, height: 1 }), true);
    assert.equal(isConfirmableRegion({ x: 5, y: 5, width: 0, height: 30 }), false);
    assert.equal(isConfirmableRegion({ x: 5, y: 5, width: 30, height: 0 }), false);
    assert.equal(isConfirmableRegion(null), false);
    assert.equal(isConfirmableRegion({ x: 0, y: 0, width: 9, height: 20 }, { width: 10, height: 10 }), false);
    assert.equal(isConfirmableRegion({ x: 0, y: 0, width: 10, height: 10 }, { width: 10, height: 10 }), true);
  });
});

describe('selector keys', () => {
  const cases = [
    [{ key: 'Enter', code: 'Enter' }, 'confirm'],
    [{ key: 'Enter' }, 'confirm'],
    [{ key: 'Enter', code: 'NumpadEnter' }, 'confirm'],
    [{ key: 'Escape', code: 'Escape' }, 'cancel'],
    [{ key: 'Esc' }, 'cancel'],
    [{ key: 'Enter', code: 'Enter', isComposing: true }, null],
    [{ key: 'a', code: 'KeyA' }, null],
    [{ key: ' ', code: 'Space' }, null],
  ];
  for (const [event, action] of cases) {
    it(`${JSON.stringify(event)} -> ${action}`, () => assert.equal(selectorKeyAction(event), action));
  }
});

describe('first paint', () => {
  function frames() {
    const queue = new Map();
    let next = 1;
    return {
      request: (step) => { queue.set(next, step); return next++; },
      cancel: (id) => queue.delete(id),
      run: () => { const steps = [...queue.values()]; queue.clear(); for (const step of steps) step(); },
      get pending() { return queue.size; },
    };
  }

  it('reports at the second animation frame, once', () => {
    const clock = frames();
    let calls = 0;
    afterFirstPaint(clock.request, clock.cancel, () => { calls += 1; });
    assert.equal(calls, 0);
    clock.run();
    assert.equal(calls, 0, 'the first frame comes before the paint');
    clock.run();
    assert.equal(calls, 1);
    clock.run();
    assert.equal(calls, 1);
    assert.equal(clock.pending, 0);
  });

  it('never reports once stopped, whichever frame is pending', () => {
    for (const framesBeforeStop of [0, 1]) {
      const clock = frames();
      let calls = 0;
      const stop = afterFirstPaint(clock.request, clock.cancel, () => { calls += 1; });
      for (let i = 0; i < framesBeforeStop; i += 1) clock.run();
      stop();
      assert.equal(clock.pending, 0);
      clock.run();
      assert.equal(calls, 0);
    }
  });
});

describe('frozen capture context', () => {
  it('keeps the fields the selector uses', () => {
    const context = parseFrozenCaptureContext(structuredClone(CONTEXT));
    assert.deepEqual(context, CONTEXT);
  });

  it('refuses a context the selector cannot work with', () => {
    const broken = [
      null,
      'context',
      { ...CONTEXT, captureId: 7 },
      { ...CONTEXT, display: undefined },
      { ...CONTEXT, display: { ...CONTEXT.display, width: 0 } },
      { ...CONTEXT, display: { ...CONTEXT.display, height: 1799.5 } },
      { ...CONTEXT, display: { ...CONTEXT.display, scaleFactor: -2 } },
      { ...CONTEXT, language: 5 },
    ];
    for (const value of broken) assert.throws(() => parseFrozenCaptureContext(value), { message: INVALID_CONTEXT_TEXT }, JSON.stringify(value));
  });
});

describe('native frozen-capture bridge', () => {
  it('calls the selector commands with their arguments', async () => {
    const calls = [];
    const bridge = nativeFrozenCaptureBridge(async (command, args) => { calls.push([command, args]); return null; });
    await bridge.context();
    await bridge.preview();
    await bridge.ready();
    await bridge.confirm({ x: 1, y: 2, width: 3, height: 4 });
    await bridge.cancel(true);
    await bridge.cancel(false);
    assert.deepEqual(calls, [
      ['get_frozen_capture_context', {}],
      ['read_frozen_capture_preview', {}],
      ['frozen_capture_selector_ready', {}],
      ['confirm_frozen_capture', { region: { x: 1, y: 2, width: 3, height: 4 } }],
      ['cancel_frozen_capture', { failed: true }],
      ['cancel_frozen_capture', { failed: false }],
    ]);
  });
});

// A bridge whose answers the test chooses; it records every call in order.
function fakeBridge(answers = {}) {
  const calls = [];
  const answer = (name, args) => {
    calls.push(args === undefined ? [name] : [name, args]);
    const value = answers[name];
    return typeof value === 'function' ? value(args) : Promise.resolve(value ?? null);
  };
  const bridge = {
    context: () => answer('context'),
    preview: () => answer('preview'),
    ready: () => answer('ready'),
    confirm: (region) => answer('confirm', region),
    cancel: (failed) => answer('cancel', failed),
  };
  return { bridge, calls };
}

function services() {
  const log = [];
  return {
    log,
    applyLanguage: (language) => log.push(['language', language]),
    createPreviewUrl: (bytes) => { log.push(['create', [...bytes]]); return 'blob:preview-1'; },
    revokePreviewUrl: (url) => log.push(['revoke', url]),
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

describe('frozen capture session start', () => {
  it('asks for the context first, applies its language and never reads the preview', async () => {
    const { bridge, calls } = fakeBridge({ context: structuredClone(CONTEXT) });
    const s = services();
    const started = await createFrozenCaptureSession(bridge, s).start();
    assert.deepEqual(started, { context: CONTEXT, previewUrl: null });
    assert.deepEqual(calls, [['context']]);
    assert.deepEqual(s.log, [['language', 'en_US']]);
  });

  it('cancels as failed when the start fails, ignoring a refused cancel', async () => {
    const failures = [
      ['a refused context', { context: () => Promise.reject('FROZEN_CAPTURE_EXPIRED') }, [['context'], ['cancel', true]]],
      ['an invalid context', { context: { ...CONTEXT, display: { ...CONTEXT.display, scaleFactor: 0 } } }, [['context'], ['cancel', true]]],
      ['a refused preview', {
        context: { ...CONTEXT, nativePreview: false },
        preview: () => Promise.reject('FROZEN_CAPTURE_USES_NATIVE_PREVIEW'),
      }, [['context'], ['preview'], ['cancel', true]]],
      ['an empty preview', { context: { ...CONTEXT, nativePreview: false }, preview: new Uint8Array(0) }, [['context'], ['preview'], ['cancel', true]]],
      ['a refused cancel', {
        context: () => Promise.reject(new Error('boom')),
        cancel: () => Promise.reject('FROZEN_CAPTURE_EXPIRED'),
      }, [['context'], ['cancel', true]]],
    ];
    for (const [name, answers, expected] of failures) {
      const { bridge, calls } = fakeBridge(answers);
      const s = services();
      assert.equal(await createFrozenCaptureSession(bridge, s).start(), null, name);
      assert.deepEqual(calls, expected, name);
      assert.deepEqual(s.log, [], name);
    }
  });

  it('shows a preview only when the context asks for one, and releases it when taken down', async () => {
    const { bridge, calls } = fakeBridge({ context: { ...CONTEXT, nativePreview: 'yes' }, preview: new Uint8Array([137, 80, 78, 71]) });
    const s = services();
    const session = createFrozenCaptureSession(bridge, s);
    const started = await session.start();
    assert.equal(started.previewUrl, 'blob:preview-1');
    assert.deepEqual(calls, [['context'], ['preview']]);
    session.dispose();
    session.dispose();
    assert.deepEqual(s.log, [['create', [137, 80, 78, 71]], ['language', 'en_US'], ['revoke', 'blob:preview-1']]);
  });

  it('drops a start that ends after the page was taken down, without cancelling', async () => {
    for (const answers of [{ context: CONTEXT }, { context: Promise.reject(new Error('late')) }]) {
      let release;
      const { bridge, calls } = fakeBridge({ context: () => new Promise((resolve) => { release = () => resolve(answers.context); }) });
      const s = services();
      const session = createFrozenCaptureSession(bridge, s);
      const starting = session.start();
      session.dispose();
      release();
      assert.equal(await starting, null);
      assert.deepEqual(calls, [['context']]);
      assert.deepEqual(s.log, []);
    }
  });
});

describe('frozen capture session after the start', () => {
  async function started(answers = {}) {
    const fake = fakeBridge({ context: CONTEXT, ...answers });
    const session = createFrozenCaptureSession(fake.bridge, services());
    await session.start();
    fake.calls.length = 0;
    return { session, calls: fake.calls };
  }

  it('reports ready once', async () => {
    const { session, calls } = await started();
    assert.equal(await session.ready(), null);
    assert.equal(await session.ready(), null);
    assert.deepEqual(calls, [['ready']]);
  });

  it('cancels as failed when ready is refused and hands the failure back', async () => {
    const { session, calls } = await started({ ready: () => Promise.reject('FROZEN_CAPTURE_EXPIRED') });
    assert.equal(await session.ready(), 'FROZEN_CAPTURE_EXPIRED');
    assert.deepEqual(calls, [['ready'], ['cancel', true]]);
    assert.equal(await session.confirm({ x: 0, y: 0, width: 5, height: 5 }), false);
    assert.equal(await session.cancel(), false);
    assert.deepEqual(calls.length, 2);
  });

  it('confirms the region in display pixels, once', async () => {
    const { session, calls } = await started();
    const region = { x: 20, y: 40, width: 200, height: 100 };
    assert.equal(await session.confirm(region), true);
    assert.equal(await session.confirm(region), false);
    assert.equal(await session.cancel(), false);
    assert.deepEqual(calls, [['confirm', { x: 20, y: 40, width: 200, height: 100 }]]);
  });

  it('sends a confirm only after the ready report it follows', async () => {
    for (const [outcome, expected] of [['granted', [['ready'], ['confirm', { x: 0, y: 0, width: 3, height: 3 }]]], ['refused', [['ready'], ['cancel', true]]]]) {
      let finishReady;
      const { session, calls } = await started({
        ready: () => new Promise((resolve, reject) => { finishReady = () => (outcome === 'granted' ? resolve(null) : reject('FROZEN_CAPTURE_EXPIRED')); }),
      });
      const ready = session.ready();
      const confirming = session.confirm({ x: 0, y: 0, width: 3, height: 3 });
      await settle();
      assert.deepEqual(calls, [['ready']], outcome);
      finishReady();
      await ready;
      assert.equal(await confirming, outcome === 'granted', outcome);
      assert.deepEqual(calls, expected, outcome);
    }
  });

  it('sends no empty region', async () => {
    const { session, calls } = await started();
    for (const region of [null, { x: 3, y: 3, width: 0, height: 10 }, { x: 3, y: 3, width: 10, height: 0 }]) {
      assert.equal(await session.confirm(region), false);
    }
    assert.deepEqual(calls, []);
  });

  it('refuses a second confirm while one is under way', async () => {
    let finish;
    const { session, calls } = await started({ confirm: () => new Promise((resolve) => { finish = resolve; }) });
    const first = session.confirm({ x: 0, y: 0, width: 1, height: 1 });
    assert.equal(await session.confirm({ x: 0, y: 0, width: 2, height: 2 }), false);
    assert.equal(await session.cancel(), false);
    finish(null);
    assert.equal(await first, true);
    assert.deepEqual(calls, [['confirm', { x: 0, y: 0, width: 1, height: 1 }]]);
  });

  it('reopens the selection after a refused confirm or cancel', async () => {
    let refuse = true;
    const { session, calls } = await started({
      confirm: () => (refuse ? Promise.reject('FROZEN_CAPTURE_EXPIRED') : Promise.resolve(null)),
      cancel: () => (refuse ? Promise.reject('FROZEN_CAPTURE_EXPIRED') : Promise.resolve(null)),
    });
    await assert.rejects(session.confirm({ x: 1, y: 1, width: 1, height: 1 }), (e) => e === 'FROZEN_CAPTURE_EXPIRED');
    await assert.rejects(session.cancel(), (e) => e === 'FROZEN_CAPTURE_EXPIRED');
    refuse = false;
    assert.equal(await session.cancel(), true);
    assert.deepEqual(calls, [['confirm', { x: 1, y: 1, width: 1, height: 1 }], ['cancel', false], ['cancel', false]]);
  });

  it('cancels by the user as not failed, once', async () => {
    const { session, calls } = await started();
    assert.equal(await session.cancel(), true);
    assert.equal(await session.cancel(), false);
    assert.equal(await session.confirm({ x: 0, y: 0, width: 4, height: 4 }), false);
    assert.deepEqual(calls, [['cancel', false]]);
  });

  it('sends nothing once taken down', async () => {
    const { session, calls } = await started();
    session.dispose();
    assert.equal(await session.confirm({ x: 0, y: 0, width: 4, height: 4 }), false);
    assert.equal(await session.cancel(), false);
    await settle();
    assert.deepEqual(calls, []);
  });
});
