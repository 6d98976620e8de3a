import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { loadSource } from '../testing/load.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';

const ui = componentSuite('testing/modelOcrEntry.ts', {
  // The engine list of the settings is a popup.
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLHtmlElement', 'HTMLDivElement', 'HTMLLIElement', 'HTMLUListElement', 'HTMLTextAreaElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const OLLAMA = 'http://127.0.0.1:11500';
const LLAMA = 'http://localhost:8080';
const LOG = '/home/ann/.config/tovaline/ollama-service.log';
const settingsRecord = (extra = {}) => ({
  language: 'en_US', theme: 'light', accent_color: 'emerald', surface_style: 'glass',
  ocr_enabled: true, ocr_engine: 'ollama', ollama_host: OLLAMA, selected_model: '', ollama_num_ctx: 8192,
  llama_cpp_host: LLAMA, llama_cpp_model: '', custom_prompt: 'Read the text.', ocr_prompt_profile: 'auto',
  ...extra,
});

const within = (element) => ui.tl.within(element);
const group = () => ui.tl.screen.findByRole('group', { name: /^(Server on this computer|本机服务)$/ });
const statusShown = () => document.querySelector('.model-service-status')?.textContent ?? null;

// The settings dialog over a stored record, its text recognition group open, the looks at a
// started server after `delays` (milliseconds).
async function openServices(shell, { language = 'en_US', delays = [5, 5] } = {}) {
  const view = ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
    ui.h(ui.lib.ClientContext.Provider, { value: ui.lib.createClient(shell) },
      ui.h(ui.lib.SettingsPanel, { onClose: () => {}, sections: { ocr: ui.h(ui.lib.ModelServerControls, { serviceCheckDelays: delays }) } }))));
  ui.tl.fireEvent.click(await view.findByRole('menuitem', { name: language === 'en_US' ? 'Text recognition' : '文字识别' }));
  return view;
}

// The service commands answering from the test's lists, one answer per call, the last one kept.
function serviceShell(record, { failures = [null], answers = [false], ...overrides } = {}) {
  const next = (list) => (list.length > 1 ? list.shift() : list[0]);
  return scriptedShell({
    load_settings: () => structuredClone(record),
    start_ollama_service: () => 4242,
    start_llama_cpp_service: () => 5151,
    get_model_service_start_failure: () => next(failures),
    check_model_server: () => {
      if (!next(answers)) throw 'Failed to connect to Ollama: error sending request: connection refused';
      return [];
    },
    stop_model_service: () => null,
    open_folder: () => null,
    ...overrides,
  });
}

describe('the start and stop of a model server on this computer', () => {
  it('starts the server, looks once more while it does not answer, says it runs, then stops it', async () => {
    ui.tl.cleanup();
    const stopping = deferred();
    const shell = serviceShell(settingsRecord(), { answers: [false, true], stop_model_service: () => stopping.promise });
    await openServices(shell);
    const controls = await group();
    ui.tl.fireEvent.click(within(controls).getByRole('button', { name: 'Start server' }));
    await ui.tl.waitFor(() => assert.equal(statusShown(), 'The server runs (process 4242) and answers.'));
    assert.deepEqual(shell.argsOf('start_ollama_service'), [{ host: OLLAMA }]);
    // Two looks: the first found it running but silent.
    assert.deepEqual(shell.argsOf('get_model_service_start_failure'), [{ engine: 'ollama', host: OLLAMA }, { engine: 'ollama', host: OLLAMA }]);
    assert.equal(shell.argsOf('check_model_server').length, 2);

    ui.tl.fireEvent.click(await ui.idleButton('Stop server'));
    await ui.tl.waitFor(() => assert.equal(statusShown(), 'Stopping the server…'));
    assert.equal(controls.getAttribute('aria-busy'), 'true');
    assert.deepEqual(shell.argsOf('stop_model_service'), [{ engine: 'ollama', host: OLLAMA }]);
    await ui.tl.act(async () => stopping.resolve(null));
    await ui.tl.waitFor(() => assert.equal(statusShown(), 'No server runs at this address now.'));
    assert.equal(controls.getAttribute('aria-busy'), 'false');
    assert.equal(within(controls).queryByRole('alert'), null);
  });

  it('says what became of a started server after its looks, and looks no more than twice', async () => {
    const ended = { detail: 'exit status: 1', log_path: LOG };
    const rows = [
      // [language, failures, answers, status shown, looks, checks]
      ['en_US', [null], [false], 'The server was started (process 4242) but does not answer yet. Check the server again in a moment.', 2, 2],
      ['en_US', [null], [true], 'The server runs (process 4242) and answers.', 1, 1],
      ['en_US', [null, ended], [false], 'Started (process 4242). Checking that it keeps running…', 2, 1],
      ['zh_CN', [ended], [false], '已启动（进程 4242），正在确认它保持运行…', 1, 0],
    ];
    for (const [language, failures, answers, status, looks, checks] of rows) {
      ui.tl.cleanup();
      const shell = serviceShell(settingsRecord({ language }), { failures: [...failures], answers: [...answers] });
      await openServices(shell, { language });
      const controls = await group();
      ui.tl.fireEvent.click(within(controls).getByRole('button', { name: language === 'en_US' ? 'Start server' : '启动服务' }));
      await ui.tl.waitFor(() => assert.equal(controls.getAttribute('aria-busy'), 'false'));
      assert.equal(shell.argsOf('get_model_service_start_failure').length, looks, status);
      assert.equal(shell.argsOf('check_model_server').length, checks, status);
      const alert = controls.querySelector('.model-service-ended');
      if (failures.includes(ended)) {
        // An ended server: its exit status and log; the status line is no longer the running one.
        assert.notEqual(statusShown(), status);
        assert.equal(alert?.querySelector('.ant-alert-title')?.textContent,
          language === 'en_US' ? 'The server ended right after it started (exit status: 1).' : '服务启动后随即退出（exit status: 1）。');
        assert.equal(alert.querySelector('.model-service-log').textContent, language === 'en_US' ? `Its log: ${LOG}` : `日志：${LOG}`);
      } else {
        assert.equal(statusShown(), status);
        assert.equal(alert, null);
      }
    }
  });

  it('opens the folder of an ended server\'s log', async () => {
    ui.tl.cleanup();
    const shell = serviceShell(settingsRecord(), { failures: [{ detail: 'signal: 9 (SIGKILL)', log_path: LOG }] });
    await openServices(shell);
    const controls = await group();
    ui.tl.fireEvent.click(within(controls).getByRole('button', { name: 'Start server' }));
    ui.tl.fireEvent.click(await within(controls).findByRole('button', { name: 'Open log folder' }));
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('open_folder'), [{ path: '/home/ann/.config/tovaline' }]));
    assert.ok(within(controls).getByText('The server ended right after it started (signal: 9 (SIGKILL)).'));

    // A folder that does not open is said as well.
    ui.tl.cleanup();
    const refusing = serviceShell(settingsRecord(), {
      failures: [{ detail: 'exit status: 1', log_path: LOG }],
      open_folder: () => { throw '路径不存在: /home/ann/.config/tovaline'; },
    });
    await openServices(refusing);
    const again = await group();
    ui.tl.fireEvent.click(within(again).getByRole('button', { name: 'Start server' }));
    ui.tl.fireEvent.click(await within(again).findByRole('button', { name: 'Open log folder' }));
    // Said beside the ended server's notice, which stays.
    await within(again).findByText('The log folder could not be opened: This place no longer exists; nothing was opened');
    assert.equal(within(again).getAllByRole('alert').length, 2);
  });

  it('says each refusal of a start, a look or a stop in words, in the window\'s language', async () => {
    const refuse = (text) => () => { throw text; };
    const rows = [
      // [language, engine, overrides, button, sentence]
      ['en_US', 'ollama', { start_ollama_service: refuse('MODEL_SERVICE_PORT_IN_USE') }, 'Start server',
        'The server could not be started: Something already listens on this port, so no server was started. The server may be running already: check the server.'],
      ['en_US', 'ollama', { start_ollama_service: refuse('OLLAMA_NOT_INSTALLED') }, 'Start server',
        'The server could not be started: Ollama was not found: no ollama program in /usr/local/bin, /usr/bin, ~/.local/bin or on the PATH. Install Ollama first.'],
      ['en_US', 'ollama', { start_ollama_service: refuse("Unable to start Ollama: Failed to start the Ollama CLI service from '/usr/bin/ollama': Permission denied (os error 13)") }, 'Start server',
        'The server could not be started: Access to this place was denied; it was not done'],
      ['zh_CN', 'llama_cpp', { start_llama_cpp_service: refuse('LLAMA_LAUNCH_CONFIG_REQUIRED') }, '启动服务',
        '无法启动服务：请先选择 llama.cpp 服务程序和模型预设并保存。'],
      ['en_US', 'ollama', { get_model_service_start_failure: refuse('poisoned lock: another task failed inside') }, 'Start server',
        'Whether the server keeps running could not be checked: Tovaline ran into an unexpected error, so the action did not finish.'],
      ['en_US', 'ollama', { stop_model_service: refuse('MODEL_SERVICE_RESTARTED') }, 'Stop server',
        'The server could not be stopped: The server was told to stop, but a server still listens at this address: something else (such as the Ollama desktop application or a system service) probably started it again. Stop it there.'],
      ['zh_CN', 'ollama', { stop_model_service: refuse('MODEL_SERVICE_RESTARTED') }, '停止服务',
        '无法停止服务：已让服务停止，但这个地址上仍有服务在监听：很可能有其他程序（如 Ollama 桌面应用或系统服务）又启动了它。请在那里停止它。'],
      ['en_US', 'llama_cpp', { stop_model_service: refuse('Listener is not the selected model service; it was not stopped') }, 'Stop server',
        'The server could not be stopped: What listens at this address is not the selected model server, so it was not stopped.'],
      ['zh_CN', 'ollama', { stop_model_service: refuse('Multiple listeners found; service was not stopped') }, '停止服务',
        '无法停止服务：这个地址上有多个程序在监听，没有停止任何程序。'],
      ['en_US', 'ollama', { stop_model_service: refuse('Service process changed; it was not stopped') }, 'Stop server',
        'The server could not be stopped: The server’s process changed while it was being stopped, so it was not stopped. Try again.'],
    ];
    for (const [language, engine, overrides, press, sentence] of rows) {
      ui.tl.cleanup();
      const shell = serviceShell(settingsRecord({ language, ocr_engine: engine }), overrides);
      await openServices(shell, { language });
      const controls = await group();
      ui.tl.fireEvent.click(within(controls).getByRole('button', { name: press }));
      const alert = await within(controls).findByRole('alert');
      assert.equal(alert.textContent, sentence, sentence);
      await ui.tl.waitFor(() => assert.equal(controls.getAttribute('aria-busy'), 'false'));
      // Nothing is claimed of a server that did not start or stop.
      assert.ok(!/process 4242|进程 4242|No server runs|已没有运行/.test(statusShown()), statusShown());
    }
  });

  it('chooses the llama.cpp program and preset by the open dialog, saves them together and starts with them', async () => {
    ui.tl.cleanup();
    const picks = ['/opt/llama/bin/llama-server', null, '/opt/models/ocr.ini'];
    const shell = serviceShell(settingsRecord({ ocr_engine: 'llama_cpp' }), {
      'plugin:dialog|open': () => picks.shift(),
      configure_llama_service: ({ preset }) => {
        if (preset.endsWith('.INI')) throw 'LLAMA_PRESET_MISSING';
        return null;
      },
      answers: [true],
    });
    await openServices(shell);
    const controls = await group();
    const save = () => within(controls).getByRole('button', { name: 'Save program and preset' });
    assert.equal(save().disabled, true);
    ui.tl.fireEvent.click(within(controls).getByRole('button', { name: 'Choose program…' }));
    await within(controls).findByText('/opt/llama/bin/llama-server');
    // A cancelled dialog keeps nothing.
    ui.tl.fireEvent.click(await ui.idleButton('Choose preset…'));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('plugin:dialog|open').length, 2));
    await ui.idleButton('Choose preset…');
    assert.equal(controls.querySelector('.model-service-preset').textContent, 'Model preset:Not chosen' + 'Choose preset…');
    assert.equal(save().disabled, true);
    ui.tl.fireEvent.click(await ui.idleButton('Choose preset…'));
    await within(controls).findByText('/opt/models/ocr.ini');
    assert.deepEqual(shell.argsOf('plugin:dialog|open'), [
      { options: { title: 'Choose the llama.cpp server program', multiple: false } },
      { options: { title: 'Choose the model preset', multiple: false, filters: [{ name: 'Model preset', extensions: ['ini'] }] } },
      { options: { title: 'Choose the model preset', multiple: false, filters: [{ name: 'Model preset', extensions: ['ini'] }] } },
    ]);

    ui.tl.fireEvent.click(await ui.idleButton('Save program and preset'));
    await ui.tl.waitFor(() => assert.equal(statusShown(), 'Saved: the server starts with this program and preset.'));
    assert.deepEqual(shell.argsOf('configure_llama_service'), [{ executable: '/opt/llama/bin/llama-server', preset: '/opt/models/ocr.ini' }]);
    ui.tl.fireEvent.click(await ui.idleButton('Start server'));
    await ui.tl.waitFor(() => assert.equal(statusShown(), 'The server runs (process 5151) and answers.'));
    assert.deepEqual(shell.argsOf('start_llama_cpp_service'), [{ host: LLAMA }]);
    assert.deepEqual(shell.argsOf('get_model_service_start_failure'), [{ engine: 'llama_cpp', host: LLAMA }]);
    assert.deepEqual(shell.argsOf('check_model_server'), [{ engine: 'llama_cpp', host: LLAMA }]);
  });

  it('says a refused program or preset in words', async () => {
    const rows = [
      ['en_US', 'LLAMA_PRESET_AUTOLOAD', 'The program and preset could not be saved: The preset has the server load a model at start (load-on-startup). Remove that line or set it to false: models are loaded from here.'],
      ['en_US', 'Select an installed llama-server or llama program', 'The program and preset could not be saved: Choose the llama.cpp server program itself: a file named llama-server or llama.'],
      ['zh_CN', 'LLAMA_EXECUTABLE_MISSING', '无法保存程序和预设：所选的 llama.cpp 服务程序已不存在，请重新选择。'],
      ['zh_CN', 'LLAMA_PRESET_MISSING', '无法保存程序和预设：模型预设必须是一个已存在的 .ini 文件。'],
      ['en_US', 'stream did not contain valid UTF-8', 'The program and preset could not be saved: The model preset is not a UTF-8 text file.'],
    ];
    for (const [language, refusal, sentence] of rows) {
      ui.tl.cleanup();
      const picks = ['/opt/llama/bin/llama-cli', '/opt/models/ocr.ini'];
      const shell = serviceShell(settingsRecord({ language, ocr_engine: 'llama_cpp' }), {
        'plugin:dialog|open': () => picks.shift(),
        configure_llama_service: () => { throw refusal; },
      });
      await openServices(shell, { language });
      const controls = await group();
      const en = language === 'en_US';
      ui.tl.fireEvent.click(within(controls).getByRole('button', { name: en ? 'Choose program…' : '选择程序…' }));
      await within(controls).findByText('/opt/llama/bin/llama-cli');
      ui.tl.fireEvent.click(await ui.idleButton(en ? 'Choose preset…' : '选择预设…'));
      await within(controls).findByText('/opt/models/ocr.ini');
      ui.tl.fireEvent.click(await ui.idleButton(en ? 'Save program and preset' : '保存程序和预设'));
      const alert = await within(controls).findByRole('alert');
      assert.equal(alert.textContent, sentence);
      assert.equal(statusShown(), '');
    }
  });

  it('shows the controls only for a plain-HTTP host on this computer, as the host is typed', async () => {
    ui.tl.cleanup();
    const shell = serviceShell(settingsRecord());
    const view = await openServices(shell);
    await group();
    const field = view.getByRole('textbox', { name: 'Ollama address' });
    for (const [host, shown] of [['http://192.168.1.20:11434', false], ['http://localhost', true], ['https://127.0.0.1:11434', false], ['http://[::1]:11434', true]]) {
      ui.tl.fireEvent.change(field, { target: { value: host } });
      await ui.tl.waitFor(() => assert.equal(view.queryByRole('group', { name: 'Server on this computer' }) !== null, shown, host));
    }
    // The start goes to the host as typed, saved or not.
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Start server' }));
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('start_ollama_service'), [{ host: 'http://[::1]:11434' }]));
  });
});

describe('which hosts are a server on this computer', () => {
  it('accepts localhost, 127.0.0.0/8 and ::1 over plain HTTP only', async () => {
    const { isLoopbackServiceHost, folderOf } = await loadSource('src/client/modelOcr.ts');
    const rows = [
      ['http://localhost:11434', true], ['  http://LOCALHOST:8080 ', true], ['http://localhost', true],
      ['http://127.0.0.1:11434', true], ['http://127.8.9.10:11434', true], ['http://[::1]:8080', true],
      ['http://[0:0:0:0:0:0:0:1]:8080', true],
      ['https://127.0.0.1:11434', false], ['http://128.0.0.1:11434', false], ['http://192.168.1.20:11434', false],
      ['http://[::ffff:127.0.0.1]:11434', false], ['http://localhost.example.com:11434', false], ['http://ollama:11434', false],
      ['localhost:11434', false], ['127.0.0.1:11434', false], ['', false], ['ftp://127.0.0.1', false],
    ];
    for (const [host, expected] of rows) assert.equal(isLoopbackServiceHost(host), expected, host);
    assert.equal(folderOf('/home/ann/.config/tovaline/llama-service.log'), '/home/ann/.config/tovaline');
    assert.equal(folderOf('/ollama-service.log'), '/');
  });
});
