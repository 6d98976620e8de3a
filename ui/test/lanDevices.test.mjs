import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/lanDevicesEntry.ts');

const rule = { includeExisting: false, markedOnly: false, favorites: false, pins: false, groups: false, allGroups: true, groupKeys: [], wholeGroups: false, tagsEnabled: false, notes: false, allTags: true, tagNames: [] };
const scope = { selection: rule, images: true, ocr: true, favorites: true, annotations: true, paste: true, pasteText: true, pasteImages: true, pasteFavorites: true, files: false, fileFavorites: true, groups: false, pins: false, tags: false, notes: false, clipboardCollected: false, pasteGroups: false, pastePins: false, pasteTags: false, pasteNotes: false, pasteClipboardCollected: false, fileGroups: false, filePins: false, fileTags: false, fileNotes: false, fileClipboardCollected: false };
const status = (over = {}) => ({ state: 'stopped', deviceName: 'Desk', localPeerId: null, coordinatorPeerId: null, invitation: null, intervalSeconds: 5, scope, peers: [], lastSyncAt: null, error: null, sentChanges: 0, receivedChanges: 0, fileWarnings: [], selectionReport: null, ...over });
const device = (id, name, over = {}) => ({ id, name, platform: 'linux', online: true, availability: 'available', sameSession: false, peerId: null, previousGroupMember: false, canRejoin: false, ...over });
const discovery = (over = {}) => ({ enabled: true, activationConfigured: true, hasPreviousGroup: false, previousGroupId: null, autoRecoveryActive: false, autoRepair: false, repairPaused: false, repairState: 'idle', repairError: null, state: 'ready', deviceId: 'ffff0000', devices: [], invitations: [], error: null, autoConnect: false, autoConnectAvailable: true, autoConnectError: null, rememberedDevices: [], ...over });

// A back end keeping one status and one discovery state; `fail` makes a command refuse with a code.
function backend({ lan = status(), found = discovery(), fail = {} } = {}) {
  const state = { lan, found, fail };
  const refuse = (command) => {
    if (state.fail[command]) throw state.fail[command];
  };
  const shell = scriptedShell({
    get_lan_sync_status: () => state.lan,
    get_lan_discovery_status: () => state.found,
    invite_lan_device: ({ deviceId }) => {
      refuse('invite_lan_device');
      state.lan = { ...state.lan, state: 'hosting' };
      const target = state.found.devices.find((d) => d.id === deviceId);
      state.found = { ...state.found, invitations: [{ id: 'inv1', deviceId, deviceName: target.name, direction: 'outgoing', phase: 'sending', pairingCode: null, expiresAt: Date.now() + 60_000, revision: 0, scope, members: [], error: null, peerId: null }] };
      return state.found;
    },
    dismiss_lan_device: ({ deviceId }) => {
      refuse('dismiss_lan_device');
      state.found = { ...state.found, devices: state.found.devices.filter((d) => d.id !== deviceId) };
      return state.found;
    },
    rejoin_lan_group: () => {
      refuse('rejoin_lan_group');
      return state.found;
    },
    forget_lan_device: ({ deviceId }) => {
      refuse('forget_lan_device');
      state.found = { ...state.found, rememberedDevices: state.found.rememberedDevices.filter((d) => d.id !== deviceId) };
      return state.found;
    },
    forget_lan_devices: () => {
      refuse('forget_lan_devices');
      state.found = { ...state.found, rememberedDevices: [] };
      return state.found;
    },
    reset_lan_device_identity: () => {
      refuse('reset_lan_device_identity');
      state.lan = { ...state.lan, state: 'stopped' };
      state.found = { ...state.found, deviceId: '0000ffff', rememberedDevices: [] };
      return state.found;
    },
  });
  return { shell, state };
}

// The testing library's helpers, read once the suite has loaded it.
const screen = new Proxy({}, { get: (_, key) => ui.tl.screen[key] });
const fireEvent = new Proxy({}, { get: (_, key) => ui.tl.fireEvent[key] });
const waitFor = (...args) => ui.tl.waitFor(...args);
const within = (...args) => ui.tl.within(...args);
const show = (shell) => ui.render(shell, ui.h(ui.lib.SectionFrame, { section: 'devices' }));
const rows = (list) => within(screen.getByRole('list', { name: list })).queryAllByRole('listitem');
const rowOf = (list, name) => rows(list).find((li) => li.querySelector('.lan-device-name').textContent === name);
const dialog = () => screen.getByRole('dialog');

describe('devices found on the network', () => {
  it('lists online devices first with their marks and invites one with this device’s name and scope', async () => {
    ui.tl.cleanup();
    const { shell } = backend({
      found: discovery({
        devices: [device('c3', 'Attic', { online: false }), device('b2', 'Laptop'), device('a1', 'Kitchen', { sameSession: true, availability: 'busy', peerId: 'p1' })],
        rememberedDevices: [{ id: 'A1', name: 'Kitchen' }],
      }),
    });
    show(shell);
    await waitFor(() => assert.equal(rows('Devices found').length, 3));
    assert.deepEqual(rows('Devices found').map((li) => li.querySelector('.lan-device-name').textContent), ['Kitchen', 'Laptop', 'Attic']);
    const kitchen = rowOf('Devices found', 'Kitchen');
    assert.match(kitchen.textContent, /In this room/);
    assert.match(kitchen.textContent, /Trusted/, 'trusted whatever the case of its id');
    assert.equal(within(kitchen).queryByRole('button', { name: /Invite/ }), null, 'a device in the room is not invited again');
    assert.match(rowOf('Devices found', 'Attic').textContent, /Offline/);
    assert.equal(within(rowOf('Devices found', 'Attic')).queryByRole('button', { name: /Invite/ }), null);

    const reads = shell.argsOf('get_lan_discovery_status').length;
    fireEvent.click(screen.getByRole('button', { name: 'Invite “Laptop”' }));
    await waitFor(() => screen.getByText(/Invited “Laptop”/));
    assert.deepEqual(shell.argsOf('invite_lan_device'), [{ deviceId: 'b2', deviceName: 'Desk', scope }]);
    await waitFor(() => assert.ok(shell.argsOf('get_lan_discovery_status').length > reads, 'the state is read again after the command'));
    // Invited: no second invitation while the first is under way.
    await waitFor(() => assert.equal(screen.queryByRole('button', { name: 'Invite “Laptop”' }), null));
  });

  it('removes an offline device, and a refusal is told in a sentence and changes nothing', async () => {
    ui.tl.cleanup();
    const { shell, state } = backend({ found: discovery({ devices: [device('c3', 'Attic', { online: false }), device('d4', 'Cellar', { online: false })] }), fail: { dismiss_lan_device: 'SYNC_PAIR_ALREADY_PENDING' } });
    show(shell);
    await waitFor(() => screen.getByRole('button', { name: 'Remove the offline device “Attic” from the list' }));
    fireEvent.click(screen.getByRole('button', { name: 'Remove the offline device “Attic” from the list' }));
    const alert = await waitFor(() => screen.getByRole('alert'));
    assert.doesNotMatch(alert.textContent, /SYNC_/);
    assert.ok(alert.textContent.length > 20);
    assert.equal(rows('Devices found').length, 2);

    state.fail = {};
    fireEvent.click(await ui.idleButton('Remove the offline device “Cellar” from the list'));
    await waitFor(() => assert.deepEqual(rows('Devices found').map((li) => li.querySelector('.lan-device-name').textContent), ['Attic']));
    assert.deepEqual(shell.argsOf('dismiss_lan_device').at(-1), { deviceId: 'd4' });
  });

  it('rejoins the remembered group through a device that offers it', async () => {
    ui.tl.cleanup();
    const { shell } = backend({ found: discovery({ hasPreviousGroup: true, devices: [device('a1', 'Kitchen', { previousGroupMember: true, canRejoin: true })] }) });
    show(shell);
    await waitFor(() => screen.getByText('Remembered group'));
    fireEvent.click(screen.getByRole('button', { name: 'Rejoin the remembered group through “Kitchen”' }));
    await waitFor(() => assert.deepEqual(shell.argsOf('rejoin_lan_group'), [{ deviceId: 'a1' }]));
  });

  it('says when networking is off or nothing was found', async () => {
    ui.tl.cleanup();
    show(backend({ found: discovery({ enabled: false, state: 'disabled' }) }).shell);
    await waitFor(() => screen.getByText(/LAN networking is off/));
    ui.tl.cleanup();
    show(backend().shell);
    await waitFor(() => screen.getByText(/No other device found yet/));
  });
});

describe('trusted devices', () => {
  const trusted = [{ id: 'a1', name: 'Kitchen' }, { id: 'b2', name: 'Laptop' }];

  it('says before forgetting what it does on a host, on a member and with no room, and forgets only once confirmed', async () => {
    const cases = [
      ['hosting', /gives the room a new key\. “Laptop” can no longer join; the other trusted members that are connected move to the new key; members that are offline now must pair again/],
      ['connected', /only removes this device’s trust in “Laptop”\. The room and its host are not changed/],
      ['stopped', /stops trusting “Laptop” and no longer rejoins the remembered group through it/],
    ];
    for (const [lanState, consequence] of cases) {
      ui.tl.cleanup();
      const { shell } = backend({ lan: status({ state: lanState }), found: discovery({ rememberedDevices: trusted }) });
      show(shell);
      fireEvent.click(await waitFor(() => screen.getByRole('button', { name: 'Forget “Laptop”' })));
      await waitFor(() => assert.match(dialog().textContent, /Forget “Laptop”\?/));
      assert.match(dialog().textContent, consequence, lanState);
      fireEvent.click(within(dialog()).getByRole('button', { name: 'Cancel' }));
      await waitFor(() => assert.equal(screen.queryByRole('dialog'), null));
      assert.deepEqual(shell.argsOf('forget_lan_device'), [], 'cancelled: nothing sent');

      fireEvent.click(screen.getByRole('button', { name: 'Forget “Laptop”' }));
      fireEvent.click(within(await waitFor(dialog)).getByRole('button', { name: 'Forget' }));
      await waitFor(() => assert.deepEqual(rows('Trusted devices').map((li) => li.textContent), ['KitchenForget']));
      assert.deepEqual(shell.argsOf('forget_lan_device'), [{ deviceId: 'b2' }], lanState);
    }
  });

  it('forgets all trusted devices after a question that counts them', async () => {
    ui.tl.cleanup();
    const { shell } = backend({ lan: status({ state: 'hosting' }), found: discovery({ rememberedDevices: trusted }) });
    show(shell);
    await waitFor(() => screen.getByText(/2 trusted devices/));
    fireEvent.click(screen.getByRole('button', { name: 'Forget all' }));
    await waitFor(() => assert.match(dialog().textContent, /Forget all 2 trusted devices\?/));
    assert.match(dialog().textContent, /the room gets a new key: no forgotten device can join again/);
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Forget' }));
    await waitFor(() => screen.getByText(/No trusted device yet/));
    assert.deepEqual(shell.argsOf('forget_lan_devices'), [{}]);
    assert.equal(screen.queryByRole('button', { name: 'Forget all' }), null);
  });

  it('resets this device’s identity only once confirmed; a failure keeps the question open beside the reason', async () => {
    ui.tl.cleanup();
    const { shell, state } = backend({ lan: status({ state: 'hosting' }), found: discovery({ rememberedDevices: trusted }), fail: { reset_lan_device_identity: 'SYNC_TRUST_SAVE_FAILED' } });
    show(shell);
    fireEvent.click(await waitFor(() => screen.getByRole('button', { name: 'Reset this device’s identity' })));
    await waitFor(() => assert.match(dialog().textContent, /new device id, forgets every trusted device and the remembered group, and stops the LAN sync running now/));
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Reset' }));
    const alert = await waitFor(() => screen.getByRole('alert'));
    assert.doesNotMatch(alert.textContent, /SYNC_TRUST_SAVE_FAILED/);
    assert.ok(screen.getByRole('dialog'));
    assert.equal(rows('Trusted devices').length, 2);

    state.fail = {};
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Reset' }));
    await waitFor(() => screen.getByText('This device has a new identity.'));
    await waitFor(() => assert.equal(screen.queryByRole('dialog'), null));
    assert.equal(shell.argsOf('reset_lan_device_identity').length, 2);
    await waitFor(() => screen.getByText(/No trusted device yet/));
  });

  it('asks in Chinese with the member’s consequence', async () => {
    ui.tl.cleanup();
    const { shell } = backend({ lan: status({ state: 'connected' }), found: discovery({ rememberedDevices: trusted }) });
    const client = ui.lib.createClient(shell);
    ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: 'zh_CN' },
      ui.h(ui.lib.ClientContext.Provider, { value: client }, ui.h(ui.lib.SectionFrame, { section: 'devices' }))));
    fireEvent.click(await waitFor(() => screen.getByRole('button', { name: '忘记“Laptop”' })));
    await waitFor(() => assert.match(dialog().textContent, /只会删除本设备对“Laptop”的信任/));
  });
});
