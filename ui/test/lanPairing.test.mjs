import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { hexId, invitation, lanShell, lanState, offerChanges, peer, selectionRule } from '../testing/lanShell.mjs';

const ui = componentSuite('testing/lanDevicesEntry.ts');

const LAPTOP = hexId(0xb2);
const ATTIC = hexId(0xc3);
const offer = (over = {}) => invitation({ id: 'inv1', deviceId: LAPTOP, deviceName: 'Laptop', pairingCode: '042917', expiresAt: Date.now() + 45_000, revision: 3, scope: { paste: true, files: true }, members: [peer(hexId(0x51), 'Laptop'), peer(hexId(0x52), 'Attic')], ...over });
const fixture = ({ status, invitations = [offer()] } = {}) => {
  const state = lanState({ status, discovery: { invitations } });
  return { state, shell: lanShell(state) };
};

const screen = new Proxy({}, { get: (_, key) => ui.tl.screen[key] });
const fireEvent = new Proxy({}, { get: (_, key) => ui.tl.fireEvent[key] });
const waitFor = (...args) => ui.tl.waitFor(...args);
const show = (shell) => ui.render(shell, ui.h(ui.lib.SectionFrame, { section: 'pairing' }));
const card = (name) => screen.getByRole('listitem', { name });
const confirmButton = (name = 'Laptop') => screen.queryByRole('button', { name: `Confirm that the code of “${name}” matches` });

describe('pairing', () => {
  it('shows the code in large digits with the offer, and confirms with its revision, code and this device’s sending rule', async () => {
    ui.tl.cleanup();
    const sending = selectionRule({ markedOnly: true, favorites: true, notes: true, includeExisting: true });
    const { shell } = fixture({ status: { scope: { selection: sending } } });
    show(shell);
    const entry = await waitFor(() => card('“Laptop” invites this device into its room'));
    assert.ok(screen.getByRole('img', { name: 'Pairing code 0 4 2 9 1 7' }));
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
        ({ state }) => offerChanges(state, 'inv1', { pairingCode: '918273' }),
        { revision: 4, pairingCode: '918273', localSending: selectionRule() }],
      ['sending rule', 'What this device sends has changed. Check what it sends now and confirm again.',
        ({ state }) => { state.status.scope.selection = selectionRule({ pins: true, markedOnly: true }); },
        { revision: 3, pairingCode: '042917', localSending: selectionRule({ pins: true, markedOnly: true }) }],
    ];
    for (const [name, question, change, second] of cases) {
      ui.tl.cleanup();
      const setup = fixture();
      show(setup.shell);
      await waitFor(() => assert.ok(confirmButton()));
      // The change lands between the last read and the click.
      change(setup);
      fireEvent.click(confirmButton());
      await waitFor(() => screen.getByText(question));
      assert.match(screen.getByRole('alert').textContent, /confirm again/, name);
      if (second.pairingCode !== '042917') await waitFor(() => screen.getByRole('img', { name: `Pairing code ${second.pairingCode.split('').join(' ')}` }));
      if (name === 'sending rule') await waitFor(() => screen.getByText(/This device sends: marked records only \(pins\)/));
      fireEvent.click(await ui.idleButton('Confirm that the code of “Laptop” matches'));
      await waitFor(() => screen.getByText('Confirmed the code with “Laptop”.'));
      assert.deepEqual(setup.shell.argsOf('answer_lan_invitation').at(-1), { id: 'inv1', accept: true, ...second }, name);
      assert.equal(setup.shell.argsOf('answer_lan_invitation').length, 2, name);
    }
  });

  it('declines without a sending rule, and offers only decline while this device is in a room', async () => {
    ui.tl.cleanup();
    const { shell } = fixture({ status: { state: 'hosting', localPeerId: hexId(0x61) } });
    show(shell);
    await waitFor(() => screen.getByText('This device is in a room: stop it first to join another.'));
    assert.equal(confirmButton(), null);
    assert.doesNotMatch(card('“Laptop” invites this device into its room').textContent, /confirm only if it does/);
    fireEvent.click(screen.getByRole('button', { name: 'Decline the invitation of “Laptop”' }));
    await waitFor(() => screen.getByText('Declined the invitation of “Laptop”.'));
    assert.deepEqual(shell.argsOf('answer_lan_invitation'), [{ id: 'inv1', accept: false, revision: 3, pairingCode: '042917' }]);
    await waitFor(() => assert.match(card('“Laptop” invites this device into its room').textContent, /Declined/));
    assert.equal(screen.queryByRole('img', { name: /Pairing code/ }), null, 'an ended invitation shows no code');
  });

  it('has the host confirm its own invitation with the same code, or cancel it', async () => {
    ui.tl.cleanup();
    const room = Array.from({ length: 8 }, (_, i) => peer(hexId(0x70 + i), `Member ${i + 1}`));
    const outgoing = offer({ id: 'out1', direction: 'outgoing', revision: 7, pairingCode: '555120', members: room });
    const waiting = offer({ id: 'out2', deviceId: ATTIC, deviceName: 'Attic', direction: 'outgoing', phase: 'sending', pairingCode: null, revision: 0 });
    const { shell } = fixture({ status: { state: 'hosting', localPeerId: hexId(0x61) }, invitations: [waiting, outgoing] });
    show(shell);
    const entry = await waitFor(() => card('This device invites “Laptop” into its room'));
    assert.doesNotMatch(entry.textContent, /This device sends/, 'the host keeps its room: no rule is asked of it');
    assert.match(entry.textContent, /In the room: Member 1, Member 2, Member 3, Member 4, Member 5, Member 6 and 2 others/);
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
    show(fixture({ invitations: [offer({ phase: 'failed', pairingCode: null, error: 'SYNC_PAIR_DEVICE_BUSY' })] }).shell);
    // Shown as part of the entry, not announced: an ended entry stays listed for a while.
    const reason = await waitFor(() => card('“Laptop” invites this device into its room').querySelector('.lan-invitation-error'));
    assert.doesNotMatch(reason.textContent, /SYNC_PAIR_DEVICE_BUSY/);
    assert.ok(reason.textContent.length > 20);
    assert.equal(screen.queryByRole('alert'), null);
    assert.match(card('“Laptop” invites this device into its room').textContent, /Pairing failed/);
  });
});

describe('pairing countdown', () => {
  it('counts down each second and, once run out, takes away the code and the confirmation', async (t) => {
    ui.tl.cleanup();
    // Only the second ticks and the clock are faked: the testing library's own waiting stays real.
    t.mock.timers.enable({ apis: ['setInterval', 'Date'], now: 1_000_000 });
    const { shell } = fixture({ invitations: [offer({ expiresAt: 1_003_000 })] });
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

  it('stands still while the drawer is closed and shows the time left again when it opens', async (t) => {
    ui.tl.cleanup();
    t.mock.timers.enable({ apis: ['setInterval', 'Date'], now: 1_000_000 });
    const { shell } = fixture({ invitations: [offer({ expiresAt: 1_005_000 })] });
    const frame = (open) => ui.inEnglish(ui.lib.createClient(shell), ui.h(ui.lib.SectionFrame, { section: 'pairing', open }));
    const { rerender } = ui.tl.render(frame(false));
    await waitFor(() => assert.match(screen.getByRole('timer').textContent, /Ends in 0:05/));
    ui.tl.act(() => t.mock.timers.tick(2000));
    assert.match(screen.getByRole('timer').textContent, /Ends in 0:05/);
    rerender(frame(true));
    await waitFor(() => assert.match(screen.getByRole('timer').textContent, /Ends in 0:03/));
    ui.tl.act(() => t.mock.timers.tick(1000));
    assert.match(screen.getByRole('timer').textContent, /Ends in 0:02/);
    // Closed past its end: opened again, the entry has run out at once.
    rerender(frame(false));
    ui.tl.act(() => t.mock.timers.tick(5000));
    rerender(frame(true));
    await waitFor(() => assert.equal(screen.queryByRole('timer'), null));
    assert.equal(confirmButton(), null);
  });
});
