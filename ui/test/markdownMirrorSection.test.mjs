import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/markdownMirrorEntry.ts', {
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLAnchorElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const OUTPUT = '/home/me/notes/Tovaline-0123456789abcdef0123456789abcdef';

function config(overrides = {}) {
  return {
    enabled: true, directory: '/home/me/notes', kinds: ['ocr', 'paste', 'path_ref'], scopes: ['history', 'favorites', 'archive'],
    tagIds: [], groupIds: [], includeHistory: false, backfillFrom: null, dailyNotes: false, includeRedacted: false,
    includeRelated: false, allowExternalImages: false, maxImageMib: 64, trashRetentionDays: null, includeNotes: false,
    includeCollected: false, includeReceived: false, includeSourceApp: false, obsidianLinks: false, keepRemoteImages: false,
    startedAt: 1700000000000, mirrorId: '0123456789abcdef0123456789abcdef', source: 'a'.repeat(64),
    ...overrides,
  };
}

function status(overrides = {}) {
  return {
    revision: 'r1', running: false, scanned: 3, verified: 3, written: 1, retired: 0, conflicts: 0, failures: 0,
    issues: [], lastSyncAt: 1700000100000, error: null, ...overrides,
  };
}

function mirrorView(overrides = {}) {
  return { config: config(), revision: 'r1', storageRevision: 7, status: status(), outputDirectory: OUTPUT, ...overrides };
}

// A shell whose answers per command are taken in turn (the last one repeats); a function answers
// from the arguments, a thrown text is the command's refusal.
function mirrorShell(script) {
  const queues = new Map(Object.entries(script).map(([name, answers]) => [name, Array.isArray(answers) ? [...answers] : [answers]]));
  const table = {};
  for (const [name, queue] of queues) {
    table[name] = (args) => {
      const next = queue.length > 1 ? queue.shift() : queue[0];
      if (next instanceof Refusal) throw next.text;
      return typeof next === 'function' ? next(args) : structuredClone(next);
    };
  }
  return scriptedShell({ get_markdown_mirror_choices: () => ({ tags: [], groups: [] }), ...table });
}

class Refusal {
  constructor(text) {
    this.text = text;
  }
}
const refuse = (text) => new Refusal(text);

// The status is read again every 5 s by default; the cases that count reads hold that off, so a
// slow run does not add one (the case of that re-read sets its own period).
const render = (shell, props = {}) =>
  ui.render(shell, ui.h(ui.lib.MarkdownMirrorSection, { retryDelayMs: 0, pollMs: 5, statusPollMs: 3_600_000, ...props }));
const toggle = (view, name) => ui.tl.fireEvent.click(view.getByRole('switch', { name }));
const click = (view, name) => ui.tl.fireEvent.click(view.getByRole('button', { name }));

describe('the draft over a view read again', () => {
  const before = config();
  const cases = [
    { name: 'an untouched field takes the stored value', draft: {}, stored: { includeNotes: true }, expected: { includeNotes: true } },
    { name: 'an edited field stays as edited', draft: { dailyNotes: true }, stored: { dailyNotes: false, includeNotes: true }, expected: { dailyNotes: true, includeNotes: true } },
    { name: 'an edit that another save also made stays', draft: { maxImageMib: 8 }, stored: { maxImageMib: 16 }, expected: { maxImageMib: 8 } },
    { name: 'lists are compared whole', draft: { kinds: ['ocr'] }, stored: { kinds: ['paste'], tagIds: ['t1'] }, expected: { kinds: ['ocr'], tagIds: ['t1'] } },
    { name: 'identity fields always come from the store', draft: {}, stored: { mirrorId: 'f'.repeat(32), startedAt: null }, expected: { mirrorId: 'f'.repeat(32), startedAt: null } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got = ui.lib.rebaseMirrorDraft(config(c.draft), before, config(c.stored));
      assert.deepEqual(got, config({ ...c.stored, ...c.expected }));
      assert.deepEqual(Object.keys(got), Object.keys(before), 'the 23 keys in their order');
    });
  }
});

describe('mirror settings save', () => {
  it('sends the whole draft with the view\'s two revisions and takes the stored configuration', async () => {
    ui.tl.cleanup();
    const stored = mirrorView({ config: config({ dailyNotes: true, mirrorId: 'b'.repeat(32) }), revision: 'r2' });
    const shell = mirrorShell({ get_markdown_mirror: mirrorView(), save_markdown_mirror: stored });
    const view = render(shell);
    await view.findByRole('heading', { name: 'Markdown mirror' });
    toggle(view, 'Daily notes');
    await view.findByText('The mirror settings have unsaved changes');
    click(view, 'Save mirror settings');
    await view.findByText('Mirror settings saved');
    assert.deepEqual(shell.argsOf('save_markdown_mirror'), [{ config: config({ dailyNotes: true }), revision: 'r1', storageRevision: 7 }]);
    assert.ok(view.queryByText('The mirror settings have unsaved changes') === null, 'the stored configuration is the draft now');
  });

  it('holds a quit while its draft is unsaved, as the other groups of the settings do', async () => {
    ui.tl.cleanup();
    const shell = mirrorShell({ get_markdown_mirror: mirrorView(), save_markdown_mirror: mirrorView({ config: config({ dailyNotes: true }), revision: 'r2' }) });
    const view = render(shell);
    await view.findByRole('heading', { name: 'Markdown mirror' });
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    toggle(view, 'Daily notes');
    await ui.tl.waitFor(() => assert.deepEqual(ui.lib.quitRisks.reasons(), ['unsaved-settings']));
    click(view, 'Save mirror settings');
    await view.findByText('Mirror settings saved');
    // The hold goes with the draft, in the effect after the saved view is drawn.
    await ui.tl.waitFor(() => assert.deepEqual(ui.lib.quitRisks.reasons(), []));
    view.unmount();
  });

  it('reads the view again on a stale guard, keeps the edits and saves with the new revisions', async () => {
    ui.tl.cleanup();
    const moved = mirrorView({ config: config({ includeNotes: true }), revision: 'r2', storageRevision: 8 });
    const shell = mirrorShell({
      get_markdown_mirror: [mirrorView(), moved],
      save_markdown_mirror: [refuse('mirror_settings_changed'), (args) => mirrorView({ config: args.config, revision: 'r3', storageRevision: 8 })],
    });
    const view = render(shell);
    await view.findByRole('heading', { name: 'Markdown mirror' });
    toggle(view, 'Daily notes');
    click(view, 'Save mirror settings');
    await view.findByText(/changed elsewhere and read again/);
    assert.equal(shell.argsOf('get_markdown_mirror').length, 2);
    // The edit stays, the field moved elsewhere shows its stored value.
    assert.equal(view.getByRole('switch', { name: 'Daily notes' }).getAttribute('aria-checked'), 'true');
    assert.equal(view.getByRole('switch', { name: 'Write record notes' }).getAttribute('aria-checked'), 'true');
    ui.tl.fireEvent.click(await ui.idleButton('Save mirror settings'));
    await view.findByText('Mirror settings saved');
    assert.deepEqual(shell.argsOf('save_markdown_mirror')[1], { config: config({ dailyNotes: true, includeNotes: true }), revision: 'r2', storageRevision: 8 });
  });

  it('asks again while the mirror is busy, and shows the refusal when it stays busy', async () => {
    ui.tl.cleanup();
    const shell = mirrorShell({
      get_markdown_mirror: mirrorView(),
      save_markdown_mirror: [refuse('mirror_busy'), refuse('mirror_busy'), (args) => mirrorView({ config: args.config, revision: 'r2' })],
    });
    const view = render(shell);
    await view.findByRole('heading', { name: 'Markdown mirror' });
    toggle(view, 'Daily notes');
    click(view, 'Save mirror settings');
    await view.findByText('Mirror settings saved');
    const sent = shell.argsOf('save_markdown_mirror');
    assert.equal(sent.length, 3);
    for (const args of sent) assert.deepEqual(args, sent[0]);

    ui.tl.cleanup();
    const stuck = mirrorShell({ get_markdown_mirror: mirrorView(), save_markdown_mirror: refuse('mirror_busy') });
    const again = render(stuck);
    await again.findByRole('heading', { name: 'Markdown mirror' });
    toggle(again, 'Daily notes');
    click(again, 'Save mirror settings');
    await again.findByText('The mirror is busy with another operation; try again shortly');
    assert.ok(stuck.argsOf('save_markdown_mirror').length > 1, 'asked again before giving up');
    assert.ok(again.queryByText('Mirror settings saved') === null, 'a refused save is not reported saved');
  });

  it('shows other refusals in the page\'s words and keeps the draft', async () => {
    ui.tl.cleanup();
    const shell = mirrorShell({ get_markdown_mirror: mirrorView(), save_markdown_mirror: refuse('mirror_unsafe_path') });
    const view = render(shell);
    await view.findByRole('heading', { name: 'Markdown mirror' });
    toggle(view, 'Daily notes');
    click(view, 'Save mirror settings');
    await view.findByText(/This place cannot be used/);
    assert.equal(shell.argsOf('save_markdown_mirror').length, 1);
    view.getByText('The mirror settings have unsaved changes');
  });
});

describe('mirror folder', () => {
  const cases = [
    { name: 'a chosen folder goes in as its canonical text', resolve: () => '/real/notes', shown: '/real/notes', saved: '/real/notes' },
    { name: 'a refused folder is said so and the old one stays', resolve: () => { throw 'mirror_directory_unavailable'; }, shown: /This folder cannot be used: The folder does not exist/, saved: null },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      ui.tl.cleanup();
      const shell = mirrorShell({
        get_markdown_mirror: mirrorView({ config: config({ directory: '' , enabled: false, mirrorId: '' }) }),
        'plugin:dialog|open': () => '/link/notes',
        resolve_markdown_mirror_directory: c.resolve,
        save_markdown_mirror: (args) => mirrorView({ config: args.config }),
      });
      const view = render(shell);
      await view.findByText('No folder chosen yet');
      assert.equal(view.getByRole('button', { name: 'Save mirror settings' }).disabled, true, 'no save without a folder');
      click(view, 'Choose folder…');
      await view.findByText(c.shown);
      assert.equal(shell.argsOf('plugin:dialog|open')[0].options.directory, true);
      assert.deepEqual(shell.argsOf('resolve_markdown_mirror_directory'), [{ path: '/link/notes' }]);
      if (c.saved === null) {
        view.getByText('No folder chosen yet');
        return;
      }
      click(view, 'Save mirror settings');
      await view.findByText('Mirror settings saved');
      assert.equal(shell.argsOf('save_markdown_mirror')[0].config.directory, c.saved);
    });
  }
});

describe('mirror status', () => {
  it('reads a running pass every poll until it ends, and shows its error and issues', async () => {
    ui.tl.cleanup();
    const shell = mirrorShell({
      get_markdown_mirror: [
        mirrorView({ status: status({ running: true, lastSyncAt: null }) }),
        mirrorView({ status: status({ running: true, scanned: 5, lastSyncAt: null }) }),
        mirrorView({
          status: status({
            scanned: 9, failures: 3, error: 'mirror_foreign_directory',
            issues: [{ daily: false, kind: 'paste', id: 'p1', path: 'notes/2024-01-02 a.md', message: 'mirror_image_too_large' }, { daily: true, kind: 'ocr', id: '2024-01-02', path: null, message: 'disk full' }],
          }),
        }),
      ],
    });
    const view = render(shell);
    await view.findByText('Syncing…');
    await view.findByText(/^9 looked at/);
    assert.ok(view.queryByText('Syncing…') === null, 'the finished pass is shown');
    const polls = shell.argsOf('get_markdown_mirror').length;
    assert.ok(polls >= 3);
    view.getByText('The last sync failed: The output folder belongs to another program or another mirror');
    view.getByText('2024-01-02 a.md: The image is over the size limit');
    view.getByText('Daily note of 2024-01-02: disk full');
    view.getByText('1 more not listed');
    click(view, 'Open folder');
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('open_folder'), [{ path: OUTPUT }]));
  });

  it('keeps showing the last pass after a settings save and follows the next pass by itself', async () => {
    ui.tl.cleanup();
    const EMPTY = status({ revision: '', scanned: 0, verified: 0, written: 0, lastSyncAt: null });
    const saved = mirrorView({ config: config({ includeCollected: true }), revision: 'r2', status: EMPTY });
    const passed = mirrorView({ config: config({ includeCollected: true }), revision: 'r2', status: status({ revision: 'r2', scanned: 7, written: 4 }) });
    // What the re-reads find follows the steps of the case, not their count: the reads every 20 ms
    // can run ahead of a slow run's steps.
    let passDone = false;
    const shell = mirrorShell({
      get_markdown_mirror: () => {
        if (shell.argsOf('save_markdown_mirror').length === 0) return mirrorView();
        return structuredClone(passDone ? passed : saved);
      },
      save_markdown_mirror: saved,
    });
    const view = render(shell, { pollMs: 60_000, statusPollMs: 20 });
    await view.findByText(/^3 looked at, 3 checked, 1 written/);
    // The switches say what they do: copied records and received ones are mirrored or left out.
    toggle(view, 'Mirror copied records');
    view.getByRole('switch', { name: 'Mirror records received from other devices' });
    click(view, 'Save mirror settings');
    await view.findByText('Mirror settings saved');
    assert.ok(view.queryByText('Not synced yet') === null, 'the save does not forget the last pass');
    view.getByText(/^3 looked at/);
    // The background pass of the new settings shows without a click.
    passDone = true;
    await view.findByText(/^7 looked at, 3 checked, 4 written/);
  });

  const syncCases = [
    { name: 'Sync now sends the guards and shows the view after the pass', answers: [(args) => mirrorView({ status: status({ scanned: 4 }) })], shown: 'Sync finished', reads: 1 },
    { name: 'a stale page is read again', answers: [refuse('mirror_settings_changed')], shown: 'The mirror changed meanwhile and was read again; please look once more.', reads: 2 },
    { name: 'a busy mirror is said so', answers: [refuse('mirror_busy')], shown: 'Sync failed: The mirror is busy with another operation; try again shortly', reads: 1 },
  ];
  for (const c of syncCases) {
    it(c.name, async () => {
      ui.tl.cleanup();
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      const shell = mirrorShell({
        get_markdown_mirror: mirrorView(),
        open_folder: () => null,
        sync_markdown_mirror: async (args) => {
          await held;
          const answer = c.answers[0];
          if (answer instanceof Refusal) throw answer.text;
          return answer(args);
        },
      });
      const view = render(shell, { pollMs: 60_000 });
      await view.findByRole('heading', { name: 'Markdown mirror' });
      click(view, 'Sync now');
      await view.findByText('Syncing…');
      release();
      await view.findByText(c.shown);
      assert.deepEqual(shell.argsOf('sync_markdown_mirror'), [{ revision: 'r1', storageRevision: 7 }]);
      assert.equal(shell.argsOf('get_markdown_mirror').length, c.reads);
    });
  }
});

const ENTRIES = [
  { day: null, kind: 'paste', id: 'p1', token: 't'.repeat(64), files: ['notes/2024/01/2024-01-02 a.md'] },
  { day: '2024-01-03', kind: 'ocr', id: '2024-01-03', token: 'u'.repeat(64), files: ['daily/2024-01-03.md'] },
];

describe('mirror conflicts', () => {
  it('lists files by name and reason, opens their folder, resolves only the chosen ones', async () => {
    ui.tl.cleanup();
    const shell = mirrorShell({
      get_markdown_mirror: mirrorView({ status: status({ conflicts: 2 }) }),
      preview_markdown_mirror_conflicts: [ENTRIES],
      resolve_markdown_mirror_conflicts: () => mirrorView({ status: status({ written: 1 }) }),
      open_folder: () => null,
    });
    const view = render(shell);
    await view.findByText('Conflicts');
    click(view, 'Show conflicts');
    await view.findByText('2024-01-02 a.md');
    view.getByText("A record's file was changed (Snippets)");
    view.getByText('The daily note of 2024-01-03 was changed');
    assert.deepEqual(shell.argsOf('preview_markdown_mirror_conflicts'), [{ revision: 'r1', storageRevision: 7 }]);
    assert.equal(view.getByRole('button', { name: "Use the mirror's version" }).disabled, true, 'nothing chosen yet');
    click(view, 'Open folder: 2024-01-03.md');
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('open_folder'), [{ path: `${OUTPUT}/daily` }]));
    ui.tl.fireEvent.click(view.getByRole('checkbox', { name: 'Choose 2024-01-03.md' }));
    click(view, "Use the mirror's version");
    await view.findByText("The mirror's version is back; the changed files are in the trash");
    assert.deepEqual(shell.argsOf('resolve_markdown_mirror_conflicts'), [{
      revision: 'r1', storageRevision: 7,
      selections: [{ day: '2024-01-03', kind: 'ocr', id: '2024-01-03', token: 'u'.repeat(64), files: ['daily/2024-01-03.md'] }],
    }]);
    assert.ok(view.queryByText('2024-01-02 a.md') === null, 'the list goes with the pass after the resolution');
  });

  it('a stale token reads the view and the conflicts again and resolves nothing', async () => {
    ui.tl.cleanup();
    const fresh = [{ ...ENTRIES[0], token: 'v'.repeat(64) }];
    const shell = mirrorShell({
      get_markdown_mirror: mirrorView({ status: status({ conflicts: 1 }) }),
      preview_markdown_mirror_conflicts: [ENTRIES.slice(0, 1), fresh],
      resolve_markdown_mirror_conflicts: refuse('mirror_settings_changed'),
    });
    const view = render(shell);
    await view.findByText('Conflicts');
    click(view, 'Show conflicts');
    ui.tl.fireEvent.click(await view.findByRole('checkbox', { name: 'Choose 2024-01-02 a.md' }));
    click(view, "Use the mirror's version");
    await view.findByText('The mirror changed meanwhile and was read again; please look once more.');
    assert.equal(shell.argsOf('preview_markdown_mirror_conflicts').length, 2);
    assert.equal(shell.argsOf('get_markdown_mirror').length, 2);
    // The new preview's entries are not chosen on the person's behalf.
    // (the button's spinner keeps its label in this DOM: the name is matched by its end)
    await ui.tl.waitFor(() => assert.equal(view.getByRole('button', { name: /Use the mirror's version$/ }).disabled, true));
    assert.equal(view.getByRole('checkbox', { name: 'Choose 2024-01-02 a.md' }).checked, false);
  });

  it('is not offered without conflicts', async () => {
    ui.tl.cleanup();
    const view = render(mirrorShell({ get_markdown_mirror: mirrorView() }));
    await view.findByRole('heading', { name: 'Markdown mirror' });
    assert.ok(view.queryByRole('button', { name: 'Show conflicts' }) === null, 'no conflicts, no list');
  });
});

describe('mirror trash', () => {
  const PREVIEW = { token: 'c'.repeat(64), count: 3, bytes: 2048, cutoff: 1700000200000 };

  it('shows count and size, then purges with the preview as its review', async () => {
    ui.tl.cleanup();
    const shell = mirrorShell({
      get_markdown_mirror: mirrorView(),
      preview_markdown_mirror_cleanup: PREVIEW,
      purge_markdown_mirror_cleanup: () => 3,
    });
    const view = render(shell);
    await view.findByRole('heading', { name: 'Markdown mirror' });
    click(view, 'Check the trash');
    await view.findByText(/^3 files can go, 2(\.0)? KB in all$/);
    click(view, 'Empty trash');
    await view.findByText('3 files deleted');
    assert.deepEqual(shell.argsOf('purge_markdown_mirror_cleanup'), [{ revision: 'r1', storageRevision: 7, review: PREVIEW }]);
    assert.ok(view.queryByRole('button', { name: 'Empty trash' }) === null, 'the emptied preview is gone');
  });

  it('a trash changed since the preview is previewed again, nothing purged twice', async () => {
    ui.tl.cleanup();
    const later = { ...PREVIEW, token: 'd'.repeat(64), count: 2, bytes: 1024 };
    const shell = mirrorShell({
      get_markdown_mirror: mirrorView(),
      preview_markdown_mirror_cleanup: [PREVIEW, later],
      purge_markdown_mirror_cleanup: refuse('mirror_settings_changed'),
    });
    const view = render(shell);
    await view.findByRole('heading', { name: 'Markdown mirror' });
    click(view, 'Check the trash');
    await view.findByText(/^3 files can go/);
    click(view, 'Empty trash');
    await view.findByText(/^2 files can go/);
    view.getByText('The mirror changed meanwhile and was read again; please look once more.');
    assert.equal(shell.argsOf('purge_markdown_mirror_cleanup').length, 1);
  });

  it('an empty trash offers nothing to purge', async () => {
    ui.tl.cleanup();
    const shell = mirrorShell({ get_markdown_mirror: mirrorView(), preview_markdown_mirror_cleanup: { ...PREVIEW, count: 0, bytes: 0 } });
    const view = render(shell);
    await view.findByRole('heading', { name: 'Markdown mirror' });
    click(view, 'Check the trash');
    await view.findByText(/^0 files can go/);
    assert.equal(view.getByRole('button', { name: 'Empty trash' }).disabled, true);
  });
});

describe('the day the history is mirrored from', () => {
  it('shows and takes the day as the window writes dates, in its language, not in the system\'s format', async () => {
    ui.tl.cleanup();
    ui.lib.registerDateLocales();
    const first = new Date(2027, 0, 1).getTime();
    const shell = mirrorShell({
      get_markdown_mirror: mirrorView({ config: config({ includeHistory: true, backfillFrom: first }) }),
      save_markdown_mirror: ({ config: sent }) => mirrorView({ config: sent, revision: 'r2' }),
    });
    const client = ui.lib.createClient(shell);
    const view = ui.tl.render(ui.h(ui.lib.ConfigProvider, { locale: ui.lib.zhCN },
      ui.h(ui.lib.LanguageContext.Provider, { value: 'zh_CN' },
        ui.h(ui.lib.ClientContext.Provider, { value: client },
          ui.h(ui.lib.MarkdownMirrorSection, { retryDelayMs: 0, pollMs: 5, statusPollMs: 3_600_000 })))));
    const field = await view.findByLabelText('从这一天起');
    // A system date field writes the day in the system's own way ("01/01/2027" under an English
    // system); the window's field writes it as the window writes every date.
    assert.notEqual(field.getAttribute('type'), 'date');
    assert.equal(field.value, '2027-01-01');
    ui.tl.fireEvent.mouseDown(field);
    ui.tl.fireEvent.click(field);
    const day = await ui.tl.waitFor(() => {
      const cell = document.querySelector('.ant-picker-dropdown .ant-picker-cell[title="2027-01-15"]');
      assert.ok(cell, 'the calendar shows January 2027');
      return cell;
    });
    // The calendar speaks the window's language.
    assert.match(document.querySelector('.ant-picker-dropdown .ant-picker-header').textContent, /2027年/);
    ui.tl.fireEvent.click(day.querySelector('.ant-picker-cell-inner'));
    await ui.tl.waitFor(() => assert.equal(field.value, '2027-01-15'));
    ui.tl.fireEvent.click(view.getByRole('button', { name: '保存镜像设置' }));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('save_markdown_mirror').length, 1));
    assert.equal(shell.argsOf('save_markdown_mirror')[0].config.backfillFrom, new Date(2027, 0, 15).getTime());
    view.unmount();
  });
});
