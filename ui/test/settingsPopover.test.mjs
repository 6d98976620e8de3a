import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/settingsEntry.ts', {
  setup: (dom) => {
    globalThis.ShadowRoot ??= dom.window.ShadowRoot;
  },
});

const stored = () => ({
  language: 'en_US',
  theme: 'light',
  accent_color: 'emerald',
  surface_style: 'glass',
  show_tooltips: true,
  enable_max_history_count: true,
  max_history_count: 50,
  text_paste_image_size_limit_enabled: true,
  text_paste_max_image_mb: 10,
  screenshot_shortcut: 'Super+Alt+C',
  screenshot_shortcut_enabled: true,
  privacy_management: { display_mode: 'full', screenshot_mode: 'off', clipboard_mode: 'off' },
  payment_support_history: null,
  a_key_of_a_later_version: [1, 2],
});

// A settings store behind load_settings and save_settings; `refuse` makes a save fail with its text.
function settingsShell({ refuse } = {}) {
  let record = stored();
  const shell = scriptedShell({
    load_settings: () => structuredClone(record),
    save_settings: ({ settingsData }) => {
      if (refuse) throw refuse;
      record = structuredClone(settingsData);
      return null;
    },
  });
  return shell;
}

// Shows what every useSettings of the window shares, beside the settings button.
function Window() {
  const { settings } = ui.lib.useSettings();
  return ui.h('div', null,
    ui.h('output', { 'aria-label': 'tooltips in use' }, settings ? String(settings.show_tooltips) : ''),
    ui.h(ui.lib.SettingsButton));
}

async function openSettings(view) {
  ui.tl.fireEvent.click(view.getByRole('button', { name: 'Settings' }));
  return view.findByRole('switch', { name: 'Show tooltips' });
}

async function chooseGroup(view, name) {
  ui.tl.fireEvent.click(await view.findByRole('menuitem', { name }));
}

async function setNumber(view, name, value) {
  const input = await view.findByRole('spinbutton', { name });
  ui.tl.fireEvent.focus(input);
  ui.tl.fireEvent.change(input, { target: { value: String(value) } });
  ui.tl.fireEvent.blur(input);
}

describe('settings window', () => {
  it('saves the whole record with only the changed settings, and the window follows at once', async () => {
    ui.tl.cleanup();
    const shell = settingsShell();
    const view = ui.render(shell, ui.h(Window));
    await ui.tl.waitFor(() => assert.equal(view.getByLabelText('tooltips in use').textContent, 'true'));
    const tooltips = await openSettings(view);
    assert.equal(tooltips.getAttribute('aria-checked'), 'true');
    // Each setting's help is one focus away, named after its setting.
    assert.ok(view.getByRole('button', { name: 'About “Show tooltips”' }));

    ui.tl.fireEvent.click(tooltips);
    await chooseGroup(view, 'History and retention');
    await setNumber(view, 'Image record limit', 120);
    await ui.tl.waitFor(() => assert.deepEqual(ui.lib.quitRisks.reasons(), ['unsaved-settings']));
    assert.ok(view.getByText('2 unsaved changes'));

    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Save' }));
    await view.findByText('Settings saved');
    assert.deepEqual(shell.argsOf('save_settings'), [{ settingsData: { ...stored(), show_tooltips: false, max_history_count: 120 } }]);
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    // The rest of the window heard the saved record without loading it again itself.
    await ui.tl.waitFor(() => assert.equal(view.getByLabelText('tooltips in use').textContent, 'false'));
    view.unmount();
  });

  it('shows a refusal under the setting it names, or for the whole form when it names none', async () => {
    const cases = [
      ['图片大小限制必须在 1–512 MiB 之间', 'text_paste_max_image_mb', 'Image size limit (MiB)'],
      ['记录工具栏设置无效，请恢复默认后重试', null, null],
    ];
    for (const [refusal, setting, control] of cases) {
      ui.tl.cleanup();
      const shell = settingsShell({ refuse: refusal });
      const view = ui.render(shell, ui.h(ui.lib.SettingsButton));
      ui.tl.fireEvent.click(await openSettings(view));
      ui.tl.fireEvent.click(view.getByRole('button', { name: 'Save' }));
      // The group of the refused setting is shown, with the native text under that setting.
      const alert = await view.findByRole('alert');
      assert.ok(alert.textContent.includes(refusal), refusal);
      assert.equal(alert.closest('[data-setting]')?.getAttribute('data-setting') ?? null, setting, refusal);
      if (control) assert.equal(view.getByRole('spinbutton', { name: control }).getAttribute('aria-invalid'), 'true');
      assert.equal(view.queryByText('Settings saved'), null);
      // The edit stays, still unsaved.
      assert.deepEqual(ui.lib.quitRisks.reasons(), ['unsaved-settings']);
      view.unmount();
      assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    }
  });

  it('checks a number before sending it', async () => {
    ui.tl.cleanup();
    const shell = settingsShell();
    const view = ui.render(shell, ui.h(ui.lib.SettingsButton));
    await openSettings(view);
    await chooseGroup(view, 'History and retention');
    const input = await view.findByRole('spinbutton', { name: 'Image record limit' });
    ui.tl.fireEvent.change(input, { target: { value: '' } });
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Save' }));
    const alert = await view.findByRole('alert');
    assert.equal(alert.textContent, 'Enter a number');
    assert.deepEqual(shell.argsOf('save_settings'), []);
    view.unmount();
  });

  it('drops the edits on cancel', async () => {
    ui.tl.cleanup();
    const shell = settingsShell();
    const view = ui.render(shell, ui.h(ui.lib.SettingsButton));
    const tooltips = await openSettings(view);
    ui.tl.fireEvent.click(tooltips);
    await ui.tl.waitFor(() => assert.equal(tooltips.getAttribute('aria-checked'), 'false'));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Cancel' }));
    await ui.tl.waitFor(() => assert.deepEqual(ui.lib.quitRisks.reasons(), []));
    const again = await openSettings(view);
    await ui.tl.waitFor(() => assert.equal(again.getAttribute('aria-checked'), 'true'));
    assert.deepEqual(shell.argsOf('save_settings'), []);
    view.unmount();
  });
});
