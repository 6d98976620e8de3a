import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/lanDevicesEntry.ts');

const rule = (over = {}) => ({ includeExisting: false, markedOnly: false, favorites: false, pins: false, groups: false, allGroups: true, groupKeys: [], wholeGroups: false, tagsEnabled: false, notes: false, allTags: true, tagNames: [], ...over });
const scope = (over = {}) => ({ selection: rule(), images: true, ocr: true, favorites: true, annotations: true, paste: true, pasteText: true, pasteImages: true, pasteFavorites: true, files: false, fileFavorites: false, groups: false, pins: false, tags: false, notes: false, clipboardCollected: false, pasteGroups: false, pastePins: false, pasteTags: false, pasteNotes: false, pasteClipboardCollected: false, fileGroups: false, filePins: false, fileTags: false, fileNotes: false, fileClipboardCollected: false, ...over });
const status = (over = {}) => ({ state: 'stopped', deviceName: 'Desk', localPeerId: null, coordinatorPeerId: null, invitation: null, intervalSeconds: 5, scope: scope(), peers: [], lastSyncAt: null, error: null, sentChanges: 0, receivedChanges: 0, fileWarnings: [], selectionReport: null, ...over });
const invitation = (over = {}) => ({ id: 'inv1', deviceId: 'a1', deviceName: 'Laptop', direction: 'incoming', phase: 'pending', pairingCode: '042917', expiresAt: Date.now() + 45_000, revision: 3, scope: scope({ files: true }), members: [{ id: 'p1', name: 'Laptop' }, { id: 'p2', name: 'Attic' }], error: null, peerId: null, ...over });
const discovery = (invitations) => ({ enabled: true, activationConfigured: true, hasPreviousGroup: false, previousGroupId: null, autoRecoveryActive: false, autoRepair: false, repairPaused: false, repairState: 'idle', repairError: null, state: 'ready', deviceId: 'ffff0000', devices: [], invitations, error: null, autoConnect: false, autoConnectAvailable: true, autoConnectError: null, rememberedDevices: [] });

// One status and one invitation table; an answer is checked as the back end checks it: revision,
// code and, on an incoming acceptance, the sending rule in force.
function backend({ lan = status(), invitations = [invitation()] } = {}) {
  const state = { lan, invitations };
  const entry = (id) => state.invitations.find((i) => i.id === id);
  const set = (id, change) => {
    state.invitations = state.invitations.map((i) => (i.id === id ? { ...i, ...change } : i));
  };
  const shell = scriptedShell({
    get_lan_sync_status: () => state.lan,
    get_lan_discovery_status: () => discovery(state.invitations),
    answer_lan_invitation: ({ id, accept, revision, pairingCode, localSending }) => {
      const found = entry(id);
      if (!found || found.phase !== 'pending') throw 'SYNC_PAIR_EXPIRED';
      if (accept && (revision !== found.revision || pairingCode !== found.pairingCode)) throw 'SYNC_PAIR_OFFER_CHANGED';
      if (accept && found.direction === 'incoming' && JSON.stringify(localSending) !== JSON.stringify(state.lan.scope.selection)) throw 'SYNC_LOCAL_SENDING_CHANGED';
      set(id, { phase: accept ? 'accepted' : 'declined', pairingCode: accept ? found.pairingCode : null });
      return discovery(state.invitations);
    },
    cancel_lan_invitation: ({ id }) => {
      set(id, { phase: 'cancelled', pairingCode: null });
      return discovery(state.invitations);
    },
  });
  return { shell, state, set };
}

const screen = new Proxy({}, { get: (_, key) => ui.tl.screen[key] });
const fireEvent = new Proxy({}, { get: (_, key) => ui.tl.fireEvent[key] });
const waitFor = (...args) => ui.tl.waitFor(...args);
const show = (shell) => ui.render(shell, ui.h(ui.lib.SectionFrame, { section: 'pairing' }));
const card = (name) => screen.getByRole('listitem', { name });
const confirmButton = (name = 'Laptop') => screen.queryByRole('button', { name: `Confirm that the code of “${name}” matches` });

describe('pairing', () => {
  it('shows the code in large digits with the offer, and confirms with its revision, code and this device’s sending rule', async () => {
    ui.tl.cleanup();
    const sending = rule({ markedOnly: true, favorites: true, notes: true, includeExisting: true });
    const { shell } = backend({ lan: status({ scope: scope({ selection: sending }) }) });
    show(shell);
    const entry = await waitFor(() => card('“Laptop” invites this device into its room'));
    assert.ok(screen.getByRole('img', { name: 'Pairing code 042917' }));
    assert.deepEqual([...entry.querySelectorAll('.lan-pairing-code-group')].map((g) => g.textContent), ['042', '917']);
    assert.match(entry.textContent, /Check that the screen of “Laptop” shows the same code/);
    assert.match(entry.textContent, /In the room: Laptop, Attic/);
    assert.match(entry.textContent, /Shares: images, snippets, files/);
    assert.match(entry.textContent, /This device sends: marked records only \(favourites, notes\), the records kept already too/);
    assert.match(entry.textContent, /Ends in 0:4\d/);

    fireEvent.click(confirmButton());
    await waitFor(() => screen.getByText('Confirmed the code with “Laptop”.'));
    assert.deepEqual(shell.argsOf('answer_lan_invitation'), [{ id: 'inv1', accept: true, revision: 3, pairingCode: '042917', localSending: sending }]);
    await waitFor(() => assert.match(card('“Laptop” invites this device into its room').textContent, /Confirmed here, waiting for the other device/));
    assert.equal(confirmButton(), null);
  });

  it('reads again and asks again when the offer or this device’s sending rule changed meanwhile', async () => {
    const cases = [
      ['offer', 'The other device changed its invitation. Compare the new code and confirm again.',
        ({ set }) => set('inv1', { revision: 4, pairingCode: '918273' }),
        { revision: 4, pairingCode: '918273', localSending: rule() }],
      ['sending rule', 'What this device sends has changed. Check what it sends now and confirm again.',
        ({ state }) => { state.lan = status({ scope: scope({ selection: rule({ pins: true, markedOnly: true }) }) }); },
        { revision: 3, pairingCode: '042917', localSending: rule({ pins: true, markedOnly: true }) }],
    ];
    for (const [name, question, change, second] of cases) {
      ui.tl.cleanup();
      const fixture = backend();
      show(fixture.shell);
      await waitFor(() => assert.ok(confirmButton()));
      // The change lands between the last read and the click.
      change(fixture);
      fireEvent.click(confirmButton());
      await waitFor(() => screen.getByText(question));
      assert.match(screen.getByRole('alert').textContent, /confirm again/, name);
      if (second.pairingCode !== '042917') await waitFor(() => screen.getByRole('img', { name: `Pairing code ${second.pairingCode}` }));
      if (name === 'sending rule') await waitFor(() => screen.getByText(/This device sends: marked records only \(pins\)/));
      fireEvent.click(await ui.idleButton('Confirm that the code of “Laptop” matches'));
      await waitFor(() => screen.getByText('Confirmed the code with “Laptop”.'));
      assert.deepEqual(fixture.shell.argsOf('answer_lan_invitation').at(-1), { id: 'inv1', accept: true, ...second }, name);
      assert.equal(fixture.shell.argsOf('answer_lan_invitation').length, 2, name);
    }
  });

  it('declines without a sending rule, and offers only decline while this device is in a room', async () => {
    ui.tl.cleanup();
    const { shell } = backend({ lan: status({ state: 'hosting', localPeerId: 'me' }) });
    show(shell);
    await waitFor(() => screen.getByText('This device is in a room: stop it first to join another.'));
    assert.equal(confirmButton(), null);
    fireEvent.click(screen.getByRole('button', { name: 'Decline the invitation of “Laptop”' }));
    await waitFor(() => screen.getByText('Declined the invitation of “Laptop”.'));
    assert.deepEqual(shell.argsOf('answer_lan_invitation'), [{ id: 'inv1', accept: false, revision: 3, pairingCode: '042917' }]);
    await waitFor(() => assert.match(card('“Laptop” invites this device into its room').textContent, /Declined/));
    assert.equal(screen.queryByRole('img', { name: /Pairing code/ }), null, 'an ended invitation shows no code');
  });

  it('has the host confirm its own invitation with the same code, or cancel it', async () => {
    ui.tl.cleanup();
    const outgoing = invitation({ id: 'out1', direction: 'outgoing', revision: 7, pairingCode: '555120' });
    const waiting = invitation({ id: 'out2', deviceId: 'b2', deviceName: 'Attic', direction: 'outgoing', phase: 'sending', pairingCode: null, revision: 0 });
    const { shell } = backend({ lan: status({ state: 'hosting', localPeerId: 'me' }), invitations: [waiting, outgoing] });
    show(shell);
    const entry = await waitFor(() => card('This device invites “Laptop” into its room'));
    assert.doesNotMatch(entry.textContent, /This device sends/, 'the host keeps its room: no rule is asked of it');
    assert.match(card('This device invites “Attic” into its room').textContent, /The pairing code shows here once the other device answers/);
    assert.deepEqual(screen.getAllByRole('listitem').map((li) => li.getAttribute('aria-label')), ['This device invites “Laptop” into its room', 'This device invites “Attic” into its room'], 'the one waiting for an answer first');

    fireEvent.click(confirmButton());
    await waitFor(() => assert.equal(shell.argsOf('answer_lan_invitation').length, 1));
    assert.deepEqual(shell.argsOf('answer_lan_invitation')[0], { id: 'out1', accept: true, revision: 7, pairingCode: '555120' });

    fireEvent.click(await ui.idleButton('Cancel the invitation to “Attic”'));
    await waitFor(() => screen.getByText('Cancelled the invitation to “Attic”.'));
    assert.deepEqual(shell.argsOf('cancel_lan_invitation'), [{ id: 'out2' }]);
    await waitFor(() => assert.equal(screen.queryByRole('button', { name: 'Cancel the invitation to “Attic”' }), null));
  });

  it('shows why an invitation failed in a sentence', async () => {
    ui.tl.cleanup();
    show(backend({ invitations: [invitation({ phase: 'failed', pairingCode: null, error: 'SYNC_PAIR_DEVICE_BUSY' })] }).shell);
    const alert = await waitFor(() => screen.getByRole('alert'));
    assert.doesNotMatch(alert.textContent, /SYNC_PAIR_DEVICE_BUSY/);
    assert.match(card('“Laptop” invites this device into its room').textContent, /Pairing failed/);
  });
});

describe('pairing countdown', () => {
  it('counts down each second and, once run out, takes away the code and the confirmation', async (t) => {
    ui.tl.cleanup();
    // Only the second ticks and the clock are faked: the testing library's own waiting stays real.
    t.mock.timers.enable({ apis: ['setInterval', 'Date'], now: 1_000_000 });
    const { shell } = backend({ invitations: [invitation({ expiresAt: 1_003_000 })] });
    show(shell);
    await waitFor(() => assert.match(screen.getByRole('timer').textContent, /Ends in 0:03/));
    ui.tl.act(() => t.mock.timers.tick(1000));
    assert.match(screen.getByRole('timer').textContent, /Ends in 0:02/);
    ui.tl.act(() => t.mock.timers.tick(1000));
    assert.match(screen.getByRole('timer').textContent, /Ends in 0:01/);
    assert.ok(confirmButton());
    ui.tl.act(() => t.mock.timers.tick(1000));
    assert.equal(screen.queryByRole('timer'), null);
    assert.equal(confirmButton(), null);
    assert.equal(screen.queryByRole('img', { name: /Pairing code/ }), null);
    assert.match(card('“Laptop” invites this device into its room').textContent, /Ran out of time: invite again\./);
    assert.deepEqual(shell.argsOf('answer_lan_invitation'), []);
  });
});
