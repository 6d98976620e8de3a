import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';
import { defaultPermissions, settingsView } from '../testing/aiAccessFixtures.mjs';
import { assistantView } from '../testing/aiAssistantFixtures.mjs';

const ui = componentSuite('testing/aiAccessEntry.ts', {
  setup: (dom) => {
    globalThis.ShadowRoot ??= dom.window.ShadowRoot;
  },
  // The selects' and the confirmation's popups measure themselves against the page.
  windowGlobals: ['HTMLBodyElement', 'HTMLHtmlElement', 'HTMLDivElement', 'HTMLAnchorElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const TOKEN = 'ab'.repeat(32);

// Open on the default port with the images workspace and its text granted, the endpoint running.
const stored = () => {
  const permissions = defaultPermissions();
  permissions.images = true;
  permissions.readText.images = true;
  return settingsView({ aiEnabled: true, running: true, permissions, automationVersion: 3 });
};

const counts = () => ({
  images: 5,
  paste: 2,
  references: 1,
  timeline: {
    images: [{ date: '2026-01-02', count: 5 }],
    paste: [{ date: '2026-01-01', count: 2 }],
    references: [{ date: '2026-01-02', count: 1 }],
  },
  referenceFolders: [{ path: '/home/me/docs/', count: 1 }],
});

const configOf = (view) => ({
  mcpServers: { tovaline: { type: 'http', url: view.endpoint, headers: { Authorization: `Bearer ${TOKEN}` } } },
});

// The native side's AI-access commands over one stored view; `configure` answers a save (by
// default the view with the change applied), `countsAnswer` the record counts.
// The assistant's settings answer the diagnosis switch: `assistantUpdate` answers its save (by
// default the view with the patch applied).
function accessShell({ view = stored(), configure, reset, countsAnswer = counts, assistant = assistantView(), assistantUpdate } = {}) {
  let current = view;
  let currentAssistant = assistant;
  return scriptedShell({
    get_ai_assistant_settings: () => {
      if (currentAssistant instanceof Error) throw currentAssistant.message;
      return structuredClone(currentAssistant);
    },
    update_ai_assistant_settings: ({ patch }) => {
      if (assistantUpdate) return assistantUpdate(patch);
      currentAssistant = { ...currentAssistant, ...patch };
      return structuredClone(currentAssistant);
    },
    get_device_transfer_settings: () => structuredClone(current),
    get_device_transfer_ai_record_counts: () => countsAnswer(),
    list_tags: () => [{ id: 'tag-1', name: 'Work', rowVersion: 1, usageCount: 3 }],
    get_device_transfer_ai_config: () => configOf(current),
    write_clipboard_text: () => true,
    'plugin:dialog|open': () => '/home/me/projects',
    reset_device_transfer_ai_token: () => reset?.() ?? structuredClone(current),
    configure_device_transfer_ai: (args) => {
      if (configure) return configure(args);
      current = {
        ...current,
        aiEnabled: args.enabled,
        port: args.port,
        endpoint: `http://127.0.0.1:${args.port}/mcp`,
        running: args.enabled,
        permissions: args.permissions,
        recordFilter: args.recordFilter,
        recordQueryLimits: args.recordQueryLimits,
        allowedFolders: args.allowedFolders,
        restrictFileAccess: args.restrictFileAccess,
      };
      return structuredClone(current);
    },
  });
}

// A chart module that shows the rows it was given.
const fakeChart = () => Promise.resolve({
  default: ({ days }) => ui.h('output', { 'aria-label': 'chart rows' }, JSON.stringify(days)),
});

async function render(shell) {
  const view = ui.render(shell, ui.h(ui.lib.AiAccessSection, { load: fakeChart }));
  await view.findByRole('switch', { name: 'Let AI clients connect' });
  return view;
}

const field = (view, name) => view.container.querySelector(`[data-ai-field="${name}"]`);
// While a save runs the button's name starts with its spinner's label.
const saveButton = (view) => view.getByRole('button', { name: /Save AI access$/ });

async function typeNumber(view, name, value) {
  const input = view.getByRole('spinbutton', { name });
  ui.tl.fireEvent.change(input, { target: { value: String(value) } });
  ui.tl.fireEvent.blur(input);
}

describe('AI access page', () => {
  it('shows the endpoint, its state and the counts with their chart', async () => {
    ui.tl.cleanup();
    const view = await render(accessShell({ view: { ...stored(), error: 'TRANSFER_AI_PORT_UNAVAILABLE' } }));
    view.getByText('http://127.0.0.1:19422/mcp');
    view.getByText('Running');
    view.getByText('The local endpoint did not start');
    view.getByText('Another program uses this port; choose another one.');
    const chart = await view.findByRole('status', { name: 'chart rows' }).catch(() => view.findByLabelText('chart rows'));
    assert.deepEqual(JSON.parse(chart.textContent), [
      { date: '2026-01-01', images: 0, paste: 2, references: 0 },
      { date: '2026-01-02', images: 5, paste: 0, references: 1 },
    ]);
    assert.equal(view.container.querySelector('[data-count="images"]').textContent, 'Images5');
    view.unmount();
  });

  it('says when the counts or their chart cannot be had, and still edits', async () => {
    ui.tl.cleanup();
    const failing = accessShell({ countsAnswer: () => { throw 'TRANSFER_STATE_UNAVAILABLE'; } });
    const view = ui.render(failing, ui.h(ui.lib.AiAccessSection, { load: fakeChart }));
    await view.findByText('The records AI can see could not be counted');
    assert.equal(view.getByRole('switch', { name: 'Add favourites' }).disabled, false);
    view.unmount();

    const noChart = ui.render(accessShell(), ui.h(ui.lib.AiAccessSection, { load: () => Promise.reject(new Error('chunk')) }));
    await noChart.findByText('The chart could not be loaded.');
    assert.equal(noChart.container.querySelector('[data-count="paste"]').textContent, 'Pasted items2');
    noChart.unmount();
  });

  it('saves every edit in one call with exactly the command arguments, holding the quit risk until then', async () => {
    ui.tl.cleanup();
    const shell = accessShell();
    const view = await render(shell);
    assert.equal(saveButton(view).disabled, true, 'nothing to save yet');
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);

    await typeNumber(view, 'Port', 20555);
    ui.tl.fireEvent.click(view.getByRole('switch', { name: 'Correct saved text' }));
    ui.tl.fireEvent.click(view.getByRole('switch', { name: 'Hide archived records' }));
    await typeNumber(view, 'Records per listing: Pasted items', 50);
    ui.tl.fireEvent.click(view.getByRole('switch', { name: 'Only the folders below' }));
    // The day typed as the window writes dates, and taken with Enter.
    ui.tl.fireEvent.change(view.getByLabelText('First day'), { target: { value: '2026-01-02' } });
    ui.tl.fireEvent.keyDown(view.getByLabelText('First day'), { key: 'Enter' });
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Add folder…' }));
    await view.findByText('/home/me/projects');
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Remove /home/me/docs' }));
    assert.deepEqual(ui.lib.quitRisks.reasons(), ['unsaved-settings']);
    assert.equal(shell.argsOf('plugin:dialog|open')[0].options.directory, true);

    ui.tl.fireEvent.click(saveButton(view));
    await view.findByText('Saved');
    const sent = shell.argsOf('configure_device_transfer_ai');
    assert.equal(sent.length, 1);
    const expected = stored();
    expected.permissions.actions.editText = true;
    assert.deepEqual(Object.keys(sent[0]), ['enabled', 'allowedFolders', 'restrictFileAccess', 'port', 'permissions', 'recordFilter', 'recordQueryLimits']);
    assert.deepEqual(sent[0], {
      enabled: true,
      allowedFolders: ['/home/me/projects'],
      restrictFileAccess: false,
      port: 20555,
      permissions: expected.permissions,
      recordFilter: { ...expected.recordFilter, excludeArchived: true, fromMs: new Date(2026, 0, 2).getTime() },
      recordQueryLimits: { images: 20, paste: 50, references: 20 },
    });
    // The page shows what was saved, and the counts are read again under the new filter.
    view.getByText('http://127.0.0.1:20555/mcp');
    await ui.tl.waitFor(() => assert.deepEqual(ui.lib.quitRisks.reasons(), []));
    await ui.tl.waitFor(() => assert.equal(saveButton(view).disabled, true));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('get_device_transfer_ai_record_counts').length, 2));
    view.unmount();
  });

  it('refuses a port or limit outside its range at the field, sending nothing', async () => {
    ui.tl.cleanup();
    const shell = accessShell();
    const view = await render(shell);
    await typeNumber(view, 'Port', 80);
    ui.tl.fireEvent.click(saveButton(view));
    await ui.tl.within(field(view, 'port')).findByText('Enter a number from 1024 to 65535');
    assert.equal(view.getByRole('spinbutton', { name: 'Port' }).getAttribute('aria-invalid'), 'true');
    assert.deepEqual(shell.argsOf('configure_device_transfer_ai'), []);
    view.unmount();
  });
});

describe('AI access refusals', () => {
  const cases = [
    ['TRANSFER_AI_PORT_UNAVAILABLE', 'port', 'Another program uses this port; choose another one.'],
    ['TRANSFER_AI_PORT_INVALID', 'port', 'The port must be from 1024 to 65535.'],
    ['TRANSFER_FOLDER_UNAVAILABLE', 'allowedFolders', 'A folder does not exist or is not a folder.'],
    ['TRANSFER_TOO_MANY_FOLDERS', 'allowedFolders', 'At most 32 folders can be allowed.'],
    ['TRANSFER_AI_RECORD_FILTER_INVALID', 'recordFilter', null],
    ['TRANSFER_AI_QUERY_LIMIT_INVALID', 'recordQueryLimits', null],
  ];
  for (const [code, place, text] of cases) {
    it(`${code} is shown at its field and keeps the edits`, async () => {
      ui.tl.cleanup();
      const shell = accessShell({ configure: () => { throw code; } });
      const view = await render(shell);
      ui.tl.fireEvent.click(view.getByRole('switch', { name: 'Add favourites' }));
      ui.tl.fireEvent.click(saveButton(view));
      const shown = await ui.tl.within(field(view, place)).findByRole('alert');
      if (text !== null) assert.equal(shown.textContent, text);
      // Only that field shows it.
      assert.equal(view.getAllByRole('alert').length, 1);
      assert.equal(view.getByRole('switch', { name: 'Add favourites' }).getAttribute('aria-checked'), 'true');
      assert.deepEqual(ui.lib.quitRisks.reasons(), ['unsaved-settings']);
      view.unmount();
    });
  }

  it('shows a refusal that names no field for the whole page', async () => {
    ui.tl.cleanup();
    const view = await render(accessShell({ configure: () => { throw 'TRANSFER_SETTINGS_SAVE_FAILED'; } }));
    ui.tl.fireEvent.click(view.getByRole('switch', { name: 'Add favourites' }));
    ui.tl.fireEvent.click(saveButton(view));
    const alert = await view.findByRole('alert');
    assert.ok(alert.closest('.ai-access-form-error'));
    for (const place of ['port', 'allowedFolders', 'recordFilter', 'recordQueryLimits']) assert.equal(ui.tl.within(field(view, place)).queryByRole('alert'), null);
    view.unmount();
  });
});

describe('AI access client configuration', () => {
  const inStorage = () => [ui.dom.window.sessionStorage, ui.dom.window.localStorage].some((s) => Object.keys(s).some((k) => (s.getItem(k) ?? '').includes(TOKEN)));

  it('keeps the token hidden until Show, and copies the full configuration', async () => {
    ui.tl.cleanup();
    const shell = accessShell();
    const view = await render(shell);
    const config = view.container.querySelector('.ai-access-config');
    assert.ok(config.textContent.includes('http://127.0.0.1:19422/mcp'));
    assert.ok(!view.container.innerHTML.includes(TOKEN));
    assert.deepEqual(shell.argsOf('get_device_transfer_ai_config'), [], 'the token is not even fetched');

    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Copy' }));
    await view.findByText('The configuration was copied to the clipboard.');
    const [{ text }] = shell.argsOf('write_clipboard_text');
    assert.deepEqual(JSON.parse(text), configOf(stored()));
    assert.ok(!view.container.innerHTML.includes(TOKEN), 'copying does not show it');

    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Show' }));
    await ui.tl.waitFor(() => assert.ok(config.textContent.includes(`Bearer ${TOKEN}`)));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Hide' }));
    await ui.tl.waitFor(() => assert.ok(!view.container.innerHTML.includes(TOKEN)));
    assert.equal(inStorage(), false);
    view.unmount();
  });

  it('offers no configuration while AI access is off', async () => {
    ui.tl.cleanup();
    const shell = accessShell({ view: { ...stored(), aiEnabled: false, running: false } });
    const view = await render(shell);
    view.getByText('Switch AI access on and save to get the client configuration.');
    assert.equal(view.queryByRole('button', { name: 'Show' }), null);
    assert.equal(view.queryByRole('button', { name: 'Copy' }), null);
    view.getByText('Stopped');
    // No client relies on a token while AI access is off (there may be none yet): the reset is
    // offered without the warning colour it has while one is in use.
    assert.ok(!view.getByRole('button', { name: 'Reset token…' }).classList.contains('ant-btn-dangerous'));
    view.unmount();
  });

  it('resets the token only after a confirmation, and drops the token shown', async () => {
    ui.tl.cleanup();
    const resetting = deferred();
    const shell = accessShell({ reset: () => resetting.promise });
    const view = await render(shell);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Show' }));
    await ui.tl.waitFor(() => assert.ok(view.container.innerHTML.includes(TOKEN)));

    assert.ok(view.getByRole('button', { name: 'Reset token…' }).classList.contains('ant-btn-dangerous'));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Reset token…' }));
    await view.findByText('Reset the access token?');
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Cancel' }));
    assert.deepEqual(shell.argsOf('reset_device_transfer_ai_token'), [], 'a cancelled reset changes nothing');

    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Reset token…' }));
    ui.tl.fireEvent.click(await view.findByRole('button', { name: 'Reset' }));
    assert.equal(shell.argsOf('reset_device_transfer_ai_token').length, 1);
    ui.tl.act(() => resetting.resolve(stored()));
    await view.findByText('A new token was made; give your AI clients the new configuration.');
    assert.ok(!view.container.innerHTML.includes(TOKEN), 'the old token is not shown any more');
    view.unmount();
  });
});

describe('AI access follows changes made elsewhere', () => {
  it('takes a new view at once, and keeps unsaved edits over it', async () => {
    ui.tl.cleanup();
    const shell = accessShell();
    const view = await render(shell);
    ui.tl.act(() => shell.emit('device-transfer-settings-changed', { ...stored(), running: false, error: 'TRANSFER_AI_START_FAILED', port: 20000, endpoint: 'http://127.0.0.1:20000/mcp' }));
    await view.findByText('Stopped');
    view.getByText('http://127.0.0.1:20000/mcp');
    assert.equal(view.getByRole('spinbutton', { name: 'Port' }).value, '20000', 'without edits the form follows');
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);

    ui.tl.fireEvent.click(view.getByRole('switch', { name: 'Read notes' }));
    // A token reset elsewhere: the endpoint runs again; the edit stays.
    ui.tl.act(() => shell.emit('device-transfer-settings-changed', { ...stored(), port: 20000, endpoint: 'http://127.0.0.1:20000/mcp' }));
    await view.findByText('Running');
    assert.equal(view.queryByText('The local endpoint did not start'), null);
    assert.equal(view.getByRole('switch', { name: 'Read notes' }).getAttribute('aria-checked'), 'true', 'the edit is kept');
    assert.deepEqual(ui.lib.quitRisks.reasons(), ['unsaved-settings']);
    view.unmount();
    assert.deepEqual(ui.lib.quitRisks.reasons(), [], 'leaving the page lets the quit go');
  });
});

describe('Settings state diagnosis switch', () => {
  const diagnosis = (view) => view.getByRole('switch', { name: 'Settings state diagnosis' });
  const notice = (view) => ui.tl.within(field(view, 'diagnosis')).queryByRole('alert');

  it('saves the switch at once through the assistant settings, apart from the page’s Save', async () => {
    ui.tl.cleanup();
    const shell = accessShell();
    const view = await render(shell);
    await ui.tl.waitFor(() => assert.equal(diagnosis(view).getAttribute('aria-checked'), 'true'));
    ui.tl.fireEvent.click(diagnosis(view));
    await ui.tl.waitFor(() => assert.equal(diagnosis(view).getAttribute('aria-checked'), 'false'));
    assert.deepEqual(shell.argsOf('update_ai_assistant_settings'), [{ patch: { allowSettingsDiagnosis: false } }]);
    assert.deepEqual(shell.argsOf('configure_device_transfer_ai'), []);
    assert.equal(saveButton(view).disabled, true, 'nothing is left for the page’s Save');
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);

    // Saved elsewhere (the assistant's own page): the switch follows.
    ui.tl.act(() => shell.emit('ai-assistant-settings-changed', assistantView({ allowSettingsDiagnosis: true })));
    await ui.tl.waitFor(() => assert.equal(diagnosis(view).getAttribute('aria-checked'), 'true'));
    view.unmount();
  });

  it('shows a refusal in its notice and leaves the switch as it was', async () => {
    ui.tl.cleanup();
    const shell = accessShell({ assistantUpdate: () => { throw 'AI_ASSISTANT_SETTINGS_SAVE_FAILED'; } });
    const view = await render(shell);
    await ui.tl.waitFor(() => assert.equal(diagnosis(view).disabled, false));
    ui.tl.fireEvent.click(diagnosis(view));
    await ui.tl.waitFor(() => assert.ok(notice(view)));
    assert.ok(notice(view).classList.contains('inline-notice-error'));
    assert.equal(notice(view).querySelector('.inline-notice-text').textContent, 'The assistant’s settings could not be saved.');
    assert.equal(diagnosis(view).getAttribute('aria-checked'), 'true');
    view.unmount();
  });

  it('says when the switch cannot be read, and keeps it out of reach', async () => {
    ui.tl.cleanup();
    const shell = accessShell({ assistant: new Error('AI_ASSISTANT_SETTINGS_INVALID') });
    const view = await render(shell);
    await ui.tl.waitFor(() => assert.ok(notice(view)));
    assert.equal(notice(view).querySelector('.inline-notice-text').textContent,
      'The settings state diagnosis switch could not be read: The assistant’s settings file is damaged; repair or remove ai-assistant-settings.json in the configuration folder.');
    assert.equal(diagnosis(view).disabled, true);
    assert.deepEqual(shell.argsOf('update_ai_assistant_settings'), []);
    view.unmount();
  });
});
