import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { useFakeAudio } from '../testing/audio.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';

const ui = componentSuite('testing/mainWindowEventsEntry.ts');
const { h } = ui;

const FakeAudio = useFakeAudio();

const settle = () => new Promise((resolve) => setTimeout(resolve, 30));
const settings = (extra = {}) => ({
  language: 'en_US', theme: 'dark', accent_color: 'blue', surface_style: 'solid',
  notification_sound_enabled: true, notification_sound: 'tap', notify_clipboard_collection_toggle: true, ...extra,
});

describe('keep on top', () => {
  const pressed = (view) => view.getByRole('button', { name: 'Keep on top' }).getAttribute('aria-pressed');

  it('switches through the shell and follows the tray’s item', async () => {
    ui.tl.cleanup();
    const shell = scriptedShell({ set_topmost: () => null });
    const view = ui.render(shell, h(ui.lib.KeepOnTopToggle));
    assert.equal(pressed(view), 'false');
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Keep on top' }));
    await ui.tl.waitFor(() => assert.equal(pressed(view), 'true'));
    assert.deepEqual(shell.argsOf('set_topmost'), [{ topmost: true }]);
    assert.equal(view.getByRole('button', { name: 'Keep on top' }).title, 'Stop keeping on top');

    // The tray's check item switched it off.
    ui.tl.act(() => shell.emit('topmost-changed', false));
    await ui.tl.waitFor(() => assert.equal(pressed(view), 'false'));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Keep on top' }));
    await ui.tl.waitFor(() => assert.equal(pressed(view), 'true'));
    assert.deepEqual(shell.argsOf('set_topmost'), [{ topmost: true }, { topmost: true }]);
    view.unmount();
  });

  it('shows a refusal and keeps the state the window has', async () => {
    ui.tl.cleanup();
    const shell = scriptedShell({ set_topmost: () => { throw 'Main window not found'; } });
    const view = ui.render(shell, h(ui.lib.KeepOnTopToggle));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Keep on top' }));
    assert.equal((await view.findByRole('alert')).textContent, 'Could not change keeping on top: Main window not found');
    await ui.tl.waitFor(() => assert.equal(view.getByRole('button', { name: 'Keep on top' }).disabled, false));
    assert.equal(pressed(view), 'false');
    // A later change from the tray says what the state is now; the refusal is over.
    ui.tl.act(() => shell.emit('topmost-changed', true));
    await ui.tl.waitFor(() => assert.equal(pressed(view), 'true'));
    assert.equal(view.queryByRole('alert'), null);
    view.unmount();
  });
});

// The hook over a notice of its own, as the title bar's controls hold it.
function CollectionNotice({ initial = null }) {
  const [notice, setNotice] = ui.React.useState(initial);
  ui.lib.useClipboardCollectionEvents(setNotice);
  return h('output', { 'aria-label': 'notice' }, notice ?? '');
}

describe('clipboard collection switched elsewhere', () => {
  async function mounted(stored = settings(), initial = null) {
    const shell = scriptedShell({ load_settings: () => stored });
    const view = ui.render(shell, h(CollectionNotice, { initial }));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('load_settings').length, 1));
    await settle();
    return { shell, view, notice: () => view.getByLabelText('notice').textContent };
  }

  it('names why the shortcut could not switch, after the plain failure', async () => {
    ui.tl.cleanup();
    const { shell, view, notice } = await mounted();
    // [reason sent after the failure, what the notice says]
    const cases = [
      ['no_types', 'Clipboard collection was not switched on: choose at least one kind of content to collect (text, images or files) in the settings'],
      ['save_failed', 'Clipboard collection could not be switched: the settings could not be saved'],
      // The tray sends no reason; a reason this window does not know leaves the plain failure.
      [undefined, 'Clipboard collection could not be switched'],
      ['a_reason_of_a_later_version', 'Clipboard collection could not be switched'],
    ];
    for (const [reason, expected] of cases) {
      ui.tl.act(() => shell.emit('clipboard-collection-toggle-failed', null));
      if (reason !== undefined) ui.tl.act(() => shell.emit('clipboard-collection-shortcut-toggle-failed', reason));
      await ui.tl.waitFor(() => assert.equal(notice(), expected));
    }
    assert.deepEqual(FakeAudio.played(), []);
    view.unmount();
  });

  it('plays the sound on a switch from the shortcut or the tray, and takes back its failure notice', async () => {
    ui.tl.cleanup();
    const { shell, view, notice } = await mounted();
    ui.tl.act(() => shell.emit('clipboard-collection-toggle-failed', null));
    await ui.tl.waitFor(() => assert.equal(notice(), 'Clipboard collection could not be switched'));
    ui.tl.act(() => shell.emit('clipboard-collection-shortcut-toggled', true));
    await ui.tl.waitFor(() => assert.equal(notice(), ''));
    assert.deepEqual(FakeAudio.played(), ['/sounds/clipboard-tap.wav']);
    view.unmount();
  });

  it('leaves a notice of something else, and plays nothing with the toggle’s sound off', async () => {
    ui.tl.cleanup();
    const { shell, view, notice } = await mounted(settings({ notify_clipboard_collection_toggle: false }), 'The screenshot could not start: busy');
    ui.tl.act(() => shell.emit('clipboard-collection-shortcut-toggled', false));
    await settle();
    assert.equal(notice(), 'The screenshot could not start: busy');
    assert.deepEqual(FakeAudio.played(), []);
    view.unmount();
  });

  it('posts the desktop notification of a switch with its new state, while both switches ask for it', async () => {
    // [stored settings, the states switched to, the bodies posted]
    const cases = [
      [settings({ notification_sound_enabled: false, notification_system_enabled: true }), [true, false],
        ['Clipboard collection is on.', 'Clipboard collection is off.']],
      [settings({ notification_system_enabled: true, notify_clipboard_collection_toggle: false }), [true], []],
      [settings({ notification_system_enabled: false }), [true], []],
    ];
    for (const [stored, states, bodies] of cases) {
      ui.tl.cleanup();
      const shell = scriptedShell({ load_settings: () => stored, send_system_notification: () => true });
      const view = ui.render(shell, h(CollectionNotice));
      await ui.tl.waitFor(() => assert.equal(shell.argsOf('load_settings').length, 1));
      await settle();
      for (const state of states) ui.tl.act(() => shell.emit('clipboard-collection-shortcut-toggled', state));
      await settle();
      assert.deepEqual(shell.argsOf('send_system_notification'), bodies.map((body) => ({ title: 'Clipboard collection', body })), JSON.stringify(stored));
      view.unmount();
    }
  });

  it('is the title bar controls’ notice', async () => {
    ui.tl.cleanup();
    const shell = scriptedShell({
      load_settings: () => settings(),
      get_clipboard_collection_status: () => ({ enabled: false, state: 'off', savedCount: 0, countAvailable: true }),
      local_ocr_status: () => ({ phase: 'ready', model: 'ppocr' }),
      get_screenshot_recording_hud: () => null,
    });
    const view = ui.render(shell, h(ui.lib.CaptureControls));
    await view.findByRole('switch', { name: 'Turn clipboard collection on' });
    await settle();
    ui.tl.act(() => shell.emit('clipboard-collection-toggle-failed', null));
    ui.tl.act(() => shell.emit('clipboard-collection-shortcut-toggle-failed', 'no_types'));
    await ui.tl.waitFor(() => assert.equal(view.getByRole('alert').textContent,
      'Clipboard collection was not switched on: choose at least one kind of content to collect (text, images or files) in the settings'));
    view.unmount();
  });
});

describe('the main window restored', () => {
  // An opener whose content says whether it is open.
  const opener = () => h(ui.lib.OpenOnFirstUse, { icon: null, label: 'Open tools' },
    (open) => (open ? h('div', { role: 'dialog', 'aria-label': 'Tools' }) : null));

  it('closes what the title bar opened, unless closing would drop unsaved work', async () => {
    ui.tl.cleanup();
    const shell = scriptedShell({});
    const view = ui.render(shell, opener());
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Open tools' }));
    view.getByRole('dialog', { name: 'Tools' });
    await settle();
    ui.tl.act(() => shell.emit('main-window-restoring', null));
    await ui.tl.waitFor(() => assert.equal(view.queryByRole('dialog'), null));

    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Open tools' }));
    const release = ui.lib.quitRisks.hold('unsaved-settings');
    try {
      ui.tl.act(() => shell.emit('main-window-restoring', null));
      await settle();
      view.getByRole('dialog', { name: 'Tools' });
    } finally {
      release();
    }
    view.unmount();
  });

  const image = (id, result, extra = {}) => ({
    id, result, timestamp: 1_700_000_000_000, clipboardManuallySaved: true, clipboardCollected: false,
    lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, hasAnnotation: false,
    versions: [], tagIds: [], ...extra,
  });
  function listShell(records, { pins = [], answers = {} } = {}) {
    return scriptedShell({
      query_active_history: () => ({ items: records.map((r) => ({ ...r })), nextCursor: null, total: records.length }),
      query_record_pins: () => pins.map((id, i) => ({ id, position: pins.length - i })),
      get_available_filter_tags: () => [],
      list_tags: () => [],
      load_settings: () => settings(),
      reorder_record_pins: ({ recordIds }) => recordIds.map((id, i) => ({ id, position: recordIds.length - i })),
      ...answers,
    });
  }
  const renderPane = (shell) => ui.render(shell, h(ui.lib.RecordListPane, { label: 'Records', kind: 'ocr' }));
  const optionsOf = (view) => ui.tl.within(view.getByRole('listbox', { name: 'Records' })).getAllByRole('option');
  const row = (view, id) => optionsOf(view).find((o) => o.dataset.recordId === id);
  const selectedIds = (view) => optionsOf(view).filter((o) => o.getAttribute('aria-selected') === 'true').map((o) => o.dataset.recordId);

  it('ends a band drag whose release the hidden window never saw', async () => {
    ui.tl.cleanup();
    const shell = listShell(['r1', 'r2', 'r3', 'r4'].map((id) => image(id, `text ${id}`)));
    const view = renderPane(shell);
    await view.findByText('text r4');
    await settle();
    // Rows are 64 pixels high: from the first row into the second.
    ui.tl.fireEvent.mouseDown(row(view, 'r1'), { button: 0, clientY: 30 });
    ui.tl.fireEvent.mouseMove(window, { clientY: 80 });
    assert.deepEqual(selectedIds(view), ['r1', 'r2']);
    ui.tl.act(() => shell.emit('main-window-restoring', null));
    // The mouse moves over the restored window with its button up: nothing is dragged any more.
    ui.tl.fireEvent.mouseMove(window, { clientY: 230 });
    assert.deepEqual(selectedIds(view), ['r1', 'r2']);
    // The next click selects as a click does.
    ui.tl.fireEvent.click(row(view, 'r3'));
    assert.deepEqual(selectedIds(view), ['r3']);
    view.unmount();
  });

  it('drops a pin being moved instead of reordering the pins', async () => {
    ui.tl.cleanup();
    const shell = listShell([image('p1', 'first pin'), image('p2', 'second pin'), image('r3', 'loose')], { pins: ['p1', 'p2'] });
    const view = renderPane(shell);
    await view.findByText('loose');
    await ui.tl.waitFor(() => assert.ok(row(view, 'p1').querySelector('[data-pin-handle]')));
    await settle();
    ui.tl.fireEvent.mouseDown(row(view, 'p1').querySelector('[data-pin-handle]'), { button: 0, clientY: 30 });
    ui.tl.fireEvent.mouseMove(window, { clientY: 100 });
    ui.tl.act(() => shell.emit('main-window-restoring', null));
    ui.tl.fireEvent.mouseUp(window, { clientY: 100 });
    await settle();
    assert.deepEqual(shell.argsOf('reorder_record_pins'), []);
    assert.deepEqual(optionsOf(view).map((o) => o.dataset.recordId), ['p1', 'p2', 'r3']);
    view.unmount();
  });
});

describe('collected records kept by the person', () => {
  const image = (id, result, collected) => ({
    id, result, timestamp: 1_700_000_000_000, clipboardManuallySaved: !collected, clipboardCollected: collected,
    lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, hasAnnotation: false,
    versions: [], tagIds: [],
  });

  it('reads a list again only when it holds one of the records', async () => {
    ui.tl.cleanup();
    const store = [image('clipboard-image-1-2-3', 'collected text', true), image('kept', 'kept text', false)];
    let reads = 0;
    let answer = null;
    const shell = scriptedShell({
      query_active_history: () => {
        reads += 1;
        return answer?.promise ?? { items: store.map((r) => ({ ...r })), nextCursor: null, total: store.length };
      },
      query_record_pins: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
      load_settings: () => settings(),
    });
    const view = ui.render(shell, h(ui.lib.RecordListPane, { label: 'Records', kind: 'ocr' }));
    await view.findByText('collected text');
    await settle();
    const first = reads;

    // Another kind, or ids this list does not hold: nothing to read.
    ui.tl.act(() => shell.emit('clipboard-collection-promoted', { kind: 'paste', ids: ['clipboard-image-1-2-3'] }));
    ui.tl.act(() => shell.emit('clipboard-collection-promoted', { kind: 'ocr', ids: ['someone-else'] }));
    await new Promise((resolve) => setTimeout(resolve, 400));
    assert.equal(reads, first);

    store[0] = { ...store[0], clipboardCollected: false, clipboardManuallySaved: true, result: 'collected text, now kept' };
    answer = deferred();
    ui.tl.act(() => shell.emit('clipboard-collection-promoted', { kind: 'ocr', ids: ['other', 'clipboard-image-1-2-3'] }));
    await ui.tl.waitFor(() => assert.equal(reads, first + 1));
    answer.resolve({ items: store.map((r) => ({ ...r })), nextCursor: null, total: store.length });
    await view.findByText('collected text, now kept');
    view.unmount();
  });

  it('reads the content browser again when one of its units holds a record, a group member too', async () => {
    ui.tl.cleanup();
    const item = (kind, record, groupId = null) => ({
      reference: { kind, id: record.id }, record, createdAt: 1_700_000_000_000, restoredAt: null, groupId, pins: [],
    });
    const plain = item('ocr', image('o1', 'plain image', false));
    const grouped = item('ocr', image('o2', 'grouped image', false), 'content:g1');
    const units = [
      { key: 'record:ocr:o1', groupId: null, record: plain, matchingMembers: [plain.reference], pinnedMembers: [], pinned: false },
      { key: 'content:g1', groupId: 'content:g1', record: grouped, matchingMembers: [grouped.reference, { kind: 'paste', id: 'p9' }], pinnedMembers: [], pinned: false },
    ];
    let reads = 0;
    const shell = scriptedShell({
      get_content_preferences: () => ({ workspaceOrder: ['image', 'paste', 'path', 'transfer', 'ai'], browseMode: 'combined' }),
      query_content_groups: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
      get_content_record: () => null,
      query_content_records: () => {
        reads += 1;
        return { items: units, nextCursor: null, total: units.length, recordCount: 3, pinnedCount: 0, availableKinds: ['ocr', 'paste'], archivedCount: 0, favoriteCount: 0 };
      },
    });
    const view = ui.render(shell, h(ui.lib.ContentBrowser));
    await view.findByText('plain image');
    await settle();
    const first = reads;
    ui.tl.act(() => shell.emit('clipboard-collection-promoted', { kind: 'ocr', ids: ['p9'] }));
    await new Promise((resolve) => setTimeout(resolve, 400));
    assert.equal(reads, first);
    ui.tl.act(() => shell.emit('clipboard-collection-promoted', { kind: 'paste', ids: ['p9'] }));
    await ui.tl.waitFor(() => assert.equal(reads, first + 1));
    view.unmount();
  });
});

describe('clipboard collection switched from the title bar', () => {
  // The title bar's switch says what the tray's switch says: its sound and desktop notification, as
  // the settings ask, and the same words in the window whatever they ask.
  it('says the new state as the tray does, by keyboard or click', async () => {
    // [stored settings, how the switch is worked, the sounds played, the bodies posted]
    const cases = [
      [settings({ notification_system_enabled: true }), 'click', ['/sounds/clipboard-tap.wav', '/sounds/clipboard-tap.wav'],
        ['Clipboard collection is off.', 'Clipboard collection is on.']],
      [settings({ notification_system_enabled: true }), 'Enter', ['/sounds/clipboard-tap.wav', '/sounds/clipboard-tap.wav'],
        ['Clipboard collection is off.', 'Clipboard collection is on.']],
      // The feature's own switch off: no sound and no desktop notification, the words still shown.
      [settings({ notification_system_enabled: true, notify_clipboard_collection_toggle: false }), 'click', [], []],
      [settings({ notification_system_enabled: false, notification_sound_enabled: false }), 'Enter', [], []],
    ];
    for (const [stored, how, sounds, bodies] of cases) {
      ui.tl.cleanup();
      const state = { enabled: true };
      const shell = scriptedShell({
        load_settings: () => stored,
        send_system_notification: () => true,
        get_clipboard_collection_status: () => (state.enabled
          ? { enabled: true, state: 'watching', savedCount: 6, countAvailable: true }
          : { enabled: false, state: 'off', savedCount: 0, countAvailable: true }),
        set_clipboard_collection_enabled: ({ enabled }) => { state.enabled = enabled; return null; },
        local_ocr_status: () => ({ phase: 'ready', model: 'ppocr' }),
        get_screenshot_recording_hud: () => null,
      });
      const view = ui.render(shell, h(ui.lib.CaptureControls));
      await ui.tl.waitFor(() => assert.ok(shell.argsOf('load_settings').length >= 1));
      await settle();
      const played = FakeAudio.played().length;
      for (const [label, said] of [['Turn clipboard collection off', 'Clipboard collection is off.'], ['Turn clipboard collection on', 'Clipboard collection is on.']]) {
        const toggle = await view.findByRole('switch', { name: label });
        await ui.tl.waitFor(() => assert.equal(toggle.classList.contains('ant-switch-loading'), false));
        if (how === 'click') ui.tl.fireEvent.click(toggle);
        else {
          // A button's Enter is its click, as the engine makes it.
          toggle.focus();
          ui.tl.fireEvent.keyDown(toggle, { key: 'Enter' });
          ui.tl.fireEvent.click(toggle);
        }
        await ui.tl.waitFor(() => assert.equal(view.container.querySelector('.capture-switch-notice .inline-notice')?.textContent, said, JSON.stringify(stored)));
      }
      await settle();
      assert.deepEqual(FakeAudio.played().slice(played), sounds, JSON.stringify(stored));
      assert.deepEqual(shell.argsOf('send_system_notification'), bodies.map((body) => ({ title: 'Clipboard collection', body })), JSON.stringify(stored));
      view.unmount();
    }
  });
});
