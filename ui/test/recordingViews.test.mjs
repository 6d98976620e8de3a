import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

process.env.TZ = 'UTC';

const ui = componentSuite('testing/recordingSessionEntry.ts');

const GROUP_ID = `content:${'b'.repeat(32)}`;
const SETTINGS = {
  language: 'en_US', theme: 'dark', accent_color: 'emerald', surface_style: 'glass',
  recording_sources: { screenshot: true, paste: true, path_reference: false, clipboard: false },
  screenshot_merge_shortcut_enabled: true, screenshot_merge_shortcut: 'Super+Alt+X',
  notification_sound_enabled: false,
};

const wait = (ms = 20) => new Promise((resolve) => setTimeout(resolve, ms));

// The native side of the HUD as the page meets it: an update is kept by the ordering rule and
// broadcast back as the state event; the other commands answer as a working back end does.
function nativeShell(overrides = {}) {
  const state = { stored: null, pastes: 0 };
  const replaces = (next, current) => current === null || next.epoch > current.epoch || (next.epoch === current.epoch && next.revision >= current.revision);
  const shell = scriptedShell({
    get_screenshot_recording_hud: () => state.stored,
    update_screenshot_recording_hud: ({ snapshot }) => {
      if (replaces(snapshot, state.stored)) {
        state.stored = snapshot;
        setTimeout(() => shell.emit('screenshot-recording-state', snapshot), 0);
      }
      return null;
    },
    get_clipboard_collection_status: () => ({ enabled: false, state: 'off', savedCount: 0, countAvailable: false }),
    local_ocr_status: () => ({ phase: 'ready', model: 'ppocr' }),
    handle_text_paste_shortcut: () => {
      state.pastes += 1;
      const path = `/data/paste/${state.pastes}.txt`;
      return { kind: 'text', primary_path: path, all_paths: [path], count: 1, reused: false, history_kind: 'paste', ocr_record_id: null, record_ids: [`paste-${state.pastes}`] };
    },
    read_text_snippet: ({ path }) => `text of ${path}`,
    get_content_records: ({ references }) => references.map((reference) => ({ reference, record: {}, createdAt: 0, restoredAt: null, groupId: null, pins: [] })),
    mutate_content_group: () => ({ groupId: GROUP_ID, groups: [] }),
    show_main_window: () => null,
    ...overrides,
  });
  return Object.assign(shell, { state });
}

// The main page's part: the provider around the title bar's controls, the clipboard shortcuts and
// the notice, in `language`.
function mount(shell, { language = 'en_US', opened = [], noticeMs } = {}) {
  const client = ui.lib.createClient(shell);
  const tree = ui.h(ui.lib.LanguageContext.Provider, { value: language },
    ui.h(ui.lib.ClientContext.Provider, { value: client },
      ui.h(ui.lib.RecordingSessionProvider, {
        settings: { ...SETTINGS, language },
        language,
        theme: 'dark',
        onOpenSettings: (group) => opened.push(['settings', group]),
        onOpenContentGroup: (groupId) => opened.push(['group', groupId]),
      },
      ui.h(ui.lib.CaptureControls),
      ui.h(ui.lib.ShortcutFlows),
      ui.h(ui.lib.RecordingNotice, noticeMs === undefined ? {} : { timeoutMs: noticeMs }))));
  return { view: ui.tl.render(tree), client, opened };
}

const tag = () => document.querySelector('.capture-recording');
const stored = (shell) => shell.state.stored;

describe('the recording in the main page', () => {
  it('starts on the merge shortcut, takes the pastes, brings a dismissed HUD back from the tag, and opens the group it made', async () => {
    ui.tl.cleanup();
    const shell = nativeShell();
    const { view, opened } = mount(shell);
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('get_screenshot_recording_hud').length, 2));
    await wait();
    ui.tl.act(() => shell.emit('screenshot-recording-toggle', null));
    await ui.tl.waitFor(() => assert.equal(tag()?.textContent, 'Recording · 0 collected'));
    const sessionId = stored(shell).sessionId;
    assert.match(sessionId, /^rec-[0-9a-f-]{36}$/);
    assert.equal(tag().dataset.phase, 'recording');

    for (let i = 0; i < 2; i += 1) {
      ui.tl.act(() => shell.emit('text-paste-shortcut-triggered', { target: 0, capturedAt: 0 }));
      await ui.tl.waitFor(() => assert.equal(stored(shell).readyCount, i + 1));
    }
    assert.deepEqual(stored(shell).items.map((i) => [i.id, i.kind, i.text]), [
      ['paste-1', 'paste', 'text of /data/paste/1.txt'], ['paste-2', 'paste', 'text of /data/paste/2.txt']]);
    await ui.tl.waitFor(() => assert.deepEqual([tag().textContent, tag().dataset.count], ['Recording · 2 collected', '2']));

    ui.tl.act(() => shell.emit('screenshot-recording-action', { action: 'dismiss', sessionId }));
    await ui.tl.waitFor(() => assert.equal(tag().dataset.hudVisible, 'false'));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Screenshot recording state: Recording · 2 collected' }));
    await ui.tl.waitFor(() => assert.equal(tag().dataset.hudVisible, 'true'));

    ui.tl.act(() => shell.emit('screenshot-recording-action', { action: 'settings', sessionId }));
    await ui.tl.waitFor(() => assert.deepEqual(opened, [['settings', 'capture']]));
    assert.equal(shell.argsOf('show_main_window').length, 1);

    const stoppedFrom = new Date();
    stoppedFrom.setSeconds(0, 0);
    ui.tl.act(() => shell.emit('screenshot-recording-toggle', null));
    const notice = await view.findByText('Recording finished: 2 records are in the group “Recording ', { exact: false });
    const stoppedBy = new Date();
    // Pointed at, as a person reaching for Open does: the notice stays however slow the page is.
    ui.tl.fireEvent.mouseEnter(notice);
    // Named after the local time the recording ended in, to the second.
    const named = notice.textContent.match(/“Recording (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)”\.$/);
    assert.ok(named, notice.textContent);
    const [year, month, day, hour, minute, second] = named.slice(1).map(Number);
    const endedAt = new Date(year, month - 1, day, hour, minute, second);
    assert.ok(endedAt >= stoppedFrom && endedAt <= stoppedBy, `${notice.textContent} outside ${stoppedFrom} – ${stoppedBy}`);
    assert.deepEqual(shell.argsOf('mutate_content_group')[0].mutation.members, [{ kind: 'paste', id: 'paste-1' }, { kind: 'paste', id: 'paste-2' }]);
    await ui.tl.waitFor(() => assert.equal(tag(), null));
    assert.equal(stored(shell).phase, 'idle');
    ui.tl.fireEvent.click(ui.tl.within(notice.closest('.inline-notice')).getByRole('button', { name: 'Open' }));
    assert.deepEqual(opened.at(-1), ['group', GROUP_ID]);
    await ui.tl.waitFor(() => assert.equal(view.queryByText('Recording finished', { exact: false }), null));
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    view.unmount();
  });

  it('says in Chinese that a recording of a former load was interrupted, and names a refused group’s reason', async () => {
    ui.tl.cleanup();
    const left = { epoch: 42, revision: 3, sessionId: 'rec-old', sources: SETTINGS.recording_sources, items: [], phase: 'recording', mode: null,
      count: 0, readyCount: 0, pendingCount: 0, capturePending: false, hudVisible: true, hudExpanded: false, hideOnCapture: false,
      showTooltips: true, language: 'zh_CN', shortcut: '', theme: 'dark' };
    const shell = nativeShell({ mutate_content_group: () => { throw '数据格式错误：image_group_already_grouped'; } });
    shell.state.stored = left;
    const { view } = mount(shell, { language: 'zh_CN' });
    assert.ok(await view.findByText('上一次截图录制被中断，已收集的记录仍在历史中。'));
    await ui.tl.waitFor(() => assert.deepEqual([stored(shell).phase, stored(shell).epoch], ['idle', 43]));
    ui.tl.fireEvent.click(view.getByRole('button', { name: '关闭提示' }));

    ui.tl.act(() => shell.emit('screenshot-recording-toggle', null));
    await ui.tl.waitFor(() => assert.equal(tag()?.textContent, '录制中 · 已收集 0 项'));
    for (let i = 0; i < 2; i += 1) ui.tl.act(() => shell.emit('text-paste-shortcut-triggered', null));
    await ui.tl.waitFor(() => assert.equal(stored(shell).readyCount, 2));
    ui.tl.act(() => shell.emit('screenshot-recording-toggle', null));
    const alert = await view.findByRole('alert');
    assert.match(alert.textContent, /^录制已完成，记录均已保留，但无法创建记录组：.+/);
    assert.ok(!alert.textContent.includes('image_group_already_grouped'), alert.textContent);
    view.unmount();
  });
});

describe('the notice of a finished recording', () => {
  it('keeps its time until the person comes to the window, though the window is on screen', async () => {
    // [how the person comes back]
    const arrivals = [
      ['the tray brings the window back', (shell) => shell.emit('main-window-restoring', null)],
      ['a key pressed in the window', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true }))],
      ['a click in the window', () => document.body.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }))],
    ];
    for (const [how, arrive] of arrivals) {
      ui.tl.cleanup();
      const shell = nativeShell();
      const { view } = mount(shell, { noticeMs: 40 });
      await ui.tl.waitFor(() => assert.equal(shell.argsOf('get_screenshot_recording_hud').length, 2));
      await wait();
      ui.tl.act(() => shell.emit('screenshot-recording-toggle', null));
      await ui.tl.waitFor(() => assert.ok(tag()));
      for (let i = 0; i < 2; i += 1) {
        ui.tl.act(() => shell.emit('text-paste-shortcut-triggered', { target: 0, capturedAt: 0 }));
        await ui.tl.waitFor(() => assert.equal(stored(shell).readyCount, i + 1));
      }
      // Finished by the merge shortcut, outside the window.
      ui.tl.act(() => shell.emit('screenshot-recording-toggle', null));
      await view.findByText('Recording finished: 2 records are in the group', { exact: false });
      // The window manager hands the focus back when the HUD goes: the person is not there yet.
      window.dispatchEvent(new Event('blur'));
      window.dispatchEvent(new Event('focus'));
      await wait(200);
      assert.notEqual(view.queryByText('Recording finished', { exact: false }), null, `${how}: gone before the person came`);
      ui.tl.act(() => arrive(shell));
      await wait(10);
      assert.notEqual(view.queryByText('Recording finished', { exact: false }), null, `${how}: the whole time once back`);
      await ui.tl.waitFor(() => assert.equal(view.queryByText('Recording finished', { exact: false }), null), { timeout: 1000 });
      view.unmount();
    }
  });
});

describe('a capture of the recording', () => {
  const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 9]);
  const trigger = (captureId) => ({ captureId, shortcutAtMs: 0, captureMode: 'region', annotate: false });
  // The road's back end, answering a tool capture through to its record.
  const roadShell = () => nativeShell({
    register_capture_diagnostics_renderer: () => ({ releasedCaptureCount: 0 }),
    renew_capture_diagnostics_leases: () => ({ renewedCaptureCount: 1, rendererRegistered: true }),
    log_capture_event: () => ({ written: true }),
    'plugin:window|is_visible': () => true,
    'plugin:window|is_minimized': () => false,
    'plugin:window|is_focused': () => true,
    set_capture_background_visibility: () => null,
    hide_main_window: () => null,
    trigger_screenshot: () => null,
    wait_for_clipboard_change: () => 'changed',
    read_clipboard_image_binary: () => PNG,
    save_ocr_image_binary: () => ({ path: '/d/shot.png', assetFilePk: 3 }),
    write_clipboard_text: () => true,
    recognize_local_ocr_binary: () => ({ text: 'Receipt 77 paid', model: 'ppocr', elapsed_ms: 5 }),
    finish_ocr_request: () => null,
    create_history_record: ({ record }) => ({ upserted: [], removedIds: [], savedRecord: { ...record, tagIds: [], versions: [] } }),
  });

  it('joins the session without showing the window or opening its record, and a capture outside one shows both', async () => {
    const shell = roadShell();
    const client = ui.lib.createClient(shell);
    const host = {
      settings: () => ({ ...SETTINGS, silent_screenshot: false, auto_switch_to_result: true, hide_on_screenshot: false }),
      theme: () => 'dark', language: () => 'en_US', holdQuitRisk: () => () => {}, report: () => {}, openSettings: () => {},
      preview: async () => 'data:image/jpeg;base64,AA',
    };
    const session = ui.lib.createRecordingSession(client, host);
    await session.start();
    const opened = [];
    const engine = ui.lib.createLocalEngine(client);
    const road = ui.lib.createCaptureRoad(client, {
      settings: host.settings,
      viewFacts: () => ({ mainView: 'instant', leftPaneMode: 'image', viewingHistoryActive: true }),
      openRecord: (record) => opened.push(record.id),
      playSound: () => false,
      holdQuitRisk: () => () => {},
      report: () => {},
      waitFrames: async () => {},
      previewUrl: () => null,
      revokePreview: () => {},
      joinRecording: (captureId) => session.joinCapture(captureId),
      ensureLocalEngine: () => engine.ensureReady(),
    }, { rendererInstanceId: 'main-test', newRecordId: () => '1767225600000-7' });
    await road.start();

    shell.emit('screenshot-recording-toggle', null);
    await ui.tl.waitFor(() => assert.equal(stored(shell)?.phase, 'recording'));
    shell.emit('screenshot-shortcut-triggered', trigger('cap-1'));
    await ui.tl.waitFor(() => assert.equal(stored(shell).readyCount, 1));
    assert.deepEqual(stored(shell).items, [{ id: 'cap-1', kind: 'screenshot', status: 'ready', preview: 'data:image/jpeg;base64,AA', text: 'Receipt 77 paid', format: 'image' }]);
    await wait(50);
    assert.equal(shell.argsOf('show_main_window').length, 0);
    assert.deepEqual(opened, []);

    shell.emit('screenshot-recording-toggle', null);
    await ui.tl.waitFor(() => assert.equal(stored(shell).phase, 'idle'));
    // One record: kept, no group.
    assert.equal(shell.argsOf('mutate_content_group').length, 0);
    assert.equal(session.view().notice.code, 'single');
    shell.emit('screenshot-shortcut-triggered', trigger('cap-2'));
    await ui.tl.waitFor(() => assert.deepEqual(opened, ['1767225600000-7']));
    assert.equal(shell.argsOf('show_main_window').length, 1);
    assert.equal(stored(shell).count, 0);
    road.stop();
    session.stop();
  });
});
