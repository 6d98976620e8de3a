import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/sourceAppsEntry.ts', {
  // The tag selector's popup reads a few DOM classes the shared set-up leaves out.
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLAnchorElement', 'HTMLLIElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const SEEN = Date.UTC(2026, 2, 14, 9, 30);
const app = (id, name, extra = {}) => ({
  id, name, path: `/usr/share/applications/${id.slice(6)}.desktop`, platform: 'linux',
  lastSeenAt: SEEN, lastEvidence: 'clipboard_owner', excluded: false, allowInferred: false, tagIds: [], rowVersion: 3, ...extra,
});
const TAGS = [
  { id: 'tag-work', name: 'Work', rowVersion: 1, usageCount: 4 },
  { id: 'tag-code', name: 'Code', rowVersion: 1, usageCount: 2 },
  { id: 'system:note', name: 'system:note', rowVersion: 0, usageCount: 0 },
];

// A store behind the source-application commands that checks row versions as the native side
// does; `refuse` maps a command to the text it fails with instead.
// `handy` is the transcription app as the list reports it: whether its history can be read, and the
// problem it reports (while its import is on, why the last import failed).
const NO_HANDY = { available: false, error: 'not_found', application: null };
function appsShell({ apps, enabled = true, autoTag = false, refuse = {}, entries = {}, handy = NO_HANDY, handyEnabled = false } = {}) {
  const state = { enabled, autoTag, apps: structuredClone(apps ?? []), handy: structuredClone(handy), handyEnabled };
  const conflict = () => { throw '数据格式错误：SOURCE_APP_CONFLICT'; };
  const guard = (command, work) => (args) => {
    if (refuse[command]) throw refuse[command];
    return work(args);
  };
  const shell = scriptedShell({
    list_source_applications: () => structuredClone({
      enabled: state.enabled, autoTagEnabled: state.autoTag, handyEnabled: state.handyEnabled, applications: state.apps,
      handy: state.handy,
    }),
    // Switching on needs the app and its history; it switches source applications on too.
    set_handy_collection_enabled: guard('set_handy_collection_enabled', ({ enabled: on }) => {
      if (on && !state.handy.available) throw state.handy.error;
      state.handyEnabled = on;
      if (on) state.enabled = true;
      return null;
    }),
    list_tags: () => structuredClone(TAGS),
    set_source_applications_enabled: guard('set_source_applications_enabled', ({ enabled: on }) => { state.enabled = on; return null; }),
    set_source_app_auto_tag_enabled: guard('set_source_app_auto_tag_enabled', ({ enabled: on }) => { state.autoTag = on; return null; }),
    set_source_application_excluded: guard('set_source_application_excluded', ({ appId, excluded, expectedRowVersion }) => {
      const row = state.apps.find((a) => a.id === appId);
      if (!row || row.rowVersion !== expectedRowVersion) conflict();
      Object.assign(row, { excluded, rowVersion: row.rowVersion + 1 });
      if (excluded) state.enabled = true;
      return null;
    }),
    save_source_application_rule: guard('save_source_application_rule', ({ appId, path, expectedRowVersion, tagIds, excluded, allowInferred }) => {
      let row = state.apps.find((a) => a.id === appId);
      if ((row?.rowVersion ?? 0) !== expectedRowVersion) conflict();
      if (tagIds.some((id) => !TAGS.some((t) => t.id === id) || id.startsWith('system:'))) throw '数据格式错误：SOURCE_APP_INVALID_TAG';
      if (!row) {
        const entry = entries[path];
        if (!entry || entry.id !== appId) throw 'SOURCE_APP_INVALID_PATH';
        row = { ...entry, lastSeenAt: null, lastEvidence: null, excluded: false, allowInferred: false, tagIds: [], rowVersion: 0 };
        state.apps.push(row);
        state.apps.sort((a, b) => a.name.localeCompare(b.name));
      }
      Object.assign(row, { excluded, allowInferred, tagIds: [...tagIds], rowVersion: row.rowVersion + 1 });
      if (tagIds.length > 0 || excluded) state.enabled = true;
      return null;
    }),
    preview_source_application: ({ path }) => {
      if (!entries[path]) throw 'SOURCE_APP_INVALID_PATH';
      return structuredClone(entries[path]);
    },
    'plugin:dialog|open': () => Object.keys(entries)[0] ?? null,
  });
  shell.state = state;
  return shell;
}

const three = () => [
  app('linux:firefox', 'Firefox', { tagIds: ['tag-work'] }),
  app('linux:gedit', 'Text Editor', { lastEvidence: 'foreground', allowInferred: true }),
  app('linux:term', 'Terminal', { lastSeenAt: null, lastEvidence: null, excluded: true }),
];

const rowOf = (view, name) => view.getByRole('listitem', { name });
const lists = (shell) => shell.argsOf('list_source_applications').length;

async function shown(shell) {
  const view = ui.render(shell, ui.h(ui.lib.SourceApplicationsSection));
  await view.findByRole('listitem', { name: 'Firefox' });
  // The tag names are in (the catalogue answered).
  await view.findByText('Records get the tags: Work');
  return view;
}

describe('source applications list', () => {
  it('shows each application with when and how it was last seen and what its rule does', async () => {
    ui.tl.cleanup();
    const shell = appsShell({ apps: three(), autoTag: true });
    const view = await shown(shell);
    const { within } = ui.tl;

    const firefox = within(rowOf(view, 'Firefox'));
    firefox.getByText('/usr/share/applications/firefox.desktop');
    assert.match(firefox.getByText(/^Last seen/).textContent, /^Last seen .*2026.* \(clipboard owner\)$/);
    assert.equal(firefox.getByRole('switch', { name: 'Don’t collect from “Firefox”' }).getAttribute('aria-checked'), 'false');

    // No tags of its own: the automatic tag applies; the foreground guess counts.
    const editor = within(rowOf(view, 'Text Editor'));
    editor.getByText('Records get the tag “Text Editor” automatically; Also applies when the source is guessed from the window in front');
    assert.match(editor.getByText(/^Last seen/).textContent, /\(guessed from the window in front\)$/);

    const terminal = within(rowOf(view, 'Terminal'));
    terminal.getByText('Not seen yet');
    terminal.getByText(/^Content copied from it is not collected/);
    assert.equal(terminal.getByRole('switch', { name: 'Don’t collect from “Terminal”' }).getAttribute('aria-checked'), 'true');

    assert.equal(view.getByRole('switch', { name: 'Record source applications' }).getAttribute('aria-checked'), 'true');
    assert.equal(view.getByRole('switch', { name: 'Tag records with the application’s name' }).getAttribute('aria-checked'), 'true');
    assert.ok(view.queryByText(/Source applications are off/) === null);
    view.unmount();
  });

  it('reads the list again when an application is seen for the first time', async () => {
    ui.tl.cleanup();
    const shell = appsShell({ apps: three() });
    const view = await shown(shell);
    shell.state.apps.push(app('linux:gimp', 'GIMP'));
    shell.emit('source-applications-changed', null);
    await view.findByRole('listitem', { name: 'GIMP' });
    view.unmount();
  });

  it('narrows the list by name or path, case ignored', async () => {
    ui.tl.cleanup();
    const shell = appsShell({ apps: three() });
    const view = await shown(shell);
    const filter = view.getByRole('textbox', { name: 'Filter applications' });
    const names = () => view.queryAllByRole('listitem').map((li) => li.querySelector('[id]').textContent);

    const cases = [
      ['fire', ['Firefox']],
      ['  TEXT ', ['Text Editor']],
      ['term.desktop', ['Terminal']],
      ['applications', ['Firefox', 'Text Editor', 'Terminal']],
    ];
    for (const [text, expected] of cases) {
      ui.tl.fireEvent.change(filter, { target: { value: text } });
      assert.deepEqual(names(), expected, text);
    }
    ui.tl.fireEvent.change(filter, { target: { value: 'fire' } });
    view.getByText('Showing 1 of 3 applications');
    ui.tl.fireEvent.change(filter, { target: { value: 'nothing like it' } });
    view.getByText('No application matches.');
    assert.ok(view.queryByRole('list') === null);
    view.unmount();
  });

  it('says when nothing was seen yet and when the feature is off', async () => {
    ui.tl.cleanup();
    const shell = appsShell({ apps: [], enabled: false });
    const view = ui.render(shell, ui.h(ui.lib.SourceApplicationsSection));
    await view.findByText(/^No source application seen yet/);
    view.getByText(/^Source applications are off/);
    assert.ok(view.queryByRole('textbox', { name: 'Filter applications' }) === null);
    view.unmount();
  });

  it('shows a failed read with a retry that reads again', async () => {
    ui.tl.cleanup();
    let fail = true;
    const shell = appsShell({ apps: three() });
    const inner = shell.invoke;
    shell.invoke = async (command, args) => {
      if (command === 'list_source_applications' && fail) {
        shell.calls.push([command, args]);
        throw 'SQLite 错误：database is locked';
      }
      return inner(command, args);
    };
    const view = ui.render(shell, ui.h(ui.lib.SourceApplicationsSection));
    await view.findByText('The database is busy. Try again in a moment.');
    fail = false;
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Retry' }));
    await view.findByRole('listitem', { name: 'Firefox' });
    view.unmount();
  });
});

describe('source application changes', () => {
  it('excludes a stored application by its id and row version, then reads the list again', async () => {
    ui.tl.cleanup();
    const shell = appsShell({ apps: three(), enabled: false });
    const view = await shown(shell);
    const before = lists(shell);

    ui.tl.fireEvent.click(view.getByRole('switch', { name: 'Don’t collect from “Firefox”' }));
    await ui.tl.within(rowOf(view, 'Firefox')).findByText(/^Content copied from it is not collected/);
    assert.deepEqual(shell.argsOf('set_source_application_excluded'), [{ appId: 'linux:firefox', excluded: true, expectedRowVersion: 3 }]);
    assert.ok(lists(shell) > before, 'the list is read again');
    // An exclusion switches the feature on; the re-read shows it.
    await ui.tl.waitFor(() => assert.equal(view.getByRole('switch', { name: 'Record source applications' }).getAttribute('aria-checked'), 'true'));

    // The next change of the same row goes with the row version read again (one change of a row at
    // a time: its switch is usable again once the first one is through).
    const exclude = view.getByRole('switch', { name: 'Don’t collect from “Firefox”' });
    await ui.tl.waitFor(() => assert.equal(exclude.disabled, false));
    ui.tl.fireEvent.click(exclude);
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('set_source_application_excluded').length, 2));
    assert.deepEqual(shell.argsOf('set_source_application_excluded')[1], { appId: 'linux:firefox', excluded: false, expectedRowVersion: 4 });
    await ui.tl.waitFor(() => assert.equal(view.getByRole('switch', { name: 'Don’t collect from “Firefox”' }).getAttribute('aria-checked'), 'false'));
    assert.equal(shell.state.apps[0].excluded, false);
    assert.ok(view.queryByRole('alert') === null);
    view.unmount();
  });

  it('stores an application listed but never stored through its rule when it is excluded', async () => {
    ui.tl.cleanup();
    const listedOnly = app('linux:handy', 'Handy', { lastSeenAt: null, lastEvidence: null, rowVersion: 0 });
    const shell = appsShell({
      apps: [...three(), listedOnly],
      entries: { [listedOnly.path]: { id: listedOnly.id, name: 'Handy', path: listedOnly.path, platform: 'linux' } },
    });
    const view = await shown(shell);
    ui.tl.fireEvent.click(view.getByRole('switch', { name: 'Don’t collect from “Handy”' }));
    await ui.tl.within(rowOf(view, 'Handy')).findByText(/^Content copied from it is not collected/);
    assert.deepEqual(shell.argsOf('set_source_application_excluded'), []);
    assert.deepEqual(shell.argsOf('save_source_application_rule'), [{
      appId: 'linux:handy', path: listedOnly.path, expectedRowVersion: 0, tagIds: [], excluded: true, allowInferred: false,
    }]);
    view.unmount();
  });

  it('shows a refusal by its row or switch, which goes back to what is stored', async () => {
    const cases = [
      // [command refused, its text, switch clicked, text shown]
      ['set_source_application_excluded', '数据格式错误：SOURCE_APP_CONFLICT', 'Don’t collect from “Text Editor”',
        'This application’s rule was changed elsewhere. It has been read again; please try once more.'],
      ['set_source_application_excluded', '数据库连接锁已损坏', 'Don’t collect from “Text Editor”', 'The database connection failed. Restart Tovaline.'],
      ['set_source_applications_enabled', '数据库连接锁已损坏', 'Record source applications', 'The database connection failed. Restart Tovaline.'],
      ['set_source_app_auto_tag_enabled', '数据库连接锁已损坏', 'Tag records with the application’s name', 'The database connection failed. Restart Tovaline.'],
    ];
    for (const [command, refusal, name, text] of cases) {
      ui.tl.cleanup();
      const shell = appsShell({ apps: three(), refuse: { [command]: refusal } });
      const view = await shown(shell);
      const control = view.getByRole('switch', { name });
      const stored = control.getAttribute('aria-checked');
      const before = lists(shell);
      ui.tl.fireEvent.click(control);
      const alert = await view.findByRole('alert');
      assert.equal(alert.textContent, text, command);
      // Beside the control it is about.
      assert.ok(alert.parentElement.contains(control), `${command}: the refusal is by its control`);
      assert.equal(view.getByRole('switch', { name }).getAttribute('aria-checked'), stored, `${command}: back to the stored state`);
      assert.ok(lists(shell) > before, `${command}: the list is read again`);
      assert.equal(shell.argsOf(command).length, 1);
      assert.deepEqual(structuredClone(shell.state.apps), three(), `${command}: nothing changed`);
      view.unmount();
    }
  });

  it('saves a row\'s rule with its tags, its stored exclusion and its row version', async () => {
    ui.tl.cleanup();
    const shell = appsShell({ apps: three() });
    const view = await shown(shell);
    const { within } = ui.tl;

    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Edit the rule of “Terminal”' }));
    const group = within(await view.findByRole('group', { name: 'Rule of “Terminal”' }));
    ui.tl.fireEvent.mouseDown(group.getByRole('combobox', { name: 'Tags for “Terminal”' }));
    ui.tl.fireEvent.click(await view.findByText('Code', { selector: '.ant-select-item-option-content' }));
    // System tags cannot be an application's tags.
    assert.ok(view.queryByText('system:note', { selector: '.ant-select-item-option-content' }) === null);
    ui.tl.fireEvent.click(group.getByRole('checkbox', { name: 'Trust guesses from the window in front' }));
    group.getByText('Once saved: Content copied from it is not collected; Records get the tags: Code; Also applies when the source is guessed from the window in front');
    assert.deepEqual(shell.argsOf('save_source_application_rule'), [], 'nothing is saved before Save');

    ui.tl.fireEvent.click(group.getByRole('button', { name: 'Save rule' }));
    await ui.tl.waitFor(() => assert.ok(view.queryByRole('group', { name: 'Rule of “Terminal”' }) === null));
    assert.deepEqual(shell.argsOf('save_source_application_rule'), [{
      appId: 'linux:term', path: '/usr/share/applications/term.desktop', expectedRowVersion: 3,
      tagIds: ['tag-code'], excluded: true, allowInferred: true,
    }]);
    within(rowOf(view, 'Terminal')).getByText('Content copied from it is not collected; Records get the tags: Code; Also applies when the source is guessed from the window in front');
    view.unmount();
  });

  it('keeps the edit open with the refusal when a rule is refused', async () => {
    ui.tl.cleanup();
    const shell = appsShell({ apps: three(), refuse: { save_source_application_rule: '数据格式错误：SOURCE_APP_INVALID_TAG' } });
    const view = await shown(shell);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Edit the rule of “Firefox”' }));
    const group = ui.tl.within(await view.findByRole('group', { name: 'Rule of “Firefox”' }));
    ui.tl.fireEvent.click(group.getByRole('checkbox', { name: 'Trust guesses from the window in front' }));
    ui.tl.fireEvent.click(group.getByRole('button', { name: 'Save rule' }));
    await view.findByText('A chosen tag no longer exists or cannot be used for an application.');
    // The edit is not lost; the row itself still says what is stored.
    assert.equal(group.getByRole('checkbox', { name: 'Trust guesses from the window in front' }).checked, true);
    ui.tl.within(rowOf(view, 'Firefox')).getByText('Records get the tags: Work');
    view.unmount();
  });
});

describe('adding an application by its desktop entry', () => {
  const entry = { id: 'linux:slack', name: 'Slack', path: '/usr/share/applications/slack.desktop', platform: 'linux' };

  it('previews a typed path, then saves the rule for the application it names', async () => {
    ui.tl.cleanup();
    const shell = appsShell({ apps: three(), enabled: false, entries: { [entry.path]: entry } });
    const view = await shown(shell);
    const path = view.getByRole('textbox', { name: 'Desktop entry path' });

    // An empty path is not sent; a file that is no application entry is refused in plain words.
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Preview' }));
    await view.findByText('Enter the path of a desktop entry first.');
    assert.deepEqual(shell.argsOf('preview_source_application'), []);
    ui.tl.fireEvent.change(path, { target: { value: '/etc/passwd' } });
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Preview' }));
    await view.findByText('This is not an application’s desktop entry: a .desktop file of type Application is needed.');

    ui.tl.fireEvent.change(path, { target: { value: ` ${entry.path} ` } });
    ui.tl.fireEvent.keyDown(path, { key: 'Enter', keyCode: 13 });
    const region = ui.tl.within(await view.findByRole('region', { name: 'Preview: Slack' }));
    assert.deepEqual(shell.argsOf('preview_source_application').at(-1), { path: entry.path });
    region.getByText(entry.path);
    assert.ok(region.queryByText(/already listed/) === null);
    region.getByText('Once saved: Only the source is noted; no tags');
    assert.ok(view.queryByText(/^This is not an application’s desktop entry/) === null, 'the earlier refusal is gone');

    ui.tl.fireEvent.click(region.getByRole('checkbox', { name: 'Don’t collect from “Slack”' }));
    region.getByText('Once saved: Content copied from it is not collected');
    ui.tl.fireEvent.click(region.getByRole('button', { name: 'Save rule' }));
    await view.findByRole('listitem', { name: 'Slack' });
    assert.deepEqual(shell.argsOf('save_source_application_rule'), [{
      appId: 'linux:slack', path: entry.path, expectedRowVersion: 0, tagIds: [], excluded: true, allowInferred: false,
    }]);
    await ui.tl.waitFor(() => assert.ok(view.queryByRole('region', { name: 'Preview: Slack' }) === null));
    assert.equal(path.value, '');
    await ui.tl.waitFor(() => assert.equal(view.getByRole('switch', { name: 'Record source applications' }).getAttribute('aria-checked'), 'true'));
    view.unmount();
  });

  it('previews a picked entry of a listed application with its current rule', async () => {
    ui.tl.cleanup();
    const firefox = { id: 'linux:firefox', name: 'Firefox', path: '/usr/share/applications/firefox.desktop', platform: 'linux' };
    const shell = appsShell({ apps: three(), entries: { [firefox.path]: firefox } });
    const view = await shown(shell);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Choose file…' }));
    const region = ui.tl.within(await view.findByRole('region', { name: 'Preview: Firefox' }));
    assert.deepEqual(shell.argsOf('plugin:dialog|open')[0].options.filters, [{ name: 'Desktop entries', extensions: ['desktop'] }]);
    assert.equal(view.getByRole('textbox', { name: 'Desktop entry path' }).value, firefox.path);
    region.getByText('This application is already listed; saving replaces its current rule.');
    region.getByText('Once saved: Records get the tags: Work');
    ui.tl.fireEvent.click(region.getByRole('button', { name: 'Save rule' }));
    await ui.tl.waitFor(() => assert.ok(view.queryByRole('region', { name: 'Preview: Firefox' }) === null));
    // The stored row version goes with it, so a rule changed meanwhile is not overwritten.
    assert.deepEqual(shell.argsOf('save_source_application_rule'), [{
      appId: 'linux:firefox', path: firefox.path, expectedRowVersion: 3, tagIds: ['tag-work'], excluded: false, allowInferred: false,
    }]);
    view.unmount();
  });
});

describe('transcripts of the voice transcription app', () => {
  const HANDY_APP = { id: 'linux:handy', name: 'Handy', path: '/usr/share/applications/handy.desktop', platform: 'linux' };
  const handySwitch = (view) => view.getByRole('switch', { name: 'Import voice transcripts' });

  it('switches the import on, which records source applications too, and shows the app it reads', async () => {
    ui.tl.cleanup();
    const shell = appsShell({ apps: three(), enabled: false, handy: { available: true, error: null, application: HANDY_APP } });
    const view = await shown(shell);
    view.getByText('Transcription app: Handy');
    assert.equal(handySwitch(view).getAttribute('aria-checked'), 'false');
    const reads = lists(shell);
    ui.tl.fireEvent.click(handySwitch(view));
    await ui.tl.waitFor(() => {
      assert.equal(handySwitch(view).getAttribute('aria-checked'), 'true');
      assert.equal(handySwitch(view).disabled, false);
    });
    assert.deepEqual(shell.argsOf('set_handy_collection_enabled'), [{ enabled: true }]);
    assert.ok(lists(shell) > reads, 'the list is read again');
    assert.equal(view.getByRole('switch', { name: 'Record source applications' }).getAttribute('aria-checked'), 'true');

    ui.tl.fireEvent.click(handySwitch(view));
    await ui.tl.waitFor(() => assert.equal(handySwitch(view).getAttribute('aria-checked'), 'false'));
    assert.deepEqual(shell.argsOf('set_handy_collection_enabled')[1], { enabled: false });
    assert.equal(view.queryByRole('alert'), null);
    view.unmount();
  });

  // [the app's problem, the sentence that names it]
  const problems = [
    ['not_found', 'The transcription app or its history was not found'],
    ['read_failed', 'The transcription app’s history could not be read'],
    ['schema_changed', 'The transcription app’s history has a layout this version cannot read'],
  ];
  for (const [code, sentence] of problems) {
    it(`says why the import cannot be switched on (${code}) and leaves it off`, async () => {
      ui.tl.cleanup();
      const shell = appsShell({ apps: three(), handy: { available: false, error: code, application: null } });
      const view = await shown(shell);
      assert.equal(view.getByRole('status').textContent, sentence);
      ui.tl.fireEvent.click(handySwitch(view));
      assert.equal((await view.findByRole('alert')).textContent, sentence);
      await ui.tl.waitFor(() => {
        assert.equal(handySwitch(view).getAttribute('aria-checked'), 'false');
        assert.equal(handySwitch(view).disabled, false);
      });
      assert.equal(shell.state.handyEnabled, false);
      view.unmount();
    });
  }

  it('shows why the last import failed while it is on, and that it waits while source applications are off', async () => {
    ui.tl.cleanup();
    const shell = appsShell({ apps: three(), enabled: false, handyEnabled: true, handy: { available: true, error: 'save_failed', application: HANDY_APP } });
    const view = await shown(shell);
    assert.equal(handySwitch(view).getAttribute('aria-checked'), 'true');
    assert.equal(view.getByRole('status').textContent, 'A transcript could not be saved; it is tried again shortly');
    view.getByText('Source applications are off, so no transcript is imported for now.');
    // A code of a later version is named as it is.
    shell.state.handy.error = 'locked_by_app';
    shell.emit('source-applications-changed', null);
    await view.findByText('The transcription app reports a problem: locked_by_app');
    view.unmount();
  });
});
