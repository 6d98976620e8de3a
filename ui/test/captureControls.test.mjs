import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';

const ui = componentSuite('testing/captureEntry.ts', {
  // The scrolling capture's menu is a popup.
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLLIElement', 'HTMLUListElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const status = (extra = {}) => ({ enabled: true, state: 'watching', savedCount: 12, countAvailable: true, ...extra });

// A shell whose collector and engine follow the commands; `overrides` replaces answers.
function fakeShell({ clipboard = status(), ocr = { phase: 'ready', model: 'ppocr' }, overrides = {} } = {}) {
  const state = { clipboard, ocr };
  return Object.assign(scriptedShell({
    get_clipboard_collection_status: () => state.clipboard,
    set_clipboard_collection_enabled: ({ enabled }) => {
      state.clipboard = enabled ? status() : status({ enabled: false, state: 'off', savedCount: 0 });
      return null;
    },
    retry_clipboard_collection: () => (state.clipboard = status()),
    local_ocr_status: () => state.ocr,
    initialize_local_ocr: () => (state.ocr = { phase: 'ready', model: 'ppocr' }),
    request_screenshot_capture: () => null,
    cancel_active_scroll_capture_for_replacement: () => false,
    get_screenshot_recording_hud: () => null,
    finish_ocr_request: () => null,
    ...overrides,
  }), { state });
}

// Inside the page's one local engine, as the window mounts them.
const render = (shell) => ui.render(shell, ui.h(ui.lib.LocalEngineProvider, null, ui.h(ui.lib.CaptureControls)));
const statuses = () => ui.tl.screen.getAllByRole('status').map((s) => s.textContent);

describe('capture controls', () => {
  it('switches clipboard collection and follows its status events', async () => {
    ui.tl.cleanup();
    const shell = fakeShell();
    render(shell);
    await ui.tl.waitFor(() => assert.deepEqual(statuses(), ['Collecting · 12 today', 'Text recognition ready']));
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('switch', { name: 'Turn clipboard collection off' }));
    await ui.tl.waitFor(() => assert.equal(statuses()[0], 'Off'));
    assert.deepEqual(shell.argsOf('set_clipboard_collection_enabled'), [{ enabled: false }]);
    assert.equal(ui.tl.screen.getByRole('switch').getAttribute('aria-checked'), 'false');

    // The collector blocked by itself: the event shows why, and the retry reads the new state.
    ui.tl.act(() => shell.emit('clipboard-collection-status', status({ state: 'blocked', errorCode: 'CLIPBOARD_OWNER_BUSY' })));
    await ui.tl.waitFor(() => assert.equal(statuses()[0], 'Collection blocked: CLIPBOARD_OWNER_BUSY · 12 today'));
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Retry collection' }));
    await ui.tl.waitFor(() => assert.equal(statuses()[0], 'Collecting · 12 today'));
    assert.equal(shell.argsOf('retry_clipboard_collection').length, 1);
    assert.equal(ui.tl.screen.queryByRole('button', { name: 'Retry collection' }), null);
  });

  it('shows failures beside the controls and loads the engine again', async () => {
    ui.tl.cleanup();
    const shell = fakeShell({
      clipboard: status({ countAvailable: false }),
      ocr: { phase: 'error', model: 'ppocr', message: 'model file missing' },
      overrides: {
        set_clipboard_collection_enabled: () => { throw 'clipboard collection toggle failed: no display'; },
        request_screenshot_capture: () => { throw 'capture already running'; },
      },
    });
    render(shell);
    await ui.tl.waitFor(() => assert.deepEqual(statuses(), ['Collecting', 'Text recognition failed: model file missing']));
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('switch'));
    const alert = await ui.tl.screen.findByRole('alert');
    assert.equal(alert.textContent, 'Something went wrong: clipboard collection toggle failed: no display');
    // The switch stays as the collector is.
    await ui.tl.waitFor(() => assert.equal(ui.tl.screen.getByRole('switch').getAttribute('aria-checked'), 'true'));

    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Take a screenshot' }));
    await ui.tl.waitFor(() => assert.equal(ui.tl.screen.getByRole('alert').textContent, 'The screenshot could not start: capture already running'));

    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Load text recognition again' }));
    await ui.tl.waitFor(() => assert.equal(statuses()[1], 'Text recognition ready'));
    assert.equal(shell.argsOf('initialize_local_ocr').length, 1);
    assert.equal(ui.tl.screen.queryByRole('alert'), null);
  });
});

describe('the title bar keeps the controls in their places', () => {
  it('puts what comes and goes left of the controls and each state in a box of its own', async () => {
    ui.tl.cleanup();
    const shell = fakeShell({
      clipboard: status({ state: 'blocked', errorCode: 'CLIPBOARD_OWNER_BUSY', savedCount: 6 }),
      ocr: { phase: 'error', model: 'ppocr', message: 'model file missing' },
      overrides: { set_clipboard_collection_enabled: () => { throw 'clipboard collection toggle failed: no display'; } },
    });
    const view = render(shell);
    ui.tl.fireEvent.click(await view.findByRole('switch', { name: 'Turn clipboard collection off' }));
    await view.findByRole('alert');
    const controls = view.container.querySelector('.capture-controls');
    // The title bar is laid out from its right end: notices and problems first, then the controls.
    assert.equal(controls.firstElementChild.className, 'capture-passing');
    assert.ok(controls.querySelector('.capture-passing [role=alert]'));
    const clip = controls.querySelector('.capture-clipboard');
    assert.deepEqual([...clip.children].map((c) => c.getAttribute('role') ?? c.className), ['switch', 'capture-state']);
    const state = clip.querySelector('.capture-state');
    // The whole text in the tooltip of its fixed box, the retry inside that box.
    assert.equal(state.querySelector('.capture-status').title, 'Collection blocked: CLIPBOARD_OWNER_BUSY · 6 today');
    assert.ok(ui.tl.within(state).getByRole('button', { name: 'Retry collection' }));
    assert.ok(ui.tl.within(controls.querySelector('.capture-ocr .capture-state')).getByRole('button', { name: 'Load text recognition again' }));
  });

  it('shows the switch, waiting, before the collector’s status arrives', async () => {
    ui.tl.cleanup();
    const reply = deferred();
    const view = render(fakeShell({ overrides: { get_clipboard_collection_status: () => reply.promise } }));
    const toggle = view.getByRole('switch');
    assert.equal(toggle.disabled, true);
    assert.ok(toggle.classList.contains('ant-switch-loading'));
    reply.resolve(status());
    await ui.tl.waitFor(() => assert.equal(view.getByRole('switch', { name: 'Turn clipboard collection off' }).disabled, false));
  });
});

const PICKED = '/home/ann/Pictures/scans/receipt 2024.png';
const result = (text) => ({ text, blocks: [], model: 'ppocr', elapsed_ms: 40 });
const pickButton = () => ui.tl.screen.getByRole('button', { name: 'Recognise text in an image file' });

describe('recognising a picked image', () => {
  it('asks for one image, shows the run, then the text to copy, and ends the request', async () => {
    ui.tl.cleanup();
    const reply = deferred();
    const shell = fakeShell({
      overrides: {
        'plugin:dialog|open': () => PICKED,
        recognize_local_ocr_file: () => reply.promise,
        write_clipboard_text: () => true,
      },
    });
    render(shell);
    await ui.tl.waitFor(() => assert.equal(statuses().length, 2));
    ui.tl.fireEvent.click(pickButton());

    // The run is shown with the file's name; no second run can start meanwhile.
    await ui.tl.screen.findByText('Recognising receipt 2024.png…');
    await ui.tl.waitFor(() => assert.equal(pickButton().disabled, true));
    const [dialog] = shell.argsOf('plugin:dialog|open');
    assert.equal(dialog.options.multiple, false);
    assert.ok(dialog.options.filters[0].extensions.includes('png') && dialog.options.filters[0].extensions.includes('jpg'));
    const [asked] = shell.argsOf('recognize_local_ocr_file');
    assert.equal(asked.request.path, PICKED);
    assert.ok(typeof asked.request.requestId === 'string' && asked.request.requestId !== '');
    assert.deepEqual(shell.argsOf('finish_ocr_request'), []);

    reply.resolve(result('Total 12.50\nThank you'));
    const modal = await ui.tl.screen.findByRole('dialog');
    assert.ok(ui.tl.within(modal).getByText('Text in receipt 2024.png'));
    assert.equal(ui.tl.within(modal).getByRole('textbox', { name: 'Recognised text' }).value, 'Total 12.50\nThank you');
    assert.equal(ui.tl.screen.queryByText('Recognising receipt 2024.png…'), null);
    assert.deepEqual(shell.argsOf('finish_ocr_request'), [{ requestId: asked.request.requestId }]);

    ui.tl.fireEvent.click(ui.tl.within(modal).getByRole('button', { name: 'Copy text' }));
    await ui.tl.within(modal).findByText('Copied to the clipboard');
    assert.deepEqual(shell.argsOf('write_clipboard_text'), [{ text: 'Total 12.50\nThank you' }]);
    assert.equal(pickButton().disabled, false);
  });

  // The title bar's state of the engine.
  const engineState = () => document.querySelector('.capture-ocr .capture-status')?.textContent ?? null;

  // An engine that is cold until its load, which answers when the test says.
  const coldEngine = (overrides = {}) => {
    const load = deferred();
    const shell = fakeShell({
      ocr: { phase: 'cold', model: 'ppocr' },
      overrides: {
        'plugin:dialog|open': () => PICKED,
        initialize_local_ocr: () => load.promise.then(() => (shell.state.ocr = { phase: 'ready', model: 'ppocr' })),
        ...overrides,
      },
    });
    return { shell, load };
  };

  it('loads a cold engine first, showing the load, and recognises once it is ready', async () => {
    ui.tl.cleanup();
    const { shell, load } = coldEngine({ recognize_local_ocr_file: () => result('Hello') });
    render(shell);
    await ui.tl.waitFor(() => assert.equal(engineState(), 'Text recognition not loaded'));
    assert.equal(shell.argsOf('initialize_local_ocr').length, 0, 'not loaded when the window opens');
    assert.equal(ui.tl.screen.queryByRole('button', { name: 'Load text recognition again' }), null);

    ui.tl.fireEvent.click(pickButton());
    await ui.tl.waitFor(() => assert.equal(engineState(), 'Loading text recognition…'));
    assert.equal(pickButton().disabled, true);
    assert.ok(ui.tl.screen.getByRole('button', { name: 'Cancel recognition' }));
    assert.deepEqual(shell.argsOf('recognize_local_ocr_file'), []);

    await ui.tl.act(async () => load.resolve());
    const modal = await ui.tl.screen.findByRole('dialog');
    assert.equal(ui.tl.within(modal).getByRole('textbox', { name: 'Recognised text' }).value, 'Hello');
    assert.equal(engineState(), 'Text recognition ready');
    assert.equal(shell.argsOf('initialize_local_ocr').length, 1);
    assert.equal(shell.argsOf('recognize_local_ocr_file').length, 1);
  });

  it('does not start a run cancelled while the engine loaded', async () => {
    ui.tl.cleanup();
    const { shell, load } = coldEngine({ cancel_ocr: () => null, recognize_local_ocr_file: () => result('Hello') });
    render(shell);
    await ui.tl.waitFor(() => assert.equal(engineState(), 'Text recognition not loaded'));
    ui.tl.fireEvent.click(pickButton());
    ui.tl.fireEvent.click(await ui.tl.screen.findByRole('button', { name: 'Cancel recognition' }));
    await ui.tl.screen.findByText('Recognition cancelled');
    await ui.tl.act(async () => load.resolve());
    await ui.tl.waitFor(() => assert.equal(engineState(), 'Text recognition ready'));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('finish_ocr_request').length, 1));
    assert.deepEqual(shell.argsOf('recognize_local_ocr_file'), []);
    assert.equal(ui.tl.screen.queryByRole('dialog'), null);
    assert.equal(pickButton().disabled, false);
  });

  it('tells a failed load in words, offers to load again, and loads again on the next use', async () => {
    ui.tl.cleanup();
    const broken = 'OCR resource checksum mismatch for /opt/tovaline/ocr/det.onnx (expected ab12, got cd34)';
    let fails = true;
    const shell = fakeShell({
      ocr: { phase: 'cold', model: 'ppocr' },
      overrides: {
        'plugin:dialog|open': () => PICKED,
        initialize_local_ocr: () => {
          if (fails) {
            shell.state.ocr = { phase: 'error', model: 'ppocr', message: broken };
            throw broken;
          }
          return (shell.state.ocr = { phase: 'ready', model: 'ppocr' });
        },
        recognize_local_ocr_file: () => result('Hello'),
      },
    });
    render(shell);
    await ui.tl.waitFor(() => assert.equal(engineState(), 'Text recognition not loaded'));
    ui.tl.fireEvent.click(pickButton());
    const modal = await ui.tl.screen.findByRole('dialog');
    const words = 'The text recognition model files are damaged. Reinstall Tovaline.';
    assert.ok(ui.tl.within(modal).getByText(words));
    assert.equal(engineState(), `Text recognition failed: ${words}`);
    assert.ok(ui.tl.screen.getByRole('button', { name: 'Load text recognition again' }));
    assert.deepEqual(shell.argsOf('recognize_local_ocr_file'), []);
    ui.tl.fireEvent.click(ui.tl.within(modal).getAllByRole('button', { name: 'Close' }).at(-1));

    // The next use tries the load again by itself.
    fails = false;
    ui.tl.fireEvent.click(pickButton());
    assert.equal((await ui.tl.screen.findByRole('textbox', { name: 'Recognised text' })).value, 'Hello');
    assert.equal(shell.argsOf('initialize_local_ocr').length, 2);
    assert.equal(engineState(), 'Text recognition ready');
    assert.equal(ui.tl.screen.queryByRole('button', { name: 'Load text recognition again' }), null);
  });

  it('does nothing more when the dialog is closed without a pick', async () => {
    ui.tl.cleanup();
    const shell = fakeShell({ overrides: { 'plugin:dialog|open': () => null } });
    render(shell);
    await ui.tl.waitFor(() => assert.equal(statuses().length, 2));
    ui.tl.fireEvent.click(pickButton());
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('plugin:dialog|open').length, 1));
    await ui.tl.waitFor(() => assert.equal(pickButton().classList.contains('ant-btn-loading'), false));
    assert.deepEqual(shell.argsOf('recognize_local_ocr_file'), []);
    assert.equal(ui.tl.screen.queryByRole('dialog'), null);
    assert.equal(statuses().length, 2);
  });

  it('cancels the run by its request id and says it was cancelled, not that it failed', async () => {
    ui.tl.cleanup();
    // As the native side does: a run ends with "cancelled" once its id is cancelled.
    const runs = new Map();
    const shell = fakeShell({
      overrides: {
        'plugin:dialog|open': () => PICKED,
        recognize_local_ocr_file: ({ request }) => {
          runs.set(request.requestId, deferred());
          return runs.get(request.requestId).promise;
        },
        cancel_ocr: ({ requestId }) => {
          runs.get(requestId)?.reject('cancelled');
          return null;
        },
      },
    });
    render(shell);
    await ui.tl.waitFor(() => assert.equal(statuses().length, 2));
    ui.tl.fireEvent.click(pickButton());
    ui.tl.fireEvent.click(await ui.tl.screen.findByRole('button', { name: 'Cancel recognition' }));
    await ui.tl.screen.findByText('Recognition cancelled');
    const [{ request }] = shell.argsOf('recognize_local_ocr_file');
    assert.deepEqual(shell.argsOf('cancel_ocr'), [{ requestId: request.requestId }]);
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('finish_ocr_request'), [{ requestId: request.requestId }]));
    assert.equal(ui.tl.screen.queryByRole('alert'), null);
    assert.equal(ui.tl.screen.queryByRole('dialog'), null);
    assert.equal(ui.tl.screen.queryByRole('button', { name: 'Cancel recognition' }), null);

    // A new run gets an id of its own: the cancelled one stays cancelled on the native side.
    ui.tl.fireEvent.click(pickButton());
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('recognize_local_ocr_file').length, 2));
    assert.notEqual(shell.argsOf('recognize_local_ocr_file')[1].request.requestId, request.requestId);
    await ui.tl.screen.findByText('Recognising receipt 2024.png…');
    assert.equal(ui.tl.screen.queryByText('Recognition cancelled'), null);
  });

  it('shows a failure in words, and an image without text as such', async () => {
    const cases = [
      // [what the dialog and the run answer, the dialog's title, what it shows]
      [{ recognize_local_ocr_file: () => { throw 'failed to read OCR image: No such file or directory'; } },
        'receipt 2024.png could not be recognised', 'The image file no longer exists.'],
      [{ recognize_local_ocr_file: () => { throw 'local OCR model is not initialized'; } },
        'receipt 2024.png could not be recognised', 'Text recognition was not loaded. Try again.'],
      [{ 'plugin:dialog|open': () => { throw 'the dialog could not open'; } },
        'Recognise text in an image file', 'Something went wrong: the dialog could not open'],
      [{ recognize_local_ocr_file: () => result('  \n ') }, 'Text in receipt 2024.png', 'No text was found in this image.'],
    ];
    for (const [overrides, title, shown] of cases) {
      ui.tl.cleanup();
      const shell = fakeShell({ overrides: { 'plugin:dialog|open': () => PICKED, ...overrides } });
      render(shell);
      await ui.tl.waitFor(() => assert.equal(statuses().length, 2));
      ui.tl.fireEvent.click(pickButton());
      const modal = await ui.tl.screen.findByRole('dialog');
      assert.ok(ui.tl.within(modal).getByText(title), title);
      assert.ok(ui.tl.within(modal).getByText(shown), shown);
      const failed = !title.startsWith('Text in');
      assert.equal(ui.tl.within(modal).queryAllByRole('alert').length > 0, failed, shown);
      const copy = ui.tl.within(modal).queryByRole('button', { name: 'Copy text' });
      assert.equal(failed ? copy : copy.disabled, failed ? null : true, shown);
      assert.equal(ui.tl.screen.queryByText('Recognition cancelled'), null);
    }
  });

  it('says so when the text cannot be copied', async () => {
    ui.tl.cleanup();
    const shell = fakeShell({
      overrides: {
        'plugin:dialog|open': () => PICKED,
        recognize_local_ocr_file: () => result('Hello'),
        write_clipboard_text: () => { throw 'clipboard owner busy'; },
      },
    });
    render(shell);
    await ui.tl.waitFor(() => assert.equal(statuses().length, 2));
    ui.tl.fireEvent.click(pickButton());
    const modal = await ui.tl.screen.findByRole('dialog');
    ui.tl.fireEvent.click(ui.tl.within(modal).getByRole('button', { name: 'Copy text' }));
    assert.equal((await ui.tl.within(modal).findByRole('alert')).textContent, 'Could not copy: clipboard owner busy');
    // The text stays to be copied by hand.
    assert.equal(ui.tl.within(modal).getByRole('textbox', { name: 'Recognised text' }).value, 'Hello');
  });
});

// A recording snapshot as the native side sends it.
const snapshot = (overrides = {}) => ({
  epoch: 2, revision: 4, sessionId: 'rec-1',
  sources: { screenshot: true, paste: false, path_reference: false, clipboard: false },
  items: [], phase: 'recording', mode: null, count: 3, readyCount: 3, pendingCount: 0,
  capturePending: false, hudVisible: true, hudExpanded: false, hideOnCapture: false, showTooltips: true,
  language: 'en_US', shortcut: '', theme: 'dark', ...overrides,
});
const recordingTag = () => document.querySelector('.capture-recording')?.textContent ?? null;

describe('the screenshot recording state', () => {
  it('shows the state it reads, follows newer events and hides when idle', async () => {
    ui.tl.cleanup();
    const shell = fakeShell({ overrides: { get_screenshot_recording_hud: () => snapshot() } });
    render(shell);
    await ui.tl.waitFor(() => assert.deepEqual(statuses(), ['Recording · 3 collected', 'Collecting · 12 today', 'Text recognition ready']));

    const events = [
      // [snapshot sent, what the tag shows after it]
      [snapshot({ revision: 5, count: 4, readyCount: 3, pendingCount: 1 }), 'Recording · 4 collected · 1 processing'],
      // Older than the one shown: dropped.
      [snapshot({ revision: 3, count: 9 }), 'Recording · 4 collected · 1 processing'],
      // Not a snapshot: dropped.
      [{ phase: 'recording', count: 1 }, 'Recording · 4 collected · 1 processing'],
      [snapshot({ revision: 6, phase: 'paused', count: 4 }), 'paused · 4 collected'],
      [snapshot({ revision: 7, phase: 'idle', count: 0 }), null],
      // A new session counts from its own epoch.
      [snapshot({ epoch: 3, revision: 0, count: 1 }), 'Recording · 1 collected'],
    ];
    for (const [sent, shown] of events) {
      ui.tl.act(() => shell.emit('screenshot-recording-state', sent));
      await ui.tl.waitFor(() => assert.equal(recordingTag(), shown, JSON.stringify(sent)));
    }
  });

  it('keeps an event that came before an older answer of the getter', async () => {
    ui.tl.cleanup();
    const answer = deferred();
    const shell = fakeShell({ overrides: { get_screenshot_recording_hud: () => answer.promise } });
    render(shell);
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('get_screenshot_recording_hud').length, 1));
    ui.tl.act(() => shell.emit('screenshot-recording-state', snapshot({ revision: 8, count: 6 })));
    await ui.tl.waitFor(() => assert.equal(recordingTag(), 'Recording · 6 collected'));
    await ui.tl.act(async () => answer.resolve(snapshot({ revision: 7, count: 5 })));
    await ui.tl.waitFor(() => assert.equal(statuses().length, 3));
    assert.equal(recordingTag(), 'Recording · 6 collected');
  });
});

describe('the region screenshot makes way for a scrolling capture', () => {
  const rows = [
    ['no scrolling capture runs', () => false, true],
    ['a running one is cancelled first', () => true, true],
    ['one is preparing its selector', () => { throw { kind: 'invalid_state', message: '滚动截图正在准备区域选择器，请稍后再开始局部截图', recoverable: true }; }, false],
    ['one is generating its image', () => { throw { kind: 'invalid_state', message: '滚动截图正在生成图片，请稍后再开始局部截图', recoverable: true }; }, false],
  ];
  for (const [name, answer, starts] of rows) {
    it(`${name}: ${starts ? 'the screenshot starts after the cancel' : 'the refusal is shown and no screenshot starts'}`, async () => {
      ui.tl.cleanup();
      const shell = fakeShell({ overrides: { cancel_active_scroll_capture_for_replacement: answer } });
      render(shell);
      await ui.tl.waitFor(() => assert.equal(statuses().length, 2));
      ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Take a screenshot' }));
      await ui.tl.waitFor(() => assert.equal(shell.argsOf('cancel_active_scroll_capture_for_replacement').length, 1));
      await new Promise((r) => setTimeout(r, 10));
      const order = shell.calls.map((c) => c[0]).filter((c) => c === 'cancel_active_scroll_capture_for_replacement' || c === 'request_screenshot_capture');
      if (starts) {
        assert.deepEqual(order, ['cancel_active_scroll_capture_for_replacement', 'request_screenshot_capture']);
        assert.equal(ui.tl.screen.queryByRole('alert'), null);
      } else {
        assert.deepEqual(order, ['cancel_active_scroll_capture_for_replacement']);
        const refusal = (() => { try { answer(); } catch (e) { return e.message; } })();
        assert.equal(ui.tl.screen.getByRole('alert').textContent, `The screenshot could not start: ${refusal}`);
      }
    });
  }
});

describe('scrolling captures from the title bar', () => {
  const CAPTURE = 'scroll-1767225600000-5';
  const scrollState = (extra = {}) => ({
    captureId: CAPTURE, revision: 1, phase: 'selecting', keyboardControls: false, regionMoving: false,
    frameCount: 0, capturedHeight: null, result: null, error: null, ...extra,
  });
  const RESULT = { path: '/data/scrolling/tall.png', assetFilePk: 41, width: 800, height: 5000, frameCount: 9, status: 'complete', partialReason: null };
  const TALL_PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 5, 5]);
  const scrollShell = (overrides = {}) => fakeShell({
    overrides: {
      get_scroll_capture_permission_state: () => 'granted',
      start_scroll_capture: () => ({ captureId: CAPTURE, phase: 'selecting' }),
      create_history_record: ({ record }) => ({ upserted: [], removedIds: [], savedRecord: record }),
      // The capture road around the title bar, as the page has it.
      register_capture_diagnostics_renderer: () => ({ releasedCaptureCount: 0 }),
      renew_capture_diagnostics_leases: () => ({ renewedCaptureCount: 0, rendererRegistered: true }),
      'plugin:window|is_visible': () => false,
      'plugin:window|is_minimized': () => false,
      'plugin:window|is_focused': () => false,
      read_image_asset_binary: () => TALL_PNG,
      recognize_local_ocr_binary: () => ({ text: 'Release notes\nVersion 4', blocks: [], model: 'ppocr', elapsed_ms: 20 }),
      write_clipboard_text: () => true,
      ...overrides,
    },
  });
  // The settings' plan: the local engine, the recognised text copied as plain text.
  const PLAN = { language: 'en_US', ocr_engine: 'local', screenshot_copy_mode: 'ocr_plaintext', ocr_enabled: true, auto_switch_to_result: false, silent_screenshot: true };
  const renderPage = (shell) => ui.render(shell, ui.h(ui.lib.LocalEngineProvider, null,
    ui.h(ui.lib.CaptureRoadProvider, { settings: PLAN }, ui.h(ui.lib.CaptureControls))));
  const choose = async (entry) => {
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Scrolling capture' }));
    ui.tl.fireEvent.click(await ui.tl.screen.findByText(entry));
  };
  const tag = () => document.querySelector('.capture-scroll-state');

  for (const [entry, autoScroll] of [['Scrolling capture, scrolled by hand', false], ['Scrolling capture, scrolled automatically', true]]) {
    it(`starts "${entry}", shows the running capture by revision, and keeps its result as one record by the capture plan`, async () => {
      ui.tl.cleanup();
      const shell = scrollShell();
      renderPage(shell);
      await ui.tl.waitFor(() => assert.equal(statuses().length, 2));
      await choose(entry);
      await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('start_scroll_capture'), [{ options: { autoScroll } }]));
      ui.tl.act(() => shell.emit('scroll-capture-state-changed', null));
      ui.tl.act(() => shell.emit('scroll-capture-state-changed', scrollState({ revision: 3, phase: 'capturing', frameCount: 4 })));
      ui.tl.act(() => shell.emit('scroll-capture-state-changed', scrollState({ revision: 2, phase: 'capturing', frameCount: 1 })));
      await ui.tl.waitFor(() => assert.equal(tag()?.textContent, 'Scrolling capture: Capturing · 4 frames'));
      assert.ok(ui.lib.quitRisks.reasons().includes('capture-running'));
      const done = scrollState({ revision: 9, phase: 'completed', frameCount: 9, result: RESULT });
      ui.tl.act(() => shell.emit('scroll-capture-state-changed', done));
      ui.tl.act(() => shell.emit('scroll-capture-state-changed', done));
      await ui.tl.waitFor(() => assert.equal(shell.argsOf('create_history_record').length, 1));
      await new Promise((r) => setTimeout(r, 10));
      const [{ record }] = shell.argsOf('create_history_record');
      assert.equal(shell.argsOf('create_history_record').length, 1, 'one record per result');
      assert.equal(record.imageAssetFilePk, 41);
      assert.match(record.id, /^\d{13}-\d{1,10}$/);
      // Recognised and copied as a shortcut's capture is: the settings' engine and copy mode.
      assert.equal(record.result, 'Release notes\nVersion 4');
      assert.equal(record.engine, 'local');
      assert.deepEqual([...shell.argsOf('recognize_local_ocr_binary')[0].body], [...TALL_PNG]);
      assert.deepEqual(shell.argsOf('write_clipboard_text'), [{ text: 'Release notes\nVersion 4' }]);
      // The native side logs this capture under its own id; the window adds no lines of its own.
      assert.deepEqual(shell.argsOf('log_capture_event'), []);
      assert.equal(tag(), null);
      assert.ok(!ui.lib.quitRisks.reasons().includes('capture-running'));
    });
  }

  it('offers the permission request and the settings when the permission is not granted', async () => {
    ui.tl.cleanup();
    let permission = 'notDetermined';
    const shell = scrollShell({
      get_scroll_capture_permission_state: () => permission,
      request_scroll_capture_permission: () => (permission = 'granted'),
      open_scroll_capture_permission_settings: () => null,
    });
    renderPage(shell);
    await ui.tl.waitFor(() => assert.equal(statuses().length, 2));
    await choose('Scrolling capture, scrolled automatically');
    const alert = await ui.tl.screen.findByRole('alert');
    assert.match(alert.textContent, /Scrolling capture needs the screen recording permission\./);
    assert.deepEqual(shell.argsOf('start_scroll_capture'), []);
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Open system settings' }));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('open_scroll_capture_permission_settings').length, 1));
    ui.tl.fireEvent.click(ui.tl.within(alert).getByRole('button', { name: 'Ask for permission' }));
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('start_scroll_capture'), [{ options: { autoScroll: true } }]));
    assert.equal(shell.argsOf('request_scroll_capture_permission').length, 1);
  });

  it('tells a start that failed by the error\'s message, and cancels the session it had announced', async () => {
    ui.tl.cleanup();
    const shell = scrollShell({
      start_scroll_capture: () => {
        shell.emit('scroll-capture-state-changed', scrollState({ revision: 0 }));
        throw { kind: 'window_failed', message: '滚动截图区域选择器初始化超时', recoverable: true };
      },
      scroll_capture_cancel: () => scrollState({ revision: 1, phase: 'cancelled' }),
    });
    renderPage(shell);
    await ui.tl.waitFor(() => assert.equal(statuses().length, 2));
    await choose('Scrolling capture, scrolled by hand');
    const alert = await ui.tl.screen.findByRole('alert');
    assert.equal(alert.querySelector('.inline-notice-text').textContent, 'The scrolling capture could not start: 滚动截图区域选择器初始化超时');
    assert.deepEqual(shell.argsOf('scroll_capture_cancel'), [{ captureId: CAPTURE, expectedRevision: 0, source: 'selector' }]);
    assert.deepEqual(shell.argsOf('create_history_record'), []);
  });
});
