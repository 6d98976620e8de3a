import { afterEach, beforeEach, describe, it, mock } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { device, discoveryStatus, hexId, incomingFile, invitation, lanShell, lanState, lanStatus, peer } from '../testing/lanShell.mjs';
import { deferred } from '../testing/deferred.mjs';

const ui = componentSuite('testing/lanFrameEntry.ts');
const { h } = ui;

// This device as a fresh data folder has it: no room, LAN networking never switched on.
const status = (fields = {}) => lanStatus({ deviceName: 'Desk PC', ...fields });
const discovery = (fields = {}) => discoveryStatus({ enabled: false, activationConfigured: false, state: 'disabled', deviceId: null, ...fields });

// The scripted LAN back end with a settings record; `table` replaces single commands.
function lanBackEnd({ lan = status(), found = discovery(), settings = { language: 'en_US' }, table = {} } = {}) {
  const state = lanState();
  state.status = lan;
  state.discovery = found;
  state.settings = settings;
  const shell = lanShell(state, {
    load_settings: () => state.settings,
    save_settings: ({ settingsData }) => {
      state.settings = settingsData;
      return null;
    },
    ...table,
  });
  return { shell, state };
}

function renderButton(shell, loads = []) {
  const load = () => {
    loads.push(1);
    return Promise.resolve({ default: ui.lib.LanSyncDrawer });
  };
  return ui.render(shell, h(ui.lib.LanSyncButton, { load }));
}

const screen = () => ui.tl.screen;
const drawer = () => document.querySelector('.lan-drawer-body');
const shown = () => document.querySelector('.lan-drawer')?.classList.contains('ant-drawer-open') ?? false;
// Enter pressed and let go: the field acts on the press and takes the next one after the release.
function pressEnter(element) {
  ui.tl.fireEvent.keyDown(element, { key: 'Enter', code: 'Enter', keyCode: 13 });
  ui.tl.fireEvent.keyUp(element, { key: 'Enter', code: 'Enter', keyCode: 13 });
}
const networking = () => screen().getByRole('switch', { name: 'LAN networking' });
const nameInput = () => screen().getByLabelText('This device’s name');
const reads = (shell) => [shell.argsOf('get_lan_sync_status').length, shell.argsOf('get_lan_discovery_status').length];

async function openDrawer(shell, loads) {
  renderButton(shell, loads);
  ui.tl.fireEvent.click(screen().getByRole('button', { name: /^LAN sync/ }));
  await ui.tl.waitFor(() => assert.ok(drawer()?.querySelector('.lan-drawer-header')));
  await ui.tl.waitFor(() => assert.equal(networking().getAttribute('aria-disabled') ?? String(networking().disabled), 'false'));
}

// The re-read timer runs only when the test moves it; the component library's own timers stay real.
beforeEach(() => {
  ui.tl?.cleanup();
  mock.timers.enable({ apis: ['setInterval'] });
});
afterEach(() => mock.timers.reset());

describe('the LAN sync button', () => {
  it('shows the room state from one start-up read and then from the status events', async () => {
    const first = deferred();
    const { shell } = lanBackEnd({ table: { get_lan_sync_status: () => first.promise } });
    renderButton(shell);
    screen().getByRole('button', { name: 'LAN sync: not running' });
    for (const [state, label] of [['hosting', 'LAN sync: hosting a room'], ['connected', 'LAN sync: connected to a room'], ['stopped', 'LAN sync: not running'], ['hosting', 'LAN sync: hosting a room']]) {
      shell.emit('lan-sync-status', status({ state }));
      const button = await screen().findByRole('button', { name: label });
      assert.equal(button.querySelector('[data-lan-state]').getAttribute('data-lan-state'), state);
    }
    // The start-up read answers last: the events it predates are newer.
    first.resolve(status({ state: 'stopped' }));
    await new Promise((resolve) => setTimeout(resolve, 20));
    screen().getByRole('button', { name: 'LAN sync: hosting a room' });
    assert.equal(shell.argsOf('get_lan_sync_status').length, 1);
  });

  it('takes the running room from its start-up read', async () => {
    const { shell } = lanBackEnd({ lan: status({ state: 'connected', localPeerId: 'p-1' }) });
    renderButton(shell);
    await screen().findByRole('button', { name: 'LAN sync: connected to a room' });
  });

  it('loads the drawer once and reads both states at each opening', async () => {
    const { shell } = lanBackEnd({ found: discovery({ enabled: true, state: 'ready' }) });
    const loads = [];
    await openDrawer(shell, loads);
    assert.equal(networking().getAttribute('aria-checked'), 'true');
    assert.equal(nameInput().value, 'Desk PC');
    screen().getByText('Ready');
    // The button's start-up read, then the drawer's.
    assert.deepEqual(reads(shell), [2, 1]);
    ui.tl.fireEvent.click(screen().getByRole('button', { name: 'Close' }));
    ui.tl.fireEvent.click(screen().getByRole('button', { name: /^LAN sync/ }));
    await ui.tl.waitFor(() => assert.deepEqual(reads(shell), [3, 2]));
    assert.equal(loads.length, 1);
  });

  it('starts fetching the chunk when the pointer or the focus reaches the button', async () => {
    for (const reach of ['pointerEnter', 'focus']) {
      ui.tl.cleanup();
      const { shell } = lanBackEnd();
      const loads = [];
      renderButton(shell, loads);
      const button = screen().getByRole('button', { name: /^LAN sync/ });
      ui.tl.fireEvent[reach](button);
      ui.tl.fireEvent[reach](button);
      assert.equal(loads.length, 1, reach);
      ui.tl.fireEvent.click(button);
      await ui.tl.waitFor(() => assert.ok(drawer()?.querySelector('.lan-drawer-header')));
      assert.equal(loads.length, 1, reach);
    }
  });

  it('tries the chunk again on the next press after a failed fetch', async () => {
    const { shell } = lanBackEnd();
    let fail = true;
    const loads = [];
    const load = () => {
      loads.push(1);
      return fail ? Promise.reject(new Error('offline')) : Promise.resolve({ default: ui.lib.LanSyncDrawer });
    };
    ui.render(shell, h(ui.lib.LanSyncButton, { load }));
    ui.tl.fireEvent.click(screen().getByRole('button', { name: /^LAN sync/ }));
    await screen().findByText('This view could not be loaded');
    fail = false;
    ui.tl.fireEvent.click(screen().getByRole('button', { name: /^LAN sync/ }));
    await ui.tl.waitFor(() => assert.ok(drawer()));
    assert.equal(screen().queryByText('This view could not be loaded'), null);
    assert.equal(loads.length, 2);
  });

  it('is opened by the opener, also when asked before the title bar was drawn', async () => {
    ui.lib.openLanSyncDrawer();
    const { shell } = lanBackEnd();
    renderButton(shell);
    await ui.tl.waitFor(() => assert.ok(drawer()));
    ui.tl.fireEvent.click(screen().getByRole('button', { name: 'Close' }));
    await ui.tl.waitFor(() => assert.equal(shown(), false));
    ui.lib.openLanSyncDrawer();
    await ui.tl.waitFor(() => assert.equal(shown(), true));
  });
});

describe('the LAN sync drawer’s reads', () => {
  it('reads again every 2 s while open and never while closed', async () => {
    const { shell, state } = lanBackEnd();
    await openDrawer(shell);
    const atOpen = reads(shell);
    mock.timers.tick(ui.lib.LAN_REREAD_MS);
    assert.deepEqual(reads(shell), [atOpen[0] + 1, atOpen[1] + 1]);
    await ui.tl.waitFor(() => assert.equal(nameInput().value, 'Desk PC'));
    mock.timers.tick(ui.lib.LAN_REREAD_MS);
    assert.deepEqual(reads(shell), [atOpen[0] + 2, atOpen[1] + 2]);
    ui.tl.fireEvent.click(screen().getByRole('button', { name: 'Close' }));
    await new Promise((resolve) => setTimeout(resolve, 20));
    mock.timers.tick(5 * ui.lib.LAN_REREAD_MS);
    assert.deepEqual(reads(shell), [atOpen[0] + 2, atOpen[1] + 2]);
    // Closed, it does not follow the events either; opened, it shows what it reads then.
    shell.emit('lan-sync-status', status({ deviceName: 'Seen while closed' }));
    state.status = status({ deviceName: 'Read at opening' });
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(nameInput().value, 'Desk PC');
    ui.tl.fireEvent.click(screen().getByRole('button', { name: /^LAN sync/ }));
    await ui.tl.waitFor(() => assert.equal(nameInput().value, 'Read at opening'));
  });

  it('sends no timed read while the last one has not answered', async () => {
    const hanging = deferred();
    let calls = 0;
    const { shell } = lanBackEnd({ table: { get_lan_sync_status: () => (++calls <= 2 ? status() : hanging.promise) } });
    await openDrawer(shell);
    mock.timers.tick(ui.lib.LAN_REREAD_MS);
    const [sent] = reads(shell);
    mock.timers.tick(3 * ui.lib.LAN_REREAD_MS);
    assert.equal(reads(shell)[0], sent);
    hanging.resolve(status());
    await new Promise((resolve) => setTimeout(resolve, 20));
    mock.timers.tick(ui.lib.LAN_REREAD_MS);
    assert.equal(reads(shell)[0], sent + 1);
  });

  it('shows a status event at once, and a read sent before it does not take it back', async () => {
    const late = deferred();
    let calls = 0;
    const { shell } = lanBackEnd({ table: { get_lan_sync_status: () => (++calls === 3 ? late.promise : status()) } });
    await openDrawer(shell);
    mock.timers.tick(ui.lib.LAN_REREAD_MS);
    shell.emit('lan-sync-status', status({ deviceName: 'Study laptop' }));
    await ui.tl.waitFor(() => assert.equal(nameInput().value, 'Study laptop'));
    late.resolve(status({ deviceName: 'Desk PC' }));
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(nameInput().value, 'Study laptop');
  });

  it('says why the status cannot be read and reads again on retry', async () => {
    let fail = true;
    const { shell } = lanBackEnd({ table: { get_lan_sync_status: () => { if (fail) throw 'SYNC_STATE_UNAVAILABLE'; return status(); } } });
    renderButton(shell);
    ui.tl.fireEvent.click(screen().getByRole('button', { name: /^LAN sync/ }));
    const alert = await screen().findByRole('alert');
    assert.match(alert.textContent, /^Could not read the LAN sync state: /);
    assert.doesNotMatch(alert.textContent, /SYNC_/);
    fail = false;
    ui.tl.fireEvent.click(ui.tl.within(alert).getByRole('button', { name: 'Retry' }));
    await ui.tl.waitFor(() => assert.equal(nameInput().value, 'Desk PC'));
  });

  it('hands the sections the status, in order, the pairing one only while invitations exist', async () => {
    const { shell, state } = lanBackEnd();
    await openDrawer(shell);
    const order = () => [...drawer().querySelectorAll('[data-section]')].map((s) => s.getAttribute('data-section'));
    assert.deepEqual(order(), ['devices', 'room', 'transfers', 'live', 'device-transfer', 'receive']);
    state.discovery = discovery({ enabled: true, state: 'ready', invitations: [invitation()] });
    mock.timers.tick(ui.lib.LAN_REREAD_MS);
    await ui.tl.waitFor(() => assert.deepEqual(order(), ['pairing', 'devices', 'room', 'transfers', 'live', 'device-transfer', 'receive']));
  });
});

describe('LAN networking and discovery', () => {
  it('switches networking on and off with the state the command answers', async () => {
    const { shell } = lanBackEnd();
    await openDrawer(shell);
    assert.equal(networking().getAttribute('aria-checked'), 'false');
    screen().getByText('Off');
    assert.equal(screen().getByRole('button', { name: 'Look for devices again' }).disabled, true);
    ui.tl.fireEvent.click(networking());
    await ui.tl.waitFor(() => assert.equal(networking().getAttribute('aria-checked'), 'true'));
    screen().getByText('Ready');
    ui.tl.fireEvent.click(networking());
    await ui.tl.waitFor(() => assert.equal(networking().getAttribute('aria-checked'), 'false'));
    assert.deepEqual(shell.argsOf('set_lan_sync_enabled'), [{ enabled: true }, { enabled: false }]);
  });

  it('names each discovery state in both languages', async () => {
    for (const [state, language, label] of [
      ['ready', 'en_US', 'Ready'],
      ['starting', 'en_US', 'Starting'],
      ['disabled', 'en_US', 'Off'],
      ['error', 'en_US', 'Not working'],
      ['ready', 'zh_CN', '已就绪'],
      ['starting', 'zh_CN', '正在启动'],
      ['disabled', 'zh_CN', '已关闭'],
      ['error', 'zh_CN', '出现问题'],
    ]) {
      ui.tl.cleanup();
      const { shell } = lanBackEnd({ found: discovery({ enabled: state !== 'disabled', state }) });
      const load = () => Promise.resolve({ default: ui.lib.LanSyncDrawer });
      ui.tl.render(h(ui.lib.LanguageContext.Provider, { value: language },
        h(ui.lib.ClientContext.Provider, { value: ui.lib.createClient(shell) }, h(ui.lib.LanSyncButton, { load }))));
      ui.tl.fireEvent.click(screen().getByRole('button', { name: language === 'en_US' ? /^LAN sync/ : /^局域网同步/ }));
      await ui.tl.waitFor(() => assert.equal(drawer()?.querySelector('.lan-drawer-discovery')?.textContent, label, `${language} ${state}`));
    }
  });

  it('says plainly when the switch fails and keeps showing what is stored', async () => {
    const { shell } = lanBackEnd({ table: { set_lan_sync_enabled: () => { throw 'SYNC_NETWORK_SAVE_FAILED'; } } });
    await openDrawer(shell);
    ui.tl.fireEvent.click(networking());
    const alert = await screen().findByRole('alert');
    assert.equal(alert.querySelector('.inline-notice-text').textContent,
      'Could not switch LAN networking: The LAN networking setting could not be saved and nothing changed. Check disk space and permissions of the data folder.');
    await ui.tl.waitFor(() => assert.equal(networking().getAttribute('aria-checked'), 'false'));
  });

  it('shows a discovery error as a sentence and looks again on refresh', async () => {
    const { shell, state } = lanBackEnd({ found: discovery({ enabled: true, state: 'error', error: 'SYNC_DISCOVERY_LISTEN_FAILED' }) });
    await openDrawer(shell);
    screen().getByText('Not working');
    const problem = drawer().querySelector('.lan-drawer-header > .lan-drawer-problem');
    assert.match(problem.textContent, /^Finding devices failed: ./);
    assert.doesNotMatch(problem.textContent, /SYNC_/);
    state.discovery = discovery({ enabled: true, state: 'ready' });
    ui.tl.fireEvent.click(screen().getByRole('button', { name: 'Look for devices again' }));
    await screen().findByText('Ready');
    assert.equal(drawer().querySelector('.lan-drawer-header > .lan-drawer-problem'), null);
    assert.equal(shell.argsOf('refresh_lan_discovery').length, 1);
  });

  it('says when the discovery state cannot be read and takes it at the next read', async () => {
    let fail = true;
    const { shell } = lanBackEnd({ table: { get_lan_discovery_status: () => { if (fail) throw 'SYNC_STATE_UNAVAILABLE'; return discovery({ enabled: true, state: 'ready' }); } } });
    renderButton(shell);
    ui.tl.fireEvent.click(screen().getByRole('button', { name: /^LAN sync/ }));
    const alert = await screen().findByText(/^Could not read the state of device discovery: ./);
    assert.doesNotMatch(alert.textContent, /SYNC_/);
    assert.equal(networking().getAttribute('aria-disabled') ?? String(networking().disabled), 'true');
    fail = false;
    mock.timers.tick(ui.lib.LAN_REREAD_MS);
    await ui.tl.waitFor(() => assert.equal(networking().getAttribute('aria-checked'), 'true'));
    assert.equal(screen().queryByText(/^Could not read the state of device discovery/), null);
  });

  it('says why a refresh failed', async () => {
    const { shell } = lanBackEnd({ found: discovery({ enabled: true, state: 'ready' }), table: { refresh_lan_discovery: () => { throw 'SYNC_DISCOVERY_FAILED'; } } });
    await openDrawer(shell);
    ui.tl.fireEvent.click(screen().getByRole('button', { name: 'Look for devices again' }));
    const alert = await screen().findByRole('alert');
    assert.match(alert.textContent, /^Could not look for devices again: ./);
    assert.doesNotMatch(alert.textContent, /SYNC_/);
  });
});

describe('this device’s name', () => {
  it('checks the rule before sending and sends the trimmed name', async () => {
    const { shell } = lanBackEnd();
    await openDrawer(shell);
    const save = () => screen().getByRole('button', { name: /Save name$/ });
    for (const [typed, shown] of [
      ['x'.repeat(65), 'A name holds at most 64 characters; this one has 65 characters.'],
      ['   ', 'Enter a name.'],
      ['Desk\u0007PC', 'A name cannot hold line breaks, tabs or other control characters.'],
    ]) {
      ui.tl.fireEvent.change(nameInput(), { target: { value: typed } });
      await screen().findByText(shown);
      assert.equal(nameInput().getAttribute('aria-invalid'), 'true');
      assert.equal(save().disabled, true);
      pressEnter(nameInput());
    }
    assert.deepEqual(shell.argsOf('rename_lan_device'), []);
    // Escape takes the typing back to the stored name and leaves the drawer open.
    ui.tl.fireEvent.keyDown(nameInput(), { key: 'Escape', code: 'Escape', keyCode: 27 });
    assert.equal(nameInput().value, 'Desk PC');
    assert.equal(shown(), true);
    // Sixty-four characters outside the basic plane are 128 UTF-16 units, and allowed.
    const wide = '\u{1F600}'.repeat(64);
    ui.tl.fireEvent.change(nameInput(), { target: { value: wide } });
    await ui.tl.waitFor(() => assert.equal(save().disabled, false));
    screen().getByText('64/64');
    ui.tl.fireEvent.change(nameInput(), { target: { value: '  Study laptop\u3000' } });
    const [before] = reads(shell);
    pressEnter(nameInput());
    await screen().findByText('Name saved.');
    assert.deepEqual(shell.argsOf('rename_lan_device'), [{ deviceName: 'Study laptop' }]);
    // The rename's status event, then the read after the command, hold the new name.
    await ui.tl.waitFor(() => assert.equal(reads(shell)[0], before + 1));
    await ui.tl.waitFor(() => assert.equal(nameInput().value, 'Study laptop'));
    await ui.tl.waitFor(() => assert.equal(save().disabled, true));
  });

  it('cannot be changed while a room runs, and says why a rename failed', async () => {
    const { shell, state } = lanBackEnd({ lan: status({ state: 'hosting', localPeerId: 'p-1' }), table: { rename_lan_device: () => { throw 'SYNC_ALREADY_RUNNING'; } } });
    await openDrawer(shell);
    assert.equal(nameInput().disabled, true);
    screen().getByText('The name cannot change while a room runs; stop the room first.');
    state.status = status();
    shell.emit('lan-sync-status', state.status);
    await ui.tl.waitFor(() => assert.equal(nameInput().disabled, false));
    ui.tl.fireEvent.change(nameInput(), { target: { value: 'Study laptop' } });
    ui.tl.fireEvent.click(screen().getByRole('button', { name: 'Save name' }));
    const alert = await screen().findByRole('alert');
    assert.equal(alert.querySelector('.inline-notice-text').textContent, 'Could not save this device’s name: LAN sync is already running. Stop the current room first.');
    assert.equal(nameInput().value, 'Study laptop');
  });
});

describe('the receive settings', () => {
  it('saves each switch into the record as stored now, keeping the other keys', async () => {
    const { shell, state } = lanBackEnd({ settings: { language: 'en_US', theme: 'dark', lan_sync_keep_received_badges: true } });
    await openDrawer(shell);
    const sound = () => screen().getByRole('switch', { name: 'Play a sound when something arrives' });
    const badges = screen().getByRole('switch', { name: 'Mark received records in the history' });
    await ui.tl.waitFor(() => assert.equal(badges.getAttribute('aria-checked'), 'true'));
    assert.equal(sound().getAttribute('aria-checked'), 'false');
    // Changed elsewhere after the drawer read the settings: the save keeps it.
    state.settings = { ...state.settings, theme: 'light' };
    ui.tl.fireEvent.click(sound());
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('save_settings').length, 1));
    assert.deepEqual(shell.argsOf('save_settings')[0].settingsData, { language: 'en_US', theme: 'light', lan_sync_keep_received_badges: true, lan_sync_receive_sound_enabled: true });
    await ui.tl.waitFor(() => assert.equal(sound().getAttribute('aria-checked'), 'true'));
  });

  it('switches the compact layout and shows a failed save, leaving the switch as stored', async () => {
    let failing = false;
    const { shell } = lanBackEnd({ table: {} });
    const save = shell.invoke;
    shell.invoke = async (command, args) => {
      if (command === 'save_settings' && failing) {
        shell.calls.push([command, args]);
        throw 'SQLite 错误：disk I/O error';
      }
      return save(command, args);
    };
    await openDrawer(shell);
    const compact = () => screen().getByRole('switch', { name: 'Compact layout' });
    await ui.tl.waitFor(() => assert.equal(compact().disabled, false));
    ui.tl.fireEvent.click(compact());
    await ui.tl.waitFor(() => assert.ok(drawer().classList.contains('lan-drawer-compact')));
    failing = true;
    ui.tl.fireEvent.click(compact());
    const alert = await screen().findByRole('alert');
    assert.equal(alert.querySelector('.inline-notice-text').textContent, 'Could not save this setting: The database could not be read or written.');
    await ui.tl.waitFor(() => assert.equal(compact().getAttribute('aria-checked'), 'true'));
    assert.ok(drawer().classList.contains('lan-drawer-compact'));
  });
});

describe('the frame in Chinese', () => {
  it('labels the button, the switch and the name rule in the window’s language', async () => {
    const { shell } = lanBackEnd();
    const load = () => Promise.resolve({ default: ui.lib.LanSyncDrawer });
    ui.tl.render(h(ui.lib.LanguageContext.Provider, { value: 'zh_CN' },
      h(ui.lib.ClientContext.Provider, { value: ui.lib.createClient(shell) }, h(ui.lib.LanSyncButton, { load }))));
    ui.tl.fireEvent.click(screen().getByRole('button', { name: '局域网同步：未开始' }));
    await screen().findByRole('switch', { name: '局域网联网' });
    const input = screen().getByLabelText('本机名称');
    ui.tl.fireEvent.change(input, { target: { value: 'x'.repeat(70) } });
    await screen().findByText('名称最多 64 个字符，现在有 70 个。');
  });
});

describe('the frame’s rules', () => {
  it('checks a device name as the native side does', () => {
    for (const [typed, name, length, problem] of [
      ['Desk PC', 'Desk PC', 7, null],
      ['\u00a0 Desk PC\u2003\n', 'Desk PC', 7, null],
      ['', '', 0, 'empty'],
      ['\u3000\t\u2028', '', 0, 'empty'],
      ['x'.repeat(64), 'x'.repeat(64), 64, null],
      ['x'.repeat(65), 'x'.repeat(65), 65, 'tooLong'],
      ['\u{1F600}'.repeat(64), '\u{1F600}'.repeat(64), 64, null],
      ['Desk\nPC', 'Desk\nPC', 7, 'control'],
      ['Desk\u0085PC', 'Desk\u0085PC', 7, 'control'],
      ['Desk\u007fPC', 'Desk\u007fPC', 7, 'control'],
      ['Desk \ud800', 'Desk \ud800', 6, 'invalid'],
      // Inner white space stays; only the ends are trimmed.
      ['Desk\u3000PC', 'Desk\u3000PC', 7, null],
    ]) {
      assert.deepEqual(ui.lib.checkDeviceName(typed), { name, length, problem }, JSON.stringify(typed));
    }
  });

  it('keeps what only reads carry while pushed statuses overtake the reads, within one session', () => {
    const files = [incomingFile({ peerId: hexId(0xb2) })];
    const self = hexId(0xa1);
    const read = status({ state: 'connected', localPeerId: self, incomingFiles: files, fileSession: 7 });
    const pushed = status({ state: 'connected', localPeerId: self, sentChanges: 3 });
    assert.deepEqual(ui.lib.takeStatus(read, pushed, 'pushed'), { ...pushed, incomingFiles: files, fileSession: 7 });
    // A read overtaken by that push: the files and the session from it, the rest as pushed.
    const later = [incomingFile({ peerId: hexId(0xb2), bytes: 1_500_000 })];
    assert.deepEqual(ui.lib.takeStatus(pushed, status({ state: 'connected', localPeerId: self, incomingFiles: later, fileSession: 7 }), 'older'),
      { ...pushed, incomingFiles: later, fileSession: 7 });
    // ...and one that finds no file arriving any more.
    const { incomingFiles: _gone, ...noFiles } = read;
    assert.deepEqual(ui.lib.takeStatus(read, status({ state: 'connected', localPeerId: self, fileSession: 7 }), 'older'), noFiles);
    for (const [next, source, taken] of [
      // A read is the whole truth: an empty list is left out of it.
      [pushed, 'read', pushed],
      [status({ state: 'stopped' }), 'pushed', status({ state: 'stopped' })],
      [status({ state: 'hosting', localPeerId: self }), 'pushed', status({ state: 'hosting', localPeerId: self })],
      [status({ state: 'connected', localPeerId: hexId(0xa9) }), 'pushed', status({ state: 'connected', localPeerId: hexId(0xa9) })],
      // An overtaken read of another session changes nothing.
      [status({ state: 'hosting', localPeerId: self, incomingFiles: later }), 'older', read],
      [status(), 'older', read],
    ]) {
      assert.deepEqual(ui.lib.takeStatus(read, next, source), taken, `${source} ${next.state}`);
    }
    assert.deepEqual(ui.lib.takeStatus(null, pushed, 'pushed'), pushed);
    assert.deepEqual(ui.lib.takeStatus(null, read, 'older'), read);
  });

  it('keeps each unchanged part of a new read as the object shown, and only those', () => {
    const self = hexId(0xa1);
    const members = [peer(self, 'Desk PC'), peer(hexId(0xb2), 'Laptop')];
    const shown = status({ state: 'hosting', localPeerId: self, peers: members, sentChanges: 1 });
    // The same read again, built afresh: every object is the one shown.
    const again = structuredClone(shown);
    assert.equal(ui.lib.keepEqual(shown, again), shown);
    // One counter changed: a new status, its untouched lists and objects still the ones shown.
    const counted = ui.lib.keepEqual(shown, { ...structuredClone(shown), sentChanges: 2 });
    assert.notEqual(counted, shown);
    assert.equal(counted.sentChanges, 2);
    assert.equal(counted.peers, shown.peers);
    assert.equal(counted.scope, shown.scope);
    assert.equal(counted.scope.selection, shown.scope.selection);
    // One member renamed: a new list, the other member kept.
    const renamed = ui.lib.keepEqual(shown, { ...structuredClone(shown), peers: [members[0], peer(hexId(0xb2), 'Attic')].map((m) => ({ ...m })) });
    assert.notEqual(renamed.peers, shown.peers);
    assert.equal(renamed.peers[0], shown.peers[0]);
    assert.equal(renamed.peers[1].name, 'Attic');
    for (const [prev, next, label] of [
      [[1, 2], [1, 2, 3], 'an item added'],
      [[1, 2, 3], [1, 2], 'an item gone'],
      [{ a: 1 }, { a: 1, b: undefined }, 'a key added, even an undefined one'],
      [{ a: 1, b: undefined }, { a: 1, c: undefined }, 'a key swapped for another'],
      [{ list: [] }, { list: {} }, 'an array become an object'],
      [{ error: null }, { error: 'SYNC_X' }, 'null become a value'],
    ]) {
      const kept = ui.lib.keepEqual(prev, next);
      assert.notEqual(kept, prev, label);
      assert.deepEqual(kept, next, label);
    }
  });

  it('ranks each read’s answer against the pushes and the other reads', () => {
    const order = ui.lib.replyOrder();
    const first = order.sent();
    const second = order.sent();
    // Answered out of order: the later read is the newest, the earlier one then stale.
    assert.equal(second(), 'newest');
    assert.equal(first(), 'stale');
    const before = order.sent();
    order.pushed();
    const after = order.sent();
    assert.equal(before(), 'overtaken');
    assert.equal(after(), 'newest');
    const overtaken = order.sent();
    const newer = order.sent();
    order.pushed();
    assert.equal(newer(), 'overtaken');
    assert.equal(overtaken(), 'stale');
  });
});

describe('the whole drawer', () => {
  // Every section drawn from one running room, in both languages: each shows something, and no
  // text is a key of the table, an unfilled placeholder or a missing value.
  it('draws every section of a hosted room in both languages', async () => {
    for (const [language, title] of [['en_US', 'LAN sync'], ['zh_CN', '局域网同步']]) {
      ui.tl.cleanup();
      const self = hexId(0xa1);
      const member = hexId(0xb1);
      const { shell } = lanBackEnd({
        lan: status({
          state: 'hosting', localPeerId: self, coordinatorPeerId: self, invitation: 'tovaline-lan:secret-group-key', sentChanges: 3, receivedChanges: 1,
          peers: [peer(self, 'Desk PC'), peer(member, 'Laptop')], lastSyncAt: Date.now() - 60_000, fileSession: 2,
          incomingFiles: [incomingFile({ peerId: member, peerName: 'Laptop' })],
          selectionReport: { eligible: 4, skippedExisting: 1, skippedCategory: 0 },
        }),
        found: discoveryStatus({
          devices: [device({ id: hexId(0xd1), name: 'Laptop', sameSession: true, peerId: member }), device({ id: hexId(0xd2), name: 'Old tablet', online: false, platform: 'android' })],
          invitations: [invitation({ deviceId: hexId(0xd3), deviceName: 'Kitchen PC' })],
          rememberedDevices: [peer(hexId(0xd1), 'Laptop')],
        }),
        settings: { language },
      });
      const load = () => Promise.resolve({ default: ui.lib.LanSyncDrawer });
      ui.tl.render(h(ui.lib.LanguageContext.Provider, { value: language },
        h(ui.lib.ClientContext.Provider, { value: ui.lib.createClient(shell) }, h(ui.lib.LanSyncButton, { load }))));
      ui.tl.fireEvent.click(screen().getByRole('button', { name: /^(LAN sync|局域网同步)/ }));
      await ui.tl.waitFor(() => assert.equal(document.querySelector('.lan-drawer .ant-drawer-title')?.textContent, title));
      const sections = ['pairing', 'devices', 'room', 'transfers', 'live', 'device-transfer', 'receive'];
      await ui.tl.waitFor(() => {
        for (const name of sections) assert.ok(drawer().querySelector(`[data-section="${name}"]`)?.textContent.trim(), `${language} ${name}`);
      });
      assert.deepEqual([...drawer().querySelectorAll('[data-section]')].map((s) => s.getAttribute('data-section')), sections);
      const text = document.querySelector('.lan-drawer').textContent;
      assert.deepEqual([...document.querySelectorAll('.lan-drawer [role="alert"]')].map((a) => a.textContent), [], language);
      assert.doesNotMatch(text, /\b(?:lan|device_transfer)_[a-z_]+\b|\{[a-zA-Z_]+[,}]|undefined|NaN|\[object/, language);
      // The invitation text stays hidden until asked for.
      assert.doesNotMatch(text, /secret-group-key/);
      // None of it went to web storage.
      for (const store of [window.localStorage, window.sessionStorage]) {
        for (let i = 0; i < store.length; i += 1) assert.doesNotMatch(store.getItem(store.key(i)) ?? '', /secret-group-key/);
      }
    }
  });
});
