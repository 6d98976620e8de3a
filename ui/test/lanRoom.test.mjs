import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/lanRoomEntry.ts', {
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLLIElement', 'HTMLUListElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const INVITATION = 'tovaline-sync://192.168.1.20:45123/3q2-7wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA';
const defaultRule = () => ({
  includeExisting: false, markedOnly: false, favorites: false, pins: false, groups: false, allGroups: true,
  groupKeys: [], wholeGroups: false, tagsEnabled: false, notes: false, allTags: true, tagNames: [],
});
const startScope = (changes = {}) => ({
  selection: defaultRule(),
  images: true, ocr: true, favorites: true, annotations: true, paste: false, pasteText: true, pasteImages: true,
  pasteFavorites: true, files: false, fileFavorites: true, groups: false, pins: false, tags: false, notes: false,
  clipboardCollected: false, pasteGroups: false, pastePins: false, pasteTags: false, pasteNotes: false,
  pasteClipboardCollected: false, fileGroups: false, filePins: false, fileTags: false, fileNotes: false,
  fileClipboardCollected: false,
  ...changes,
});
const stopped = (changes = {}) => ({
  state: 'stopped', deviceName: 'Study laptop', localPeerId: null, coordinatorPeerId: null, invitation: null,
  intervalSeconds: 5, scope: startScope(), peers: [], lastSyncAt: null, error: null, sentChanges: 0,
  receivedChanges: 0, fileWarnings: [], selectionReport: null, ...changes,
});
const HOST = { id: 'a1'.repeat(16), name: 'Study laptop' };
const DESK = { id: 'b2'.repeat(16), name: 'Desk PC' };
const ATTIC = { id: 'c3'.repeat(16), name: 'Attic mini' };
const hosting = (changes = {}) => stopped({
  state: 'hosting', localPeerId: HOST.id, coordinatorPeerId: HOST.id, invitation: INVITATION, peers: [HOST], fileSession: 3, ...changes,
});
// This device (the desk) in the room the laptop hosts, with the attic as a third member.
const member = (changes = {}) => stopped({
  state: 'connected', deviceName: 'Desk PC', localPeerId: DESK.id, coordinatorPeerId: HOST.id, peers: [ATTIC, DESK, HOST],
  fileSession: 7, lastSyncAt: Date.UTC(2026, 0, 2, 3, 4, 5), sentChanges: 1, receivedChanges: 12, ...changes,
});
const discoveryWithGroup = (changes = {}) => ({
  enabled: true, activationConfigured: true, hasPreviousGroup: true, previousGroupId: 'f'.repeat(64), autoRecoveryActive: false,
  autoRepair: false, repairPaused: false, repairState: 'waiting', repairError: null, state: 'ready', deviceId: 'd'.repeat(32),
  devices: [], invitations: [], error: null, autoConnect: false, autoConnectAvailable: true, autoConnectError: null,
  rememberedDevices: [], ...changes,
});

// The section as the drawer holds it: a command's status answer replaces the status shown, and
// every re-read is counted.
function renderRoom(shell, first, { discovery = null } = {}) {
  const rereads = [];
  function Frame() {
    const [status, setStatus] = ui.React.useState(first);
    return ui.h(ui.lib.RoomSection, {
      status, discovery, compact: false, applyStatus: setStatus, reread: () => rereads.push(1),
    });
  }
  ui.tl.cleanup();
  ui.render(shell, ui.h(Frame));
  return { rereads };
}

const fireEvent = {
  click: (element) => ui.tl.fireEvent.click(element),
  change: (element, init) => ui.tl.fireEvent.change(element, init),
  submit: (element) => ui.tl.fireEvent.submit(element),
};
const waitFor = (check) => ui.tl.waitFor(check);
const within = (element) => ui.tl.within(element);
const button = (name) => ui.tl.screen.getByRole('button', { name });
const checkbox = (group, name) => ui.tl.within(ui.tl.screen.getByRole('group', { name: group })).getByRole('checkbox', { name });

describe('hosting a room', () => {
  it('starts with the chosen interval and kinds, then shows the invitation only when asked and copies it', async () => {
    const shell = scriptedShell({
      start_lan_sync: ({ intervalSeconds, scope }) => hosting({ intervalSeconds, scope: { ...scope, selection: defaultRule() } }),
      write_clipboard_text: () => true,
    });
    renderRoom(shell, stopped());
    fireEvent.click(ui.tl.screen.getByText('10 seconds'));
    fireEvent.click(checkbox('Files', 'Files'));
    fireEvent.click(checkbox('Snippets', 'Snippets'));
    fireEvent.click(checkbox('Snippets', 'Image snippets'));
    // Only the rule can be stored without a room: the kinds wait for the start.
    assert.equal(ui.tl.screen.queryByRole('button', { name: 'Save selection rule' }), null);
    fireEvent.click(button('Host'));
    await ui.tl.screen.findByText('This device hosts a room');

    assert.deepEqual(shell.argsOf('start_lan_sync'), [{
      deviceName: 'Study laptop', intervalSeconds: 10, scope: startScope({ files: true, paste: true, pasteImages: false }),
    }]);
    assert.deepEqual(shell.argsOf('set_lan_sync_scope'), []);

    // The invitation carries the group key: out of sight until asked for.
    assert.equal(document.body.textContent.includes(INVITATION), false);
    assert.equal(ui.tl.screen.queryByRole('button', { name: 'Copy invitation' }), null);
    fireEvent.click(button('Show invitation'));
    ui.tl.screen.getByText(INVITATION);
    fireEvent.click(button('Copy invitation'));
    await ui.tl.screen.findByText('Invitation copied.');
    assert.deepEqual(shell.argsOf('write_clipboard_text'), [{ text: INVITATION }]);
    fireEvent.click(button('Hide invitation'));
    assert.equal(document.body.textContent.includes(INVITATION), false);
    // Nothing of it was kept in web storage.
    for (const store of [ui.dom.window.localStorage, ui.dom.window.sessionStorage]) {
      for (let i = 0; i < store.length; i += 1) assert.equal(store.getItem(store.key(i)).includes('3q2-7w'), false);
    }
  });

  it('stores an edited rule first, since the host takes the stored one', async () => {
    const marked = { ...defaultRule(), markedOnly: true, favorites: true };
    const shell = scriptedShell({
      set_lan_sync_scope: ({ scope }) => stopped({ scope: startScope({ selection: scope.selection }) }),
      start_lan_sync: ({ scope }) => hosting({ scope }),
    });
    renderRoom(shell, stopped());
    fireEvent.click(ui.tl.screen.getByRole('switch', { name: 'Send only chosen records' }));
    // A marked-only rule without a criterion sends nothing; the editor says so.
    ui.tl.screen.getByText('This rule sends no record at all: choose at least one way to pick records.');
    fireEvent.click(checkbox('Choose records by', 'Favourites'));
    fireEvent.click(button('Host'));
    await ui.tl.screen.findByText('This device hosts a room');
    assert.deepEqual(shell.argsOf('set_lan_sync_scope'), [{ scope: { selection: marked } }]);
    assert.deepEqual(shell.argsOf('start_lan_sync'), [{ deviceName: 'Study laptop', intervalSeconds: 5, scope: startScope({ selection: marked }) }]);
    assert.deepEqual(shell.calls.map(([command]) => command), ['set_lan_sync_scope', 'start_lan_sync']);
  });

  it('shows a refused start as a sentence and stays stopped', async () => {
    const shell = scriptedShell({ start_lan_sync: () => { throw 'SYNC_NO_LAN_ADDRESS'; } });
    renderRoom(shell, stopped());
    fireEvent.click(button('Host'));
    const alert = await ui.tl.screen.findByRole('alert');
    assert.equal(alert.textContent.includes('SYNC_NO_LAN_ADDRESS'), false);
    assert.ok(alert.textContent.length > 20);
    await ui.idleButton('Host');
  });
});

describe('joining a room', () => {
  it('checks the pasted text before sending, then joins with it trimmed and forgets it', async () => {
    const shell = scriptedShell({ join_lan_sync: () => member() });
    renderRoom(shell, stopped({ deviceName: 'Desk PC' }));
    const field = ui.tl.screen.getByLabelText('Invitation');
    for (const [typed, shown] of [
      ['', 'Paste an invitation first.'],
      ['   ', 'Paste an invitation first.'],
      ['hello there', 'This is not an invitation: invitations start with tovaline-sync://. Copy it again on the hosting device.'],
      ['tovaline-sync://', 'This is not an invitation: invitations start with tovaline-sync://. Copy it again on the hosting device.'],
    ]) {
      fireEvent.change(field, { target: { value: typed } });
      fireEvent.click(button('Join'));
      assert.equal(ui.tl.screen.getByRole('alert').textContent, shown);
    }
    assert.deepEqual(shell.argsOf('join_lan_sync'), []);

    fireEvent.change(field, { target: { value: `  ${INVITATION}\n` } });
    assert.equal(ui.tl.screen.queryByRole('alert'), null);
    fireEvent.submit(field.closest('form'));
    await ui.tl.screen.findByText('In the room hosted by Study laptop');
    assert.deepEqual(shell.argsOf('join_lan_sync'), [{ deviceName: 'Desk PC', invitation: INVITATION }]);
    assert.equal(document.body.innerHTML.includes('3q2-7w'), false);
  });

  it('says why the other device refused, without the code on its own', async () => {
    const shell = scriptedShell({ join_lan_sync: () => { throw 'SYNC_INVALID_INVITATION'; } });
    renderRoom(shell, stopped());
    fireEvent.change(ui.tl.screen.getByLabelText('Invitation'), { target: { value: INVITATION } });
    fireEvent.click(button('Join'));
    const alert = await ui.tl.screen.findByRole('alert');
    assert.equal(alert.textContent.includes('SYNC_INVALID_INVITATION'), false);
    // The text stays, to be corrected.
    assert.equal(ui.tl.screen.getByLabelText('Invitation').value, INVITATION);
  });
});

describe('the room while it runs', () => {
  it('lists the host first, then this device, and shows sync figures and warnings', () => {
    renderRoom(scriptedShell({}), member({
      selectionReport: { eligible: 1, skippedExisting: 4, skippedCategory: 2 }, fileWarnings: ['report.pdf could not be read'],
    }));
    const rows = within(ui.tl.screen.getByRole('list', { name: /Members/ })).getAllByRole('listitem').map((li) => li.textContent);
    assert.deepEqual(rows, ['Study laptophost', 'Desk PCthis device', 'Attic mini']);
    ui.tl.screen.getByText('3 devices');
    ui.tl.screen.getByText('1 change sent, 12 changes received');
    ui.tl.screen.getByText('Last selection: 1 record to send, 4 skipped as older than the room, 2 skipped as kinds not shared');
    ui.tl.screen.getByText('report.pdf could not be read');
    // A member sees no invitation.
    assert.equal(ui.tl.screen.queryByRole('button', { name: 'Show invitation' }), null);
  });

  it('changes the interval at once and shows a refusal', async () => {
    let refuse = false;
    const shell = scriptedShell({
      set_lan_sync_interval: ({ intervalSeconds }) => {
        if (refuse) throw 'SYNC_NOT_RUNNING';
        return hosting({ intervalSeconds });
      },
    });
    renderRoom(shell, hosting());
    fireEvent.click(ui.tl.screen.getByText('3 seconds'));
    await waitFor(() => assert.deepEqual(shell.argsOf('set_lan_sync_interval'), [{ intervalSeconds: 3 }]));
    // The answer is shown: 3 s is the room's interval, and the choice can be made again.
    await waitFor(() => {
      assert.equal(document.querySelector('.ant-segmented-item-selected').textContent, '3 seconds');
      assert.equal(document.querySelector('.ant-segmented-item-disabled'), null);
    });
    refuse = true;
    fireEvent.click(ui.tl.screen.getByText('10 seconds'));
    const alert = await ui.tl.screen.findByRole('alert');
    assert.equal(alert.textContent.includes('SYNC_NOT_RUNNING'), false);
  });

  it('sends only the changed keys of the scope, and nothing once they are set back', async () => {
    const shell = scriptedShell({ set_lan_sync_scope: ({ scope }) => hosting({ scope: { ...startScope(), ...scope } }) });
    renderRoom(shell, hosting());
    assert.equal(ui.tl.screen.queryByRole('button', { name: 'Apply changes' }), null);
    fireEvent.click(checkbox('Images', 'Pins'));
    fireEvent.click(checkbox('Files', 'Files'));
    fireEvent.click(checkbox('Images', 'Recognised text'));
    fireEvent.click(checkbox('Images', 'Recognised text'));
    fireEvent.click(ui.tl.screen.getByRole('switch', { name: 'Send only chosen records' }));
    fireEvent.click(checkbox('Choose records by', 'Notes'));
    fireEvent.click(checkbox('Choose records by', 'Also records made before the room started'));
    fireEvent.click(await ui.idleButton('Apply changes'));
    await ui.tl.screen.findByText('What this device sends was updated.');
    assert.deepEqual(shell.argsOf('set_lan_sync_scope'), [{
      scope: { selection: { ...defaultRule(), markedOnly: true, notes: true, includeExisting: true }, pins: true, files: true },
    }]);
    // The answer holds the change: nothing is left to apply.
    assert.equal(ui.tl.screen.queryByRole('button', { name: 'Apply changes' }), null);
    assert.equal(checkbox('Images', 'Pins').checked, true);
  });

  it('keeps the edits and says why when the scope is refused', async () => {
    const shell = scriptedShell({ set_lan_sync_scope: () => { throw 'SYNC_INVALID_DATA'; } });
    renderRoom(shell, hosting());
    fireEvent.click(checkbox('Images', 'Tags'));
    fireEvent.click(button('Apply changes'));
    const alert = await ui.tl.screen.findByRole('alert');
    assert.equal(alert.textContent.includes('SYNC_INVALID_DATA'), false);
    assert.equal(checkbox('Images', 'Tags').checked, true);
    await ui.idleButton('Apply changes');
  });
});

describe('leaving and stopping', () => {
  it('a member names its session and, with files under way, asks before breaking them off', async () => {
    const shell = scriptedShell({
      stop_lan_sync: ({ member: leaving }) => {
        if (!leaving.confirmed) throw 'SYNC_DISCONNECT_CONFIRM_FILES';
        return stopped({ deviceName: 'Desk PC' });
      },
    });
    renderRoom(shell, member());
    fireEvent.click(button('Leave room'));
    const asking = await ui.tl.screen.findByRole('alertdialog', { name: 'Files are still being transferred' });
    // Staying sends nothing more.
    fireEvent.click(within(asking).getByRole('button', { name: 'Stay' }));
    assert.equal(ui.tl.screen.queryByRole('alertdialog'), null);
    fireEvent.click(await ui.idleButton('Leave room'));
    fireEvent.click(within(await ui.tl.screen.findByRole('alertdialog')).getByRole('button', { name: 'Leave anyway' }));
    await ui.tl.screen.findByRole('button', { name: 'Host' });
    const leaving = { localPeerId: DESK.id, fileSession: 7 };
    assert.deepEqual(shell.argsOf('stop_lan_sync'), [
      { member: { ...leaving, confirmed: false } }, { member: { ...leaving, confirmed: false } }, { member: { ...leaving, confirmed: true } },
    ]);
  });

  it('a member whose status came without the session number reads it first; a host stops plainly', async () => {
    const shell = scriptedShell({
      get_lan_sync_status: () => member({ fileSession: 9 }),
      stop_lan_sync: () => stopped(),
    });
    const { fileSession: _left, ...fromEvent } = member();
    renderRoom(shell, fromEvent);
    fireEvent.click(button('Leave room'));
    await ui.tl.screen.findByRole('button', { name: 'Host' });
    assert.deepEqual(shell.argsOf('stop_lan_sync'), [{ member: { localPeerId: DESK.id, fileSession: 9, confirmed: false } }]);

    renderRoom(shell, hosting());
    fireEvent.click(button('Stop hosting'));
    await ui.tl.screen.findByRole('button', { name: 'Host' });
    assert.deepEqual(shell.argsOf('stop_lan_sync').at(-1), {});
  });

  it('a session that ended meanwhile is said so and read again', async () => {
    const shell = scriptedShell({ stop_lan_sync: () => { throw 'SYNC_SESSION_EXPIRED'; } });
    const { rereads } = renderRoom(shell, member());
    fireEvent.click(button('Leave room'));
    const alert = await ui.tl.screen.findByRole('alert');
    assert.equal(alert.textContent.includes('SYNC_SESSION_EXPIRED'), false);
    assert.equal(rereads.length, 1);
  });
});

describe('the remembered room', () => {
  it('switches reconnecting, rejoins and forgets it after a confirmation, reading the state again after each', async () => {
    const shell = scriptedShell({
      set_lan_auto_repair: () => discoveryWithGroup({ autoRepair: true }),
      set_lan_auto_connect: () => discoveryWithGroup({ autoConnect: true }),
      rejoin_lan_group: () => discoveryWithGroup(),
      forget_lan_group: () => discoveryWithGroup({ hasPreviousGroup: false }),
    });
    const { rereads } = renderRoom(shell, stopped(), { discovery: discoveryWithGroup({ repairError: 'SYNC_RECOVERY_UNREACHABLE' }) });
    ui.tl.screen.getByText('Reconnecting: waiting for other devices');
    const failed = ui.tl.screen.getByText(/^Reconnecting failed: /);
    assert.equal(failed.textContent.includes('SYNC_RECOVERY_UNREACHABLE'), false);

    fireEvent.click(ui.tl.screen.getByRole('switch', { name: 'Reconnect by itself after a break' }));
    await waitFor(() => assert.deepEqual(shell.argsOf('set_lan_auto_repair'), [{ enabled: true }]));
    fireEvent.click(await waitFor(() => {
      const found = ui.tl.screen.getByRole('switch', { name: 'Connect when Tovaline starts' });
      assert.equal(found.disabled, false);
      return found;
    }));
    await waitFor(() => assert.deepEqual(shell.argsOf('set_lan_auto_connect'), [{ enabled: true }]));
    fireEvent.click(await ui.idleButton('Rejoin'));
    await waitFor(() => assert.deepEqual(shell.argsOf('rejoin_lan_group'), [{}]));

    fireEvent.click(await ui.idleButton('Forget room'));
    ui.tl.screen.getByText('This device leaves the room and forgets it: it no longer reconnects by itself. Paired devices stay trusted.');
    assert.deepEqual(shell.argsOf('forget_lan_group'), []);
    fireEvent.click(button('Forget'));
    await waitFor(() => assert.deepEqual(shell.argsOf('forget_lan_group'), [{}]));
    await waitFor(() => assert.equal(rereads.length, 4));
  });
});
