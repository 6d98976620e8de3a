import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { manualIdlePrefetch } from '../testing/idleQueue.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';

const ui = componentSuite('testing/settingsEntry.ts', {
  setup: (dom) => {
    globalThis.ShadowRoot ??= dom.window.ShadowRoot;
  },
  // The sound lists' popups measure themselves against the page.
  windowGlobals: ['HTMLBodyElement', 'HTMLHtmlElement', 'HTMLTextAreaElement'],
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

// A settings store behind load_settings and save_settings; `refuse` makes a save fail with its
// value (a text, or a refusal that names its key).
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
    // [the native refusal, the setting it names, its control, what the window shows]
    const cases = [
      [{ message: '图片大小限制必须在 1–512 MiB 之间', field: 'text_paste_max_image_mb' }, 'text_paste_max_image_mb', 'Image size limit (MiB)', 'The image size limit must be between 1 and 512 MiB.'],
      // A key the window does not show, and a refusal that names no key.
      [{ message: '记录工具栏设置无效，请恢复默认后重试', field: 'record_toolbar_preferences' }, null, null, 'The record toolbar settings are not valid. Restore the defaults and try again.'],
      ['记录工具栏设置无效，请恢复默认后重试', null, null, 'The record toolbar settings are not valid. Restore the defaults and try again.'],
    ];
    for (const [refusal, setting, control, shown] of cases) {
      ui.tl.cleanup();
      const shell = settingsShell({ refuse: refusal });
      const view = ui.render(shell, ui.h(ui.lib.SettingsButton));
      ui.tl.fireEvent.click(await openSettings(view));
      ui.tl.fireEvent.click(view.getByRole('button', { name: 'Save' }));
      // The group of the refused setting is shown, with the refusal in the window's words under that setting.
      const alert = await view.findByRole('alert');
      assert.ok(alert.textContent.includes(shown), JSON.stringify(refusal));
      assert.equal(alert.closest('[data-setting]')?.getAttribute('data-setting') ?? null, setting, JSON.stringify(refusal));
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

  it('tells the tray and the menu bar a saved language, and only a changed one', async () => {
    // [what the tray command answers, the line shown under the saved outcome]
    const cases = [
      [() => null, null],
      [() => { throw 'failed to build the menu: no display'; }, 'Saved, but the menu bar and the tray could not switch language: failed to build the menu: no display'],
    ];
    for (const [tray, warning] of cases) {
      ui.tl.cleanup();
      let record = stored();
      const shell = scriptedShell({
        load_settings: () => structuredClone(record),
        save_settings: ({ settingsData }) => {
          record = structuredClone(settingsData);
          return null;
        },
        update_tray_language: tray,
      });
      const view = ui.render(shell, ui.h(ui.lib.SettingsButton));
      ui.tl.fireEvent.click(await openSettings(view));
      ui.tl.fireEvent.click(view.getByRole('button', { name: 'Save' }));
      await view.findByText('Settings saved');
      await new Promise((resolve) => setTimeout(resolve, 30));
      assert.deepEqual(shell.argsOf('update_tray_language'), []);

      ui.tl.fireEvent.mouseDown(view.getByRole('combobox', { name: 'Language' }));
      ui.tl.fireEvent.click(await view.findByText('简体中文 (Chinese)', { selector: '.ant-select-item-option-content' }));
      await view.findByText('1 unsaved change');
      ui.tl.fireEvent.click(view.getByRole('button', { name: 'Save' }));
      await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('update_tray_language'), [{ language: 'zh_CN' }]));
      assert.equal(record.language, 'zh_CN');
      if (warning === null) {
        await view.findByText('Settings saved');
        await new Promise((resolve) => setTimeout(resolve, 30));
        assert.equal(view.queryByText(/could not switch language/), null);
      } else {
        await view.findByText(warning);
        view.getByText('Settings saved');
      }
      view.unmount();
    }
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

  it('opens at the group a request names, again for each new request, and at the first group from the gear', async () => {
    ui.tl.cleanup();
    const shell = settingsShell();
    const client = ui.lib.createClient(shell);
    const withRequest = (request) => ui.inEnglish(client, ui.h(ui.lib.SettingsButton, { request }));
    const view = ui.tl.render(withRequest(null));
    assert.equal(view.queryByRole('dialog'), null);
    view.rerender(withRequest({ group: 'capture', serial: 1 }));
    await view.findByRole('switch', { name: 'Show the recording HUD' });
    // Another group chosen, then asked again while open: back at the group asked for.
    await chooseGroup(view, 'General');
    await view.findByRole('switch', { name: 'Show tooltips' });
    view.rerender(withRequest({ group: 'capture', serial: 2 }));
    await view.findByRole('switch', { name: 'Show the recording HUD' });
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Cancel' }));
    await openSettings(view);
    assert.equal(view.queryByRole('switch', { name: 'Show the recording HUD' }), null);
    view.unmount();
  });
});

describe('the General group’s switches', () => {
  it('say what each of them shows: the buttons’ tooltips, and the tips on toolbars and panels', async () => {
    const names = {
      en_US: { general: 'General', labels: ['Show tooltips', 'Show tips on toolbars and panels'] },
      zh_CN: { general: '常规', labels: ['鼠标悬停时显示按钮说明', '在工具栏和面板中显示使用提示'] },
    };
    for (const [language, x] of Object.entries(names)) {
      ui.tl.cleanup();
      const shell = scriptedShell({
        load_settings: () => stored(),
        get_onboarding: () => ({ revision: 'r1', preferences: { completed: true, roles: [], tipsEnabled: true, dismissedTips: [], copyCount: 0 } }),
      });
      const client = ui.lib.createClient(shell);
      const view = ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
        ui.h(ui.lib.ClientContext.Provider, { value: client },
          ui.h(ui.lib.OnboardingProvider, null,
            ui.h(ui.lib.SettingsPopover, { open: true, onClose: () => {}, sections: { general: ui.h(ui.lib.OnboardingSettings) } })))));
      await chooseGroup(view, x.general);
      for (const label of x.labels) await view.findByRole('switch', { name: label });
      // No two switches of the group share a name, nor does one name sit inside another's.
      const shown = view.getAllByRole('switch').map((s) => s.getAttribute('aria-label') ?? '');
      for (const a of shown) for (const b of shown) if (a !== b) assert.ok(!b.includes(a), `${language}: “${a}” beside “${b}”`);
      view.unmount();
    }
  });
});

describe('opening the settings', () => {
  // The dialog's states in the order they reached the document.
  const watchDialog = () => {
    const seen = [];
    const note = () => {
      const state = document.querySelector('.settings-panel') ? 'settings' : document.querySelector('.settings-loading') ? 'waiting' : null;
      if (state !== null && seen.at(-1) !== state) seen.push(state);
    };
    const observer = new MutationObserver(note);
    observer.observe(document.body, { childList: true, subtree: true });
    return { seen, stop: () => observer.disconnect() };
  };

  it('has the dialog fetched by the idle queue without running it, and runs it on the first press', async () => {
    ui.tl.cleanup();
    const { prefetch, run } = manualIdlePrefetch(ui.lib.idlePrefetch);
    const calls = [];
    const fetch = async () => calls.push('fetch');
    const load = async () => {
      calls.push('load');
      return { default: ui.lib.SettingsPopover };
    };
    const view = ui.render(settingsShell(), ui.h(ui.lib.GearButton, { load, fetch, prefetch }));
    prefetch.start();
    for (let i = 0; i < 4; i += 1) await run();
    assert.deepEqual(calls, ['fetch']);
    await openSettings(view);
    assert.deepEqual(calls, ['fetch', 'load']);
    view.unmount();
  });

  it('reads the record first and draws the dialog once, with its settings', async () => {
    ui.tl.cleanup();
    const reply = deferred();
    let reads = 0;
    const shell = scriptedShell({ load_settings: () => { reads += 1; return reply.promise; } });
    const view = ui.render(shell, ui.h(ui.lib.SettingsButton));
    const watch = watchDialog();
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Settings' }));
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(reads, 1);
    assert.equal(document.querySelector('.ant-modal'), null, 'no dialog before the record');
    reply.resolve(stored());
    await view.findByRole('switch', { name: 'Show tooltips' });
    watch.stop();
    assert.deepEqual(watch.seen, ['settings']);
    // The dialog read nothing more for that opening.
    assert.equal(reads, 1);
    view.unmount();
  });

  it('opens with its wait when the read is slow, and shows the record once it comes', async () => {
    ui.tl.cleanup();
    const replies = [];
    const shell = scriptedShell({ load_settings: () => { const r = deferred(); replies.push(r); return r.promise; } });
    const view = ui.render(shell, ui.h(ui.lib.SettingsButton));
    const watch = watchDialog();
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Settings' }));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.settings-loading')), { timeout: 2000 });
    // The dialog asks for the record itself; whichever answer comes first is drawn.
    for (const r of replies) r.resolve(stored());
    await view.findByRole('switch', { name: 'Show tooltips' });
    watch.stop();
    assert.deepEqual(watch.seen, ['waiting', 'settings']);
    view.unmount();
  });
});

describe('the settings pane', () => {
  it('opens each group at its top, whatever the group before was scrolled to', async () => {
    ui.tl.cleanup();
    const view = ui.render(settingsShell(), ui.h(Window));
    await openSettings(view);
    const pane = () => document.querySelector('.settings-pane');
    pane().scrollTop = 420;
    assert.equal(pane().scrollTop, 420);
    await chooseGroup(view, 'Capture');
    await view.findByRole('switch', { name: 'Show the recording HUD' });
    assert.equal(pane().scrollTop, 0);
    view.unmount();
  });
});

describe('a setting’s help', () => {
  const HELP = 'Explain buttons when the pointer rests on them.';
  const helpButton = (view) => view.getByRole('button', { name: 'About “Show tooltips”' });
  // The shown help of the button: the tooltip its description points to the text of.
  const shownHelp = () => [...document.querySelectorAll('[role="tooltip"]')].map((el) => el.textContent).filter((text) => text === HELP);
  // The dialog's first frame, then the task after the next one, when the help buttons get their tooltips.
  const frames = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => setTimeout(resolve, 0), 0)));

  // Each way of asking, on a dialog that has been open for a while (the tooltips set up after its
  // first frame) and on the title alone right after it is drawn.
  const asks = [
    { name: 'the pointer resting on it', ask: (button) => ui.tl.fireEvent.mouseEnter(button) },
    { name: 'the keyboard focus', ask: (button) => ui.tl.act(() => button.focus()) },
    { name: 'a click', ask: (button) => ui.tl.fireEvent.click(button) },
  ];
  for (const { name, ask } of asks) {
    it(`shows on ${name}, and the button is named after its setting and described by the help`, async () => {
      ui.tl.cleanup();
      const view = ui.render(settingsShell(), ui.h(Window));
      await openSettings(view);
      await frames();
      const button = helpButton(view);
      assert.equal(document.getElementById(button.getAttribute('aria-describedby'))?.textContent, HELP);
      assert.deepEqual(shownHelp(), []);
      await ask(button);
      await ui.tl.waitFor(() => assert.deepEqual(shownHelp(), [HELP]), { timeout: 2000 });
      view.unmount();
    });
  }

  it('keeps the focus of a button focused before its tooltip was set up, and shows its help', async () => {
    ui.tl.cleanup();
    const view = ui.render(settingsShell(), ui.h(ui.lib.SettingTitleWithHelp, { title: 'Show tooltips', help: HELP }));
    // Focused in the frame it was drawn in.
    ui.tl.act(() => helpButton(view).focus());
    assert.equal(document.activeElement, helpButton(view));
    await frames();
    await ui.tl.waitFor(() => assert.deepEqual(shownHelp(), [HELP]), { timeout: 2000 });
    assert.equal(document.activeElement, helpButton(view), 'the help button still has the focus');
    view.unmount();
  });
});

describe('sounds in the settings', () => {
  const soundRecord = () => ({ ...stored(), notification_sound_enabled: true, notification_sound: 'chime', lan_sync_receive_sound: 'tick' });

  // Opens a sound list and gives its options. Each select draws its popup on first opening, and
  // closed popups stay in the page: a select's popup is the one that appeared when it first opened.
  const popups = new Map();
  async function soundOptions(view, name) {
    const before = new Set(document.querySelectorAll('.ant-select-dropdown'));
    ui.tl.fireEvent.mouseDown(view.getByRole('combobox', { name }));
    let options = [];
    await ui.tl.waitFor(() => {
      if (!popups.has(name)) {
        const added = [...document.querySelectorAll('.ant-select-dropdown')].filter((p) => !before.has(p));
        assert.equal(added.length, 1);
        popups.set(name, added[0]);
      }
      options = [...popups.get(name).querySelectorAll('.ant-select-item-option')];
      assert.equal(options.length, 6);
    });
    return options;
  }
  const marked = (options) => options.filter((o) => o.querySelector('.sound-option-used')).map((o) => o.querySelector('.sound-option-name').textContent);
  const choose = (options, label) => ui.tl.fireEvent.click(options.find((o) => o.querySelector('.sound-option-name').textContent === label));
  const shownSound = (view, name) => view.getByRole('combobox', { name }).closest('.ant-select').querySelector('.ant-select-content, .ant-select-selection-item')?.textContent;

  it('chooses both sounds, marks the other’s current choice and saves only what changed', async () => {
    ui.tl.cleanup();
    popups.clear();
    let record = soundRecord();
    const shell = scriptedShell({
      load_settings: () => structuredClone(record),
      save_settings: ({ settingsData }) => {
        record = structuredClone(settingsData);
        return null;
      },
    });
    const view = ui.render(shell, ui.h(ui.lib.SettingsButton));
    await openSettings(view);
    await chooseGroup(view, 'Notifications');
    await view.findByRole('combobox', { name: 'Sound for notifications' });
    assert.match(shownSound(view, 'Sound for notifications'), /Chime/);
    assert.match(shownSound(view, 'Sound for LAN receive'), /Tick/);

    // Each list marks the sound the other feature plays.
    let options = await soundOptions(view, 'Sound for notifications');
    assert.deepEqual(marked(options), ['Tick']);
    choose(options, 'Tap');
    await ui.tl.waitFor(() => assert.match(shownSound(view, 'Sound for notifications'), /Tap/));

    options = await soundOptions(view, 'Sound for LAN receive');
    assert.deepEqual(marked(options), ['Tap']);
    choose(options, 'Bright');
    await ui.tl.waitFor(() => assert.match(shownSound(view, 'Sound for LAN receive'), /Bright/));

    // The mark follows the unsaved choice, not the stored one.
    options = await soundOptions(view, 'Sound for notifications');
    assert.deepEqual(marked(options), ['Bright']);

    // Without its switch the notification sound cannot be chosen or previewed; the LAN one still can.
    ui.tl.fireEvent.click(view.getByRole('switch', { name: 'Notification sound' }));
    await ui.tl.waitFor(() => assert.equal(view.getByRole('button', { name: 'Preview “Tap”' }).disabled, true));
    assert.ok(view.getByRole('combobox', { name: 'Sound for notifications' }).closest('.ant-select').className.includes('disabled'));
    assert.equal(view.getByRole('button', { name: 'Preview “Bright”' }).disabled, false);

    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Save' }));
    await view.findByText('Settings saved');
    assert.deepEqual(shell.argsOf('save_settings'), [{
      settingsData: { ...soundRecord(), notification_sound: 'tap', lan_sync_receive_sound: 'bright', notification_sound_enabled: false },
    }]);
    view.unmount();
  });
});

// The dialog with the privacy group's own section (saved by its own button) beside the form.
describe('closing the settings with unsaved changes', () => {
  const BUILTINS = [{ id: 'builtin:private_email', name: 'private_email', pattern: 'EMAIL', enabled: true }];
  function closingShell({ refusePrivacy = false } = {}) {
    const state = { record: stored() };
    const shell = scriptedShell({
      load_settings: () => structuredClone(state.record),
      save_settings: ({ settingsData }) => {
        if (refusePrivacy && settingsData.privacy_management.screenshot_mode !== state.record.privacy_management.screenshot_mode) {
          throw 'the privacy settings could not be written';
        }
        state.record = structuredClone(settingsData);
        return null;
      },
      privacy_management_builtin_regex_rules: () => structuredClone(BUILTINS),
      privacy_management_test_regex_rules: () => ({ valid: true, errors: [], matched_rule_ids: [] }),
    });
    shell.state = state;
    return shell;
  }
  const texts = {
    en_US: { open: 'Settings', privacy: 'Privacy', general: 'General', check: 'Check text recognised in screenshots', tooltips: 'Show tooltips',
      title: 'Save your changes before closing Settings?', save: 'Save', discard: 'Discard', cancel: 'Cancel',
      onlyPrivacy: 'Privacy: changes not saved', both: '1 unsaved change; Privacy: changes not saved' },
    zh_CN: { open: '设置', privacy: '隐私', general: '常规', check: '检查截图识别的文字', tooltips: '鼠标悬停时显示按钮说明',
      title: '关闭设置前要保存更改吗？', save: '保存', discard: '不保存', cancel: '取消',
      onlyPrivacy: '「隐私」中的更改未保存', both: '1 项更改未保存；「隐私」中的更改未保存' },
  };
  // The dialog as the window holds it: open until its onClose, then closed; `reopen` opens it afresh.
  function renderDialog(shell, language = 'en_US') {
    ui.tl.cleanup();
    const client = ui.lib.createClient(shell);
    let serial = 0;
    const tree = (open) => ui.h(ui.lib.LanguageContext.Provider, { value: language },
      ui.h(ui.lib.ClientContext.Provider, { value: client },
        ui.h(ui.lib.SettingsPopover, {
          key: serial,
          open,
          onClose: () => {
            view.closed += 1;
            view.rerender(tree(false));
          },
          sections: { privacy: ui.h(ui.lib.PrivacyManagementControls) },
        })));
    const view = ui.tl.render(tree(true));
    view.closed = 0;
    view.reopen = () => {
      serial += 1;
      view.rerender(tree(true));
    };
    return view;
  }
  // Opens the dialog at the privacy group and switches on the screenshot check there.
  async function editPrivacy(view, x) {
    await chooseGroup(view, x.privacy);
    const check = await view.findByRole('switch', { name: x.check });
    ui.tl.fireEvent.click(check);
    await ui.tl.waitFor(() => assert.equal(check.getAttribute('aria-checked'), 'true'));
    return check;
  }
  const settingsDialog = (view, x) => view.getAllByRole('dialog').find((d) => d.textContent.includes(x.privacy) && !d.textContent.includes(x.title));
  const askDialog = (view, x) => view.queryAllByRole('dialog').find((d) => d.textContent.includes(x.title)) ?? null;
  const frameClose = (view, x) => ui.tl.fireEvent.click(settingsDialog(view, x).querySelector('.ant-modal-close'));
  // The question's buttons (the library spaces out a two-character Chinese label).
  const answer = (ask, x, which) => {
    const button = ask.querySelector(`.settings-close-${which}`);
    assert.equal(button.textContent.replace(/ /g, ''), x[which]);
    ui.tl.fireEvent.click(button);
  };
  const isOpen = (view) => view.closed === 0;

  it('asks before ✕ drops a section’s edits: Cancel stays with them, Discard closes with nothing stored', async () => {
    for (const language of ['en_US', 'zh_CN']) {
      const x = texts[language];
      const shell = closingShell();
      const view = renderDialog(shell, language);
      await editPrivacy(view, x);
      frameClose(view, x);
      const ask = await ui.tl.waitFor(() => askDialog(view, x) ?? assert.fail('no question'));
      assert.ok(ask.textContent.includes(x.onlyPrivacy), ask.textContent);
      answer(ask, x, 'cancel');
      await ui.tl.waitFor(() => assert.equal(askDialog(view, x), null));
      // Escape on the question is its Cancel too, and does not ask again.
      frameClose(view, x);
      const escaped = await ui.tl.waitFor(() => askDialog(view, x) ?? assert.fail('no question'));
      ui.tl.fireEvent.keyDown(escaped, { key: 'Escape', code: 'Escape', keyCode: 27 });
      await ui.tl.waitFor(() => assert.equal(askDialog(view, x), null));
      await new Promise((resolve) => setTimeout(resolve, 50));
      assert.equal(askDialog(view, x), null, 'asked again');
      assert.ok(isOpen(view), 'Cancel keeps the dialog open');
      assert.equal(view.getByRole('switch', { name: x.check }).getAttribute('aria-checked'), 'true', 'and the edit');

      frameClose(view, x);
      const again = await ui.tl.waitFor(() => askDialog(view, x) ?? assert.fail('no question'));
      answer(again, x, 'discard');
      await ui.tl.waitFor(() => assert.equal(isOpen(view), false));
      assert.deepEqual(shell.argsOf('save_settings'), []);
      // Opened again: the stored setting, off.
      view.reopen();
      await chooseGroup(view, x.privacy);
      assert.equal((await view.findByRole('switch', { name: x.check })).getAttribute('aria-checked'), 'false', language);
      view.unmount();
    }
  });

  it('Save on Escape stores the form’s edits and the section’s, then closes', async () => {
    const x = texts.en_US;
    const shell = closingShell();
    const view = renderDialog(shell);
    await editPrivacy(view, x);
    // An edit of the form in another group, the privacy edit kept while that group is shown.
    await chooseGroup(view, x.general);
    ui.tl.fireEvent.click(await view.findByRole('switch', { name: x.tooltips }));
    await view.findByText(x.both);
    await chooseGroup(view, x.privacy);
    assert.equal((await view.findByRole('switch', { name: x.check })).getAttribute('aria-checked'), 'true', 'the edit outlived the look at General');

    ui.tl.fireEvent.keyDown(settingsDialog(view, x), { key: 'Escape', code: 'Escape', keyCode: 27 });
    const ask = await ui.tl.waitFor(() => askDialog(view, x) ?? assert.fail('no question'));
    assert.ok(ask.textContent.includes(x.both), ask.textContent);
    answer(ask, x, 'save');
    await ui.tl.waitFor(() => assert.equal(isOpen(view), false));
    assert.equal(shell.state.record.show_tooltips, false);
    assert.equal(shell.state.record.privacy_management.screenshot_mode, 'detect');
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    view.unmount();
  });

  it('closes at once with nothing unsaved, and says saved only when no group holds changes', async () => {
    const x = texts.en_US;
    const shell = closingShell();
    const view = renderDialog(shell);
    await editPrivacy(view, x);
    await chooseGroup(view, x.general);
    ui.tl.fireEvent.click(await view.findByRole('switch', { name: x.tooltips }));
    ui.tl.fireEvent.click(view.getByRole('button', { name: x.save }));
    await ui.tl.waitFor(() => assert.equal(shell.state.record.show_tooltips, false));
    // The form is stored, the privacy group is not: the footer says so, not "Settings saved".
    await view.findByText(x.onlyPrivacy);
    assert.equal(view.queryByText('Settings saved'), null);

    await chooseGroup(view, x.privacy);
    ui.tl.fireEvent.click(await view.findByRole('button', { name: 'Save the privacy settings' }));
    await view.findByText('Settings saved');
    assert.equal(view.queryByText(x.onlyPrivacy), null);
    frameClose(view, x);
    await ui.tl.waitFor(() => assert.equal(isOpen(view), false));
    assert.equal(askDialog(view, x), null);
    view.unmount();
  });

  it('stays open at the group whose save was refused', async () => {
    const x = texts.en_US;
    const shell = closingShell({ refusePrivacy: true });
    const view = renderDialog(shell);
    await editPrivacy(view, x);
    await chooseGroup(view, x.general);
    frameClose(view, x);
    const ask = await ui.tl.waitFor(() => askDialog(view, x) ?? assert.fail('no question'));
    answer(ask, x, 'save');
    await view.findByText(/the privacy settings could not be written/);
    assert.ok(isOpen(view));
    assert.equal(view.getByRole('switch', { name: x.check }).getAttribute('aria-checked'), 'true');
    assert.equal(shell.state.record.privacy_management.screenshot_mode, 'off');
    view.unmount();
  });
});
