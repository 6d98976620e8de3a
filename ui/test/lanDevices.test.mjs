import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { device, failNext, hexId, lanShell, lanState, peer } from '../testing/lanShell.mjs';

const ui = componentSuite('testing/lanDevicesEntry.ts');

const KITCHEN = hexId(0xa1);
const LAPTOP = hexId(0xb2);
const ATTIC = hexId(0xc3);
const CELLAR = hexId(0xd4);

// The testing library's helpers, read once the suite has loaded it.
const screen = new Proxy({}, { get: (_, key) => ui.tl.screen[key] });
const fireEvent = new Proxy({}, { get: (_, key) => ui.tl.fireEvent[key] });
const waitFor = (...args) => ui.tl.waitFor(...args);
const within = (...args) => ui.tl.within(...args);

const show = (shell, language) => {
  const element = ui.h(ui.lib.SectionFrame, { section: 'devices' });
  if (!language) return ui.render(shell, element);
  return ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
    ui.h(ui.lib.ClientContext.Provider, { value: ui.lib.createClient(shell) }, element)));
};
const rows = (list) => within(screen.getByRole('list', { name: list })).queryAllByRole('listitem');
const names = (list) => rows(list).map((li) => li.querySelector('.lan-device-name').textContent);
const rowOf = (list, name) => rows(list).find((li) => li.querySelector('.lan-device-name').textContent === name);
const dialog = () => screen.getByRole('dialog');

describe('devices found on the network', () => {
  it('lists online devices first with their marks and invites one with this device’s name and scope', async () => {
    ui.tl.cleanup();
    const state = lanState({
      status: { deviceName: 'Desk', scope: { files: true, selection: { markedOnly: true, pins: true } } },
      discovery: {
        devices: [
          device({ id: ATTIC, name: 'Attic', online: false }),
          device({ id: LAPTOP, name: 'Laptop', platform: 'linux' }),
          device({ id: KITCHEN, name: 'Kitchen', sameSession: true, availability: 'busy', peerId: hexId(0x51) }),
        ],
        rememberedDevices: [peer(KITCHEN.toUpperCase(), 'Kitchen')],
      },
    });
    const shell = lanShell(state);
    show(shell);
    await waitFor(() => assert.deepEqual(names('Devices found'), ['Kitchen', 'Laptop', 'Attic']));
    const kitchen = rowOf('Devices found', 'Kitchen');
    assert.match(kitchen.textContent, /In this room/);
    assert.doesNotMatch(kitchen.textContent, /In another room/, 'busy in this very room');
    assert.match(kitchen.textContent, /Trusted/, 'trusted whatever the case of its id');
    assert.equal(within(kitchen).queryByRole('button', { name: /Invite/ }), null, 'a device in the room is not invited again');
    assert.match(rowOf('Devices found', 'Laptop').textContent, /Linux · Online · Can be invited/);
    assert.match(rowOf('Devices found', 'Attic').textContent, /Offline/);
    assert.equal(within(rowOf('Devices found', 'Attic')).queryByRole('button', { name: /Invite/ }), null);

    const scope = structuredClone(state.status.scope);
    const reads = shell.argsOf('get_lan_discovery_status').length;
    fireEvent.click(screen.getByRole('button', { name: 'Invite “Laptop”' }));
    await waitFor(() => screen.getByText(/Invited “Laptop”/));
    assert.deepEqual(shell.argsOf('invite_lan_device'), [{ deviceId: LAPTOP, deviceName: 'Desk', scope }]);
    await waitFor(() => assert.ok(shell.argsOf('get_lan_discovery_status').length > reads, 'the state is read again after the command'));
    // Invited: no second invitation while the first is under way, and the row says why.
    await waitFor(() => assert.equal(screen.queryByRole('button', { name: 'Invite “Laptop”' }), null));
    assert.match(rowOf('Devices found', 'Laptop').textContent, /Pairing/);
    assert.doesNotMatch(rowOf('Devices found', 'Laptop').textContent, /Can be invited/);
  });

  it('offers no invitation on a member, and tells a refused invitation in a sentence', async () => {
    ui.tl.cleanup();
    const member = lanState({ status: { state: 'connected', localPeerId: hexId(0x52) }, discovery: { devices: [device({ id: LAPTOP, name: 'Laptop' })] } });
    show(lanShell(member));
    await waitFor(() => assert.deepEqual(names('Devices found'), ['Laptop']));
    assert.equal(screen.queryByRole('button', { name: 'Invite “Laptop”' }), null);
    assert.match(rowOf('Devices found', 'Laptop').textContent, /Online · Available/);

    ui.tl.cleanup();
    const state = lanState({ discovery: { devices: [device({ id: LAPTOP, name: 'Laptop' })] } });
    failNext(state, 'invite_lan_device', 'SYNC_PAIR_QUEUE_FULL');
    show(lanShell(state));
    fireEvent.click(await waitFor(() => screen.getByRole('button', { name: 'Invite “Laptop”' })));
    const alert = await waitFor(() => screen.getByRole('alert'));
    assert.doesNotMatch(alert.textContent, /SYNC_/);
    assert.equal(state.discovery.invitations.length, 0);
    assert.ok(await ui.idleButton('Invite “Laptop”'), 'it can be invited again');
  });

  it('removes an offline device, and a refusal is told in a sentence and changes nothing', async () => {
    ui.tl.cleanup();
    const state = lanState({ discovery: { devices: [device({ id: ATTIC, name: 'Attic', online: false }), device({ id: CELLAR, name: 'Cellar', online: false })] } });
    failNext(state, 'dismiss_lan_device', 'SYNC_PAIR_ALREADY_PENDING');
    const shell = lanShell(state);
    show(shell);
    fireEvent.click(await waitFor(() => screen.getByRole('button', { name: 'Remove the offline device “Attic” from the list' })));
    const alert = await waitFor(() => screen.getByRole('alert'));
    assert.doesNotMatch(alert.textContent, /SYNC_/);
    assert.ok(alert.textContent.length > 20);
    assert.deepEqual(names('Devices found'), ['Attic', 'Cellar']);

    fireEvent.click(await ui.idleButton('Remove the offline device “Cellar” from the list'));
    await waitFor(() => assert.deepEqual(names('Devices found'), ['Attic']));
    assert.deepEqual(shell.argsOf('dismiss_lan_device'), [{ deviceId: ATTIC }, { deviceId: CELLAR }]);
  });

  it('rejoins the remembered group through a device that offers it', async () => {
    ui.tl.cleanup();
    const state = lanState({ discovery: { hasPreviousGroup: true, devices: [device({ id: KITCHEN, name: 'Kitchen', previousGroupMember: true, canRejoin: true })] } });
    show(lanShell(state));
    await waitFor(() => screen.getByText('Remembered group'));
    fireEvent.click(screen.getByRole('button', { name: 'Rejoin the remembered group through “Kitchen”' }));
    await waitFor(() => assert.deepEqual(state.rejoins, [KITCHEN]));
  });

  it('says when networking is off or nothing was found', async () => {
    ui.tl.cleanup();
    show(lanShell(lanState({ discovery: { enabled: false, state: 'disabled' } })));
    await waitFor(() => screen.getByText(/LAN networking is off/));
    ui.tl.cleanup();
    show(lanShell(lanState()));
    await waitFor(() => screen.getByText(/No other device found yet/));
  });
});

describe('trusted devices', () => {
  const trusted = () => [peer(KITCHEN, 'Kitchen'), peer(LAPTOP, 'Laptop')];

  it('says before forgetting what it does on a host, on a member and with no room, and forgets only once confirmed', async () => {
    const cases = [
      ['hosting', /gives the room a new key\. “Laptop” can no longer join; the other trusted members that are connected move to the new key; members that are offline now must pair again/],
      ['connected', /only removes this device’s trust in “Laptop”\. The room and its host are not changed/],
      ['stopped', /stops trusting “Laptop” and no longer rejoins the remembered group through it/],
    ];
    for (const [lanStateName, consequence] of cases) {
      ui.tl.cleanup();
      const state = lanState({ status: { state: lanStateName }, discovery: { rememberedDevices: trusted() } });
      const shell = lanShell(state);
      show(shell);
      fireEvent.click(await waitFor(() => screen.getByRole('button', { name: 'Forget “Laptop”' })));
      await waitFor(() => assert.match(dialog().textContent, /Forget “Laptop”\?/));
      assert.match(dialog().textContent, consequence, lanStateName);
      fireEvent.click(within(dialog()).getByRole('button', { name: 'Cancel' }));
      await waitFor(() => assert.equal(screen.queryByRole('dialog'), null));
      assert.deepEqual(shell.argsOf('forget_lan_device'), [], 'cancelled: nothing sent');

      fireEvent.click(screen.getByRole('button', { name: 'Forget “Laptop”' }));
      fireEvent.click(within(await waitFor(dialog)).getByRole('button', { name: 'Forget' }));
      await waitFor(() => assert.deepEqual(names('Trusted devices'), ['Kitchen']));
      assert.deepEqual(shell.argsOf('forget_lan_device'), [{ deviceId: LAPTOP }], lanStateName);
    }
  });

  it('forgets all trusted devices after a question that counts them', async () => {
    ui.tl.cleanup();
    const shell = lanShell(lanState({ status: { state: 'hosting' }, discovery: { rememberedDevices: trusted() } }));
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
    const state = lanState({ status: { state: 'hosting' }, discovery: { rememberedDevices: trusted() } });
    failNext(state, 'reset_lan_device_identity', 'SYNC_TRUST_SAVE_FAILED');
    const shell = lanShell(state);
    const before = state.discovery.deviceId;
    show(shell);
    fireEvent.click(await waitFor(() => screen.getByRole('button', { name: 'Reset this device’s identity' })));
    await waitFor(() => assert.match(dialog().textContent, /new device id, forgets every trusted device and the remembered group, and stops the LAN sync running now/));
    assert.match(dialog().textContent, /The room this device hosts stops, and every member is disconnected\./);
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Reset' }));
    const alert = await waitFor(() => screen.getByRole('alert'));
    assert.doesNotMatch(alert.textContent, /SYNC_TRUST_SAVE_FAILED/);
    assert.ok(screen.getByRole('dialog'));
    assert.equal(rows('Trusted devices').length, 2);

    fireEvent.click(await waitFor(() => within(dialog()).getByRole('button', { name: 'Reset' })));
    await waitFor(() => screen.getByText('This device has a new identity.'));
    await waitFor(() => assert.equal(screen.queryByRole('dialog'), null));
    assert.equal(shell.argsOf('reset_lan_device_identity').length, 2);
    assert.notEqual(state.discovery.deviceId, before);
    await waitFor(() => screen.getByText(/No trusted device yet/));
  });

  it('asks in Chinese with the member’s consequence', async () => {
    ui.tl.cleanup();
    show(lanShell(lanState({ status: { state: 'connected' }, discovery: { rememberedDevices: trusted() } })), 'zh_CN');
    fireEvent.click(await waitFor(() => screen.getByRole('button', { name: '忘记“Laptop”' })));
    await waitFor(() => assert.match(dialog().textContent, /只会删除本设备对“Laptop”的信任/));
    assert.match(screen.getByText(/2 台已信任的设备/).textContent, /2/);
  });
});
