import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';

const ui = componentSuite('testing/scrollCaptureWindowEntry.ts');

const CAPTURE = 'scroll-1767225600000-3';
const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2]);
const state = (extra = {}) => ({
  captureId: CAPTURE, revision: 4, phase: 'capturing', keyboardControls: false, region: { x: 100, y: 200, width: 600, height: 400 },
  regionMoving: false, frameCount: 3, capturedHeight: 900, result: null, error: null, ...extra,
});
const CONTEXTS = {
  selector: () => ({
    role: 'selector', state: state({ revision: 0, phase: 'selecting', region: undefined, frameCount: 0, capturedHeight: null }),
    scaleFactor: 2, displayWidth: 1000, displayHeight: 800, minRegionWidth: 160, minRegionHeight: 200, language: 'en_US',
  }),
  hud: (extra = {}) => ({ role: 'hud', state: state(extra), scaleFactor: 2, displayHeight: 800, language: 'en_US', automaticCapture: false }),
  frame: (extra = {}) => ({ role: 'frame', state: state(extra), scaleFactor: 2, language: 'en_US' }),
};
const LABELS = { selector: 'scroll-capture-selector', hud: 'scroll-capture-hud', frame: 'scroll-capture-frame-top' };

// A bridge answering from a script: every call is recorded in order; `emit` delivers a state.
function scriptedBridge({ label = LABELS.hud, context = CONTEXTS.hud(), preview = PNG, actions = {}, hudReady, selectorReady } = {}) {
  const bridge = {
    calls: [],
    handler: null,
    unlistened: 0,
    getCurrentWindowLabel: () => label,
    listenState: async (handler) => {
      bridge.calls.push(['listen']);
      bridge.handler = handler;
      return () => { bridge.unlistened += 1; };
    },
    getWindowContext: async (windowLabel) => {
      bridge.calls.push(['context', windowLabel]);
      return typeof context === 'function' ? context(bridge) : context;
    },
    getSelectorPreview: async (captureId) => {
      bridge.calls.push(['preview', captureId]);
      return preview;
    },
    markSelectorReady: async (captureId) => {
      bridge.calls.push(['selectorReady', captureId]);
      return selectorReady?.();
    },
    markHudReady: async (captureId) => {
      bridge.calls.push(['hudReady', captureId]);
      return hudReady?.();
    },
    invokeAction: async (command, args) => {
      bridge.calls.push([command, args]);
      const answer = actions[command];
      if (!answer) throw { kind: 'internal', message: `unexpected ${command}`, recoverable: false };
      return answer(args);
    },
    emit: (payload) => bridge.handler?.(payload),
    callsOf: (name) => bridge.calls.filter((c) => c[0] === name).map((c) => c[1]),
  };
  return bridge;
}

const services = () => {
  const s = { languages: [], made: [], revoked: [] };
  return Object.assign(s, {
    applyLanguage: (language) => s.languages.push(language),
    createPreviewUrl: (bytes) => {
      s.made.push(bytes);
      return `blob:preview-${s.made.length}`;
    },
    revokePreviewUrl: (url) => s.revoked.push(url),
  });
};

const startWith = async (options) => {
  const bridge = scriptedBridge(options);
  const s = services();
  const session = ui.lib.createScrollCaptureWindow(bridge, s);
  return { bridge, s, session, started: session.start() };
};

describe('scroll-capture page: the start procedure', () => {
  const failures = [
    ['a label of no role', { label: 'main' }, 'Unsupported scroll capture window label: main'],
    ['a context that is no object', { context: null }, 'The backend returned an invalid scroll capture window context'],
    ['an unknown role', { context: { ...CONTEXTS.hud(), role: 'toolbar' } }, 'The backend returned an invalid scroll capture window context'],
    ['a state with an unknown phase', { context: CONTEXTS.hud({ phase: 'running' }) }, 'The backend returned an invalid scroll capture window context'],
    ['a state with a negative revision', { context: CONTEXTS.hud({ revision: -1 }) }, 'The backend returned an invalid scroll capture window context'],
    ['a scale factor of zero', { context: { ...CONTEXTS.hud(), scaleFactor: 0 } }, 'The backend returned an invalid scroll capture window context'],
    ['an unknown language', { context: { ...CONTEXTS.hud(), language: 'fr_FR' } }, 'The backend returned an invalid scroll capture window context'],
    ['a HUD without automaticCapture', { context: { ...CONTEXTS.hud(), automaticCapture: undefined } }, 'The backend returned an invalid scroll capture window context'],
    ['a HUD with a fractional display height', { context: { ...CONTEXTS.hud(), displayHeight: 800.5 } }, 'The backend returned an invalid scroll capture window context'],
    ['a selector without a display width', { label: LABELS.selector, context: { ...CONTEXTS.selector(), displayWidth: undefined } }, 'The backend returned an invalid scroll capture window context'],
    ['a selector whose scale factor is not finite', { label: LABELS.selector, context: { ...CONTEXTS.selector(), scaleFactor: null } }, 'The backend returned an invalid scroll capture window context'],
    ['a selector minimum of zero', { label: LABELS.selector, context: { ...CONTEXTS.selector(), minRegionHeight: 0 } }, 'The backend returned an invalid scroll capture window context'],
    ['a selector with an empty initial region', { label: LABELS.selector, context: { ...CONTEXTS.selector(), initialRegion: { x: 0, y: 0, width: 0, height: 10 } } }, 'The backend returned an invalid scroll capture window context'],
    ['a context of another role', { context: CONTEXTS.frame() }, 'Scroll capture window role mismatch: expected hud, received frame'],
    ['a frame given the selector context', { label: LABELS.frame, context: CONTEXTS.selector() }, 'Scroll capture window role mismatch: expected frame, received selector'],
    ['an empty selector preview', { label: LABELS.selector, context: CONTEXTS.selector(), preview: new Uint8Array(0) }, 'The selector preview is empty'],
    ['no selector preview at all', { label: LABELS.selector, context: CONTEXTS.selector(), preview: null }, 'The selector preview is empty'],
  ];
  for (const [name, options, text] of failures) {
    it(`fails for ${name}`, async () => {
      const { started, s } = await startWith(options);
      await assert.rejects(started, (error) => error instanceof Error && error.message === text);
      assert.deepEqual(s.made, [], 'no preview address is made');
    });
  }

  it('subscribes before it asks for the context, and asks with the window label', async () => {
    const { bridge, started } = await startWith({ label: LABELS.selector, context: CONTEXTS.selector() });
    const shown = await started;
    assert.deepEqual(bridge.calls.map((c) => c[0]), ['listen', 'context', 'preview']);
    assert.deepEqual(bridge.callsOf('context'), [LABELS.selector]);
    assert.deepEqual(bridge.callsOf('preview'), [CAPTURE]);
    assert.equal(shown.role, 'selector');
    assert.equal(shown.previewUrl, 'blob:preview-1');
  });

  it('keeps the last 64 early states and merges those of its capture in revision order', async () => {
    const gate = {};
    const hold = new Promise((resolve) => { gate.open = resolve; });
    const { bridge, session, started } = await startWith({ context: async () => { await hold; return CONTEXTS.hud({ revision: 4 }); } });
    await new Promise((r) => setTimeout(r, 0));
    // Not a state: never held.
    bridge.emit({ captureId: CAPTURE, revision: 1000 });
    // Of 65 states the first is the newest by revision: kept, it would win; it is the one dropped.
    bridge.emit(state({ revision: 500, phase: 'paused' }));
    for (let revision = 69; revision >= 6; revision -= 1) bridge.emit(state({ revision, frameCount: revision }));
    gate.open();
    const shown = await started;
    assert.equal(shown.context.state.revision, 69);
    assert.equal(session.state().frameCount, 69);
    assert.equal(session.state().phase, 'capturing');
  });

  it('takes a later state only when it is newer and of its capture', async () => {
    const { bridge, session, started } = await startWith({ context: CONTEXTS.hud({ revision: 10 }) });
    await started;
    const heard = [];
    session.subscribe((s) => heard.push(s.revision));
    bridge.emit(state({ revision: 9, phase: 'paused' }));
    bridge.emit(state({ revision: 10, phase: 'paused' }));
    bridge.emit(state({ captureId: 'scroll-other-2', revision: 11 }));
    bridge.emit(state({ revision: 12, phase: 'paused' }));
    assert.deepEqual(heard, [12]);
    assert.equal(session.state().phase, 'paused');
  });

  it('applies the context language and releases the preview and the subscription at take-down', async () => {
    const { bridge, s, session, started } = await startWith({ label: LABELS.selector, context: CONTEXTS.selector() });
    await started;
    assert.deepEqual(s.languages, ['en_US']);
    assert.deepEqual(s.revoked, []);
    session.dispose();
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(s.revoked, ['blob:preview-1']);
    assert.equal(bridge.unlistened, 1);
    session.dispose();
    assert.deepEqual(s.revoked, ['blob:preview-1'], 'released once');
  });

  it('drops a start whose window was taken down meanwhile', async () => {
    const { bridge, s, session, started } = await startWith({ label: LABELS.selector, context: async () => CONTEXTS.selector() });
    session.dispose();
    assert.equal(await started, null);
    assert.deepEqual(s.made, []);
    assert.equal(bridge.callsOf('preview').length, 0);
  });

  it('sends actions with the capture and the current revision, and merges the answer', async () => {
    const { bridge, session, started } = await startWith({
      context: CONTEXTS.hud({ revision: 7 }),
      actions: { scroll_capture_pause: ({ expectedRevision }) => state({ revision: expectedRevision + 1, phase: 'paused' }) },
    });
    await assert.rejects(session.act('scroll_capture_pause'), { message: 'The scroll capture session is not ready' });
    await started;
    await session.act('scroll_capture_pause');
    assert.deepEqual(bridge.callsOf('scroll_capture_pause'), [{ captureId: CAPTURE, expectedRevision: 7 }]);
    assert.equal(session.state().revision, 8);
    assert.equal(session.state().phase, 'paused');
  });
});

describe('scroll-capture page: what the HUD offers', () => {
  const error = (canSavePartial) => ({ kind: 'frame_capture_failed', recoverable: true, canSavePartial, detail: 'display stream stalled' });
  const rows = [
    ['capturing', {}, ['Pause', 'Finish', 'Cancel']],
    ['capturing before the first frame', { frameCount: 0, capturedHeight: null }, ['Pause', 'Cancel']],
    ['paused', { phase: 'paused' }, ['Resume', 'Finish', 'Cancel']],
    ['paused while the region moves', { phase: 'paused', regionMoving: true }, ['Cancel']],
    ['paused by a failure that keeps the frames', { phase: 'paused', error: error(true) }, ['Resume', 'Finish', 'Cancel']],
    ['paused by a failure that lost them', { phase: 'paused', error: error(false) }, ['Resume', 'Cancel']],
    ['ready', { phase: 'ready', frameCount: 0 }, ['Cancel']],
    ['in error', { phase: 'error', error: error(false) }, ['Cancel']],
    ['finalizing', { phase: 'finalizing' }, []],
    ['saving', { phase: 'saving' }, []],
    ['completed', { phase: 'completed' }, []],
    ['cancelled', { phase: 'cancelled' }, []],
  ];
  for (const [name, extra, buttons] of rows) {
    it(`offers ${buttons.join(', ') || 'nothing'} when ${name}`, async () => {
      ui.tl.cleanup();
      const bridge = scriptedBridge({ context: CONTEXTS.hud(extra) });
      ui.tl.render(ui.h(ui.lib.ScrollCaptureWindow, { bridge }));
      await ui.tl.screen.findByRole('toolbar', { name: 'Scrolling capture controls' });
      assert.deepEqual(ui.tl.screen.queryAllByRole('button').map((b) => b.textContent), buttons);
      if (extra.error) assert.equal(ui.tl.screen.getByRole('alert').textContent, 'Capture problem: display stream stalled');
    });
  }

  it('shows the phase, the counts and the hints', async () => {
    ui.tl.cleanup();
    const bridge = scriptedBridge({ context: CONTEXTS.hud({ phase: 'paused', alignment: { kind: 'scroll_down', referenceFrame: 3, overlapPercent: null, distancePx: 120, resumeRequested: false } }) });
    ui.tl.render(ui.h(ui.lib.ScrollCaptureWindow, { bridge }));
    await ui.tl.screen.findByRole('toolbar');
    assert.equal(ui.tl.screen.getByRole('status').textContent, 'Paused · 3 frames');
    assert.equal(document.querySelector('.scroll-capture-hud-height').textContent, '900 px tall');
    assert.ok(ui.tl.screen.getByText('Scroll down to where the capture stopped'));
    ui.tl.act(() => bridge.emit(state({ revision: 5, phase: 'capturing', frameCount: 1, regionRevisitHint: 'already_captured' })));
    assert.equal(ui.tl.screen.getByRole('status').textContent, 'Capturing · 1 frame');
    assert.ok(ui.tl.screen.getByText('This part is captured already'));
    assert.equal(document.querySelector('[data-drag-region]'), null, 'no drag marker');
  });

  // What the bar says of a problem: a sentence of the window's language, never the native code.
  const problems = [
    ['automatic_scroll_no_motion', 'frame_capture_failed', 'At the end, or the window did not scroll'],
    ['automatic_scroll_target_unavailable', 'frame_capture_failed', 'No window to scroll here'],
    ['automatic_scroll_input_permission_required', 'capture_permission_denied', 'Scrolling could not be sent'],
    ['scroll_alignment_lost', 'stitch_failed', 'Lost the place: scroll back a little'],
    ['scroll_capture_limit_reached', 'stitch_failed', 'The capture is as long as it can be'],
    ['scroll_region_move_unaligned', 'stitch_failed', 'The moved frame does not line up'],
    ['some_new_reason', 'save_failed', 'The capture could not be saved'],
    ['SOME_NEW_CODE', 'no_such_kind', 'Something went wrong with the capture'],
    [null, 'window_closed', 'The capture window was closed'],
  ];
  for (const [detail, kind, text] of problems) {
    it(`says "${text}" for ${detail ?? kind}`, async () => {
      ui.tl.cleanup();
      const error = { kind, recoverable: true, canSavePartial: true, detail };
      const bridge = scriptedBridge({ context: CONTEXTS.hud({ phase: 'paused', capturedHeight: 1092, error }) });
      ui.tl.render(ui.h(ui.lib.ScrollCaptureWindow, { bridge }));
      await ui.tl.screen.findByRole('toolbar');
      const alert = ui.tl.screen.getByRole('alert');
      assert.equal(alert.textContent, text);
      // The problem has the line to itself; the height waits in the tooltip.
      assert.equal(document.querySelector('.scroll-capture-hud-height'), null);
      assert.equal(document.querySelector('.scroll-capture-hud-detail').title, `${text} · 1092 px tall`);
    });
  }

  it('says a problem in Chinese in the Chinese window', async () => {
    ui.tl.cleanup();
    const error = { kind: 'frame_capture_failed', recoverable: true, canSavePartial: true, detail: 'automatic_scroll_no_motion' };
    const bridge = scriptedBridge({ context: { ...CONTEXTS.hud({ phase: 'paused', error }), language: 'zh_CN' } });
    ui.tl.render(ui.h(ui.lib.ScrollCaptureWindow, { bridge }));
    await ui.tl.screen.findByRole('toolbar');
    assert.equal(ui.tl.screen.getByRole('alert').textContent, '页面已到底，或窗口没有滚动');
  });

  it('pauses with the current revision and follows the answer', async () => {
    ui.tl.cleanup();
    const bridge = scriptedBridge({ actions: { scroll_capture_pause: () => state({ revision: 5, phase: 'paused' }) } });
    ui.tl.render(ui.h(ui.lib.ScrollCaptureWindow, { bridge }));
    ui.tl.fireEvent.click(await ui.tl.screen.findByRole('button', { name: 'Pause' }));
    await ui.tl.screen.findByRole('button', { name: 'Resume' });
    assert.deepEqual(bridge.callsOf('scroll_capture_pause'), [{ captureId: CAPTURE, expectedRevision: 4 }]);
  });

  it('shows a refused action and keeps the state', async () => {
    ui.tl.cleanup();
    const bridge = scriptedBridge({ actions: { scroll_capture_finish: () => { throw { kind: 'invalid_state', message: '当前没有可完成的滚动截图', recoverable: true }; } } });
    ui.tl.render(ui.h(ui.lib.ScrollCaptureWindow, { bridge }));
    ui.tl.fireEvent.click(await ui.tl.screen.findByRole('button', { name: 'Finish' }));
    assert.equal((await ui.tl.screen.findByRole('alert')).textContent, '当前没有可完成的滚动截图');
    assert.ok(ui.tl.screen.getByRole('button', { name: 'Pause' }));
  });

  it('cancels from the HUD with its source', async () => {
    ui.tl.cleanup();
    const bridge = scriptedBridge({ actions: { scroll_capture_cancel: () => state({ revision: 5, phase: 'cancelled' }) } });
    ui.tl.render(ui.h(ui.lib.ScrollCaptureWindow, { bridge }));
    ui.tl.fireEvent.click(await ui.tl.screen.findByRole('button', { name: 'Cancel' }));
    await ui.tl.waitFor(() => assert.deepEqual(ui.tl.screen.queryAllByRole('button').map((button) => button.textContent), []));
    assert.deepEqual(bridge.callsOf('scroll_capture_cancel'), [{ captureId: CAPTURE, expectedRevision: 4, source: 'hud' }]);
  });

  it('drags the region by the move handle in display pixels', async () => {
    ui.tl.cleanup();
    const bridge = scriptedBridge({ actions: { scroll_capture_move_region: ({ y }) => state({ revision: 5, phase: 'paused', regionMoving: true, region: { x: 100, y, width: 600, height: 400 } }) } });
    ui.tl.render(ui.h(ui.lib.ScrollCaptureWindow, { bridge }));
    const handle = await ui.tl.screen.findByLabelText('Drag to move the frame up or down');
    ui.tl.fireEvent.mouseDown(handle, { button: 0, screenY: 300 });
    ui.tl.fireEvent.mouseMove(window, { screenY: 330 });
    await ui.tl.waitFor(() => assert.equal(bridge.callsOf('scroll_capture_move_region').length, 1));
    ui.tl.fireEvent.mouseUp(window, { screenY: 330 });
    ui.tl.fireEvent.mouseMove(window, { screenY: 400 });
    await new Promise((r) => setTimeout(r, 10));
    // 30 CSS pixels down at scale factor 2, from the region's top at 200.
    assert.deepEqual(bridge.callsOf('scroll_capture_move_region'), [{ captureId: CAPTURE, expectedRevision: 4, y: 260 }]);
  });
});

describe('scroll-capture page: readiness and failures', () => {
  const withFrames = async (frames, run) => {
    const saved = [globalThis.requestAnimationFrame, globalThis.cancelAnimationFrame];
    globalThis.requestAnimationFrame = frames;
    globalThis.cancelAnimationFrame = () => {};
    try {
      await run();
    } finally {
      [globalThis.requestAnimationFrame, globalThis.cancelAnimationFrame] = saved;
    }
  };

  it('reports the HUD ready once after 80 ms when no frame is drawn', async () => {
    await withFrames(() => 0, async () => {
      ui.tl.cleanup();
      // Not before the fallback's time, measured from the render on: a slow run's own delays
      // cannot make a correct report look early.
      let reportedAt = null;
      const bridge = scriptedBridge({ hudReady: () => { reportedAt = performance.now(); } });
      const renderedAt = performance.now();
      ui.tl.render(ui.h(ui.lib.ScrollCaptureWindow, { bridge }));
      await ui.tl.screen.findByRole('toolbar');
      await ui.tl.waitFor(() => assert.deepEqual(bridge.callsOf('hudReady'), [CAPTURE]));
      assert.ok(reportedAt - renderedAt >= ui.lib.HUD_READY_FALLBACK_MS - 1, `reported after ${reportedAt - renderedAt} ms`);
      ui.tl.act(() => bridge.emit(state({ revision: 6, phase: 'paused' })));
      await new Promise((r) => setTimeout(r, ui.lib.HUD_READY_FALLBACK_MS * 2));
      assert.deepEqual(bridge.callsOf('hudReady'), [CAPTURE]);
    });
  });

  it('reports the HUD ready after two frames, before the 80 ms', async () => {
    const frames = [];
    await withFrames((step) => { frames.push(step); return frames.length; }, async () => {
      ui.tl.cleanup();
      const bridge = scriptedBridge();
      ui.tl.render(ui.h(ui.lib.ScrollCaptureWindow, { bridge }));
      await ui.tl.screen.findByRole('toolbar');
      await ui.tl.waitFor(() => assert.equal(frames.length, 1));
      frames[0]();
      assert.deepEqual(bridge.callsOf('hudReady'), []);
      frames[1]();
      await ui.tl.waitFor(() => assert.deepEqual(bridge.callsOf('hudReady'), [CAPTURE]));
      await new Promise((r) => setTimeout(r, ui.lib.HUD_READY_FALLBACK_MS * 2));
      assert.deepEqual(bridge.callsOf('hudReady'), [CAPTURE]);
    });
  });

  it('shows the busy indicator while starting and the error notice after a failed start', async () => {
    ui.tl.cleanup();
    const gate = {};
    const hold = new Promise((resolve) => { gate.open = resolve; });
    const bridge = scriptedBridge({ context: async () => { await hold; return CONTEXTS.frame(); } });
    ui.tl.render(ui.h(ui.lib.ScrollCaptureWindow, { bridge }));
    assert.equal(ui.tl.screen.getByRole('status').textContent, 'Preparing scrolling capture…');
    gate.open();
    const alert = await ui.tl.screen.findByRole('alert');
    assert.match(alert.textContent, /Scrolling capture window could not start/);
    assert.match(alert.textContent, /Scroll capture window role mismatch: expected hud, received frame/);
  });

  it('shows the error notice when the HUD ready report fails', async () => {
    ui.tl.cleanup();
    const bridge = scriptedBridge({ hudReady: () => { throw { kind: 'invalid_state', message: '滚动截图控制条已失效', recoverable: true }; } });
    ui.tl.render(ui.h(ui.lib.ScrollCaptureWindow, { bridge }));
    const alert = await ui.tl.screen.findByRole('alert');
    assert.match(alert.textContent, /滚动截图控制条已失效/);
    assert.equal(ui.tl.screen.queryByRole('toolbar'), null);
  });

  it('keeps a frame window an empty frame while starting and after a failure', async () => {
    ui.tl.cleanup();
    const bridge = scriptedBridge({ label: LABELS.frame, context: CONTEXTS.hud() });
    const { container } = ui.tl.render(ui.h(ui.lib.ScrollCaptureWindow, { bridge, initialRole: 'frame' }));
    assert.equal(container.innerHTML, '<div class="scroll-capture-frame" style="position: fixed; inset: 0;"></div>');
    await new Promise((r) => setTimeout(r, 20));
    assert.equal(container.querySelectorAll('*').length, 1);
    assert.equal(ui.tl.screen.queryByRole('alert'), null);
  });

  it('moves the region from a press on a border', async () => {
    ui.tl.cleanup();
    const bridge = scriptedBridge({ label: LABELS.frame, context: CONTEXTS.frame(), actions: { scroll_capture_move_region: ({ y }) => state({ revision: 5, phase: 'paused', regionMoving: true, region: { x: 100, y, width: 600, height: 400 } }) } });
    const { container } = ui.tl.render(ui.h(ui.lib.ScrollCaptureWindow, { bridge, initialRole: 'frame' }));
    await ui.tl.waitFor(() => assert.equal(container.firstChild.dataset.movable, 'true'));
    ui.tl.fireEvent.mouseDown(container.firstChild, { button: 0, screenY: 500 });
    ui.tl.fireEvent.mouseMove(window, { screenY: 450 });
    ui.tl.fireEvent.mouseUp(window);
    await ui.tl.waitFor(() => assert.deepEqual(bridge.callsOf('scroll_capture_move_region'), [{ captureId: CAPTURE, expectedRevision: 4, y: 100 }]));
  });
});

describe('scroll-capture page: the selector', () => {
  const drag = (root, from, to) => {
    ui.tl.fireEvent.mouseDown(root, { button: 0, clientX: from[0], clientY: from[1] });
    ui.tl.fireEvent.mouseMove(window, { clientX: to[0], clientY: to[1] });
    ui.tl.fireEvent.mouseUp(window, { clientX: to[0], clientY: to[1] });
  };
  const renderSelector = async (options = {}) => {
    ui.tl.cleanup();
    const bridge = scriptedBridge({ label: LABELS.selector, context: CONTEXTS.selector(), ...options });
    const saved = [URL.createObjectURL, URL.revokeObjectURL];
    const urls = { made: 0, revoked: [] };
    URL.createObjectURL = () => `blob:selector-${++urls.made}`;
    URL.revokeObjectURL = (url) => urls.revoked.push(url);
    const view = ui.tl.render(ui.h(ui.lib.ScrollCaptureWindow, { bridge }));
    const root = await ui.tl.waitFor(() => {
      const found = document.querySelector('.scroll-capture-selector');
      assert.ok(found);
      return found;
    });
    return { bridge, root, urls, view, restore: () => { [URL.createObjectURL, URL.revokeObjectURL] = saved; } };
  };

  it('draws the preview beneath, reports ready, and takes only regions of the minimum in display pixels', async () => {
    const { bridge, root, urls, view, restore } = await renderSelector({
      actions: { scroll_capture_confirm_region: ({ region }) => state({ revision: 1, phase: 'ready', region }) },
    });
    try {
      assert.equal(root.dataset.selectorKind, 'scroll');
      assert.equal(root.querySelector('img').getAttribute('src'), 'blob:selector-1');
      await ui.tl.waitFor(() => assert.deepEqual(bridge.callsOf('selectorReady'), [CAPTURE]));
      // 150 × 90 CSS pixels at scale 2: 300 × 180, below the 160 × 200 minimum.
      drag(root, [10, 10], [160, 100]);
      ui.tl.fireEvent.keyDown(window, { key: 'Enter' });
      assert.equal((await ui.tl.screen.findByRole('alert')).textContent, 'The region must be at least 160 × 200 pixels');
      assert.deepEqual(bridge.callsOf('scroll_capture_confirm_region'), []);
      // Beyond the display's 500 × 400 CSS pixels: clamped to its 1000 × 800.
      drag(root, [10, 10], [900, 700]);
      ui.tl.fireEvent.dblClick(root);
      await ui.tl.waitFor(() => assert.deepEqual(bridge.callsOf('scroll_capture_confirm_region'), [
        { captureId: CAPTURE, expectedRevision: 0, region: { x: 20, y: 20, width: 980, height: 780 } },
      ]));
      assert.equal(ui.tl.screen.queryByRole('alert'), null);
      view.unmount();
      await new Promise((r) => setTimeout(r, 0));
      assert.deepEqual(urls.revoked, ['blob:selector-1']);
    } finally {
      restore();
    }
  });

  it('says what to do until the first drag', async () => {
    const { root, restore } = await renderSelector();
    try {
      assert.equal(ui.tl.screen.getByRole('note').textContent, 'Drag a region · Enter or double-click starts · Esc cancels');
      drag(root, [10, 10], [300, 300]);
      assert.equal(ui.tl.screen.queryByRole('note'), null);
    } finally {
      restore();
    }
  });

  it('offers the initial region, which Enter confirms as it is', async () => {
    const initialRegion = { x: 40, y: 60, width: 400, height: 500 };
    const { bridge, restore } = await renderSelector({
      context: { ...CONTEXTS.selector(), initialRegion },
      actions: { scroll_capture_confirm_region: ({ region }) => state({ revision: 1, phase: 'ready', region }) },
    });
    try {
      assert.equal(document.querySelector('.scroll-capture-selector-size').textContent, '400 × 500');
      // Drawn back in CSS pixels at scale 2.
      const frame = document.querySelector('.scroll-capture-selector-frame');
      assert.deepEqual([frame.style.left, frame.style.top, frame.style.width, frame.style.height], ['20px', '30px', '200px', '250px']);
      ui.tl.fireEvent.keyDown(window, { key: 'Enter' });
      await ui.tl.waitFor(() => assert.deepEqual(bridge.callsOf('scroll_capture_confirm_region'), [{ captureId: CAPTURE, expectedRevision: 0, region: initialRegion }]));
    } finally {
      restore();
    }
  });

  it('shows a refused confirmation and keeps the rectangle; Escape cancels from the selector', async () => {
    const { bridge, root, restore } = await renderSelector({
      actions: {
        scroll_capture_confirm_region: () => { throw { kind: 'invalid_state', message: '滚动截图区域状态已变化，请重新确认', recoverable: true }; },
        scroll_capture_cancel: () => state({ revision: 1, phase: 'cancelled' }),
      },
    });
    try {
      drag(root, [0, 0], [200, 200]);
      ui.tl.fireEvent.keyDown(window, { key: 'Enter' });
      assert.equal((await ui.tl.screen.findByRole('alert')).textContent, '滚动截图区域状态已变化，请重新确认');
      assert.equal(document.querySelector('.scroll-capture-selector-size').textContent, '400 × 400');
      ui.tl.fireEvent.keyDown(window, { key: 'Escape' });
      await ui.tl.waitFor(() => assert.deepEqual(bridge.callsOf('scroll_capture_cancel'), [{ captureId: CAPTURE, expectedRevision: 0, source: 'selector' }]));
    } finally {
      restore();
    }
  });
});
