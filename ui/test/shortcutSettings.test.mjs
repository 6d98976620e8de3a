import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';

const ui = componentSuite('testing/shortcutsEntry.ts', {
  setup: (dom) => {
    globalThis.ShadowRoot ??= dom.window.ShadowRoot;
  },
});

const stored = () => ({
  language: 'en_US',
  theme: 'light',
  accent_color: 'emerald',
  surface_style: 'glass',
  ocr_engine: 'ollama',
  screenshot_shortcut: 'Super+Alt+C',
  screenshot_shortcut_enabled: true,
  screenshot_shortcut_capture_mode: 'region',
  screenshot_annotate_shortcut: 'Super+Alt+A',
  screenshot_annotate_shortcut_enabled: true,
  screenshot_merge_shortcut: 'Super+Alt+X',
  screenshot_merge_shortcut_enabled: false,
  scroll_capture_shortcut: 'Super+Alt+S',
  scroll_capture_shortcut_enabled: true,
  scroll_capture_shortcut_mode: 'manual',
  clipboard_collection_shortcut: 'Super+Alt+Shift+C',
  clipboard_collection_shortcut_enabled: true,
  text_paste_shortcut: 'Super+Shift+V',
  text_paste_shortcut_enabled: true,
  path_ref_shortcut: 'Super+Alt+P',
  path_ref_shortcut_enabled: true,
  toggle_window_shortcut: 'Super+0',
  toggle_window_shortcut_enabled: true,
  local_screenshot_output_shortcuts: { none: 'Super+Alt+0', image: 'Super+Alt+1', image_path: 'Super+Alt+2', ocr_markdown: '', ocr_plaintext: 'Super+Alt+3' },
  ollama_screenshot_output_shortcuts: { none: 'Super+Alt+0', image: 'Super+Alt+1', image_path: 'Super+Alt+2', ocr_markdown: 'Super+Alt+3', ocr_plaintext: 'Super+Alt+4' },
});

const UPDATES = {
  update_global_shortcut: 'screenshot_shortcut',
  update_screenshot_annotate_shortcut: 'screenshot_annotate_shortcut',
  update_screenshot_merge_shortcut: 'screenshot_merge_shortcut',
  update_scroll_capture_shortcut: 'scroll_capture_shortcut',
  update_clipboard_collection_shortcut: 'clipboard_collection_shortcut',
  update_text_paste_shortcut: 'text_paste_shortcut',
  update_path_ref_shortcut: 'path_ref_shortcut',
  update_toggle_window_shortcut: 'toggle_window_shortcut',
};
const TOGGLES = { screenshot: 'screenshot_shortcut_enabled', path_reference: 'path_ref_shortcut_enabled' };

// A shortcut store behind the commands: each change lands in the record `load_settings` answers.
// Tokens count up from 41; `overrides` replaces answers.
function shortcutShell(overrides = {}) {
  const state = { record: stored(), token: 40, notice: null, registered: true };
  const table = {
    load_settings: () => structuredClone(state.record),
    begin_shortcut_recording: () => String(++state.token),
    renew_shortcut_recording: () => true,
    end_shortcut_recording: () => null,
    toggle_shortcut_enabled: ({ key, enabled }) => {
      state.record[TOGGLES[key]] = enabled;
      return null;
    },
    update_screenshot_shortcut_capture_mode: ({ mode }) => {
      state.record.screenshot_shortcut_capture_mode = mode;
      return null;
    },
    update_scroll_capture_shortcut_mode: ({ mode }) => {
      state.record.scroll_capture_shortcut_mode = mode;
      return null;
    },
    update_screenshot_output_shortcut: ({ engine, mode, shortcut }) => {
      state.record[`${engine}_screenshot_output_shortcuts`][mode] = shortcut;
      return null;
    },
    swap_screenshot_output_shortcuts: ({ engine, sourceMode, targetMode }) => {
      const profile = state.record[`${engine}_screenshot_output_shortcuts`];
      [profile[sourceMode], profile[targetMode]] = [profile[targetMode], profile[sourceMode]];
      return structuredClone(profile);
    },
    get_shortcut_registration_notice: () => state.notice,
    retry_shortcut_registration: () => (state.notice = null),
    get_screenshot_shortcut_registration_status: () => ({
      enabled: true, shortcut: state.record.screenshot_shortcut, registered: state.registered, recording: false, repairing: false, conflict: false,
    }),
    repair_screenshot_shortcut: () => {
      state.registered = true;
      return table.get_screenshot_shortcut_registration_status();
    },
  };
  for (const [command, key] of Object.entries(UPDATES)) {
    table[command] = ({ shortcut }) => {
      state.record[key] = shortcut;
      return null;
    };
  }
  return Object.assign(scriptedShell({ ...table, ...overrides }), { state });
}

// The section beside what every useSettings of the window shares.
function Window(props) {
  const { settings } = ui.lib.useSettings();
  return ui.h('div', null,
    ui.h('output', { 'aria-label': 'screenshot shortcut in use' }, settings ? String(settings.screenshot_shortcut) : ''),
    ui.h(ui.lib.ShortcutSettings, props));
}

const render = (shell, props = {}) => ui.render(shell, ui.h(Window, props));
const row = (view, key) => view.container.querySelector(`[data-shortcut="${key}"]`);
const keysOf = (view, name) => view.getByLabelText(`Shortcut of “${name}”`).textContent;
const recordButton = (view, name) => view.findByRole('button', { name: `Record a new shortcut for “${name}”` });
const recorder = (view, name) => view.getByRole('status', { name: `New shortcut for “${name}”` });
const ready = (view, name) => ui.tl.waitFor(() => assert.equal(recorder(view, name).getAttribute('aria-busy'), 'false'));
const key = (code, key, mods = {}, target = document.body) => ui.tl.fireEvent.keyDown(target, { code, key, ...mods });

// Picks an option of a select once the select takes input (a change under way holds them all).
async function choose(view, name, option) {
  const select = view.getByRole('combobox', { name });
  await ui.tl.waitFor(() => assert.equal(select.closest('.ant-select').classList.contains('ant-select-disabled'), false));
  ui.tl.fireEvent.mouseDown(select);
  const choices = await view.findAllByText(option, { selector: '.ant-select-item-option-content' });
  ui.tl.fireEvent.click(choices.at(-1));
}

describe('shortcut settings: recording', () => {
  it('records a new combination, saves it with its own command, ends the session and the window follows', async () => {
    ui.tl.cleanup();
    const shell = shortcutShell();
    const view = render(shell);
    await ui.tl.waitFor(() => assert.equal(keysOf(view, 'Screenshot'), 'Super + Alt + C'));
    assert.equal(keysOf(view, 'Show or hide the main window'), 'Super + 0');

    ui.tl.fireEvent.click(await recordButton(view, 'Screenshot'));
    assert.deepEqual(shell.argsOf('begin_shortcut_recording'), [{ capturePrintScreen: true }]);
    assert.deepEqual(ui.lib.quitRisks.reasons(), ['unsaved-settings']);
    // Only one recording at a time.
    assert.equal((await recordButton(view, 'Scrolling capture')).disabled, true);
    await ready(view, 'Screenshot');

    key('ControlLeft', 'Control', { ctrlKey: true });
    assert.equal(recorder(view, 'Screenshot').textContent, 'Ctrl + …');
    key('KeyK', 'k', { ctrlKey: true, altKey: true });
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('update_global_shortcut'), [{ shortcut: 'Ctrl+Alt+K' }]));
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('end_shortcut_recording'), [{ token: '41' }]));
    await ui.tl.waitFor(() => assert.equal(keysOf(view, 'Screenshot'), 'Ctrl + Alt + K'));
    await ui.tl.waitFor(() => assert.equal(view.getByLabelText('screenshot shortcut in use').textContent, 'Ctrl+Alt+K'));
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    // The keys after the recording are the page's again.
    key('KeyJ', 'j', { ctrlKey: true, altKey: true });
    assert.equal(shell.argsOf('update_global_shortcut').length, 1);
  });

  it('takes a registered combination the native side reports, for an output shortcut of either engine', async () => {
    ui.tl.cleanup();
    const shell = shortcutShell();
    const view = render(shell);
    const name = 'On this computer: Screenshot, copy the image path';
    ui.tl.fireEvent.click(await recordButton(view, name));
    await ready(view, name);
    // A report of another recording and a release change nothing.
    ui.tl.act(() => shell.emit('shortcut-recording-captured', { token: '7', shortcut: 'control+alt+KeyM', state: 'pressed' }));
    ui.tl.act(() => shell.emit('shortcut-recording-captured', { token: '41', shortcut: 'control+alt+KeyM', state: 'released' }));
    assert.equal(shell.argsOf('update_screenshot_output_shortcut').length, 0);
    ui.tl.act(() => shell.emit('shortcut-recording-captured', { token: '41', shortcut: 'shift+alt+super+KeyC', state: 'pressed' }));
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('update_screenshot_output_shortcut'), [
      { engine: 'local', mode: 'image_path', shortcut: 'Super+Alt+Shift+C' },
    ]));
    await ui.tl.waitFor(() => assert.equal(keysOf(view, name), 'Super + Alt + Shift + C'));
    assert.deepEqual(shell.argsOf('end_shortcut_recording'), [{ token: '41' }]);
    // The local engine has no Markdown output; the model servers have.
    assert.equal(view.queryByLabelText('Shortcut of “On this computer: Screenshot, copy recognised Markdown”') === null, true);
    assert.equal(keysOf(view, 'Ollama and llama.cpp model servers: Screenshot, copy recognised Markdown'), 'Super + Alt + 3');
  });

  it('shows a refusal by its shortcut, keeps the stored one and lets the person try again or leave with Escape', async () => {
    ui.tl.cleanup();
    const shell = shortcutShell({
      update_global_shortcut: () => { throw "Shortcut 'Super+Alt+A' is assigned more than once"; },
    });
    let outerKeys = 0;
    const view = ui.render(shell, ui.h('div', { onKeyDown: () => { outerKeys += 1; } }, ui.h(Window)));
    ui.tl.fireEvent.click(await recordButton(view, 'Screenshot'));
    await ready(view, 'Screenshot');
    // Where the focus is after the click: inside the dialog.
    const inside = view.getByRole('button', { name: 'Stop recording the shortcut of “Screenshot”' });

    key('KeyA', 'a', { metaKey: true, altKey: true }, inside);
    const refusal = await ui.tl.within(row(view, 'screenshot_shortcut')).findByRole('alert');
    await ui.tl.waitFor(() => assert.equal(refusal.textContent, "Super + Alt + A was not saved: Shortcut 'Super+Alt+A' is assigned more than once"));
    assert.equal(shell.argsOf('end_shortcut_recording').length, 0);
    await ui.tl.waitFor(() => assert.equal(recorder(view, 'Screenshot').getAttribute('aria-busy'), 'false'));

    // A plain letter would take that key from every program: refused before any command.
    key('KeyB', 'b', {}, inside);
    await ui.tl.waitFor(() => assert.equal(ui.tl.within(row(view, 'screenshot_shortcut')).getByRole('alert').textContent,
      'B alone would take that key from every program: add Ctrl, Alt or Super.'));
    assert.equal(shell.argsOf('update_global_shortcut').length, 1);

    key('Escape', 'Escape', {}, inside);
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('end_shortcut_recording'), [{ token: '41' }]));
    assert.equal(keysOf(view, 'Screenshot'), 'Super + Alt + C');
    assert.equal(view.getByLabelText('screenshot shortcut in use').textContent, 'Super+Alt+C');
    // The keys of the recording went to it alone: the dialog around it heard none, Escape included.
    assert.equal(outerKeys, 0);
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
  });

  it('ends the recording with Escape inside the settings dialog, which stays open', async () => {
    ui.tl.cleanup();
    const shell = shortcutShell();
    let closed = 0;
    const view = ui.render(shell, ui.h(ui.lib.SettingsPopover, {
      open: true,
      onClose: () => { closed += 1; },
      sections: { shortcuts: ui.h(ui.lib.ShortcutSettings) },
    }));
    ui.tl.fireEvent.click(await view.findByRole('menuitem', { name: 'Shortcuts' }));
    ui.tl.fireEvent.click(await recordButton(view, 'Screenshot and annotate'));
    await ready(view, 'Screenshot and annotate');
    key('Escape', 'Escape', {}, view.getByRole('button', { name: 'Stop recording the shortcut of “Screenshot and annotate”' }));
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('end_shortcut_recording'), [{ token: '41' }]));
    assert.equal(closed, 0);
    // With no recording, Escape is the dialog's again.
    key('Escape', 'Escape', {}, view.getByRole('button', { name: 'Record a new shortcut for “Screenshot and annotate”' }));
    await ui.tl.waitFor(() => assert.equal(closed, 1));
  });

  it('keeps a key pressed before the session is ready and saves it once the token comes', async () => {
    ui.tl.cleanup();
    const begin = deferred();
    const shell = shortcutShell({ begin_shortcut_recording: () => begin.promise });
    const view = render(shell);
    ui.tl.fireEvent.click(await recordButton(view, 'Keep a snippet'));
    key('KeyV', 'v', { ctrlKey: true, shiftKey: true });
    assert.equal(recorder(view, 'Keep a snippet').textContent, 'Ctrl + Shift + V');
    assert.equal(recorder(view, 'Keep a snippet').getAttribute('aria-busy'), 'true');
    assert.equal(shell.argsOf('update_text_paste_shortcut').length, 0);

    await ui.tl.act(async () => begin.resolve('99'));
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('update_text_paste_shortcut'), [{ shortcut: 'Ctrl+Shift+V' }]));
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('end_shortcut_recording'), [{ token: '99' }]));
    await ui.tl.waitFor(() => assert.equal(keysOf(view, 'Keep a snippet'), 'Ctrl + Shift + V'));
  });

  it('always gives the session back: cancelled before the token came, or the section closed', async () => {
    ui.tl.cleanup();
    const begin = deferred();
    const shell = shortcutShell({ begin_shortcut_recording: () => begin.promise });
    const view = render(shell);
    ui.tl.fireEvent.click(await recordButton(view, 'Screenshot'));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Stop recording the shortcut of “Screenshot”' }));
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    assert.equal((await recordButton(view, 'Screenshot')).disabled, false);
    await ui.tl.act(async () => begin.resolve('5'));
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('end_shortcut_recording'), [{ token: '5' }]));

    // The dialog closes during a recording.
    ui.tl.cleanup();
    const second = shortcutShell();
    const other = render(second);
    ui.tl.fireEvent.click(await recordButton(other, 'Merge screenshots'));
    await ready(other, 'Merge screenshots');
    other.unmount();
    await ui.tl.waitFor(() => assert.deepEqual(second.argsOf('end_shortcut_recording'), [{ token: '41' }]));
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
  });

  it('falls back without PrintScreen, shows a refused start, and ends a recording whose lease was lost', async () => {
    ui.tl.cleanup();
    let busy = true;
    const shell = shortcutShell({
      begin_shortcut_recording: ({ capturePrintScreen }) => {
        if (capturePrintScreen) throw 'PRINT_SCREEN_CAPTURE_UNAVAILABLE: failed to temporarily register PrintScreen: already registered';
        if (busy) throw 'Another shortcut recorder is already active';
        return '12';
      },
      renew_shortcut_recording: () => false,
    });
    const view = render(shell, { renewEveryMs: 5 });
    ui.tl.fireEvent.click(await recordButton(view, 'Screenshot'));
    const refusal = await ui.tl.within(row(view, 'screenshot_shortcut')).findByRole('alert');
    assert.equal(refusal.textContent, 'Recording could not start: Another shortcut recorder is already active');
    assert.deepEqual(shell.argsOf('begin_shortcut_recording'), [{ capturePrintScreen: true }, { capturePrintScreen: false }]);
    assert.equal(shell.argsOf('end_shortcut_recording').length, 0);
    await ui.tl.waitFor(() => assert.deepEqual(ui.lib.quitRisks.reasons(), []));

    busy = false;
    ui.tl.fireEvent.click(await recordButton(view, 'Screenshot'));
    await ui.tl.waitFor(() => assert.equal(ui.tl.within(row(view, 'screenshot_shortcut')).getByRole('alert').textContent,
      'The recording ended; press Record to try again.'));
    assert.deepEqual(shell.argsOf('renew_shortcut_recording')[0], { token: '12' });
    assert.equal(view.queryByRole('status', { name: 'New shortcut for “Screenshot”' }) === null, true);
    // The quit risk goes once the lost recording has ended, which may come after its notice shows.
    await ui.tl.waitFor(() => assert.deepEqual(ui.lib.quitRisks.reasons(), []));
  });
});

describe('shortcut settings: switches, modes and registration', () => {
  it('switches a shortcut, changes the modes, swaps output shortcuts and shows a refusal by its control', async () => {
    ui.tl.cleanup();
    const shell = shortcutShell();
    const view = render(shell);
    const pathSwitch = await view.findByRole('switch', { name: 'Use the “Keep a file reference” shortcut' });
    assert.equal(pathSwitch.getAttribute('aria-checked'), 'true');
    ui.tl.fireEvent.click(pathSwitch);
    await ui.tl.waitFor(() => assert.equal(view.getByRole('switch', { name: 'Use the “Keep a file reference” shortcut' }).getAttribute('aria-checked'), 'false'));
    assert.deepEqual(shell.argsOf('toggle_shortcut_enabled'), [{ key: 'path_reference', enabled: false }]);

    await choose(view, 'The screenshot shortcut starts', 'A scrolling capture, scrolled automatically');
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('update_screenshot_shortcut_capture_mode'), [{ mode: 'scroll_auto' }]));

    await choose(view, 'The scrolling shortcut scrolls', 'Automatically');
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('update_scroll_capture_shortcut_mode'), [{ mode: 'auto' }]));

    const model = 'Ollama and llama.cpp model servers';
    await choose(view, `Swap the shortcut of “${model}: Screenshot, copy the image” with another`, 'Screenshot, copy recognised plain text');
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('swap_screenshot_output_shortcuts'), [{ engine: 'ollama', sourceMode: 'image', targetMode: 'ocr_plaintext' }]));
    await ui.tl.waitFor(() => assert.equal(keysOf(view, `${model}: Screenshot, copy the image`), 'Super + Alt + 4'));
    assert.equal(keysOf(view, `${model}: Screenshot, copy recognised plain text`), 'Super + Alt + 1');

    // A refused switch stays as stored, with the reason beside it.
    const failing = shortcutShell({ toggle_shortcut_enabled: () => { throw "Shortcut 'Super+Alt+C' is assigned more than once"; } });
    ui.tl.cleanup();
    const second = render(failing);
    ui.tl.fireEvent.click(await second.findByRole('switch', { name: 'Use the “Screenshot” shortcut' }));
    const alert = await ui.tl.within(row(second, 'screenshot_shortcut')).findByRole('alert');
    assert.equal(alert.textContent, "Not changed: Shortcut 'Super+Alt+C' is assigned more than once");
    assert.equal(second.getByRole('switch', { name: 'Use the “Screenshot” shortcut' }).getAttribute('aria-checked'), 'true');
  });

  it('shows the keys another program holds, registers again on request, and repairs the screenshot shortcut', async () => {
    ui.tl.cleanup();
    const shell = shortcutShell();
    shell.state.notice = {
      failures: [
        { feature: 'screenshot', shortcut: 'alt+super+KeyC', reason: 'conflict' },
        { feature: 'output_image', shortcut: 'alt+super+Digit1', reason: 'unavailable' },
      ],
      hasActiveShortcuts: true,
      hasOtherErrors: false,
    };
    shell.state.registered = false;
    const view = render(shell);
    const notice = await view.findByText(/is held by another program/);
    assert.equal(notice.textContent,
      'Super + Alt + C (Screenshot) is held by another program. Super + Alt + 1 (Screenshot, copy the image) could not be registered.');
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Register again' }));
    await view.findByText('Every shortcut is registered.');
    assert.deepEqual(shell.argsOf('retry_shortcut_registration'), [{ automatic: false }]);

    assert.ok(view.getByText('The screenshot shortcut is not working right now.'));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Repair' }));
    await ui.tl.waitFor(() => assert.equal(view.queryByText('The screenshot shortcut is not working right now.') === null, true));
    assert.equal(shell.argsOf('repair_screenshot_shortcut').length, 1);
  });
});
