import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';

const ui = componentSuite('testing/promptTemplatesEntry.ts', {
  setup: (dom) => {
    globalThis.ShadowRoot ??= dom.window.ShadowRoot;
  },
  // The prompt fields size themselves; the menu's popup measures itself against the page.
  windowGlobals: ['HTMLTextAreaElement', 'HTMLBodyElement', 'HTMLHtmlElement'],
});

const stored = (templates) => ({
  language: 'en_US',
  theme: 'dark',
  accent_color: 'ocean',
  surface_style: 'glass',
  show_tooltips: false,
  privacy_management: { display_mode: 'full', screenshot_mode: 'off', clipboard_mode: 'off' },
  a_key_of_a_later_version: [1, 2],
  custom_prompt_templates: templates,
});

const TWO = () => [
  { id: 'tpl-aaaa', name: 'Summarise', prompt: 'Summarise my last five records.' },
  { id: 'tpl-bbbb', name: 'Translate', prompt: 'Translate the record into English:\n' },
];

// load_settings and save_settings over one stored record; `save` replaces the save's answer.
function settingsShell({ templates = TWO(), save } = {}) {
  let record = stored(templates);
  return scriptedShell({
    load_settings: () => structuredClone(record),
    save_settings: (args) => {
      if (save) return save(args);
      record = structuredClone(args.settingsData);
      return null;
    },
  });
}

const loadDrawer = () => Promise.resolve({ default: ui.lib.PromptTemplateDrawer });

// Rendered once the settings were read, so the menu is not drawn again under a click.
async function renderPicker(shell, { onInsert = () => {}, language = 'en_US', disabled } = {}) {
  const client = ui.lib.createClient(shell);
  const view = ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
    ui.h(ui.lib.ClientContext.Provider, { value: client },
      ui.h(ui.lib.TemplatePicker, { onInsert, loadDrawer, ...(disabled !== undefined ? { disabled } : {}) }))));
  await ui.tl.waitFor(() => assert.equal(shell.argsOf('load_settings').length, 1));
  await ui.tl.act(async () => {});
  return view;
}

const pickerButton = (view, name = 'Prompt templates') => view.getByRole('button', { name });
async function openMenu(view) {
  ui.tl.fireEvent.click(pickerButton(view));
  return view.findAllByRole('menuitem');
}
const menuNames = async (view) => (await openMenu(view)).map((item) => item.textContent);

async function openDrawer(view) {
  ui.tl.fireEvent.click((await openMenu(view)).find((item) => item.textContent === 'Manage templates…'));
  await view.findByRole('list', { name: 'Prompt templates' });
}

const nameField = (view, n) => view.getByRole('textbox', { name: `Name of template ${n}` });
const promptField = (view, n) => view.getByRole('textbox', { name: `Prompt of template ${n}` });
const shownTemplates = (view) => [...view.getByRole('list', { name: 'Prompt templates' }).querySelectorAll('.prompt-template')]
  .map((row) => [row.querySelector('input').value, row.querySelector('textarea').value]);
const type = (field, value) => ui.tl.fireEvent.change(field, { target: { value } });
// The drawer's footer buttons, by their class: for a moment after the drawer opens, the testing
// library does not count them as shown.
const saveButton = (view) => view.baseElement.querySelector('.prompt-templates-save');
const discardButton = (view) => view.baseElement.querySelector('.prompt-templates-discard');
const noticeText = (view) => view.baseElement.querySelector('.inline-notice-text')?.textContent ?? null;

describe('prompt template logic', () => {
  const templates = new Proxy({}, { get: (_, name) => ui.lib.templates[name] });

  it('reads the templates of a record, leaving out what is not one', () => {
    assert.deepEqual(templates.templatesOf(null), []);
    assert.deepEqual(templates.templatesOf(stored(undefined)), []);
    assert.deepEqual(templates.templatesOf(stored('not a list')), []);
    assert.deepEqual(templates.templatesOf(stored([
      { id: 'tpl-1', name: 'A', prompt: 'a', extra: true },
      { id: 'tpl-2', name: 'B' },
      null,
      ['tpl-3', 'C', 'c'],
      { id: 'tpl-4', name: '', prompt: '' },
    ])), [{ id: 'tpl-1', name: 'A', prompt: 'a' }, { id: 'tpl-4', name: '', prompt: '' }]);
  });

  it('makes "tpl-" ids of 16 hex digits, never one already taken', () => {
    for (let i = 0; i < 20; i += 1) assert.match(templates.newTemplateId(), /^tpl-[0-9a-f]{16}$/);
    // The first draw gives a taken id; the second one is kept.
    const draws = [[0, 1, 2, 3, 4, 5, 6, 255], [16, 0, 0, 0, 0, 0, 0, 1]];
    const fill = (bytes) => bytes.set(draws.shift());
    assert.equal(templates.newTemplateId(['tpl-00010203040506ff'], fill), 'tpl-1000000000000001');
    assert.equal(draws.length, 0);
  });

  it('finds the blank names and prompts', () => {
    const cases = [
      [{ id: 'a', name: 'N', prompt: 'P' }, undefined],
      [{ id: 'a', name: '', prompt: 'P' }, ['name']],
      [{ id: 'a', name: ' \t', prompt: 'P' }, ['name']],
      [{ id: 'a', name: 'N', prompt: '\n \n' }, ['prompt']],
      [{ id: 'a', name: '', prompt: '' }, ['name', 'prompt']],
    ];
    for (const [template, blank] of cases) assert.deepEqual(templates.templateProblems([template]).a, blank, JSON.stringify(template));
  });

  it('moves a template up and down, never past either end', () => {
    const list = [{ id: '1' }, { id: '2' }, { id: '3' }].map((t) => ({ ...t, name: t.id, prompt: t.id }));
    const cases = [
      [0, 1, '213'], [2, -1, '132'], [1, -1, '213'], [1, 1, '132'],
      [0, -1, '123'], [2, 1, '123'], [5, -1, '123'],
    ];
    for (const [index, delta, order] of cases) {
      assert.equal(templates.moveTemplate(list, index, delta).map((t) => t.id).join(''), order, `${index} by ${delta}`);
    }
    assert.equal(list.map((t) => t.id).join(''), '123', 'the list given is left as it was');
  });

  it('saves the loaded record with only the templates replaced', () => {
    const loaded = stored(TWO());
    const list = [{ id: 'tpl-c', name: 'C', prompt: 'c' }];
    assert.deepEqual(templates.recordWithTemplates(loaded, list), { ...stored(TWO()), custom_prompt_templates: list });
    assert.deepEqual(loaded, stored(TWO()), 'the loaded record is not changed');
  });
});

describe('template picker', () => {
  it('lists the templates by name and inserts the chosen one\'s prompt', async () => {
    ui.tl.cleanup();
    const inserted = [];
    const view = await renderPicker(settingsShell(), { onInsert: (prompt) => inserted.push(prompt) });
    assert.deepEqual(await menuNames(view), ['Summarise', 'Translate', 'Manage templates…']);
    ui.tl.fireEvent.click(view.getByRole('menuitem', { name: 'Translate' }));
    assert.deepEqual(inserted, ['Translate the record into English:\n']);
    view.unmount();
  });

  it('inserts a template whose id looks like the menu\'s own entries', async () => {
    ui.tl.cleanup();
    const inserted = [];
    const odd = [{ id: 'manage', name: 'Odd', prompt: 'odd prompt' }, { id: 'none', name: 'Odder', prompt: 'odder prompt' }];
    const view = await renderPicker(settingsShell({ templates: odd }), { onInsert: (prompt) => inserted.push(prompt) });
    await openMenu(view);
    ui.tl.fireEvent.click(view.getByRole('menuitem', { name: 'Odd' }));
    await openMenu(view);
    ui.tl.fireEvent.click(view.getByRole('menuitem', { name: 'Odder' }));
    assert.deepEqual(inserted, ['odd prompt', 'odder prompt']);
    await ui.tl.act(async () => {});
    assert.equal(view.queryByRole('list', { name: 'Prompt templates' }), null, 'no drawer opened');
    view.unmount();
  });

  it('says when there are no templates, in either language', async () => {
    ui.tl.cleanup();
    const english = await renderPicker(settingsShell({ templates: [] }));
    assert.deepEqual(await menuNames(english), ['No templates yet', 'Manage templates…']);
    english.unmount();
    ui.tl.cleanup();
    const chinese = await renderPicker(settingsShell({ templates: [] }), { language: 'zh_CN' });
    ui.tl.fireEvent.click(pickerButton(chinese, '提示词模板'));
    await ui.tl.waitFor(() => assert.deepEqual(chinese.getAllByRole('menuitem').map((i) => i.textContent), ['还没有模板', '管理模板…']));
    chinese.unmount();
  });

  it('is not opened while disabled', async () => {
    ui.tl.cleanup();
    const view = await renderPicker(settingsShell(), { disabled: true });
    assert.equal(pickerButton(view).disabled, true);
    view.unmount();
  });

  it('shows a drawer that could not be fetched and tries again on the next opening', async () => {
    ui.tl.cleanup();
    let fetches = 0;
    const flaky = () => (fetches++ === 0 ? Promise.reject(new Error('offline')) : loadDrawer());
    const view = ui.render(settingsShell(), ui.h(ui.lib.TemplatePicker, { onInsert: () => {}, loadDrawer: flaky }));
    await ui.tl.act(async () => {});
    await openMenu(view);
    ui.tl.fireEvent.click(view.getByRole('menuitem', { name: 'Manage templates…' }));
    await view.findByRole('alert');
    await openDrawer(view);
    assert.equal(fetches, 2);
    view.unmount();
  });
});

describe('template drawer', () => {
  it('adds, edits, orders and deletes templates and saves the loaded record with only them changed', async () => {
    ui.tl.cleanup();
    const shell = settingsShell();
    const view = await renderPicker(shell);
    await openDrawer(view);
    assert.deepEqual(shownTemplates(view), [['Summarise', 'Summarise my last five records.'], ['Translate', 'Translate the record into English:\n']]);
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    assert.equal(saveButton(view).disabled, true, 'nothing edited, nothing to save');

    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Add template' }));
    type(nameField(view, 3), 'Explain');
    type(promptField(view, 3), 'Explain this error: ');
    assert.deepEqual(ui.lib.quitRisks.reasons(), ['unsaved-settings'], 'unsaved edits are at risk on quit');
    view.getByText('Unsaved changes');
    type(nameField(view, 1), 'Summary');
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Move template 3 up' }));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Move template 2 up' }));
    assert.equal(view.getByRole('button', { name: 'Move template 1 up' }).disabled, true);
    assert.equal(view.getByRole('button', { name: 'Move template 3 down' }).disabled, true);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Delete template 3' }));
    assert.deepEqual(shownTemplates(view), [['Explain', 'Explain this error: '], ['Summary', 'Summarise my last five records.']]);

    ui.tl.fireEvent.click(saveButton(view));
    await ui.tl.waitFor(() => assert.equal(noticeText(view), 'The templates were saved.'));
    const [{ settingsData }] = shell.argsOf('save_settings');
    const added = settingsData.custom_prompt_templates[0];
    assert.match(added.id, /^tpl-[0-9a-f]{16}$/);
    assert.deepEqual(settingsData, {
      ...stored(TWO()),
      custom_prompt_templates: [
        { id: added.id, name: 'Explain', prompt: 'Explain this error: ' },
        { id: 'tpl-aaaa', name: 'Summary', prompt: 'Summarise my last five records.' },
      ],
    });
    await ui.tl.waitFor(() => assert.deepEqual(ui.lib.quitRisks.reasons(), []));
    assert.equal(saveButton(view).disabled, true);

    // The composer's menu follows the save without reading again.
    const loads = shell.argsOf('load_settings').length;
    assert.deepEqual(await menuNames(view), ['Explain', 'Summary', 'Manage templates…']);
    assert.equal(shell.argsOf('load_settings').length, loads);
    view.unmount();
  });

  it('refuses a blank name or prompt with a message and saves nothing', async () => {
    ui.tl.cleanup();
    const shell = settingsShell();
    const view = await renderPicker(shell);
    await openDrawer(view);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Add template' }));
    type(nameField(view, 3), '   ');
    type(promptField(view, 3), 'Some prompt');
    type(promptField(view, 1), ' \n');
    ui.tl.fireEvent.click(saveButton(view));
    await ui.tl.waitFor(() => assert.equal(noticeText(view), 'A template has a blank name or prompt: fill it in or delete it, then save.'));
    assert.deepEqual(shell.argsOf('save_settings'), []);
    assert.equal(nameField(view, 3).getAttribute('aria-invalid'), 'true');
    assert.equal(promptField(view, 1).getAttribute('aria-invalid'), 'true');
    assert.equal(nameField(view, 1).getAttribute('aria-invalid'), null);
    view.getByText('Give the template a name.');
    view.getByText('Give the template a prompt.');
    assert.deepEqual(ui.lib.quitRisks.reasons(), ['unsaved-settings'], 'the refused edits are kept');

    // Filled in, the marks go and the save goes through.
    type(nameField(view, 3), 'Review');
    type(promptField(view, 1), 'Summarise.');
    // The form checks again on its own time: wait on a cheap test (a failed equality would print the element).
    await ui.tl.waitFor(() => assert.ok(view.queryByText('Give the template a name.') === null, 'the name mark stays'));
    ui.tl.fireEvent.click(saveButton(view));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('save_settings').length, 1));
    assert.deepEqual(shell.argsOf('save_settings')[0].settingsData.custom_prompt_templates.map((t) => [t.name, t.prompt]),
      [['Summarise', 'Summarise.'], ['Translate', 'Translate the record into English:\n'], ['Review', 'Some prompt']]);
    view.unmount();
  });

  it('keeps the edits when a save is refused, and shows why', async () => {
    ui.tl.cleanup();
    const shell = settingsShell({ save: () => { throw 'settings could not be written: disk full'; } });
    const view = await renderPicker(shell);
    await openDrawer(view);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Delete template 1' }));
    ui.tl.fireEvent.click(saveButton(view));
    await ui.tl.waitFor(() => assert.equal(noticeText(view), 'Something went wrong: settings could not be written: disk full'));
    assert.ok(view.baseElement.querySelector('.inline-notice-error'));
    assert.deepEqual(shownTemplates(view), [['Translate', 'Translate the record into English:\n']]);
    assert.deepEqual(ui.lib.quitRisks.reasons(), ['unsaved-settings']);
    assert.equal(saveButton(view).disabled, false, 'it can be tried again');
    view.unmount();
  });

  it('keeps the controls still while a save runs', async () => {
    ui.tl.cleanup();
    const answer = deferred();
    const shell = settingsShell({ save: () => answer.promise });
    const view = await renderPicker(shell);
    await openDrawer(view);
    type(nameField(view, 2), 'Translation');
    ui.tl.fireEvent.click(saveButton(view));
    await ui.tl.waitFor(() => assert.equal(nameField(view, 2).disabled, true));
    assert.equal(view.getByRole('button', { name: 'Add template' }).disabled, true);
    ui.tl.act(() => answer.resolve(null));
    await ui.tl.waitFor(() => assert.equal(nameField(view, 2).disabled, false));
    view.unmount();
  });

  it('keeps unsaved edits over a closing and drops them on discard', async () => {
    ui.tl.cleanup();
    const shell = settingsShell();
    const view = await renderPicker(shell);
    await openDrawer(view);
    type(nameField(view, 1), 'Changed');
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Close' }));
    assert.deepEqual(ui.lib.quitRisks.reasons(), ['unsaved-settings'], 'still at risk while closed');
    await openDrawer(view);
    assert.equal(nameField(view, 1).value, 'Changed');
    ui.tl.fireEvent.click(discardButton(view));
    assert.equal(nameField(view, 1).value, 'Summarise');
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    // Edited back to what is stored is nothing to save.
    type(nameField(view, 2), 'Other');
    type(nameField(view, 2), 'Translate');
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    assert.equal(saveButton(view).disabled, true);
    assert.deepEqual(shell.argsOf('save_settings'), []);
    view.unmount();
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
  });

  it('says so when the settings cannot be read', async () => {
    ui.tl.cleanup();
    const shell = scriptedShell({ load_settings: () => { throw 'settings file damaged'; } });
    const view = await renderPicker(shell);
    await openMenu(view);
    ui.tl.fireEvent.click(view.getByRole('menuitem', { name: 'Manage templates…' }));
    await view.findByText('The prompt templates could not be read');
    assert.equal(saveButton(view).disabled, true);
    view.unmount();
  });
});
