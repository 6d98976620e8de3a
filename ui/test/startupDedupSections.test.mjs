import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/diagnosticsEntry.ts', {
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLAnchorElement', 'HTMLLIElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const checked = (element) => element.getAttribute('aria-checked');

// The shell's autostart entry; `refuse` makes enable and disable fail with its text.
function autostartShell({ enabled = false, refuse = null, unreadable = false } = {}) {
  const state = { enabled };
  const shell = scriptedShell({
    'plugin:autostart|is_enabled': () => {
      if (unreadable) throw 'the autostart folder is unknown: the home folder cannot be determined';
      return state.enabled;
    },
    'plugin:autostart|enable': () => {
      if (refuse) throw refuse;
      state.enabled = true;
      return null;
    },
    'plugin:autostart|disable': () => {
      if (refuse) throw refuse;
      state.enabled = false;
      return null;
    },
    sync_tray_autostart: () => null,
  });
  return { shell, state };
}

// Settled: the switch shows an answer and can be used again.
async function settledSwitch(view, name, expected) {
  await ui.tl.waitFor(() => {
    const control = view.getByRole('switch', { name });
    assert.equal(checked(control), expected);
    assert.equal(control.disabled, false);
  });
  return view.getByRole('switch', { name });
}

describe('start at sign-in', () => {
  it('turns the autostart entry on and off and moves the tray’s mark with it', async () => {
    ui.tl.cleanup();
    const { shell, state } = autostartShell();
    const view = ui.render(shell, ui.h(ui.lib.StartupSection));
    const name = 'Start at sign-in';
    ui.tl.fireEvent.click(await settledSwitch(view, name, 'false'));
    await settledSwitch(view, name, 'true');
    assert.equal(state.enabled, true);
    assert.equal(shell.argsOf('plugin:autostart|enable').length, 1);
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('sync_tray_autostart'), [{ checked: true }]));

    ui.tl.fireEvent.click(view.getByRole('switch', { name }));
    await settledSwitch(view, name, 'false');
    assert.equal(state.enabled, false);
    assert.equal(shell.argsOf('plugin:autostart|disable').length, 1);
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('sync_tray_autostart'), [{ checked: true }, { checked: false }]));
    assert.equal(view.queryByRole('alert'), null);
    view.unmount();
  });

  // [the entry's state before, what the switch asks]
  for (const [before, asked] of [[false, 'enable'], [true, 'disable']]) {
    it(`shows a refused ${asked} and returns to the entry’s real state`, async () => {
      ui.tl.cleanup();
      const refusal = 'cannot write /home/me/.config/autostart/tovaline.desktop: Permission denied';
      const { shell } = autostartShell({ enabled: before, refuse: refusal });
      const view = ui.render(shell, ui.h(ui.lib.StartupSection));
      const name = 'Start at sign-in';
      ui.tl.fireEvent.click(await settledSwitch(view, name, String(before)));
      await view.findByText(`Something went wrong: ${refusal}`);
      await settledSwitch(view, name, String(before));
      assert.equal(shell.argsOf(`plugin:autostart|${asked}`).length, 1);
      assert.equal(shell.argsOf('plugin:autostart|is_enabled').length, 2, 'the entry is read again after the failure');
      view.unmount();
    });
  }

  it('reads the entry again when the tray switched it, and drops a refusal that no longer holds', async () => {
    ui.tl.cleanup();
    const refusal = 'cannot write /home/me/.config/autostart/tovaline.desktop: Permission denied';
    const { shell, state } = autostartShell({ refuse: refusal });
    const view = ui.render(shell, ui.h(ui.lib.StartupSection));
    const name = 'Start at sign-in';
    ui.tl.fireEvent.click(await settledSwitch(view, name, 'false'));
    await view.findByText(`Something went wrong: ${refusal}`);
    await settledSwitch(view, name, 'false');
    const reads = shell.argsOf('plugin:autostart|is_enabled').length;

    // The tray's item turned it on; the event's value is not taken on trust, the entry is read.
    state.enabled = true;
    ui.tl.act(() => shell.emit('autostart-changed', false));
    await settledSwitch(view, name, 'true');
    assert.equal(shell.argsOf('plugin:autostart|is_enabled').length, reads + 1);
    assert.equal(view.queryByRole('alert'), null);
    // The tray already shows what it changed.
    assert.deepEqual(shell.argsOf('sync_tray_autostart'), [{ checked: false }]);
    view.unmount();
  });

  it('offers no switch it cannot show the state of', async () => {
    ui.tl.cleanup();
    const { shell } = autostartShell({ unreadable: true });
    const view = ui.render(shell, ui.h(ui.lib.StartupSection));
    await view.findByText('Could not read whether the application starts at sign-in: the autostart folder is unknown: the home folder cannot be determined');
    await ui.tl.waitFor(() => assert.equal(view.getByRole('switch', { name: 'Start at sign-in' }).disabled, true));
    view.unmount();
  });
});

// The settings record with the duplicate preferences kept apart, as the native side keeps them.
function dedupShell(preferences, { refuse = null } = {}) {
  let stored = { ...preferences };
  const shell = scriptedShell({
    load_settings: () => ({ language: 'en_US', theme: 'light', accent_color: 'emerald', surface_style: 'glass', ...stored }),
    set_image_dedup_preferences: ({ preferences: sent }) => {
      if (refuse) throw refuse;
      stored = { ...sent };
      return null;
    },
  });
  return shell;
}

function DedupWindow() {
  const { settings } = ui.lib.useSettings();
  return ui.h('div', null,
    ui.h('output', { 'aria-label': 'shared dedup' }, settings ? `${settings.screenshot_dedup_enabled}/${settings.image_dedup_mode}` : ''),
    ui.h(ui.lib.DuplicateImagesSection));
}

async function chooseMode(view, label) {
  ui.tl.fireEvent.mouseDown(view.getByRole('combobox', { name: 'How duplicates are found' }));
  ui.tl.fireEvent.click(await view.findByText(label, { selector: '.ant-select-item-option-content' }));
}

const modeShown = (view) => view.getByRole('combobox', { name: 'How duplicates are found' })
  .closest('.ant-select').querySelector('.ant-select-content, .ant-select-selection-item')?.textContent;

describe('duplicate images', () => {
  it('saves the mode and the switch with both keys, then shares the stored settings', async () => {
    ui.tl.cleanup();
    const shell = dedupShell({ screenshot_dedup_enabled: true, image_dedup_mode: 'sha256' });
    const view = ui.render(shell, ui.h(DedupWindow));
    const name = 'Merge duplicate screenshots';
    await settledSwitch(view, name, 'true');
    assert.equal(modeShown(view), 'Identical files');

    await chooseMode(view, 'Identical pixels');
    await ui.tl.waitFor(() => assert.equal(view.getByLabelText('shared dedup').textContent, 'true/pixels'));
    assert.deepEqual(shell.argsOf('set_image_dedup_preferences'), [{ preferences: { screenshot_dedup_enabled: true, image_dedup_mode: 'pixels' } }]);

    ui.tl.fireEvent.click(await settledSwitch(view, name, 'true'));
    await ui.tl.waitFor(() => assert.equal(view.getByLabelText('shared dedup').textContent, 'false/pixels'));
    assert.deepEqual(shell.argsOf('set_image_dedup_preferences')[1], { preferences: { screenshot_dedup_enabled: false, image_dedup_mode: 'pixels' } });
    await settledSwitch(view, name, 'false');
    assert.equal(modeShown(view), 'Identical pixels');
    view.unmount();
  });

  it('shows a refusal and goes back to the stored values', async () => {
    ui.tl.cleanup();
    // A record without the keys stands for the defaults: merging on, identical files.
    const shell = dedupShell({}, { refuse: 'image-dedup.json: Read-only file system' });
    const view = ui.render(shell, ui.h(DedupWindow));
    await settledSwitch(view, 'Merge duplicate screenshots', 'true');
    await chooseMode(view, 'Identical pixels');
    await view.findByText('Something went wrong: image-dedup.json: Read-only file system');
    assert.deepEqual(shell.argsOf('set_image_dedup_preferences'), [{ preferences: { screenshot_dedup_enabled: true, image_dedup_mode: 'pixels' } }]);
    await ui.tl.waitFor(() => assert.equal(modeShown(view), 'Identical files'));
    await settledSwitch(view, 'Merge duplicate screenshots', 'true');
    view.unmount();
  });
});
