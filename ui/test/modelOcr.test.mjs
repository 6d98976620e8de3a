import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';
import { streamingModelServer } from '../testing/modelServer.mjs';

const ui = componentSuite('testing/modelOcrEntry.ts', {
  // The engine list of the settings and the title bar's menus are popups.
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLHtmlElement', 'HTMLDivElement', 'HTMLLIElement', 'HTMLUListElement', 'HTMLTextAreaElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const OLLAMA = 'http://127.0.0.1:11500';
const LLAMA = 'http://192.168.1.20:8080';
const settingsRecord = (extra = {}) => ({
  language: 'en_US', theme: 'light', accent_color: 'emerald', surface_style: 'glass',
  ocr_enabled: true, ocr_engine: 'ollama', ollama_host: OLLAMA, selected_model: '', ollama_num_ctx: 8192,
  llama_cpp_host: LLAMA, llama_cpp_model: 'qwen2.5-vl', custom_prompt: 'Read the text.', ocr_prompt_profile: 'auto',
  ...extra,
});

const within = (element) => ui.tl.within(element);
// The controls, found by their name in either language.
const section = () => ui.tl.screen.findByRole('region', { name: /^(Model server|模型服务)/ });
const stateShown = () => document.querySelector('.model-server-state')?.textContent ?? null;

function renderIn(language, shell, element) {
  return ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
    ui.h(ui.lib.ClientContext.Provider, { value: ui.lib.createClient(shell) }, element)));
}

// The settings dialog over a stored record, with the controls in the text recognition group.
async function openOcrSettings(shell, { language = 'en_US', section: shown = ui.h(ui.lib.ModelServerControls) } = {}) {
  const view = renderIn(language, shell, ui.h(ui.lib.SettingsPanel, { onClose: () => {}, sections: { ocr: shown } }));
  ui.tl.fireEvent.click(await view.findByRole('menuitem', { name: language === 'en_US' ? 'Text recognition' : '文字识别' }));
  return view;
}

// A model server behind the commands: its models and the state of each; `overrides` replaces answers.
function serverShell(record, overrides = {}) {
  const server = { states: new Map(), loads: [], releases: [] };
  const shell = scriptedShell({
    load_settings: () => structuredClone(record),
    check_model_server: () => [
      { name: 'glm-ocr:latest', family: 'glm4', model_path: null },
      { name: 'qwen2.5vl:7b', family: null, model_path: '/models/qwen2.5vl-7b.gguf' },
    ],
    get_ocr_model_state: ({ model }) => server.states.get(model) ?? { state: 'unloaded', can_manage: true },
    load_ocr_model: (args) => {
      const answer = deferred();
      server.loads.push(answer);
      return answer.promise.then(() => {
        server.states.set(args.model, { state: 'loaded', can_manage: true });
        return null;
      });
    },
    release_ocr_model: (args) => {
      const answer = deferred();
      server.releases.push(answer);
      return answer.promise.then(() => {
        server.states.set(args.model, { state: 'unloaded', can_manage: true });
        return null;
      });
    },
    ...overrides,
  });
  return Object.assign(shell, { server });
}

describe('the model server controls of the settings', () => {
  it('lists the server\'s models, fills the model field with the chosen one, then loads and releases it', async () => {
    ui.tl.cleanup();
    const shell = serverShell(settingsRecord());
    const view = await openOcrSettings(shell);
    const controls = await section();
    assert.equal(within(controls).getByRole('heading').textContent, 'Model server (Ollama)');
    // No model yet: nothing is asked of the server.
    assert.equal(stateShown(), 'Enter a model, or choose one from the server’s list, first.');
    assert.equal(shell.argsOf('get_ocr_model_state').length, 0);

    ui.tl.fireEvent.click(within(controls).getByRole('button', { name: 'Check server' }));
    const list = await within(controls).findByRole('list', { name: 'Models on this server' });
    assert.deepEqual(shell.argsOf('check_model_server'), [{ engine: 'ollama', host: OLLAMA }]);
    assert.deepEqual([...list.querySelectorAll('li')].map((li) => li.textContent), [
      'glm-ocr:latest Family: glm4Use', 'qwen2.5vl:7bFile: /models/qwen2.5vl-7b.ggufUse',
    ]);

    ui.tl.fireEvent.click(within(list).getByRole('button', { name: 'Use glm-ocr:latest as the model' }));
    await ui.tl.waitFor(() => assert.equal(view.getByRole('textbox', { name: 'Ollama model' }).value, 'glm-ocr:latest'));
    await ui.tl.waitFor(() => assert.equal(stateShown(), 'Not loaded'));
    assert.deepEqual(shell.argsOf('get_ocr_model_state'), [{ engine: 'ollama', host: OLLAMA, model: 'glm-ocr:latest' }]);
    assert.ok(within(list).getByText('In use'));
    assert.equal(within(controls).queryByRole('button', { name: 'Release model' }), null);

    // The load waits for the server: the section is busy until it answers.
    ui.tl.fireEvent.click(await ui.idleButton('Load model'));
    await within(controls).findByText('Loading glm-ocr:latest… this can take a minute.');
    assert.deepEqual(shell.argsOf('load_ocr_model'), [{ engine: 'ollama', host: OLLAMA, model: 'glm-ocr:latest', numCtx: 8192 }]);
    assert.equal(within(controls).getByRole('button', { name: /Check server$/ }).disabled, true);
    assert.equal(controls.getAttribute('aria-busy'), 'true');
    await ui.tl.act(async () => shell.server.loads[0].resolve());
    await ui.tl.waitFor(() => assert.equal(stateShown(), 'Loaded'));
    assert.equal(within(controls).queryByRole('button', { name: 'Load model' }), null);

    ui.tl.fireEvent.click(await ui.idleButton('Release model'));
    await within(controls).findByText('Releasing glm-ocr:latest…');
    assert.deepEqual(shell.argsOf('release_ocr_model'), [{ engine: 'ollama', host: OLLAMA, model: 'glm-ocr:latest' }]);
    await ui.tl.act(async () => shell.server.releases[0].resolve());
    await ui.tl.waitFor(() => assert.equal(stateShown(), 'Not loaded'));
    assert.equal(controls.getAttribute('aria-busy'), 'false');
    assert.equal(within(controls).queryByRole('alert'), null);
  });

  it('works on the llama.cpp address and model as typed, and offers no load or release where the server keeps its own model', async () => {
    ui.tl.cleanup();
    const shell = serverShell(settingsRecord({ ocr_engine: 'llama_cpp' }), {
      get_ocr_model_state: () => ({ state: 'loaded', can_manage: false }),
    });
    const view = await openOcrSettings(shell);
    const controls = await section();
    assert.equal(within(controls).getByRole('heading').textContent, 'Model server (llama.cpp)');
    // The stored model's state is read when the section opens.
    await ui.tl.waitFor(() => assert.equal(stateShown(), 'Loaded'));
    assert.deepEqual(shell.argsOf('get_ocr_model_state'), [{ engine: 'llama_cpp', host: LLAMA, model: 'qwen2.5-vl' }]);
    assert.ok(within(controls).getByText('This server manages its model itself: it cannot be loaded or released from here.'));
    assert.equal(within(controls).queryByRole('button', { name: 'Load model' }), null);
    assert.equal(within(controls).queryByRole('button', { name: 'Release model' }), null);

    // An unsaved address is the one checked; the state read for the old one is no longer shown.
    ui.tl.fireEvent.change(view.getByRole('textbox', { name: 'llama.cpp address' }), { target: { value: 'http://localhost:8081' } });
    await ui.tl.waitFor(() => assert.equal(stateShown(), 'Not checked'));
    ui.tl.fireEvent.click(within(controls).getByRole('button', { name: 'Check server' }));
    await within(controls).findByRole('list');
    assert.deepEqual(shell.argsOf('check_model_server'), [{ engine: 'llama_cpp', host: 'http://localhost:8081' }]);
  });

  it('says each refusal of the server in words, in the window\'s language', async () => {
    const rows = [
      // [language, engine, the failing command and its answer, what to press, the sentence shown]
      ['en_US', 'llama_cpp', { check_model_server: () => { throw 'Failed to connect to llama.cpp: error sending request: connection refused'; } }, 'Check server',
        'The server could not be checked: The llama.cpp server could not be reached. Check that it runs at the address set.'],
      ['en_US', 'ollama', { check_model_server: () => { throw 'The Ollama host must use HTTP or HTTPS'; } }, 'Check server',
        'The server could not be checked: The server address must begin with http:// or https://.'],
      ['en_US', 'llama_cpp', { get_ocr_model_state: () => { throw 'LLAMA_ROUTER_REQUIRED'; } }, null,
        'The model state could not be read: This llama.cpp server does not report its models’ state. Start it in router mode to load and release models.'],
      ['en_US', 'ollama', { load_ocr_model: () => { throw 'Model load timed out; check the service log'; } }, 'Load model',
        'The model could not be loaded: The model took too long to load. See the server’s log.'],
      ['en_US', 'ollama', { load_ocr_model: () => { throw 'Ollama HTTP 404 Not Found: "model \\"x\\" not found"'; } }, 'Load model',
        'The model could not be loaded: Ollama HTTP 404 Not Found: "model \\"x\\" not found"'],
      ['zh_CN', 'ollama', {
        get_ocr_model_state: () => ({ state: 'loaded', can_manage: true }),
        release_ocr_model: () => { throw 'MODEL_STILL_LOADED'; },
      }, '释放模型', '无法释放模型：释放后服务仍保留着该模型，请再试一次。'],
    ];
    for (const [language, engine, overrides, press, sentence] of rows) {
      ui.tl.cleanup();
      const shell = serverShell(settingsRecord({ ocr_engine: engine, selected_model: 'glm-ocr:latest', language }), overrides);
      await openOcrSettings(shell, { language });
      const controls = await section();
      if (press !== null) {
        // Once idle: the state read on opening keeps every button disabled until it answers.
        const button = await ui.tl.waitFor(() => {
          const found = within(controls).getByRole('button', { name: press });
          if (found.disabled || found.classList.contains('ant-btn-loading')) throw new Error(`${press} is busy`);
          return found;
        });
        ui.tl.fireEvent.click(button);
      }
      const alert = await within(controls).findByRole('alert');
      assert.equal(alert.textContent, sentence, sentence);
    }
  });

  it('fetches the controls only once the form names a model engine', async () => {
    ui.tl.cleanup();
    const fetches = [];
    const load = () => {
      fetches.push(1);
      return Promise.resolve({ default: ui.lib.ModelServerControls });
    };
    const shell = serverShell(settingsRecord({ ocr_engine: 'local' }));
    const view = await openOcrSettings(shell, { section: ui.h(ui.lib.ModelServerSlot, { load }) });
    await view.findByRole('combobox', { name: 'Engine' });
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(fetches.length, 0);
    assert.equal(document.querySelector('.model-server'), null);

    ui.tl.fireEvent.mouseDown(view.getByRole('combobox', { name: 'Engine' }));
    ui.tl.fireEvent.click(await view.findByText('Ollama model server', { selector: '.ant-select-item-option-content' }));
    const controls = await section();
    assert.equal(within(controls).getByRole('heading').textContent, 'Model server (Ollama)');
    assert.equal(fetches.length, 1);
  });
});

const PICKED = '/home/ann/Pictures/receipt.png';
const BYTES = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2]);

// The title bar over the page's capture road, with a model server that streams what the test says.
function pageShell(overrides = {}) {
  const server = streamingModelServer({ imageNumber: 3 });
  const shell = scriptedShell({
    register_capture_diagnostics_renderer: () => ({ releasedCaptureCount: 0 }),
    renew_capture_diagnostics_leases: () => ({ renewedCaptureCount: 0, rendererRegistered: true }),
    get_clipboard_collection_status: () => ({ enabled: false, state: 'off', savedCount: 0, countAvailable: false }),
    get_screenshot_recording_hud: () => null,
    local_ocr_status: () => ({ phase: 'cold', model: 'PP-OCRv6 Small' }),
    'plugin:dialog|open': () => PICKED,
    read_image_file_binary: () => BYTES,
    ...server.commands,
    finish_ocr_request: () => null,
    save_imported_ocr_image_binary: () => ({ path: '/data/assets/receipt.png', assetFilePk: 9 }),
    create_history_record: ({ record }) => ({ upserted: [], removedIds: [], savedRecord: { ...record, imagePath: '/data/assets/receipt.png' } }),
    ...overrides,
  });
  return Object.assign(shell, { streams: server.streams });
}

function renderPage(shell, settings) {
  return ui.render(shell, ui.h(ui.lib.DrawerHost, null, ui.h(ui.lib.LocalEngineProvider, null,
    ui.h(ui.lib.CaptureRoadProvider, { settings: { ...settings, auto_switch_to_result: false } }, ui.h(ui.lib.CaptureControls)))));
}

const pick = async () => ui.tl.fireEvent.click(await ui.tl.screen.findByRole('button', { name: 'Recognise text in an image file' }));

describe('recognising a picked image through a model server', () => {
  it('stages the file, streams it with the settings\' values, shows the text as it arrives and ends the request', async () => {
    ui.tl.cleanup();
    const shell = pageShell();
    renderPage(shell, settingsRecord({ selected_model: 'glm-ocr:latest', ocr_prompt_profile: 'glm_ocr' }));
    await pick();
    await ui.tl.waitFor(() => assert.equal(shell.streams.length, 1));
    const [staged] = shell.argsOf('stage_ocr_image');
    const requestId = staged.headers['x-ocr-request-id'];
    assert.ok(typeof requestId === 'string' && requestId !== '');
    assert.deepEqual(shell.argsOf('read_image_file_binary'), [{ path: PICKED }]);
    assert.deepEqual([...staged.body], [...BYTES]);
    const { onEvent, ...args } = shell.streams[0].args;
    assert.deepEqual(args, {
      requestId, engine: 'ollama', host: OLLAMA, model: 'glm-ocr:latest', prompt: 'Read the text.',
      images: [], imageIds: [`${requestId}:3`], numCtx: 8192, ocrProfile: 'glm_ocr',
    });
    // Neither the local engine's load nor its run.
    assert.equal(shell.argsOf('initialize_local_ocr').length + shell.argsOf('recognize_local_ocr_file').length, 0);

    const dialog = await ui.tl.screen.findByRole('dialog');
    assert.ok(within(dialog).getByText('Recognising receipt.png…'));
    assert.ok(within(dialog).getByText('Waiting for the model’s text…'));
    // Pieces arrive as objects or as their JSON text; anything else on the channel is no text.
    ui.tl.act(() => {
      shell.send(onEvent, { kind: 'chunk', text: 'Total ' });
      shell.send(onEvent, { kind: 'progress', text: 'ignored' });
      shell.send(onEvent, JSON.stringify({ kind: 'chunk', text: '12.50' }));
      shell.send(onEvent, 'not json');
    });
    await ui.tl.waitFor(() => assert.equal(within(dialog).getByRole('textbox', { name: 'Recognised text' }).value, 'Total 12.50'));
    assert.deepEqual(shell.argsOf('finish_ocr_request'), []);

    // The answer is the whole text, which is what stays.
    await ui.tl.act(async () => shell.streams[0].resolve('Total 12.50\nThank you'));
    const done = await ui.tl.screen.findByText('Text in receipt.png');
    const modal = done.closest('[role="dialog"]');
    assert.equal(within(modal).getByRole('textbox', { name: 'Recognised text' }).value, 'Total 12.50\nThank you');
    assert.deepEqual(shell.argsOf('finish_ocr_request'), [{ requestId }]);
    assert.equal(shell.send(onEvent, { kind: 'chunk', text: 'late' }), false, 'the channel is closed');

    // Kept as a record, it names the model server's engine and model.
    ui.tl.fireEvent.click(within(modal).getByRole('button', { name: 'Keep as a record' }));
    await within(modal).findByText('Kept in the history');
    const [created] = shell.argsOf('create_history_record');
    assert.deepEqual([created.record.result, created.record.engine, created.record.model], ['Total 12.50\nThank you', 'ollama', 'glm-ocr:latest']);
  });

  it('cancels the stream by its request id from the dialog and says it was cancelled', async () => {
    ui.tl.cleanup();
    const shell = pageShell();
    renderPage(shell, settingsRecord({ ocr_engine: 'llama_cpp' }));
    await pick();
    await ui.tl.waitFor(() => assert.equal(shell.streams.length, 1));
    const { requestId, onEvent, engine, host, model } = shell.streams[0].args;
    assert.deepEqual([engine, host, model, Object.hasOwn(shell.streams[0].args, 'numCtx')], ['llama_cpp', LLAMA, 'qwen2.5-vl', false]);
    ui.tl.act(() => shell.send(onEvent, { kind: 'chunk', text: 'Part of' }));
    const dialog = await ui.tl.screen.findByRole('dialog');
    await ui.tl.waitFor(() => assert.equal(within(dialog).getByRole('textbox').value, 'Part of'));

    ui.tl.fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel recognition' }));
    await ui.tl.screen.findByText('Recognition cancelled');
    assert.deepEqual(shell.argsOf('cancel_ocr'), [{ requestId }]);
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('finish_ocr_request'), [{ requestId }]));
    // Nothing of the cancelled run is shown, not even as a failure.
    const statuses = [...document.querySelectorAll('.capture-status')].map((status) => status.textContent);
    assert.ok(!statuses.includes('Recognising receipt.png…'), statuses.join());
    assert.equal(ui.tl.screen.queryByRole('alert'), null);
    assert.equal(ui.tl.screen.queryByText('receipt.png could not be recognised'), null);
  });

  it('shows a refusal of the server in words, and sends nothing without a model', async () => {
    const rows = [
      // [settings, the stream's answer, the sentence, staged images]
      [{ selected_model: 'glm-ocr:latest' }, 'MODEL_NOT_LOADED', 'The model is not loaded on the server. Load it in the text recognition settings first.', 1],
      [{ selected_model: 'glm-ocr:latest' }, 'OCR_OUTPUT_LIMIT_REACHED', 'The model reached its output limit before the text was complete.', 1],
      [{ selected_model: '  ' }, null, 'No model is chosen for the model server.', 0],
    ];
    for (const [settings, refusal, sentence, staged] of rows) {
      ui.tl.cleanup();
      const shell = pageShell();
      renderPage(shell, settingsRecord(settings));
      await pick();
      if (refusal !== null) {
        await ui.tl.waitFor(() => assert.equal(shell.streams.length, 1));
        shell.streams[0].reject(refusal);
      }
      await ui.tl.screen.findByText('receipt.png could not be recognised');
      const alert = await ui.tl.screen.findByRole('alert');
      assert.equal(alert.textContent, sentence);
      assert.equal(shell.argsOf('stage_ocr_image').length, staged, sentence);
      await ui.tl.waitFor(() => assert.equal(shell.argsOf('finish_ocr_request').length, 1, sentence));
    }
  });
});
