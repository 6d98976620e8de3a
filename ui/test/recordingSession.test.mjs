import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { answeredLater, deferred } from '../testing/deferred.mjs';

// How long an unanswered update of the HUD's state holds back the next one.
const UPDATE_LIMIT = 3000;

// Group names are written in local time.
process.env.TZ = 'UTC';

const ui = componentSuite('testing/recordingSessionEntry.ts');

// 2026-01-01 09:30:00 UTC.
const NOW = 1767259800000;
const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]);
const GROUP_ID = `content:${'a'.repeat(32)}`;
const ALL_SOURCES = { screenshot: true, paste: true, path_reference: true, clipboard: true };

const flush = async () => {
  for (let i = 0; i < 12; i += 1) await new Promise((resolve) => setImmediate(resolve));
};

// A clock whose time and timers the test moves.
function manualClock(start = NOW) {
  const clock = { time: start, timers: [] };
  return Object.assign(clock, {
    now: () => clock.time,
    setTimeout: (callback, ms) => {
      const timer = { at: clock.time + ms, callback };
      clock.timers.push(timer);
      return timer;
    },
    clearTimeout: (timer) => {
      clock.timers = clock.timers.filter((t) => t !== timer);
    },
    advance(ms) {
      clock.time += ms;
      const due = clock.timers.filter((t) => t.at <= clock.time);
      clock.timers = clock.timers.filter((t) => t.at > clock.time);
      for (const t of due) t.callback();
    },
  });
}

// The page around the session, recording what it was asked to do.
function fakeHost(settings = {}) {
  const host = {
    stored: {
      language: 'en_US', theme: 'light', accent_color: 'emerald', surface_style: 'glass',
      recording_sources: ALL_SOURCES, screenshot_merge_shortcut_enabled: true, screenshot_merge_shortcut: 'Super+Alt+X',
      ...settings,
    },
    look: 'light',
    lang: 'en_US',
    risks: 0,
    reports: [],
    opened: [],
    settings: () => host.stored,
    theme: () => host.look,
    language: () => host.lang,
    holdQuitRisk: () => {
      host.risks += 1;
      let held = true;
      return () => {
        if (held) host.risks -= 1;
        held = false;
      };
    },
    report: (operation) => host.reports.push(operation),
    openSettings: (group) => host.opened.push(group),
    preview: async (png) => `data:image/jpeg;base64,${png.length}`,
  };
  return host;
}

// The back end of a session: every record asked for lives unless `gone`; `grouped` maps a record
// id to the group it is in.
function backEnd({ gone = [], grouped = {}, ...overrides } = {}) {
  return scriptedShell({
    get_screenshot_recording_hud: () => null,
    update_screenshot_recording_hud: () => null,
    get_content_records: ({ references }) => references.filter((r) => !gone.includes(r.id)).map((reference) => ({
      reference, record: { id: reference.id }, createdAt: 0, restoredAt: null, groupId: grouped[reference.id] ?? null, pins: [],
    })),
    mutate_content_group: () => ({ groupId: GROUP_ID, groups: [] }),
    show_main_window: () => null,
    read_text_snippet: ({ path }) => `words of ${path}`,
    ...overrides,
  });
}

async function started({ shell = backEnd(), host = fakeHost(), clock = manualClock() } = {}) {
  let serial = 0;
  const client = ui.lib.createClient(shell);
  const session = ui.lib.createRecordingSession(client, host, { clock, newSessionId: () => `rec-${++serial}` });
  await session.start();
  await flush();
  return { shell, host, clock, client, session };
}

const sent = (shell) => shell.argsOf('update_screenshot_recording_hud').map((a) => a.snapshot);
const last = (shell) => sent(shell).at(-1);
const items = (snapshot) => snapshot.items.map((i) => `${i.id}:${i.status}`);
const toggle = (shell) => shell.emit('screenshot-recording-toggle', null);
const action = (shell, name, sessionId = 'rec-1') => shell.emit('screenshot-recording-action', { action: name, sessionId });
const collected = (shell, fields) => shell.emit('content-recording-input', {
  sessionId: 'rec-1', id: 'collection-1', action: 'begin', text: null, format: 'text', recordKind: null, recordIds: [], ...fields,
});
const noticeOf = (session) => {
  const notice = session.view().notice;
  return notice === null ? null : {
    code: notice.code, ...(notice.count !== undefined ? { count: notice.count } : {}), ...(notice.grouped !== undefined ? { grouped: notice.grouped } : {}),
  };
};

// A recording with the items a table row asks for, each a step on the session.
async function recording(options) {
  const run = await started(options);
  toggle(run.shell);
  await flush();
  return run;
}

describe('starting and finishing', () => {
  it('starts on the toggle with the whole state, in the stored key order', async () => {
    const { shell, host } = await recording();
    assert.equal(sent(shell).length, 1);
    const first = last(shell);
    assert.deepEqual(Object.keys(first), ['epoch', 'revision', 'sessionId', 'sources', 'items', 'phase', 'mode', 'count', 'readyCount',
      'pendingCount', 'capturePending', 'hudVisible', 'hudExpanded', 'hideOnCapture', 'showTooltips', 'language', 'shortcut', 'theme']);
    assert.deepEqual(first, {
      epoch: NOW, revision: 0, sessionId: 'rec-1', sources: ALL_SOURCES, items: [], phase: 'recording', mode: null, count: 0,
      readyCount: 0, pendingCount: 0, capturePending: false, hudVisible: true, hudExpanded: false, hideOnCapture: false,
      showTooltips: true, language: 'en_US', shortcut: 'Super+Alt+X', theme: 'light',
    });
    // An empty session risks nothing.
    assert.equal(host.risks, 0);
  });

  it('finishes from the toggle or the HUD, ignores a toggle while finishing, and starts anew after', async () => {
    const cases = [
      ['the toggle', (shell) => toggle(shell)],
      ['the HUD', (shell) => action(shell, 'finish')],
    ];
    for (const [how, finish] of cases) {
      const { shell, session } = await recording();
      const capture = session.joinCapture('cap-1');
      await flush();
      finish(shell);
      await flush();
      assert.equal(last(shell).phase, 'finishing', how);
      toggle(shell);
      await flush();
      assert.equal(last(shell).phase, 'finishing', how);
      capture.ended('cancelled');
      await flush();
      assert.deepEqual([last(shell).phase, last(shell).sessionId, last(shell).epoch], ['idle', null, NOW], how);
      assert.deepEqual(noticeOf(session), { code: 'nothing' }, how);
      // Revisions count up within the epoch.
      assert.deepEqual(sent(shell).map((s) => s.revision), sent(shell).map((_, i) => i), how);
      toggle(shell);
      await flush();
      assert.deepEqual([last(shell).phase, last(shell).sessionId, last(shell).revision, last(shell).epoch], ['recording', 'rec-2', 0, NOW + 1], how);
    }
  });

  it('keeps one update in flight and sends what changed meanwhile in the next', async () => {
    const answers = [];
    const shell = backEnd({ update_screenshot_recording_hud: () => {
      const answer = deferred();
      answers.push(answer);
      return answer.promise;
    } });
    const { session } = await recording({ shell });
    assert.equal(sent(shell).length, 1);
    session.joinCapture('cap-1');
    session.joinPaste();
    action(shell, 'expand');
    await flush();
    assert.equal(sent(shell).length, 1);
    answers[0].resolve(null);
    await flush();
    assert.equal(sent(shell).length, 2);
    assert.deepEqual([items(last(shell)), last(shell).hudExpanded, last(shell).revision], [['cap-1:pending', 'paste-1:pending'], true, 1]);
    answers[1].resolve(null);
    await flush();
    assert.equal(sent(shell).length, 2);
  });
});

describe('the HUD’s actions', () => {
  it('does what each action asks, only for the running session', async () => {
    const cases = [
      // [actions, what the last snapshot shows, commands called]
      [['expand'], { hudExpanded: true }],
      [['expand', 'collapse'], { hudExpanded: false }],
      [['dismiss'], { hudVisible: false }],
      [['clear'], { count: 0 }],
      [['settings'], { hudExpanded: false }, ['show_main_window']],
    ];
    for (const [names, shown, commands = []] of cases) {
      const { shell, session, host } = await recording();
      session.joinPaste();
      await flush();
      for (const name of names) action(shell, name);
      await flush();
      for (const [key, value] of Object.entries(shown)) assert.equal(last(shell)[key], value, `${names} ${key}`);
      assert.deepEqual(commands.map((c) => shell.argsOf(c).length), commands.map(() => 1), String(names));
      assert.deepEqual(host.opened, names.includes('settings') ? ['capture'] : [], String(names));
    }
  });

  it('ignores actions of another session, while idle, and reports a name outside the six', async () => {
    const { shell, host } = await started();
    action(shell, 'expand', '');
    await flush();
    assert.equal(sent(shell).length, 0);
    toggle(shell);
    await flush();
    for (const [payload, reported] of [
      [{ action: 'expand', sessionId: 'rec-0' }, false],
      [{ action: 'Expand', sessionId: 'rec-1' }, true],
      [{ action: 'pause', sessionId: 'rec-1' }, true],
      [{ action: 'expand' }, false],
      ['expand', false],
    ]) {
      const before = host.reports.length;
      shell.emit('screenshot-recording-action', payload);
      await flush();
      assert.equal(sent(shell).length, 1, JSON.stringify(payload));
      assert.equal(host.reports.length - before, reported ? 1 : 0, JSON.stringify(payload));
    }
    assert.equal(shell.argsOf('show_main_window').length, 0);
  });

  it('hides the HUD on dismiss until the tag is used or the next session', async () => {
    const { shell, session } = await recording();
    action(shell, 'dismiss');
    await flush();
    assert.equal(last(shell).hudVisible, false);
    session.showHud();
    await flush();
    assert.equal(last(shell).hudVisible, true);
    action(shell, 'dismiss');
    toggle(shell);
    await flush();
    toggle(shell);
    await flush();
    assert.deepEqual([last(shell).sessionId, last(shell).hudVisible], ['rec-2', true]);
    // Without a session the tag does nothing.
    toggle(shell);
    await flush();
    const count = sent(shell).length;
    session.showHud();
    await flush();
    assert.equal(sent(shell).length, count);
  });
});

describe('captures', () => {
  it('keeps a capture pending from its trigger, with the capture pending until its image', async () => {
    const { shell, session, host } = await recording({ host: fakeHost({ recording_hud_hide_on_capture: true }) });
    const capture = session.joinCapture('cap-1');
    await flush();
    assert.deepEqual([items(last(shell)), last(shell).capturePending, last(shell).hideOnCapture], [['cap-1:pending'], true, true]);
    assert.equal(host.risks, 1);
    capture.image(PNG);
    await flush();
    assert.deepEqual([items(last(shell)), last(shell).capturePending, last(shell).items[0].preview], [['cap-1:pending'], false, 'data:image/jpeg;base64,7']);
    capture.recorded('1767259800000-1', 'Invoice 42');
    await flush();
    assert.deepEqual(last(shell).items, [{ id: 'cap-1', kind: 'screenshot', status: 'ready', preview: 'data:image/jpeg;base64,7', text: 'Invoice 42', format: 'image' }]);
    assert.deepEqual([last(shell).readyCount, last(shell).pendingCount, last(shell).count], [1, 0, 1]);
  });

  it('ends each outcome as the road reports it', async () => {
    const cases = [
      // [steps, the item after them (null: it left the list)]
      [['image', 'recorded', 'completed'], { status: 'ready', text: 'Total 12.50' }],
      [['image', 'recorded-without-text', 'preserved'], { status: 'ready', text: null }],
      [['image', 'recorded', 'superseded'], { status: 'ready', text: 'Total 12.50' }],
      // A failed capture says why, by its error kind; one without a kind by its outcome.
      [['failed:tool_invoke_failed'], { status: 'failed', text: 'The screenshot tool could not start' }],
      [['image', 'failed:history_create_failed'], { status: 'failed', text: 'The record could not be written to the history' }],
      [['failed:something_new'], { status: 'failed', text: 'The capture did not finish' }],
      [['failed'], { status: 'failed', text: 'The capture did not finish' }],
      [['timeout'], { status: 'failed', text: 'No screenshot arrived in time' }],
      [['no_image:clipboard_image_missing'], { status: 'failed', text: 'The screenshot tool gave no image' }],
      [['cancelled'], null],
      [['superseded'], null],
    ];
    for (const [steps, item] of cases) {
      const { shell, session } = await recording();
      const capture = session.joinCapture('cap-1');
      for (const step of steps) {
        if (step === 'image') capture.image(PNG);
        else if (step === 'recorded') capture.recorded('rec-a', 'Total 12.50');
        else if (step === 'recorded-without-text') capture.recorded('rec-a', null);
        else capture.ended(...step.split(':'));
      }
      await flush();
      const shown = last(shell).items.map(({ status, text }) => ({ status, text }));
      assert.deepEqual(shown, item === null ? [] : [item], String(steps));
      assert.equal(last(shell).capturePending, false, String(steps));
    }
  });

  it('says why a capture failed in the language the window has now', async () => {
    const { shell, session, host } = await recording();
    session.joinCapture('cap-1').ended('failed', 'asset_save_failed');
    await flush();
    assert.equal(last(shell).items[0].text, 'The image could not be saved');
    host.lang = 'zh_CN';
    session.settingsChanged();
    await flush();
    assert.equal(last(shell).items[0].text, '图片未能保存');
  });

  it('lets no capture join while idle, finishing, with screenshots off, or twice', async () => {
    const { shell, session } = await started();
    assert.equal(session.joinCapture('cap-0'), null);
    toggle(shell);
    await flush();
    assert.notEqual(session.joinCapture('cap-1'), null);
    assert.equal(session.joinCapture('cap-1'), null);
    action(shell, 'finish');
    await flush();
    assert.equal(session.joinCapture('cap-2'), null);

    const off = await recording({ host: fakeHost({ recording_sources: { ...ALL_SOURCES, screenshot: false } }) });
    assert.equal(off.session.joinCapture('cap-3'), null);
    // A missing screenshot switch counts as on.
    const missing = await recording({ host: fakeHost({ recording_sources: {} }) });
    assert.notEqual(missing.session.joinCapture('cap-4'), null);
    assert.equal(missing.session.joinPaste(), null);
  });
});

describe('the clipboard shortcuts', () => {
  const textPaste = (extra = {}) => ({
    kind: 'text', primary_path: '/d/paste/a.txt', all_paths: ['/d/paste/a.txt'], count: 1, reused: false,
    history_kind: 'paste', ocr_record_id: null, record_ids: ['paste-77'], ...extra,
  });

  it('takes each pasted-content answer as its records', async () => {
    const cases = [
      // [answer or error, the item after it, the references it groups]
      [textPaste(), { status: 'ready', text: 'words of /d/paste/a.txt', format: 'text' }, [{ kind: 'paste', id: 'paste-77' }]],
      [textPaste({ kind: 'image', primary_path: '/d/ocr/p.png', all_paths: ['/d/ocr/p.png'], history_kind: 'ocr', ocr_record_id: 'paste-clip-1', record_ids: ['paste-clip-1'] }),
        { status: 'ready', text: '/d/ocr/p.png', format: 'path' }, [{ kind: 'ocr', id: 'paste-clip-1' }]],
      [textPaste({ kind: 'file', primary_path: '/h/a.pdf', all_paths: ['/h/a.pdf', '/h/b.pdf'], count: 2, reused: true, history_kind: 'path_ref', record_ids: ['path-1-0', 'path-1-1'] }),
        { status: 'ready', text: '/h/a.pdf\n/h/b.pdf', format: 'path' }, [{ kind: 'path_ref', id: 'path-1-0' }, { kind: 'path_ref', id: 'path-1-1' }]],
      [textPaste({ kind: 'empty', primary_path: '', all_paths: [], count: 0, record_ids: [] }), null, []],
      [new ui.lib.CommandError('handle_text_paste_shortcut', '__SELECTION_BUSY__'), { status: 'failed', text: null, format: 'text' }, []],
    ];
    for (const [answer, item, references] of cases) {
      const { shell, session } = await recording();
      const paste = session.joinPaste();
      await flush();
      assert.deepEqual(items(last(shell)), ['paste-1:pending']);
      if (answer instanceof Error) paste.failed(answer);
      else paste.answered(answer);
      await flush();
      assert.deepEqual(last(shell).items.map(({ status, text, format }) => ({ status, text, format })), item === null ? [] : [item], JSON.stringify(answer));
      // A second capture makes two records, so the group shows what the paste gave.
      session.joinCapture('cap-1').recorded('shot-1', 'x');
      action(shell, 'finish');
      await flush();
      const asked = shell.argsOf('get_content_records').at(-1)?.references ?? [];
      assert.deepEqual(asked, [...references, { kind: 'ocr', id: 'shot-1' }], JSON.stringify(answer));
    }
  });

  it('keeps a snippet whose text cannot be read, without its words', async () => {
    const shell = backEnd({ read_text_snippet: () => { throw 'gone'; } });
    const { session, host } = await recording({ shell });
    session.joinPaste().answered(textPaste());
    await flush();
    assert.deepEqual(last(shell).items.map(({ status, text }) => ({ status, text })), [{ status: 'ready', text: null }]);
    assert.deepEqual(host.reports, ['file_read']);
  });

  it('takes each file-reference answer as its references', async () => {
    const cases = [
      [{ kind: 'path', paths: ['/h/a.pdf', '/h/b.pdf'], count: 2, has_backup: false, reused: false, record_ids: ['path-9-0', 'path-9-1'] },
        { status: 'ready', text: '/h/a.pdf\n/h/b.pdf', format: 'path' }],
      [{ kind: 'empty', paths: [], count: 0, has_backup: false, reused: false, record_ids: [] }, null],
      [new ui.lib.CommandError('handle_path_reference_shortcut', '__OVER_SIZE__'), { status: 'failed', text: null, format: 'path' }],
    ];
    for (const [answer, item] of cases) {
      const { shell, session } = await recording();
      const files = session.joinPathReference();
      await flush();
      assert.deepEqual(items(last(shell)), ['path-1:pending']);
      if (answer instanceof Error) files.failed(answer);
      else files.answered(answer);
      await flush();
      assert.deepEqual(last(shell).items.map(({ kind, status, text, format }) => ({ kind, status, text, format })),
        item === null ? [] : [{ kind: 'path_reference', ...item }], JSON.stringify(answer));
    }
  });

  it('counts the shortcuts’ ids over the page’s life and joins only with their source on', async () => {
    const { shell, session } = await recording({ host: fakeHost({ recording_sources: { ...ALL_SOURCES, path_reference: false } }) });
    session.joinPaste().answered(textPaste({ kind: 'empty', primary_path: '', all_paths: [], count: 0, record_ids: [] }));
    assert.equal(session.joinPathReference(), null);
    toggle(shell);
    await flush();
    assert.equal(last(shell).phase, 'idle');
    toggle(shell);
    session.joinPaste();
    await flush();
    assert.deepEqual(items(last(shell)), ['paste-2:pending']);
  });
});

describe('collected clipboard content', () => {
  it('follows begin, complete and cancel of its own session only', async () => {
    const cases = [
      // [inputs after the session started, the items shown]
      [[{}], ['collection-1:pending']],
      [[{}, { action: 'complete', text: 'hello', recordKind: 'paste', recordIds: ['p-1'] }], ['collection-1:ready']],
      [[{}, { action: 'cancel' }], []],
      [[{ sessionId: 'rec-0' }], []],
      [[{}, { action: 'complete', text: 'x', sessionId: 'rec-0' }], ['collection-1:pending']],
      [[{}, { action: 'complete', text: 'x', id: 'collection-2' }, { action: 'cancel', id: 'collection-3' }], ['collection-1:pending']],
      [[{ id: 'collection-2' }, { id: 'collection-2' }], ['collection-2:pending']],
      // Malformed: ignored.
      [[{ action: 'start' }, { format: 'image' }, { id: '' }, { recordKind: 'image' }, { recordIds: [1] }, { text: 7 }], []],
      [[{}, { action: 'complete', text: null }], ['collection-1:pending']],
    ];
    for (const [inputs, shown] of cases) {
      const { shell } = await recording();
      for (const fields of inputs) collected(shell, fields);
      await flush();
      assert.deepEqual(items(last(shell)), shown, JSON.stringify(inputs));
    }
  });

  it('takes the text, the format and the records of a completed input', async () => {
    const { shell } = await recording();
    collected(shell, {});
    collected(shell, { action: 'complete', text: '/h/a.png\n/h/b.png', format: 'path', recordKind: 'path_ref', recordIds: ['f-0', 'f-1'] });
    await flush();
    assert.deepEqual(last(shell).items, [{ id: 'collection-1', kind: 'clipboard', status: 'ready', preview: '', text: '/h/a.png\n/h/b.png', format: 'path' }]);
    action(shell, 'finish');
    await flush();
    assert.deepEqual(shell.argsOf('mutate_content_group')[0].mutation.members, [{ kind: 'path_ref', id: 'f-0' }, { kind: 'path_ref', id: 'f-1' }]);
  });

  it('fails an input pending for 30 s, and a late answer changes nothing', async () => {
    const { shell, clock } = await recording();
    collected(shell, {});
    clock.advance(29_999);
    await flush();
    assert.deepEqual(items(last(shell)), ['collection-1:pending']);
    clock.advance(1);
    await flush();
    assert.deepEqual(items(last(shell)), ['collection-1:failed']);
    collected(shell, { action: 'complete', text: 'late', recordKind: 'paste', recordIds: ['p'] });
    await flush();
    assert.deepEqual(items(last(shell)), ['collection-1:failed']);
  });

  it('takes no input with the clipboard off, or after a save switched it off', async () => {
    const { shell, session, host } = await recording({ host: fakeHost({ recording_sources: { ...ALL_SOURCES, clipboard: false } }) });
    collected(shell, {});
    await flush();
    assert.deepEqual(last(shell).items, []);
    host.stored = { ...host.stored, recording_sources: ALL_SOURCES, recording_hud_hide_on_capture: true, show_tooltips: false, screenshot_merge_shortcut_enabled: false };
    host.look = 'dark';
    host.lang = 'zh_CN';
    session.settingsChanged();
    await flush();
    assert.deepEqual(
      [last(shell).sources.clipboard, last(shell).hideOnCapture, last(shell).showTooltips, last(shell).shortcut, last(shell).theme, last(shell).language],
      [true, true, false, '', 'dark', 'zh_CN']);
    collected(shell, {});
    await flush();
    assert.deepEqual(items(last(shell)), ['collection-1:pending']);
    // With the HUD switched off in the settings, it stays hidden.
    host.stored = { ...host.stored, recording_hud_enabled: false };
    session.settingsChanged();
    await flush();
    assert.equal(last(shell).hudVisible, false);
  });

  it('refuses inputs beyond the group limit with a notice', async () => {
    const { shell, session } = await recording();
    for (let i = 1; i <= ui.lib.MAX_RECORDING_ITEMS; i += 1) collected(shell, { id: `collection-${i}` });
    await flush();
    assert.equal(last(shell).count, ui.lib.MAX_RECORDING_ITEMS);
    collected(shell, { id: 'collection-over' });
    assert.equal(session.joinCapture('cap-over'), null);
    await flush();
    assert.equal(last(shell).count, ui.lib.MAX_RECORDING_ITEMS);
    assert.deepEqual(noticeOf(session), { code: 'limit', count: 1000 });
  });

  it('keeps at most 200 characters of an item’s text', async () => {
    const { shell } = await recording();
    collected(shell, {});
    collected(shell, { action: 'complete', text: '字'.repeat(150) + '😀'.repeat(100), recordKind: 'paste', recordIds: ['p'] });
    await flush();
    const text = last(shell).items[0].text;
    assert.equal(Array.from(text).length, 200);
    assert.ok(text.endsWith('😀'));
  });
});

describe('clearing', () => {
  it('empties the list, drops the answers of cleared items, and goes on', async () => {
    const { shell, session, clock, host } = await recording();
    const capture = session.joinCapture('cap-1');
    const paste = session.joinPaste();
    collected(shell, {});
    await flush();
    assert.equal(host.risks, 1);
    action(shell, 'clear');
    await flush();
    assert.deepEqual([items(last(shell)), last(shell).phase, last(shell).capturePending], [[], 'recording', true]);
    assert.equal(host.risks, 0);
    capture.image(PNG);
    capture.recorded('rec-a', 'x');
    paste.answered({ kind: 'text', primary_path: '/a', all_paths: ['/a'], count: 1, reused: false, history_kind: 'paste', ocr_record_id: null, record_ids: ['p'] });
    collected(shell, { action: 'complete', text: 'late', recordKind: 'paste', recordIds: ['q'] });
    clock.advance(60_000);
    await flush();
    assert.deepEqual([items(last(shell)), last(shell).capturePending], [[], false]);
    assert.equal(shell.argsOf('read_text_snippet').length, 0);
    session.joinPaste();
    await flush();
    assert.deepEqual(items(last(shell)), ['paste-2:pending']);
  });
});

describe('finishing into one group', () => {
  it('waits for the pending items, then groups the ready records in item order', async () => {
    const { shell, session, host } = await recording();
    const first = session.joinCapture('cap-1');
    const second = session.joinCapture('cap-2');
    const paste = session.joinPaste();
    first.recorded('shot-1', 'a');
    action(shell, 'finish');
    await flush();
    assert.deepEqual([last(shell).phase, last(shell).pendingCount], ['finishing', 2]);
    assert.equal(host.risks, 1);
    // Nothing new joins while it finishes.
    assert.equal(session.joinCapture('cap-3'), null);
    second.ended('failed');
    await flush();
    assert.equal(shell.argsOf('get_content_records').length, 0);
    paste.answered({ kind: 'text', primary_path: '/a', all_paths: ['/a'], count: 1, reused: false, history_kind: 'paste', ocr_record_id: null, record_ids: ['p-1'] });
    await flush();
    assert.deepEqual(shell.argsOf('get_content_records'), [{ references: [{ kind: 'ocr', id: 'shot-1' }, { kind: 'paste', id: 'p-1' }], summary: true }]);
    assert.deepEqual(shell.argsOf('mutate_content_group'), [{ mutation: {
      action: 'create', name: 'Recording 2026-01-01 09:30:00', members: [{ kind: 'ocr', id: 'shot-1' }, { kind: 'paste', id: 'p-1' }],
    } }]);
    assert.deepEqual([last(shell).phase, last(shell).items, last(shell).sessionId], ['idle', [], null]);
    assert.deepEqual(session.view().notice && { ...session.view().notice, serial: 0 },
      { serial: 0, code: 'grouped', count: 2, name: 'Recording 2026-01-01 09:30:00', groupId: GROUP_ID });
    assert.equal(host.risks, 0);
  });

  it('groups two or more records and says what came of fewer', async () => {
    const cases = [
      // [records of the ready items, the back end, the members grouped (null: no group), the notice]
      [[], {}, null, { code: 'nothing' }],
      [['a'], {}, null, { code: 'single' }],
      [['a', 'b'], {}, ['a', 'b'], { code: 'grouped', count: 2 }],
      [['a', 'b', 'a'], {}, ['a', 'b'], { code: 'grouped', count: 2 }],
      [['a', 'b', 'c'], { grouped: { b: 'content:old' } }, ['a', 'c'], { code: 'grouped', count: 2 }],
      [['a', 'b'], { grouped: { b: 'content:old' } }, null, { code: 'already_grouped', count: 2, grouped: 1 }],
      [['a', 'b', 'c'], { grouped: { a: 'content:old', c: 'content:other' } }, null, { code: 'already_grouped', count: 3, grouped: 2 }],
      [['a', 'b'], { gone: ['b'] }, null, { code: 'single' }],
      [['a', 'b'], { gone: ['a', 'b'] }, null, { code: 'nothing' }],
    ];
    for (const [records, back, members, notice] of cases) {
      const { shell, session } = await recording({ shell: backEnd(back) });
      records.forEach((id, i) => session.joinCapture(`cap-${i}`).recorded(id, null));
      action(shell, 'finish');
      await flush();
      const made = shell.argsOf('mutate_content_group').map((a) => a.mutation.members.map((m) => m.id));
      assert.deepEqual(made, members === null ? [] : [members], JSON.stringify(records));
      assert.deepEqual(noticeOf(session), notice, JSON.stringify(records));
      assert.equal(last(shell).phase, 'idle');
      assert.equal(shell.argsOf('get_content_records').length, records.length === 0 ? 0 : 1);
    }
  });

  it('ends the session on a refused group, saying why, and keeps every record', async () => {
    const refusal = '数据格式错误：image_group_record_unavailable';
    const cases = [
      ['mutate_content_group', { mutate_content_group: () => { throw refusal; } }],
      ['get_content_records', { get_content_records: () => { throw 'SQLite 错误：disk I/O error'; } }],
    ];
    for (const [failing, overrides] of cases) {
      const { shell, session, host } = await recording({ shell: backEnd(overrides) });
      session.joinCapture('cap-1').recorded('a', null);
      session.joinCapture('cap-2').recorded('b', null);
      action(shell, 'finish');
      await flush();
      assert.deepEqual([noticeOf(session), last(shell).phase], [{ code: 'group_failed' }, 'idle'], failing);
      assert.deepEqual(host.reports, ['history_write'], failing);
      assert.ok(session.view().notice.error instanceof ui.lib.CommandError, failing);
      // Nothing is deleted, whatever happens.
      assert.ok(shell.calls.every(([command]) => !/delete|remove|dissolve/.test(command)), failing);
    }
  });

  it('names the group in the window’s language at the session’s start', async () => {
    const host = fakeHost();
    host.lang = 'zh_CN';
    const { shell, session, clock } = await recording({ host });
    clock.advance(3 * 60 * 60_000);
    session.joinCapture('cap-1').recorded('a', null);
    session.joinCapture('cap-2').recorded('b', null);
    action(shell, 'finish');
    await flush();
    assert.equal(shell.argsOf('mutate_content_group')[0].mutation.name, '录制 2026-01-01 09:30:00');
  });
});

describe('naming the groups', () => {
  it('gives two sessions begun in the same minute names of their own', async () => {
    const clock = manualClock(NOW + 5_000);
    const { shell, session } = await started({ clock });
    const names = [];
    for (const [i, at] of [NOW + 5_000, NOW + 41_000].entries()) {
      clock.advance(at - clock.time);
      toggle(shell);
      await flush();
      session.joinCapture(`cap-${i}-a`).recorded(`a-${i}`, null);
      session.joinCapture(`cap-${i}-b`).recorded(`b-${i}`, null);
      action(shell, 'finish', `rec-${i + 1}`);
      await flush();
      assert.equal(last(shell).phase, 'idle');
      names.push(shell.argsOf('mutate_content_group').at(-1).mutation.name);
    }
    assert.deepEqual(names, ['Recording 2026-01-01 09:30:05', 'Recording 2026-01-01 09:30:41']);
  });
});

describe('the state the native side keeps', () => {
  it('resends the whole state after a refused update, with a notice and a report', async () => {
    let refuse = true;
    const shell = backEnd({ update_screenshot_recording_hud: () => {
      if (refuse) throw 'Only the main window can update recording state';
      return null;
    } });
    const { session, host } = await recording({ shell });
    await flush();
    assert.deepEqual(noticeOf(session), { code: 'update_failed' });
    assert.deepEqual(host.reports, ['frontend_error']);
    refuse = false;
    session.joinPaste();
    await flush();
    assert.deepEqual([last(shell).phase, last(shell).sessionId, items(last(shell)), last(shell).revision], ['recording', 'rec-1', ['paste-1:pending'], 1]);
  });

  it('lets no unanswered update keep a finished capture pending in the HUD and the stored state', async () => {
    // The update that carries the joined capture is never answered (its window step never ran);
    // the capture's image and record come meanwhile. The states after it still go out, and a
    // late answer changes nothing.
    const replies = [];
    const cases = [
      // [what happens while the update is unanswered, the last state the native side is sent]
      ['image and record', { items: ['cap-1:ready'], capturePending: false }],
      ['nothing', { items: ['cap-1:pending'], capturePending: true }],
    ];
    for (const [meanwhile, expected] of cases) {
      replies.length = 0;
      let hang = false;
      const shell = backEnd({ update_screenshot_recording_hud: () => (hang ? answeredLater(replies)() : null) });
      const { session, clock } = await recording({ shell });
      hang = true;
      const capture = session.joinCapture('cap-1');
      await flush();
      const before = sent(shell).length;
      if (meanwhile === 'image and record') {
        capture.image(PNG);
        capture.recorded('1767259800000-1', 'Invoice 42');
      }
      await flush();
      // Nothing goes out while the update may still be answered.
      assert.equal(sent(shell).length, before, meanwhile);
      hang = false;
      clock.advance(UPDATE_LIMIT);
      await flush();
      assert.deepEqual({ items: items(last(shell)), capturePending: last(shell).capturePending }, expected, meanwhile);
      assert.ok(last(shell).revision > sent(shell)[before - 1].revision, meanwhile);
      // Once the states are out, nothing more is sent until something changes.
      const out = sent(shell).length;
      clock.advance(UPDATE_LIMIT * 3);
      for (const reply of replies) reply.resolve(null);
      await flush();
      assert.equal(sent(shell).length, out, meanwhile);
      assert.deepEqual(items(session.view().snapshot), expected.items, meanwhile);
    }
  });

  it('puts away a session a former load left running, and starts the next one after it', async () => {
    const stored = { epoch: NOW + 5000, revision: 12, sessionId: 'rec-old', sources: ALL_SOURCES, items: [{ id: 'x', kind: 'paste', status: 'pending', preview: '', text: null, format: 'text' }],
      phase: 'recording', mode: null, count: 1, readyCount: 0, pendingCount: 1, capturePending: false, hudVisible: true, hudExpanded: true,
      hideOnCapture: false, showTooltips: true, language: 'en_US', shortcut: '', theme: 'dark' };
    const cases = [
      // [stored snapshot, what the load sends, the notice]
      [null, [], null],
      [{ ...stored, phase: 'idle' }, [], null],
      [stored, [{ epoch: NOW + 5001, revision: 0, phase: 'idle', sessionId: null, count: 0, hudExpanded: false }], { code: 'interrupted' }],
      [{ ...stored, phase: 'finishing' }, [{ epoch: NOW + 5001, revision: 0, phase: 'idle', sessionId: null, count: 0, hudExpanded: false }], { code: 'interrupted' }],
    ];
    for (const [answer, sends, notice] of cases) {
      const { shell, session, host } = await started({ shell: backEnd({ get_screenshot_recording_hud: () => answer }) });
      assert.deepEqual(sent(shell).map(({ epoch, revision, phase, sessionId, count, hudExpanded }) => ({ epoch, revision, phase, sessionId, count, hudExpanded })), sends, JSON.stringify(answer?.phase));
      assert.deepEqual(noticeOf(session), notice);
      assert.equal(host.risks, 0);
      toggle(shell);
      await flush();
      // A new session's epoch is past every epoch seen, and at least the time.
      assert.equal(last(shell).epoch, answer === null ? NOW : answer.phase === 'idle' ? NOW + 5001 : NOW + 5002, JSON.stringify(answer?.phase));
    }
  });

  it('takes a toggle that came before the load only once it knows the stored epoch', async () => {
    const stored = deferred();
    const shell = backEnd({ get_screenshot_recording_hud: () => stored.promise });
    let serial = 0;
    const session = ui.lib.createRecordingSession(ui.lib.createClient(shell), fakeHost(), { clock: manualClock(), newSessionId: () => `rec-${++serial}` });
    const starting = session.start();
    await flush();
    toggle(shell);
    // A state seen meanwhile counts too.
    shell.emit('screenshot-recording-state', { epoch: NOW + 100, revision: 3, phase: 'idle' });
    await flush();
    assert.equal(sent(shell).length, 0);
    stored.resolve({ epoch: NOW + 50, revision: 0, phase: 'idle' });
    await starting;
    await flush();
    assert.deepEqual([last(shell).epoch, last(shell).phase], [NOW + 101, 'recording']);
  });

  it('holds the quit risk while a session has items or finishes', async () => {
    const { shell, session, host } = await recording();
    assert.equal(host.risks, 0);
    const capture = session.joinCapture('cap-1');
    assert.equal(host.risks, 1);
    action(shell, 'finish');
    await flush();
    assert.equal(host.risks, 1);
    capture.ended('cancelled');
    await flush();
    assert.equal(host.risks, 0);
    session.stop();
    assert.equal(host.risks, 0);
  });
});

describe('the pure helpers', () => {
  it('reads the sources as the settings store them', () => {
    const cases = [
      [null, { screenshot: true, paste: false, path_reference: false, clipboard: false }],
      [{ recording_sources: {} }, { screenshot: true, paste: false, path_reference: false, clipboard: false }],
      [{ recording_sources: { screenshot: false, clipboard: true } }, { screenshot: false, paste: false, path_reference: false, clipboard: true }],
      [{ recording_sources: [true, true] }, { screenshot: true, paste: false, path_reference: false, clipboard: false }],
    ];
    for (const [settings, sources] of cases) assert.deepEqual(ui.lib.sourcesOf(settings), sources, JSON.stringify(settings));
  });

  it('parses a collected input, or refuses it', () => {
    const begin = { sessionId: 'rec-1', id: 'collection-1', action: 'begin', text: null, format: 'text', recordKind: null, recordIds: [] };
    assert.deepEqual(ui.lib.parseRecordingInput(begin), begin);
    // A back end that names no records.
    const { recordKind: _k, recordIds: _i, ...older } = begin;
    assert.deepEqual(ui.lib.parseRecordingInput(older), begin);
    for (const broken of [null, [], { ...begin, sessionId: 3 }, { ...begin, action: 'Begin' }, { ...begin, format: 'image' },
      { ...begin, action: 'complete' }, { ...begin, recordKind: 'file' }, { ...begin, recordIds: 'a' }]) {
      assert.equal(ui.lib.parseRecordingInput(broken), null, JSON.stringify(broken));
    }
  });
});
