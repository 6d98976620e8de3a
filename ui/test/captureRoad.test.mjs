import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';

const ui = componentSuite('testing/captureRoadEntry.ts');

const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 9, 9, 9]);
const RENDERER = 'main-test-renderer';
const RECORD_ID = '1767225600000-42';
const SAVED = { path: '/data/assets/ocr_image/2026/12/screenshot.png', assetFilePk: 7 };

const trigger = (extra = {}) => ({ captureId: 'cap-1767225600000-77-1', shortcutAtMs: 1767225600000, captureMode: 'region', annotate: false, ...extra });
const frozen = { hideMain: true, hideHud: false, language: 'en_US' };

const savedRecord = (record) => ({ ...record, clipboardManuallySaved: false, clipboardCollected: false, lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, hasAnnotation: false, imagePath: SAVED.path });

// A back end that answers a capture's every command as a working one would; `overrides` replaces
// answers, `window` is the main window's state.
function fakeShell(overrides = {}, { window = { is_visible: true, is_minimized: false, is_focused: true } } = {}) {
  const state = { window: { ...window } };
  return scriptedShell({
    register_capture_diagnostics_renderer: () => ({ releasedCaptureCount: 0 }),
    renew_capture_diagnostics_leases: () => ({ renewedCaptureCount: 1, rendererRegistered: true }),
    log_capture_event: () => ({ written: true }),
    complete_capture_session: () => null,
    'plugin:window|is_visible': () => state.window.is_visible,
    'plugin:window|is_minimized': () => state.window.is_minimized,
    'plugin:window|is_focused': () => state.window.is_focused,
    hide_main_window: () => { state.window.is_visible = false; return null; },
    show_main_window: () => { state.window.is_visible = true; return null; },
    set_capture_background_visibility: ({ visible }) => { state.window.is_visible = visible; return null; },
    await_frozen_capture_ready: () => true,
    capture_frozen_screenshot: () => new Uint8Array([1, ...PNG]),
    trigger_screenshot: () => null,
    wait_for_clipboard_change: () => 'changed',
    read_clipboard_image_binary: () => PNG,
    cancel_screenshot_wait: () => null,
    save_ocr_image_binary: () => SAVED,
    copy_image_to_clipboard: () => true,
    write_clipboard_text: () => true,
    local_ocr_status: () => ({ phase: 'ready', model: 'PP-OCRv6 Small' }),
    initialize_local_ocr: () => ({ phase: 'ready', model: 'PP-OCRv6 Small' }),
    recognize_local_ocr_binary: () => ({ text: 'Invoice 42\nTotal 12.50', blocks: [], model: 'PP-OCRv6 Small', elapsed_ms: 30 }),
    finish_ocr_request: () => null,
    create_history_record: ({ record }) => ({ upserted: [savedRecord(record)], removedIds: [], savedRecord: savedRecord(record) }),
    ...overrides,
  });
}

// A clock whose time and interval the test moves.
function manualClock() {
  const clock = { wall: 1767225600500, mono: 1000, timers: [] };
  return Object.assign(clock, {
    now: () => clock.wall,
    monotonic: () => clock.mono,
    setInterval: (callback, ms) => {
      const timer = { callback, ms };
      clock.timers.push(timer);
      return timer;
    },
    clearInterval: (timer) => {
      clock.timers = clock.timers.filter((t) => t !== timer);
    },
    fire: () => {
      for (const t of [...clock.timers]) t.callback();
    },
  });
}

// The page around the road, recording what it was asked to do.
function fakeHost(settings = {}) {
  const host = {
    opened: [],
    sounds: [],
    reports: [],
    risks: 0,
    settings: () => ({ theme: 'light', accent_color: 'emerald', surface_style: 'glass', language: 'en_US', ...settings }),
    viewFacts: () => ({ mainView: 'instant', leftPaneMode: 'image', viewingHistoryActive: true }),
    openRecord: (record, annotate) => host.opened.push({ id: record.id, annotate }),
    // The page's rule: a switch on plays.
    playSound: (feature) => {
      const on = host.settings()[feature] === true;
      if (on) host.sounds.push(feature);
      return on;
    },
    posts: [],
    // The page's rule for desktop notifications: their switch and the feature's.
    postNotification: (feature) => {
      const on = host.settings().notification_system_enabled === true && host.settings()[feature] === true;
      if (on) host.posts.push(feature);
      return on;
    },
    // The tray's sign of a capture kept with the window hidden, asked for.
    signs: 0,
    signKeptWhileHidden: () => {
      host.signs += 1;
    },
    holdQuitRisk: () => {
      host.risks += 1;
      let held = true;
      return () => {
        if (held) host.risks -= 1;
        held = false;
      };
    },
    report: (operation) => host.reports.push(operation),
    waitFrames: () => Promise.resolve(),
    previewUrl: () => 'blob:preview',
    revokePreview: () => {},
  };
  return host;
}

async function startRoad(shell, host = fakeHost(), clock = manualClock()) {
  const client = ui.lib.createClient(shell);
  // The page's engine, over the same client.
  const engine = ui.lib.createLocalEngine(client);
  host.ensureLocalEngine ??= () => engine.ensureReady();
  const road = ui.lib.createCaptureRoad(client, host, { rendererInstanceId: RENDERER, clock, newRecordId: () => RECORD_ID });
  await road.start();
  return { road, host, clock, client };
}

const logged = (shell) => shell.argsOf('log_capture_event').map((a) => a.event);
const finals = (shell, captureId) => logged(shell).filter((e) => e.stage === 'final_outcome' && (captureId === undefined || e.captureId === captureId));
const stages = (shell, captureId) => logged(shell).filter((e) => e.captureId === captureId).map((e) => e.stage);

async function until(probe, what, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    if (probe()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 2));
  }
}

// Emits the trigger and waits for its capture to end.
async function capture(shell, payload = trigger()) {
  shell.emit('screenshot-shortcut-triggered', payload);
  await until(() => finals(shell, payload.captureId).length > 0, `the final outcome of ${payload.captureId}`);
  // Whatever the road does after its final outcome (the session's completion) settles first.
  await new Promise((r) => setTimeout(r, 5));
}

// A scrolling capture the back end runs by itself: the start announces the session, answers, and
// the given states follow.
const SCROLL_ID = 'scroll-1767225600000-0';
const scrollTrigger = trigger({ captureMode: 'scroll_manual' });
const scrollState = (extra = {}) => ({
  captureId: SCROLL_ID, revision: 1, phase: 'selecting', keyboardControls: false, regionMoving: false,
  frameCount: 0, capturedHeight: null, result: null, error: null, ...extra,
});
const SCROLL_RESULT = { path: '/data/assets/scrolling/tall.png', assetFilePk: SAVED.assetFilePk, width: 800, height: 4000, frameCount: 12, status: 'complete', partialReason: null };
function scrollShell(states, overrides = {}) {
  return (emit) => ({
    start_scroll_capture: () => {
      emit('scroll-capture-state-changed', scrollState());
      setTimeout(() => { for (const state of states) emit('scroll-capture-state-changed', state); }, 2);
      return { captureId: SCROLL_ID, phase: 'selecting', diagnosticCaptureId: scrollTrigger.captureId };
    },
    read_image_asset_binary: () => PNG,
    ...overrides,
  });
}

// A model server's settings, and a server that stages an image and streams its text.
const MODEL_SETTINGS = {
  ollama_host: 'http://127.0.0.1:11500', selected_model: 'glm-ocr:latest', ollama_num_ctx: 8192,
  llama_cpp_host: 'http://localhost:8080', llama_cpp_model: '', custom_prompt: 'Read the text.', ocr_prompt_profile: 'glm_ocr',
};
const MODEL_SERVER = {
  stage_ocr_image: ({ headers }) => `${headers['x-ocr-request-id']}:1`,
  stream_ocr: () => 'Invoice 42 by the model',
};

describe('the capture road: how each capture ends', () => {
  const frozenTrigger = trigger({ frozen });
  const rows = [
    { name: 'frozen: a region', trigger: frozenTrigger, outcome: 'completed', record: 'Invoice 42\nTotal 12.50' },
    { name: 'frozen: an image of a capture superseded since', trigger: frozenTrigger, shell: { capture_frozen_screenshot: () => new Uint8Array([2, ...PNG]) }, outcome: 'superseded', record: 'Invoice 42\nTotal 12.50', copies: 0 },
    { name: 'frozen: the selection cancelled', trigger: frozenTrigger, shell: { capture_frozen_screenshot: () => new Uint8Array([0]) }, outcome: 'cancelled' },
    { name: 'frozen: superseded before the image', trigger: frozenTrigger, shell: { capture_frozen_screenshot: () => new Uint8Array([3]) }, outcome: 'superseded' },
    { name: 'frozen: the selection failed', trigger: frozenTrigger, shell: { capture_frozen_screenshot: () => { throw 'FROZEN_CAPTURE_SELECTOR_TIMEOUT'; } }, outcome: 'failed', errorKind: 'tool_invoke_failed', notice: 'failed' },
    { name: 'frozen: frames never ready (superseded)', trigger: frozenTrigger, shell: { await_frozen_capture_ready: () => false }, outcome: 'superseded' },
    { name: 'frozen: the freeze failed', trigger: frozenTrigger, shell: { await_frozen_capture_ready: () => { throw 'FROZEN_CAPTURE_DISPLAY_LIMIT'; } }, outcome: 'failed', errorKind: 'tool_invoke_failed', notice: 'failed' },
    { name: 'tool: a screenshot on the clipboard', outcome: 'completed', record: 'Invoice 42\nTotal 12.50' },
    { name: 'tool: the tool cancelled', shell: { wait_for_clipboard_change: () => 'cancelled' }, outcome: 'cancelled' },
    { name: 'tool: no screenshot in time', shell: { wait_for_clipboard_change: () => 'timeout' }, outcome: 'timeout', notice: 'timeout' },
    { name: 'tool: no image on the clipboard', shell: { read_clipboard_image_binary: () => { throw 'clipboard contains no image'; } }, outcome: 'no_image', errorKind: 'clipboard_image_missing', notice: 'no_image' },
    { name: 'tool: the clipboard could not be read', shell: { read_clipboard_image_binary: () => { throw 'clipboard is busy'; } }, outcome: 'failed', errorKind: 'clipboard_read_failed', notice: 'failed' },
    { name: 'tool: the tool did not start', shell: { trigger_screenshot: () => { throw 'Failed to launch screencapture: No such file or directory (os error 2)'; } }, outcome: 'failed', errorKind: 'tool_invoke_failed', notice: 'failed' },
    { name: 'the image could not be saved', shell: { save_ocr_image_binary: () => { throw 'OCR image is empty'; } }, outcome: 'failed', errorKind: 'asset_save_failed', notice: 'failed' },
    { name: 'recognition failed: the image is kept', shell: { recognize_local_ocr_binary: () => { throw 'model file missing'; } }, outcome: 'preserved', record: '', notice: 'ocr_failed' },
    { name: 'the record could not be made', shell: { create_history_record: () => { throw 'SQLite 错误：disk I/O error'; } }, outcome: 'failed', errorKind: 'history_create_failed', notice: 'failed', attempts: 1 },
    { name: 'a model engine: the streamed text is the record', trigger: trigger({ ocrEngine: 'ollama', copyMode: 'image' }), settings: MODEL_SETTINGS, shell: MODEL_SERVER, outcome: 'completed', record: 'Invoice 42 by the model' },
    { name: 'a model engine whose model is not loaded: the image is kept', trigger: trigger({ ocrEngine: 'ollama' }), settings: MODEL_SETTINGS, shell: { ...MODEL_SERVER, stream_ocr: () => { throw 'MODEL_NOT_LOADED'; } }, outcome: 'preserved', record: '', notice: 'ocr_failed' },
    { name: 'a model engine without a model: the image is kept, nothing is sent', trigger: trigger({ ocrEngine: 'llama_cpp' }), shell: MODEL_SERVER, outcome: 'preserved', record: '', notice: 'ocr_failed', staged: 0 },
    { name: 'recognition off and no text wanted', settings: { ocr_enabled: false, screenshot_copy_mode: 'image' }, outcome: 'completed', record: '', recognised: false },
    { name: 'scrolling: a tall image', trigger: scrollTrigger, shell: scrollShell([scrollState({ revision: 2, phase: 'capturing', frameCount: 3 }), scrollState({ revision: 3, phase: 'completed', frameCount: 12, result: SCROLL_RESULT })]), outcome: 'completed', record: 'Invoice 42\nTotal 12.50', saves: 0 },
    { name: 'scrolling: a partial image', trigger: scrollTrigger, shell: scrollShell([scrollState({ revision: 4, phase: 'partial', frameCount: 5, result: { ...SCROLL_RESULT, status: 'partial', partialReason: 'capture_limit_reached' } })]), outcome: 'completed', record: 'Invoice 42\nTotal 12.50', saves: 0 },
    { name: 'scrolling: the image read back fails, the record keeps it', trigger: scrollTrigger, shell: scrollShell([scrollState({ revision: 3, phase: 'completed', result: SCROLL_RESULT })], { read_image_asset_binary: () => { throw 'Image asset not found'; } }), outcome: 'preserved', record: '', saves: 0, recognised: false },
    { name: 'scrolling: cancelled', trigger: scrollTrigger, shell: scrollShell([scrollState({ revision: 2, phase: 'cancelled' })]), outcome: 'cancelled' },
    { name: 'scrolling: a failure it cannot go on from', trigger: scrollTrigger, shell: scrollShell([scrollState({ revision: 2, phase: 'error', error: { kind: 'save_failed', recoverable: false, canSavePartial: false, detail: 'stitched PNG could not be persisted' } })]), outcome: 'failed', errorKind: 'scroll_capture_failed', notice: 'failed' },
    { name: 'scrolling: the start refused', trigger: scrollTrigger, shell: () => ({ start_scroll_capture: () => { throw { kind: 'busy', message: '已有滚动截图正在进行', recoverable: true }; } }), outcome: 'failed', errorKind: 'tool_invoke_failed', notice: 'failed' },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const emitter = {};
      const shell = fakeShell(typeof row.shell === 'function' ? row.shell((event, payload) => emitter.emit(event, payload)) : row.shell);
      emitter.emit = shell.emit;
      const { road, host } = await startRoad(shell, fakeHost(row.settings));
      const payload = row.trigger ?? trigger();
      await capture(shell, payload);

      const ends = finals(shell, payload.captureId);
      assert.equal(ends.length, 1, 'exactly one final outcome');
      assert.equal(ends[0].outcome, row.outcome);
      assert.equal(ends[0].errorKind, row.errorKind);
      assert.deepEqual(shell.argsOf('log_capture_event').map((a) => a.rendererInstanceId), shell.argsOf('log_capture_event').map(() => RENDERER));
      const created = shell.argsOf('create_history_record');
      if (row.record === undefined) {
        assert.equal(created.length, row.attempts ?? 0);
        assert.equal(ends[0].recordId, undefined);
      } else {
        assert.equal(created.length, 1);
        assert.equal(created[0].record.result, row.record);
        assert.equal(created[0].record.imageAssetFilePk, SAVED.assetFilePk);
        assert.equal(created[0].captureId, payload.captureId);
        assert.equal(ends[0].recordId, RECORD_ID);
        assert.equal(ends[0].assetFilePk, SAVED.assetFilePk);
      }
      if (row.recognised === false) assert.equal(shell.argsOf('recognize_local_ocr_binary').length, 0);
      if (row.saves !== undefined) assert.equal(shell.argsOf('save_ocr_image_binary').length, row.saves);
      if (row.staged !== undefined) assert.equal(shell.argsOf('stage_ocr_image').length + shell.argsOf('stream_ocr').length, row.staged);
      // A recognition that started is always ended.
      const started = shell.argsOf('recognize_local_ocr_binary').length + (payload.ocrEngine !== undefined && payload.ocrEngine !== 'local' ? 1 : 0);
      assert.equal(shell.argsOf('finish_ocr_request').length, started);
      if (row.copies !== undefined) {
        assert.equal(shell.argsOf('write_clipboard_text').length + shell.argsOf('copy_image_to_clipboard').length, row.copies);
      }
      assert.equal(road.view().notice?.code, row.notice);
      assert.equal(road.view().capture, null);
      assert.equal(host.risks, 0, 'the quit risk is released');
      // Logged outcomes end the session themselves; nothing is completed twice.
      assert.equal(shell.argsOf('complete_capture_session').length, 0);
      road.stop();
    });
  }
});

describe('the capture road: the steps of a capture', () => {
  it('recognises through the model server the settings name: stages the image, streams it, stores the text with engine and model', async () => {
    const cases = [
      // [engine, settings, the stream's arguments besides those every engine sends, the model stored]
      ['ollama', MODEL_SETTINGS, { host: 'http://127.0.0.1:11500', model: 'glm-ocr:latest', numCtx: 8192, ocrProfile: 'glm_ocr' }, 'glm-ocr:latest'],
      // llama.cpp takes no context size; the profile "auto" is the general shape, sent as none.
      ['llama_cpp', { ...MODEL_SETTINGS, llama_cpp_model: 'HunyuanOCR', ocr_prompt_profile: 'auto' }, { host: 'http://localhost:8080', model: 'HunyuanOCR' }, 'HunyuanOCR'],
    ];
    for (const [engine, settings, expected, model] of cases) {
      const shell = fakeShell(MODEL_SERVER);
      const { road } = await startRoad(shell, fakeHost({ ...settings, ocr_engine: engine }));
      const payload = trigger();
      const id = payload.captureId;
      await capture(shell, payload);
      assert.equal(finals(shell, id)[0].outcome, 'completed', engine);
      const [staged] = shell.argsOf('stage_ocr_image');
      assert.deepEqual([...staged.body], [...PNG], engine);
      assert.deepEqual(staged.headers, { 'x-ocr-request-id': `ocr-${id}` }, engine);
      const [streamed] = shell.argsOf('stream_ocr');
      assert.equal(typeof streamed.onEvent, 'number', engine);
      const { onEvent, ...args } = streamed;
      assert.deepEqual(args, { requestId: `ocr-${id}`, captureId: id, engine, prompt: 'Read the text.', images: [], imageIds: [`ocr-${id}:1`], ...expected }, engine);
      assert.equal(shell.argsOf('recognize_local_ocr_binary').length, 0, engine);
      const [created] = shell.argsOf('create_history_record');
      assert.deepEqual([created.record.result, created.record.engine, created.record.model], ['Invoice 42 by the model', engine, model], engine);
      assert.deepEqual(shell.argsOf('finish_ocr_request'), [{ requestId: `ocr-${id}` }], engine);
      assert.deepEqual(stages(shell, id).filter((stage) => stage.startsWith('ocr_')), ['ocr_queued', 'ocr_started', 'ocr_completed'], engine);
      assert.equal(logged(shell).find((e) => e.stage === 'ocr_completed').ocrEngine, engine);
      road.stop();
    }
  });

  it('logs the stages of a tool capture in order, copies, recognises, makes and shows the record', async () => {
    const shell = fakeShell();
    const { road, host, clock } = await startRoad(shell, fakeHost({ silent_screenshot: false, screenshot_copy_mode: 'image_path', notify_ocr_done: true }));
    clock.mono = 1000;
    shell.emit('screenshot-shortcut-triggered', trigger());
    await until(() => finals(shell).length === 1, 'the final outcome');
    const id = trigger().captureId;
    assert.deepEqual(stages(shell, id), [
      'listener_received', 'capture_flow_started',
      'window_hide_started', 'window_hidden', 'wait_started', 'wait_finished',
      'tool_invoke_started', 'tool_invoked', 'clipboard_wait_started',
      'window_restore_started', 'window_restored',
      'preview_updated', 'image_persist_started', 'image_persist_finished',
      'copy_started', 'copy_completed',
      'ocr_queued', 'ocr_started', 'ocr_completed',
      'history_create_started', 'history_create_completed',
      'capture_completed', 'final_outcome',
    ]);
    const first = logged(shell)[0];
    assert.equal(first.shortcutToFrontendMs, 500);
    assert.deepEqual([first.windowVisible, first.windowMinimized, first.windowFocused], [true, false, true]);
    assert.deepEqual([first.copyMode, first.ocrEngine, first.mainView, first.leftPaneMode], ['image_path', 'local', 'instant', 'image']);
    assert.deepEqual(shell.argsOf('trigger_screenshot'), [{ captureId: id, rendererInstanceId: RENDERER }]);
    assert.deepEqual(shell.argsOf('wait_for_clipboard_change'), [{ timeoutMs: 120000, captureId: id }]);
    const [save] = shell.argsOf('save_ocr_image_binary');
    assert.equal(save.headers['x-capture-id'], id);
    assert.match(save.headers['x-ocr-filename'], /^screenshot-\d{8}-\d{6}\.png$/);
    const [ocr] = shell.argsOf('recognize_local_ocr_binary');
    assert.deepEqual(ocr.headers, { 'x-ocr-request-id': `ocr-${id}`, 'x-capture-id': id });
    assert.deepEqual(shell.argsOf('finish_ocr_request'), [{ requestId: `ocr-${id}` }]);
    assert.deepEqual(shell.argsOf('write_clipboard_text'), [{ text: SAVED.path, captureId: id }]);
    assert.deepEqual(shell.argsOf('hide_main_window').length, 1);
    // Not silent: the window comes back in front and the record opens, with the recognition's sound.
    assert.equal(shell.argsOf('show_main_window').length, 2);
    assert.deepEqual(host.opened, [{ id: RECORD_ID, annotate: false }]);
    assert.deepEqual(host.sounds, ['notify_ocr_done'], 'one sound: the recognition\'s');
    assert.equal(host.signs, 0, 'the window shown is the sign');
    road.stop();
  });

  it('copies the recognised text only after the record exists, and skips a copy a newer capture refused', async () => {
    const shell = fakeShell({ write_clipboard_text: () => false });
    const { road, host } = await startRoad(shell, fakeHost({ screenshot_copy_mode: 'ocr_plaintext', notify_ocr_done: false, notify_screenshot: true }));
    await capture(shell);
    const id = trigger().captureId;
    assert.deepEqual(host.sounds, ['notify_screenshot']);
    const order = stages(shell, id);
    assert.ok(order.indexOf('history_create_completed') < order.indexOf('copy_started'));
    assert.equal(order[order.indexOf('copy_started') + 1], 'copy_skipped');
    assert.deepEqual(shell.argsOf('write_clipboard_text'), [{ text: 'Invoice 42\nTotal 12.50', captureId: id }]);
    assert.equal(finals(shell)[0].outcome, 'completed');
    assert.equal(road.view().notice, null, 'a refused copy is no failure');
    road.stop();
  });

  it('posts one desktop notification per capture: the recognition’s when it found text and asks for one, else the screenshot’s', async () => {
    // [settings, the notifications posted]
    const cases = [
      [{ screenshot_copy_mode: 'ocr_plaintext', notify_ocr_done: true, notify_screenshot: true }, ['notify_ocr_done']],
      [{ screenshot_copy_mode: 'ocr_plaintext', notify_ocr_done: false, notify_screenshot: true }, ['notify_screenshot']],
      [{ screenshot_copy_mode: 'image_path', ocr_enabled: false, notify_ocr_done: true, notify_screenshot: true }, ['notify_screenshot']],
      [{ screenshot_copy_mode: 'ocr_plaintext', notify_ocr_done: false, notify_screenshot: false }, []],
    ];
    for (const [settings, posted] of cases) {
      const shell = fakeShell();
      const { road, host } = await startRoad(shell, fakeHost({ notification_system_enabled: true, ...settings }));
      await capture(shell);
      assert.deepEqual(host.posts, posted, JSON.stringify(settings));
      road.stop();
    }
    // Desktop notifications off: none, whatever the features ask.
    const shell = fakeShell();
    const { road, host } = await startRoad(shell, fakeHost({ screenshot_copy_mode: 'ocr_plaintext', notify_ocr_done: true, notify_screenshot: true }));
    await capture(shell);
    assert.deepEqual(host.posts, []);
    assert.deepEqual(host.sounds, ['notify_ocr_done'], 'the sound keeps its own rule');
    road.stop();
  });

  it('tells a failed copy and still completes the capture', async () => {
    const shell = fakeShell({ copy_image_to_clipboard: () => { throw "Failed to read image '/x.png': gone"; } });
    const { road, host } = await startRoad(shell, fakeHost({ screenshot_copy_mode: 'image' }));
    await capture(shell);
    assert.deepEqual(shell.argsOf('copy_image_to_clipboard'), [{ path: SAVED.path, assetFilePk: SAVED.assetFilePk, captureId: trigger().captureId }]);
    assert.equal(finals(shell)[0].outcome, 'completed');
    assert.equal(road.view().notice.code, 'copy_failed');
    assert.ok(host.reports.includes('clipboard_write'));
    road.stop();
  });

  it('loads a cold engine before recognising', async () => {
    let phase = 'cold';
    const shell = fakeShell({
      local_ocr_status: () => ({ phase, model: 'PP-OCRv6 Small' }),
      initialize_local_ocr: () => { phase = 'ready'; return { phase, model: 'PP-OCRv6 Small' }; },
    });
    const { road } = await startRoad(shell);
    await capture(shell);
    const order = shell.calls.map((c) => c[0]);
    assert.ok(order.indexOf('initialize_local_ocr') < order.indexOf('recognize_local_ocr_binary'));
    assert.equal(finals(shell)[0].outcome, 'completed');
    road.stop();
  });

  it('opens an annotated capture in the editor, even when silent', async () => {
    const shell = fakeShell();
    const { road, host } = await startRoad(shell, fakeHost({ silent_screenshot: true }));
    await capture(shell, trigger({ annotate: true }));
    assert.deepEqual(host.opened, [{ id: RECORD_ID, annotate: true }]);
    assert.equal(host.signs, 0);  // the editor shows the window
    road.stop();
  });

  // One rule with the scrolling capture's: a silent capture that kept its image leaves the window
  // hidden and says where the record went; one that ended without an image brings it back.
  it('keeps a silent capture out of sight: the window stays hidden, nothing opens, the notification tells', async () => {
    const shell = fakeShell();
    const { road, host } = await startRoad(shell, fakeHost({ silent_screenshot: true, notification_system_enabled: true, notify_screenshot: true, screenshot_copy_mode: 'none', ocr_enabled: false }));
    await capture(shell);
    assert.deepEqual(shell.argsOf('set_capture_background_visibility'), [{ visible: false }]);
    assert.equal(shell.argsOf('show_main_window').length, 0);
    assert.ok(stages(shell, trigger().captureId).includes('show_skipped'));
    assert.deepEqual(host.opened, []);
    assert.deepEqual(host.posts, ['notify_screenshot']);
    // And the tray says it where no notification service answers.
    assert.equal(host.signs, 1);
    road.stop();
  });

  it('brings a silent capture\'s window back when the capture ends without an image', async () => {
    for (const [name, overrides, outcome] of [
      ['cancelled in the tool', { wait_for_clipboard_change: () => 'cancelled' }, 'cancelled'],
      ['no image on the clipboard', { read_clipboard_image_binary: () => { throw 'clipboard contains no image'; } }, 'no_image'],
      ['the tool failed', { trigger_screenshot: () => { throw 'tool missing'; } }, 'failed'],
    ]) {
      const shell = fakeShell(overrides);
      const { road } = await startRoad(shell, fakeHost({ silent_screenshot: true }));
      await capture(shell);
      assert.equal(finals(shell)[0].outcome, outcome, name);
      assert.deepEqual(shell.argsOf('set_capture_background_visibility'), [{ visible: false }], name);
      assert.equal(shell.argsOf('show_main_window').length, 1, name);
      road.stop();
    }
  });

  it('leaves a window that was minimised or hidden before as it was', async () => {
    for (const window of [{ is_visible: true, is_minimized: true, is_focused: false }, { is_visible: false, is_minimized: false, is_focused: false }]) {
      const shell = fakeShell({}, { window });
      const { road } = await startRoad(shell, fakeHost({ silent_screenshot: true }));
      await capture(shell);
      const id = trigger().captureId;
      assert.ok(stages(shell, id).includes('hide_skipped'));
      assert.ok(stages(shell, id).includes('show_skipped'));
      assert.equal(shell.argsOf('set_capture_background_visibility').length + shell.argsOf('hide_main_window').length + shell.argsOf('show_main_window').length, 0);
      road.stop();
    }
  });

  it('brings back the window the frozen selection hid', async () => {
    const shell = fakeShell({
      // The selection hides the shown window itself.
      capture_frozen_screenshot: () => { shellState.visible = false; return new Uint8Array([1, ...PNG]); },
      'plugin:window|is_visible': () => shellState.visible,
    });
    const shellState = { visible: true };
    const { road } = await startRoad(shell, fakeHost({ silent_screenshot: false }));
    await capture(shell, trigger({ frozen }));
    assert.deepEqual(shell.argsOf('capture_frozen_screenshot'), [{ captureId: trigger().captureId, rendererInstanceId: RENDERER, backgroundMain: false }]);
    assert.ok(stages(shell, trigger().captureId).includes('window_restored'));
    road.stop();
  });
});

describe('the capture road: triggers, supersedes, leases', () => {
  const second = trigger({ captureId: 'cap-1767225600900-77-2', shortcutAtMs: 1767225600900 });

  it('takes a trigger delivered twice once', async () => {
    const shell = fakeShell();
    const { road } = await startRoad(shell);
    shell.emit('screenshot-shortcut-triggered', trigger());
    await capture(shell);
    await new Promise((r) => setTimeout(r, 20));
    assert.equal(shell.argsOf('trigger_screenshot').length, 1);
    assert.equal(finals(shell).length, 1);
    road.stop();
  });

  it('refuses a trigger it cannot read and reports it', async () => {
    const shell = fakeShell();
    const { road, host } = await startRoad(shell);
    shell.emit('screenshot-shortcut-triggered', { captureId: 7, captureMode: 'region' });
    await new Promise((r) => setTimeout(r, 10));
    assert.equal(shell.argsOf('trigger_screenshot').length, 0);
    assert.deepEqual(host.reports, ['frontend_error']);
    road.stop();
  });

  it('a newer trigger supersedes a tool capture still waiting; the newer one ends as a record', async () => {
    const firstWait = deferred();
    let waits = 0;
    const shell = fakeShell({
      wait_for_clipboard_change: () => (++waits === 1 ? firstWait.promise : 'changed'),
      // The newer wait moves the generation on: the older one ends cancelled.
      trigger_screenshot: ({ captureId }) => {
        if (captureId === second.captureId) firstWait.resolve('cancelled');
        return null;
      },
    });
    const { road } = await startRoad(shell);
    shell.emit('screenshot-shortcut-triggered', trigger());
    await until(() => waits === 1, 'the first wait');
    await capture(shell, second);
    await until(() => finals(shell, trigger().captureId).length === 1, 'the first final outcome');
    assert.equal(finals(shell, trigger().captureId)[0].outcome, 'superseded');
    assert.equal(finals(shell, second.captureId)[0].outcome, 'completed');
    assert.deepEqual(shell.argsOf('create_history_record').map((a) => a.captureId), [second.captureId]);
    road.stop();
  });

  it('a capture superseded after its image still becomes a record, without copy, editor or window', async () => {
    const recognised = deferred();
    let runs = 0;
    const shell = fakeShell({
      recognize_local_ocr_binary: () => (++runs === 1 ? recognised.promise : { text: 'newer', blocks: [], model: 'PP-OCRv6 Small', elapsed_ms: 1 }),
    });
    const { road, host } = await startRoad(shell, fakeHost({ silent_screenshot: false, screenshot_copy_mode: 'ocr_plaintext' }));
    shell.emit('screenshot-shortcut-triggered', trigger({ annotate: true }));
    await until(() => runs === 1, 'the first recognition');
    await capture(shell, second);
    recognised.resolve({ text: 'older', blocks: [], model: 'PP-OCRv6 Small', elapsed_ms: 1 });
    await until(() => finals(shell, trigger().captureId).length === 1, 'the first final outcome');
    await new Promise((r) => setTimeout(r, 5));
    const first = finals(shell, trigger().captureId)[0];
    assert.equal(first.outcome, 'superseded');
    assert.equal(first.recordId, RECORD_ID);
    assert.deepEqual(shell.argsOf('create_history_record').map((a) => a.record.result).sort(), ['newer', 'older']);
    assert.deepEqual(shell.argsOf('write_clipboard_text').map((a) => a.text), ['newer']);
    assert.deepEqual(host.opened.map((o) => o.annotate), [false], 'only the newer capture opens');
    road.stop();
  });

  it('ends a frozen capture superseded while its selection was open', async () => {
    const answer = deferred();
    const shell = fakeShell({ capture_frozen_screenshot: ({ captureId }) => (captureId === trigger().captureId ? answer.promise : new Uint8Array([1, ...PNG])) });
    const { road } = await startRoad(shell);
    shell.emit('screenshot-shortcut-triggered', trigger({ frozen }));
    await until(() => shell.argsOf('capture_frozen_screenshot').length === 1, 'the selection');
    shell.emit('screenshot-shortcut-triggered', { ...second, frozen });
    answer.resolve(new Uint8Array([3]));
    await until(() => finals(shell).length === 2, 'both final outcomes');
    assert.deepEqual(Object.fromEntries(finals(shell).map((e) => [e.captureId, e.outcome])), { [trigger().captureId]: 'superseded', [second.captureId]: 'completed' });
    road.stop();
  });

  it('registers with no ids after it listens, renews every minute with the captures in flight, and registers again when replaced', async () => {
    const wait = deferred();
    let registered = true;
    const shell = fakeShell({
      wait_for_clipboard_change: () => wait.promise,
      renew_capture_diagnostics_leases: () => ({ renewedCaptureCount: 1, rendererRegistered: registered }),
    });
    const { road, clock } = await startRoad(shell);
    assert.deepEqual(shell.argsOf('register_capture_diagnostics_renderer'), [{ rendererInstanceId: RENDERER, captureIds: [] }]);
    assert.equal(clock.timers[0].ms, 60000);
    shell.emit('screenshot-shortcut-triggered', trigger());
    // Taking a trigger renews at once.
    await until(() => shell.argsOf('renew_capture_diagnostics_leases').length === 1, 'the renewal after the trigger');
    assert.deepEqual(shell.argsOf('renew_capture_diagnostics_leases')[0], { rendererInstanceId: RENDERER, captureIds: [trigger().captureId] });
    registered = false;
    clock.fire();
    await until(() => shell.argsOf('register_capture_diagnostics_renderer').length === 2, 'the second registration');
    assert.deepEqual(shell.argsOf('register_capture_diagnostics_renderer')[1], { rendererInstanceId: RENDERER, captureIds: [trigger().captureId] });
    wait.resolve('timeout');
    await until(() => finals(shell).length === 1, 'the final outcome');
    registered = true;
    clock.fire();
    await until(() => shell.argsOf('renew_capture_diagnostics_leases').length === 3, 'the idle renewal');
    assert.deepEqual(shell.argsOf('renew_capture_diagnostics_leases')[2].captureIds, []);
    road.stop();
    assert.equal(clock.timers.length, 0);
  });

  it('completes the session itself when the log does not write the final outcome', async () => {
    const shell = fakeShell({ log_capture_event: () => ({ written: false }), complete_capture_session: () => { throw 'capture session is no longer owned by this window'; } });
    const { road } = await startRoad(shell);
    await capture(shell);
    assert.deepEqual(shell.argsOf('complete_capture_session'), [{ captureId: trigger().captureId, rendererInstanceId: RENDERER }]);
    assert.equal(road.view().notice, null, 'a refused completion is ignored');
    road.stop();
  });

  it('logs no record id of another form', () => {
    assert.equal(ui.lib.isLoggableRecordId(ui.lib.newRecordId(1767225600000)), true);
    for (const id of ['1767225600000-', 'ocr-1767225600000-1', '1767225600000-12345678901', '176722560000-1']) assert.equal(ui.lib.isLoggableRecordId(id), false, id);
  });

  it('plans from the trigger first and the settings after', () => {
    const plan = ui.lib.planCapture(trigger({ copyMode: 'image', ocrEngine: 'llama_cpp' }), { screenshot_copy_mode: 'ocr_plaintext', ocr_engine: 'local', ocr_enabled: false });
    assert.deepEqual([plan.copyMode, plan.engine, plan.recognise], ['image', 'llama_cpp', false]);
    const text = ui.lib.planCapture(trigger(), { screenshot_copy_mode: 'ocr_markdown', ocr_enabled: false });
    assert.deepEqual([text.copyMode, text.recognise], ['ocr_markdown', true], 'a text copy needs the recognition');
    const defaults = ui.lib.planCapture(trigger(), null);
    assert.deepEqual([defaults.copyMode, defaults.engine, defaults.recognise, defaults.silent, defaults.hideOnScreenshot], ['image_path', 'local', true, true, true]);
  });
});

describe('the title bar during a capture', () => {
  const render = (shell, host = {}) => {
    const client = ui.lib.createClient(shell);
    return ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: 'en_US' },
      ui.h(ui.lib.ClientContext.Provider, { value: client },
        ui.h(ui.lib.DrawerHost, null, ui.h(ui.lib.LocalEngineProvider, null, ui.h(ui.lib.CaptureRoadProvider, { settings: { theme: 'light', accent_color: 'emerald', surface_style: 'glass', language: 'en_US', ...host } },
          ui.h(ui.lib.CaptureControls)))))));
  };
  const controls = (extra = {}) => ({
    get_clipboard_collection_status: () => ({ enabled: false, state: 'off', savedCount: 0, countAvailable: false }),
    local_ocr_status: () => ({ phase: 'ready', model: 'PP-OCRv6 Small' }),
    get_screenshot_recording_hud: () => null,
    request_screenshot_capture: () => null,
    ...extra,
  });

  it('shows the step of the capture, cancels the tool from the window, and holds the quit risk meanwhile', async () => {
    ui.tl.cleanup();
    const wait = deferred();
    const shell = fakeShell(controls({ wait_for_clipboard_change: () => wait.promise, cancel_screenshot_wait: () => { wait.resolve('cancelled'); return null; } }));
    render(shell);
    await until(() => shell.argsOf('register_capture_diagnostics_renderer').length === 1, 'the registration');
    const [registration] = shell.argsOf('register_capture_diagnostics_renderer');
    assert.match(registration.rendererInstanceId, /^main-[0-9a-f-]{36}$/);
    ui.tl.act(() => shell.emit('screenshot-shortcut-triggered', trigger()));
    await ui.tl.screen.findByText('Waiting for the screenshot…');
    assert.deepEqual(ui.lib.quitRisks.reasons(), ['capture-running']);
    ui.tl.fireEvent.click(await ui.tl.screen.findByRole('button', { name: 'Cancel the screenshot' }));
    await until(() => finals(shell).length === 1, 'the final outcome');
    assert.equal(finals(shell)[0].outcome, 'cancelled');
    await ui.tl.waitFor(() => assert.equal(ui.tl.screen.queryByText('Waiting for the screenshot…'), null));
    assert.deepEqual(shell.argsOf('cancel_screenshot_wait'), [{ captureId: trigger().captureId }]);
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    // A capture that ended before its recognition neither read nor loaded the engine: the title
    // bar's one read at mount is all.
    assert.equal(shell.argsOf('local_ocr_status').length, 1);
    assert.equal(shell.argsOf('initialize_local_ocr').length, 0);
    // A cancel is the person's own choice: nothing to tell.
    assert.equal(ui.tl.screen.queryByRole('alert'), null);
  });

  it('tells a failed capture with the reason in words, until closed', async () => {
    ui.tl.cleanup();
    const shell = fakeShell(controls({ capture_frozen_screenshot: () => { throw 'FROZEN_CAPTURE_SELECTOR_TIMEOUT'; } }));
    render(shell);
    await until(() => shell.argsOf('register_capture_diagnostics_renderer').length === 1, 'the registration');
    ui.tl.act(() => shell.emit('screenshot-shortcut-triggered', trigger({ frozen })));
    const alert = await ui.tl.screen.findByRole('alert');
    assert.equal(alert.querySelector('.inline-notice-text').textContent, 'The screenshot failed: The region selection did not open in time.');
    ui.tl.fireEvent.click(ui.tl.within(alert).getByRole('button', { name: 'Dismiss' }));
    await ui.tl.waitFor(() => assert.equal(ui.tl.screen.queryByRole('alert'), null));
  });

  const engineState = () => document.querySelector('.capture-ocr .capture-status')?.textContent ?? null;

  it('loads a cold engine through the page engine, which the title bar shows loading, then recognises', async () => {
    ui.tl.cleanup();
    let phase = 'cold';
    const load = deferred();
    const shell = fakeShell(controls({
      local_ocr_status: () => ({ phase, model: 'PP-OCRv6 Small' }),
      initialize_local_ocr: () => load.promise.then(() => {
        phase = 'ready';
        return { phase, model: 'PP-OCRv6 Small' };
      }),
    }));
    render(shell);
    await ui.tl.waitFor(() => assert.equal(engineState(), 'Text recognition not loaded'));
    // Nothing is loaded before a recognition asks for it.
    assert.equal(shell.argsOf('initialize_local_ocr').length, 0);
    assert.equal(ui.tl.screen.queryByRole('button', { name: 'Load text recognition again' }), null);

    ui.tl.act(() => shell.emit('screenshot-shortcut-triggered', trigger()));
    await ui.tl.waitFor(() => assert.equal(engineState(), 'Loading text recognition…'));
    assert.equal(shell.argsOf('initialize_local_ocr').length, 1);
    assert.equal(shell.argsOf('recognize_local_ocr_binary').length, 0, 'the run waits for the load');

    await ui.tl.act(async () => load.resolve());
    await until(() => finals(shell).length === 1, 'the final outcome');
    assert.equal(finals(shell)[0].outcome, 'completed');
    await ui.tl.waitFor(() => assert.equal(engineState(), 'Text recognition ready'));
    assert.equal(shell.argsOf('recognize_local_ocr_binary').length, 1);
    assert.equal(shell.argsOf('initialize_local_ocr').length, 1);
  });

  it('keeps the capture without text when the load fails, says why in words and offers to load again', async () => {
    ui.tl.cleanup();
    let state = { phase: 'cold', model: 'PP-OCRv6 Small' };
    const missing = 'local OCR resources not found; model roots: /opt/tovaline/ocr; ONNX Runtime paths: /opt/tovaline/lib/libonnxruntime.so';
    const shell = fakeShell(controls({
      local_ocr_status: () => state,
      initialize_local_ocr: () => {
        state = { phase: 'error', model: 'PP-OCRv6 Small', message: missing };
        throw missing;
      },
    }));
    render(shell);
    await ui.tl.waitFor(() => assert.equal(engineState(), 'Text recognition not loaded'));
    ui.tl.act(() => shell.emit('screenshot-shortcut-triggered', trigger()));
    await until(() => finals(shell).length === 1, 'the final outcome');
    // Kept as a record without its text.
    assert.equal(finals(shell)[0].outcome, 'preserved');
    assert.equal(shell.argsOf('create_history_record').length, 1);
    assert.equal(shell.argsOf('recognize_local_ocr_binary').length, 0);
    const words = 'The text recognition model is missing from this installation. Reinstall Tovaline.';
    const notice = await ui.tl.screen.findByText(`Text recognition failed; the screenshot was kept without text: ${words}`);
    assert.ok(notice);
    await ui.tl.waitFor(() => assert.equal(engineState(), `Text recognition failed: ${words}`));
    assert.ok(ui.tl.screen.getByRole('button', { name: 'Load text recognition again' }));
  });
});

describe('keeping a picked image', () => {
  const PICKED = '/home/ann/Pictures/receipt 2024.jpg';
  const render = (shell) => {
    const client = ui.lib.createClient(shell);
    return ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: 'en_US' },
      ui.h(ui.lib.ClientContext.Provider, { value: client },
        ui.h(ui.lib.DrawerHost, null, ui.h(ui.lib.LocalEngineProvider, null, ui.h(ui.lib.CaptureRoadProvider, { settings: { theme: 'light', accent_color: 'emerald', surface_style: 'glass', language: 'en_US', auto_switch_to_result: false } },
          ui.h(ui.lib.CaptureControls)))))));
  };
  const shellWith = (extra) => fakeShell({
    get_clipboard_collection_status: () => ({ enabled: false, state: 'off', savedCount: 0, countAvailable: false }),
    get_screenshot_recording_hud: () => null,
    'plugin:dialog|open': () => PICKED,
    recognize_local_ocr_file: () => ({ text: 'Total 12.50', blocks: [], model: 'PP-OCRv6 Small', elapsed_ms: 9 }),
    read_image_file_binary: () => new Uint8Array([0xff, 0xd8, 0xff, 1]),
    save_imported_ocr_image_binary: () => SAVED,
    ...extra,
  });
  const recognisePicked = async () => {
    ui.tl.fireEvent.click(await ui.tl.screen.findByRole('button', { name: 'Recognise text in an image file' }));
    return ui.tl.screen.findByRole('dialog');
  };

  it('stores the picked file as a PNG record with the text already recognised, without capture id', async () => {
    ui.tl.cleanup();
    const shell = shellWith();
    render(shell);
    const modal = await recognisePicked();
    // Offered once the text is recognised, after the engine's state has been read.
    ui.tl.fireEvent.click(await ui.tl.within(modal).findByRole('button', { name: 'Keep as a record' }));
    await ui.tl.within(modal).findByText('Kept in the history');
    assert.deepEqual(shell.argsOf('read_image_file_binary'), [{ path: PICKED }]);
    const [saved] = shell.argsOf('save_imported_ocr_image_binary');
    assert.deepEqual(saved.headers, { 'x-ocr-filename': 'receipt_2024.png' });
    const [created] = shell.argsOf('create_history_record');
    assert.equal(created.captureId, undefined);
    assert.deepEqual([created.record.result, created.record.imageAssetFilePk, created.record.engine, created.record.model], ['Total 12.50', 7, 'local', 'PP-OCRv6 Small']);
    // Not a capture: nothing is logged and nothing is copied.
    assert.equal(shell.argsOf('log_capture_event').length, 0);
    assert.equal(shell.argsOf('write_clipboard_text').length, 0);
    // Once its spinner is gone (the button draws it a moment after the keeping ended).
    await ui.tl.waitFor(() => assert.equal(ui.tl.within(modal).getByRole('button', { name: 'Keep as a record' }).disabled, true));
  });

  it('says in words why the image was refused, and keeps nothing', async () => {
    ui.tl.cleanup();
    const shell = shellWith({ save_imported_ocr_image_binary: () => { throw 'IMAGE_IMPORT_UNSUPPORTED'; } });
    render(shell);
    const modal = await recognisePicked();
    // Offered once the text is recognised, after the engine's state has been read.
    ui.tl.fireEvent.click(await ui.tl.within(modal).findByRole('button', { name: 'Keep as a record' }));
    const alert = await ui.tl.within(modal).findByRole('alert');
    assert.equal(alert.textContent, 'The image could not be kept: Only PNG, JPEG, TIFF and BMP images can be kept.');
    assert.equal(shell.argsOf('create_history_record').length, 0);
  });
});

describe('the capture road: scrolling captures', () => {
  it('starts each scroll mode with its scrolling, the trigger id and the renderer, and nothing for a region', async () => {
    for (const [mode, autoScroll] of [['scroll_manual', false], ['scroll_auto', true]]) {
      const emitter = {};
      const shell = fakeShell(scrollShell([scrollState({ revision: 2, phase: 'completed', result: SCROLL_RESULT })])((e, p) => emitter.emit(e, p)));
      emitter.emit = shell.emit;
      const { road } = await startRoad(shell);
      const payload = trigger({ captureId: `cap-1767225600000-${mode}`, captureMode: mode });
      await capture(shell, payload);
      assert.deepEqual(shell.argsOf('start_scroll_capture'), [{ options: { autoScroll, diagnosticCaptureId: payload.captureId, rendererInstanceId: RENDERER } }], mode);
      assert.deepEqual(shell.argsOf('read_image_asset_binary'), [{ assetFilePk: SCROLL_RESULT.assetFilePk }]);
      assert.equal(shell.argsOf('create_history_record').length, 1, 'one record per result');
      road.stop();
    }
    const shell = fakeShell();
    const { road } = await startRoad(shell);
    await capture(shell, trigger({ captureId: 'cap-1767225600000-region' }));
    assert.equal(shell.argsOf('start_scroll_capture').length, 0);
    road.stop();
  });

  it('cancels a session announced by a start that then failed, by the announced capture id', async () => {
    const emitter = {};
    const shell = fakeShell({
      start_scroll_capture: () => {
        emitter.emit('scroll-capture-state-changed', scrollState({ revision: 0 }));
        throw { kind: 'window_failed', message: '滚动截图区域选择器初始化超时', recoverable: true };
      },
      scroll_capture_cancel: () => scrollState({ revision: 1, phase: 'cancelled' }),
    });
    emitter.emit = shell.emit;
    const { road } = await startRoad(shell);
    await capture(shell, scrollTrigger);
    assert.deepEqual(shell.argsOf('scroll_capture_cancel'), [{ captureId: SCROLL_ID, expectedRevision: 0, source: 'selector' }]);
    assert.equal(finals(shell, scrollTrigger.captureId)[0].outcome, 'failed');
    road.stop();
  });
});
