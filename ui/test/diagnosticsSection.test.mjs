import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/diagnosticsEntry.ts', {
  // The confirmations' popup code reads a few DOM classes the shared set-up leaves out.
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLAnchorElement', 'HTMLLIElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const appEvent = (sequence, operation, errorKind) => ({
  schemaVersion: 1, appVersion: '1.0.0', runId: 'run-1', sequence, timestampMs: 1_767_000_000_000 + sequence * 1000,
  source: 'backend', operation, errorKind, droppedEvents: 0, suppressedEvents: 0, ioFailures: 0,
});
const session = (key, status, extra = {}) => ({
  sessionKey: key, isLifecycle: false, captureId: key, currentRun: true, appVersion: '1.0.0',
  firstEventAtMs: 1_767_000_000_000, lastEventAtMs: 1_767_000_001_000, eventCount: 12, status, lastStage: 'final_outcome',
  terminalCount: 1, hasConflictingTerminals: false, sessionKnown: true, hasPreviewOverwrite: false, hasError: status !== 'success', ...extra,
});

// The steps a capture's log holds, oldest first: the last one ends the capture.
const steps = (captureId, count) => Array.from({ length: count }, (_, i) => ({
  schemaVersion: 1, timestamp: new Date(1_767_000_000_000 + i * 10).toISOString(), timestampMs: 1_767_000_000_000 + i * 10,
  monotonicMs: i * 10, eventSequence: i + 1, runId: 'run-1', appVersion: '1.0.0', processId: 4242, source: 'backend', captureId,
  sessionKnown: true, stage: i === count - 1 ? 'final_outcome' : `step_${i + 1}`, outcome: i === count - 1 ? 'failed' : 'success',
  elapsedMs: i, ...(i === count - 1 ? { errorKind: 'clipboard_wait_failed' } : {}),
}));

// The two logs behind their commands, with the settings record they change. `overrides` replaces
// single commands (a refusal, a slow answer).
function diagnosticsShell(overrides = {}) {
  const state = {
    appEnabled: false,
    appEvents: [appEvent(3, 'settings_save', 'io_failed'), appEvent(2, 'ocr_request', 'timeout'), appEvent(1, 'startup', 'unknown')],
    captureEnabled: true,
    retention: 14,
    files: 2,
    bytes: 1536,
    sessions: [session('cap-2', 'failed', { finalErrorKind: 'clipboard_wait_failed' }), session('cap-1', 'success')],
    steps: { 'cap-2': steps('cap-2', 60), 'cap-1': steps('cap-1', 3) },
    snapshots: 0,
    // The current read of the log no longer serves (the log was written over meanwhile).
    expired: false,
  };
  const settings = () => ({
    language: 'en_US', theme: 'light', accent_color: 'emerald', surface_style: 'glass',
    app_diagnostics_enabled: state.appEnabled, capture_diagnostics_enabled: state.captureEnabled,
    capture_diagnostics_retention_days: state.retention,
  });
  const appStatus = () => ({
    enabled: state.appEnabled, writerReady: true, queuedEvents: 0, droppedEvents: 0, suppressedEvents: 0, ioFailures: 0,
    retentionDays: state.retention, maxBytes: 0,
  });
  const shell = scriptedShell({
    load_settings: settings,
    get_app_diagnostics_status: appStatus,
    get_app_diagnostics_events: ({ limit }) => ({
      events: state.appEvents.slice(0, limit ?? 100), totalEvents: state.appEvents.length, malformedLines: 0, status: appStatus(),
    }),
    set_app_diagnostics_enabled: ({ enabled }) => { state.appEnabled = enabled; return null; },
    clear_app_diagnostics: () => { state.appEvents = []; return null; },
    export_app_diagnostics: () => state.appEvents.length,
    get_capture_diagnostics_status: () => ({
      available: true, recordingEnabled: state.captureEnabled, revision: 4, currentRunId: 'run-1', captureInProgress: false,
      queueDepth: 0, writerFailureCount: 0, writerState: 'ready',
    }),
    get_capture_diagnostics_overview: () => (state.expired = false, {
      snapshotId: `snap-${++state.snapshots}`, generatedAtMs: 0, expiresAtMs: 0, revision: 4, currentRunId: 'run-1',
      captureInProgress: false, fileCount: state.files, totalBytes: state.bytes, eventCount: state.sessions.length * 12,
      captureSessionCount: state.sessions.length, attentionCount: state.sessions.filter((s) => s.status !== 'success').length,
      incompleteCount: 0, lifecycleEventCount: 0, unattributedEventCount: 0, malformedLineCount: 0, unsupportedSchemaCount: 0,
      droppedEvents: 0, currentRunDroppedEvents: 0, logDirectory: '/home/me/.local/share/tovaline/logs/capture',
      retentionDays: state.retention, maxFileBytes: 1 << 20,
    }),
    list_capture_diagnostic_sessions: ({ request }) => {
      // Only the read just made is asked for.
      assert.equal(request.snapshotId, `snap-${state.snapshots}`);
      // A session's key names it within one read of the log only.
      const items = state.sessions.slice(0, request.limit).map((s, i) => ({ ...s, sessionKey: `session-${state.snapshots}-${i + 1}` }));
      return { snapshotId: request.snapshotId, total: state.sessions.length, offset: request.offset, limit: request.limit, items };
    },
    get_capture_diagnostic_timeline: ({ request }) => {
      if (state.expired || request.snapshotId !== `snap-${state.snapshots}`) throw { code: 'snapshot_expired', retryable: true };
      const m = /^session-(\d+)-(\d+)$/.exec(request.sessionKey);
      const listed = m && Number(m[1]) === state.snapshots ? state.sessions[Number(m[2]) - 1] : undefined;
      if (!listed || request.limit < 1 || request.limit > 200) throw { code: 'invalid_request', retryable: false };
      const newest = [...state.steps[listed.captureId]].reverse();
      return {
        snapshotId: request.snapshotId, sessionKey: request.sessionKey, total: newest.length, offset: request.offset, limit: request.limit,
        items: newest.slice(request.offset, request.offset + request.limit),
      };
    },
    get_capture_log_path: () => '/home/me/.local/share/tovaline/logs/capture/screenshot-capture-2026-01-01_09-00-00.000-4242-1.jsonl',
    set_capture_diagnostics_enabled: ({ enabled }) => { state.captureEnabled = enabled; return null; },
    set_capture_diagnostics_retention_days: ({ days }) => { state.retention = days; return null; },
    clear_capture_diagnostics: () => {
      const reply = { removedFileCount: state.files, removedBytes: state.bytes, revision: 5 };
      state.files = 0;
      state.bytes = 0;
      state.sessions = [];
      return reply;
    },
    export_capture_diagnostics: () => ({ eventCount: state.sessions.length * 12, byteLength: 4096 }),
    open_capture_diagnostics_folder: () => null,
    'plugin:dialog|save': () => '/home/me/diag/log',
    ...overrides,
  });
  return { shell, state };
}

// The section beside what every useSettings of the window shares.
function Window() {
  const { settings } = ui.lib.useSettings();
  return ui.h('div', null,
    ui.h('output', { 'aria-label': 'shared app log switch' }, settings ? String(settings.app_diagnostics_enabled) : ''),
    ui.h('output', { 'aria-label': 'shared retention' }, settings ? String(settings.capture_diagnostics_retention_days) : ''),
    ui.h(ui.lib.DiagnosticsSection));
}

async function renderSection(shell) {
  const view = ui.render(shell, ui.h(Window));
  const app = await view.findByRole('region', { name: 'Application error log' });
  const capture = view.getByRole('region', { name: 'Capture diagnostic log' });
  // Both panels have read their logs.
  await ui.tl.within(app).findByText('3 entries');
  await ui.tl.within(capture).findByText('2 files, 1.5 KB in total');
  return { view, app: ui.tl.within(app), capture: ui.tl.within(capture) };
}

const checked = (element) => element.getAttribute('aria-checked');

describe('diagnostics status', () => {
  it('shows each log’s state, contents, newest entries and folder', async () => {
    ui.tl.cleanup();
    const { shell } = diagnosticsShell();
    const { view, app, capture } = await renderSection(shell);

    assert.equal(checked(app.getByRole('switch', { name: 'Record application errors' })), 'false');
    app.getByText('Off');
    app.getByText('14 days');
    const errors = app.getByRole('list', { name: 'Latest errors' });
    assert.deepEqual([...errors.querySelectorAll('li')].map((li) => li.querySelector('code').textContent), ['settings_save', 'ocr_request', 'startup']);
    assert.deepEqual(shell.argsOf('get_app_diagnostics_events'), [{ limit: 5 }]);

    assert.equal(checked(capture.getByRole('switch', { name: 'Record capture steps' })), 'true');
    capture.getByText('Recording');
    capture.getByText('Working');
    capture.getByText('24 events from 2 captures');
    capture.getByText('1 capture did not end normally');
    capture.getByText('/home/me/.local/share/tovaline/logs/capture');
    await ui.tl.waitFor(() => assert.equal(capture.getByRole('spinbutton', { name: 'Keep the logs for (days)' }).value, '14'));
    const captures = capture.getByRole('list', { name: 'Latest captures' });
    const rows = [...captures.querySelectorAll('li')];
    assert.equal(rows.length, 2);
    ui.tl.within(rows[0]).getByText('Failed');
    ui.tl.within(rows[0]).getByText('clipboard_wait_failed');
    ui.tl.within(rows[1]).getByText('Succeeded');
    assert.deepEqual(shell.argsOf('list_capture_diagnostic_sessions'), [{ request: { snapshotId: 'snap-1', offset: 0, limit: 5, filter: 'all', runScope: 'all' } }]);
    view.unmount();
  });

  it('still shows the status and the stored retention when the log itself cannot be read', async () => {
    ui.tl.cleanup();
    const { shell } = diagnosticsShell({
      get_capture_diagnostics_overview: () => { throw { code: 'unavailable', retryable: true }; },
      get_app_diagnostics_events: () => { throw 'app_diagnostics_unavailable'; },
    });
    const view = ui.render(shell, ui.h(Window));
    const capture = ui.tl.within(await view.findByRole('region', { name: 'Capture diagnostic log' }));
    await capture.findByText('Could not read what the log holds: The capture diagnostic log is not available right now');
    capture.getByText('Recording');
    await ui.tl.waitFor(() => assert.equal(capture.getByRole('spinbutton', { name: 'Keep the logs for (days)' }).value, '14'));
    assert.equal(capture.queryByRole('list', { name: 'Latest captures' }), null);
    const app = ui.tl.within(view.getByRole('region', { name: 'Application error log' }));
    await app.findByText('Could not read the log’s entries: The application error log is not available right now');
    app.getByText('Off');
    assert.equal(app.getByRole('switch', { name: 'Record application errors' }).disabled, false, 'the switch works without the entries');
    view.unmount();
  });
});

describe('diagnostics switches', () => {
  it('switches through the command, reads the status again and shares the stored settings', async () => {
    ui.tl.cleanup();
    const { shell } = diagnosticsShell();
    const { view, app } = await renderSection(shell);
    await ui.tl.waitFor(() => assert.equal(view.getByLabelText('shared app log switch').textContent, 'false'));
    const reads = shell.argsOf('get_app_diagnostics_events').length;

    ui.tl.fireEvent.click(app.getByRole('switch', { name: 'Record application errors' }));
    await app.findByText('Recording');
    assert.equal(checked(app.getByRole('switch', { name: 'Record application errors' })), 'true');
    assert.deepEqual(shell.argsOf('set_app_diagnostics_enabled'), [{ enabled: true }]);
    assert.ok(shell.argsOf('get_app_diagnostics_events').length > reads, 'the status is read again');
    await ui.tl.waitFor(() => assert.equal(view.getByLabelText('shared app log switch').textContent, 'true'));
    view.unmount();
  });

  it('shows a refused switch and keeps showing the log’s real state', async () => {
    ui.tl.cleanup();
    const { shell } = diagnosticsShell({
      set_capture_diagnostics_enabled: () => { throw 'settings.json: Permission denied'; },
    });
    const { view, capture } = await renderSection(shell);
    const statusReads = shell.argsOf('get_capture_diagnostics_status').length;
    ui.tl.fireEvent.click(capture.getByRole('switch', { name: 'Record capture steps' }));
    // A text of no known sentence is shown inside one.
    await capture.findByText('Something went wrong: settings.json: Permission denied');
    await ui.tl.waitFor(() => {
      const control = capture.getByRole('switch', { name: 'Record capture steps' });
      assert.equal(checked(control), 'true');
      assert.equal(control.disabled, false);
    });
    assert.deepEqual(shell.argsOf('set_capture_diagnostics_enabled'), [{ enabled: false }]);
    assert.ok(shell.argsOf('get_capture_diagnostics_status').length > statusReads);
    view.unmount();
  });
});

describe('diagnostics maintenance', () => {
  it('clears a log only after the confirmation, then shows what is left', async () => {
    ui.tl.cleanup();
    const { shell } = diagnosticsShell();
    const { view, app, capture } = await renderSection(shell);

    // Cancelled: nothing is cleared.
    ui.tl.fireEvent.click(app.getByRole('button', { name: 'Clear…' }));
    await view.findByText('Every entry of the log is deleted. This cannot be undone.');
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Cancel' }));
    assert.deepEqual(shell.argsOf('clear_app_diagnostics'), []);

    ui.tl.fireEvent.click(app.getByRole('button', { name: 'Clear…' }));
    ui.tl.fireEvent.click(await view.findByRole('button', { name: 'Clear' }));
    await app.findByText('The application error log was cleared');
    await app.findByText('The log holds no entries');
    app.getByText('0 entries');
    assert.equal(shell.argsOf('clear_app_diagnostics').length, 1);

    ui.tl.fireEvent.click(capture.getByRole('button', { name: 'Clear…' }));
    await view.findByText('Every log file in the log folder is deleted. This cannot be undone.');
    assert.deepEqual(shell.argsOf('clear_capture_diagnostics'), []);
    ui.tl.fireEvent.click(view.getAllByRole('button', { name: 'Clear' }).at(-1));
    await capture.findByText('2 log files deleted (1.5 KB)');
    await capture.findByText('The log holds no captures');
    capture.getByText('0 files, 0 B in total');
    view.unmount();
  });

  it('exports to the file chosen in the save dialog and shows where it went', async () => {
    ui.tl.cleanup();
    const { shell } = diagnosticsShell();
    const { view, app, capture } = await renderSection(shell);

    ui.tl.fireEvent.click(app.getByRole('button', { name: 'Export…' }));
    // The name the dialog gave gets the extension the export needs.
    await app.findByText('Exported 3 entries to /home/me/diag/log.jsonl');
    assert.deepEqual(shell.argsOf('export_app_diagnostics'), [{ destinationPath: '/home/me/diag/log.jsonl' }]);
    const dialog = shell.argsOf('plugin:dialog|save')[0].options;
    assert.deepEqual(dialog.filters, [{ name: 'JSON Lines files', extensions: ['jsonl'] }]);
    assert.match(dialog.defaultPath, /^tovaline-app-diagnostics-\d{8}\.jsonl$/);

    // The capture log is exported from a read made for the export.
    ui.tl.fireEvent.click(capture.getByRole('button', { name: 'Export…' }));
    await capture.findByText('Exported 24 entries to /home/me/diag/log.jsonl');
    const [request] = shell.argsOf('export_capture_diagnostics');
    assert.deepEqual(request, { request: { snapshotId: 'snap-2', destinationPath: '/home/me/diag/log.jsonl' } });
    view.unmount();
  });

  it('exports nothing when the dialog is cancelled and names a refusal in plain words', async () => {
    ui.tl.cleanup();
    let chosen = null;
    const { shell } = diagnosticsShell({
      'plugin:dialog|save': () => chosen,
      export_capture_diagnostics: () => { throw { code: 'export_failed', retryable: false, osErrorCode: 13 }; },
      export_app_diagnostics: () => { throw 'app_diagnostics_destination_invalid'; },
      open_capture_diagnostics_folder: () => { throw { code: 'busy', retryable: true }; },
    });
    const { view, app, capture } = await renderSection(shell);

    ui.tl.fireEvent.click(app.getByRole('button', { name: 'Export…' }));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('plugin:dialog|save').length, 1));
    await ui.tl.waitFor(() => assert.equal(app.getByRole('button', { name: 'Export…' }).disabled, false));
    assert.deepEqual(shell.argsOf('export_app_diagnostics'), []);
    assert.equal(app.queryByRole('alert'), null);

    chosen = '/home/me/.local/share/tovaline/logs/app.jsonl';
    ui.tl.fireEvent.click(app.getByRole('button', { name: 'Export…' }));
    await app.findByText('The log cannot be exported there: choose a .jsonl file outside the log folder');

    ui.tl.fireEvent.click(capture.getByRole('button', { name: 'Export…' }));
    await capture.findByText('The export file could not be written (system error 13)');

    ui.tl.fireEvent.click(capture.getByRole('button', { name: 'Open log folder' }));
    await capture.findByText('Could not open the log folder');
    capture.getByText('A capture is running or the log is busy; try again shortly');
    view.unmount();
  });

  it('says what stands at a refused target, and that no program opens the log folder', async () => {
    ui.tl.cleanup();
    const { shell } = diagnosticsShell({
      'plugin:dialog|save': () => '/home/me/diag/log.jsonl',
      export_capture_diagnostics: () => { throw { code: 'export_failed', retryable: false, refusal: 'export_target_folder' }; },
      export_app_diagnostics: () => { throw 'export_target_link'; },
      open_capture_diagnostics_folder: () => { throw { code: 'io_failed', retryable: true, refusal: 'system_opener_missing' }; },
    });
    const { view, app, capture } = await renderSection(shell);
    ui.tl.fireEvent.click(app.getByRole('button', { name: 'Export…' }));
    await app.findByText('The target is a symbolic link; nothing was written');
    ui.tl.fireEvent.click(capture.getByRole('button', { name: 'Export…' }));
    await capture.findByText('The target is a folder; nothing was written');
    ui.tl.fireEvent.click(capture.getByRole('button', { name: 'Open log folder' }));
    await capture.findByText('No program to open folders is installed (xdg-open); nothing was opened');
    view.unmount();
  });
});

describe('diagnostics retention', () => {
  // [typed, the native answer, what the field shows, whether the command is called]
  const cases = [
    ['0', null, 'Enter a whole number of days from 1 to 365', false],
    ['366', null, 'Enter a whole number of days from 1 to 365', false],
    ['30', 'settings.json: Permission denied', 'Something went wrong: settings.json: Permission denied', true],
    // The native refusal comes in its own language; it is shown in the window's.
    ['30', '诊断日志保留天数必须在 1 到 365 天之间', 'Enter a whole number of days from 1 to 365', true],
  ];
  for (const [typed, refusal, shown, called] of cases) {
    it(`shows the refusal of ${typed} days by the field${refusal ? ` (${refusal})` : ''}`, async () => {
      ui.tl.cleanup();
      const { shell } = diagnosticsShell(refusal ? { set_capture_diagnostics_retention_days: () => { throw refusal; } } : {});
      const { view, capture } = await renderSection(shell);
      const field = capture.getByRole('spinbutton', { name: 'Keep the logs for (days)' });
      ui.tl.fireEvent.change(field, { target: { value: typed } });
      ui.tl.fireEvent.click(capture.getByRole('button', { name: 'Apply' }));
      const message = await capture.findByText(shown);
      assert.equal(field.getAttribute('aria-invalid'), 'true');
      assert.equal(field.getAttribute('aria-describedby'), message.id);
      assert.equal(shell.argsOf('set_capture_diagnostics_retention_days').length, called ? 1 : 0);
      assert.equal(capture.queryByText(/now kept for/), null);
      view.unmount();
    });
  }

  it('saves a new retention, reads the log again and shares the stored settings', async () => {
    ui.tl.cleanup();
    const { shell } = diagnosticsShell();
    const { view, capture } = await renderSection(shell);
    const field = capture.getByRole('spinbutton', { name: 'Keep the logs for (days)' });
    ui.tl.fireEvent.change(field, { target: { value: '30' } });
    ui.tl.fireEvent.click(capture.getByRole('button', { name: 'Apply' }));
    await capture.findByText('The logs are now kept for 30 days');
    assert.deepEqual(shell.argsOf('set_capture_diagnostics_retention_days'), [{ days: 30 }]);
    await ui.tl.waitFor(() => assert.equal(view.getByLabelText('shared retention').textContent, '30'));
    assert.equal(field.value, '30');
    await ui.tl.waitFor(() => assert.equal(capture.getByRole('button', { name: 'Apply' }).disabled, true, 'nothing left to apply'));
    view.unmount();
  });
});

describe('capture log file and steps', () => {
  it('shows the file the log writes now, or that there is none', async () => {
    ui.tl.cleanup();
    const { shell } = diagnosticsShell();
    const { view, capture } = await renderSection(shell);
    await capture.findByText('/home/me/.local/share/tovaline/logs/capture/screenshot-capture-2026-01-01_09-00-00.000-4242-1.jsonl');
    view.unmount();

    ui.tl.cleanup();
    const refused = diagnosticsShell({ get_capture_log_path: () => { throw 'capture diagnostic writer is unavailable'; } });
    const second = await renderSection(refused.shell);
    const file = second.capture.getByText('Current log file');
    assert.equal(file.nextElementSibling.textContent, 'Not available');
    assert.equal(second.capture.queryByText(/capture diagnostic writer/), null);
    second.view.unmount();
  });

  const stepsOf = (region) => [...region.querySelectorAll('li')].map((li) => li.querySelector('code').textContent);

  it('lists a capture’s steps newest first, an older page at a time', async () => {
    ui.tl.cleanup();
    const { shell } = diagnosticsShell();
    const { view, capture } = await renderSection(shell);
    const rows = [...capture.getByRole('list', { name: 'Latest captures' }).querySelectorAll(':scope > li')];
    const toggle = ui.tl.within(rows[0]).getByRole('button', { name: 'Show steps' });
    ui.tl.fireEvent.click(toggle);
    const region = await capture.findByRole('region', { name: /^Steps of the capture at / });
    await ui.tl.within(region).findByText('The newest 50 of 60 steps');
    assert.equal(toggle.getAttribute('aria-expanded'), 'true');
    assert.equal(toggle.getAttribute('aria-controls'), region.id);
    const shown = stepsOf(region);
    assert.equal(shown.length, 50);
    assert.deepEqual(shown.slice(0, 2), ['final_outcome', 'step_59']);
    ui.tl.within(region).getByText('clipboard_wait_failed');

    ui.tl.fireEvent.click(ui.tl.within(region).getByRole('button', { name: 'Show earlier steps' }));
    await ui.tl.within(region).findByText('The newest 60 of 60 steps');
    assert.deepEqual(stepsOf(region).slice(-2), ['step_2', 'step_1']);
    assert.equal(ui.tl.within(region).queryByRole('button', { name: 'Show earlier steps' }), null);
    assert.deepEqual(shell.argsOf('get_capture_diagnostic_timeline'), [
      { request: { snapshotId: 'snap-1', sessionKey: 'session-1-1', offset: 0, limit: 50 } },
      { request: { snapshotId: 'snap-1', sessionKey: 'session-1-1', offset: 50, limit: 50 } },
    ]);

    ui.tl.fireEvent.click(ui.tl.within(rows[0]).getByRole('button', { name: 'Hide steps' }));
    await ui.tl.waitFor(() => assert.equal(capture.queryByRole('region', { name: /^Steps of the capture at / }), null));
    view.unmount();
  });

  it('reads the log again when its read has expired, and the open steps with it', async () => {
    ui.tl.cleanup();
    const { shell, state } = diagnosticsShell();
    const { view, capture } = await renderSection(shell);
    ui.tl.fireEvent.click(ui.tl.within(capture.getByRole('list', { name: 'Latest captures' })).getAllByRole('button', { name: 'Show steps' })[1]);
    let region = await capture.findByRole('region', { name: /^Steps of the capture at / });
    await ui.tl.within(region).findByText('The newest 3 of 3 steps');

    // The log was written over: the read the list came from serves no more.
    state.expired = true;
    state.steps['cap-1'] = steps('cap-1', 80);
    ui.tl.fireEvent.click(ui.tl.within(capture.getByRole('list', { name: 'Latest captures' })).getByRole('button', { name: 'Hide steps' }));
    ui.tl.fireEvent.click(ui.tl.within(capture.getByRole('list', { name: 'Latest captures' })).getAllByRole('button', { name: 'Show steps' })[1]);
    region = await capture.findByRole('region', { name: /^Steps of the capture at / });
    await ui.tl.within(region).findByText('Could not read the steps: The log changed meanwhile; try again');
    assert.equal(stepsOf(region).length, 0);

    ui.tl.fireEvent.click(ui.tl.within(region).getByRole('button', { name: 'Read the log again' }));
    await capture.findByText('The newest 50 of 80 steps');
    assert.equal(capture.queryByRole('alert'), null);
    const last = shell.argsOf('get_capture_diagnostic_timeline').at(-1).request;
    assert.equal(last.snapshotId, `snap-${state.snapshots}`);
    assert.equal(last.sessionKey, `session-${state.snapshots}-2`);
    assert.equal(last.offset, 0);
    view.unmount();
  });
});

describe('export destination', () => {
  it('gives the chosen name the .jsonl extension the export needs', () => {
    const names = [
      ['/home/me/log', '/home/me/log.jsonl'],
      ['/home/me/log.jsonl', '/home/me/log.jsonl'],
      ['/home/me/LOG.JSONL', '/home/me/LOG.JSONL'],
      ['/home/me/log.json', '/home/me/log.json.jsonl'],
      ['/home/me/.jsonl', '/home/me/.jsonl.jsonl'],
      ['  /home/me/a.jsonl  ', '/home/me/a.jsonl'],
    ];
    for (const [chosen, expected] of names) assert.equal(ui.lib.withJsonlExtension(chosen), expected, chosen);
  });
});
