import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { failNext, hexId, lanShell, lanState, lanStatus, liveText, liveTextArrives, peer, ROOM, roomOfThree } from '../testing/lanShell.mjs';

const ui = componentSuite('testing/lanLiveEntry.ts');

// Timers run by hand: `run()` fires what is due, in order.
function handTimers() {
  const pending = new Map();
  let next = 1;
  return {
    setTimeout: (fn, ms) => {
      pending.set(next, { fn, ms });
      return next++;
    },
    clearTimeout: (id) => pending.delete(id),
    get count() {
      return pending.size;
    },
    delays: () => [...pending.values()].map((p) => p.ms),
    run: () => {
      const due = [...pending.entries()];
      pending.clear();
      for (const [, p] of due) p.fn();
    },
  };
}

// A sender over hand timers whose sends answer when the test says so.
function senderRig({ session = { localPeerId: 'self', targets: ['a'] } } = {}) {
  const timers = handTimers();
  const sends = [];
  const outcomes = [];
  const rig = { timers, sends, outcomes, session };
  rig.sender = new ui.lib.LiveTextSender({
    session: () => rig.session,
    send: (update) => new Promise((resolve, reject) => sends.push({ update, resolve, reject })),
    sent: (update) => outcomes.push(['sent', update.revision]),
    failed: (update, error) => outcomes.push(['failed', update.revision, error]),
  }, timers);
  // Lets the answered send's handlers run.
  rig.settle = () => new Promise((resolve) => setImmediate(resolve));
  return rig;
}

describe('live text sending', () => {
  it('sends the newest text once typing pauses, with rising revisions', async () => {
    const rig = senderRig();
    rig.sender.typed('h');
    rig.sender.typed('he');
    rig.sender.typed('hey');
    assert.equal(rig.sends.length, 0, 'nothing leaves before the pause');
    assert.deepEqual(rig.timers.delays(), [ui.lib.LIVE_TEXT_DEBOUNCE_MS], 'each key press restarts the one pause');
    rig.timers.run();
    assert.deepEqual(rig.sends.map((s) => s.update), [{ localPeerId: 'self', text: 'hey', targets: ['a'], revision: 1, manual: false }]);
    rig.sends[0].resolve(null);
    await rig.settle();
    rig.sender.typed('hey you');
    rig.timers.run();
    assert.deepEqual(rig.sends.map((s) => [s.update.text, s.update.revision]), [['hey', 1], ['hey you', 2]]);
    assert.equal(rig.sender.revision, 2);
  });

  it('keeps one send in flight and folds what was typed meanwhile into one later send', async () => {
    const rig = senderRig();
    rig.sender.typed('one');
    rig.timers.run();
    rig.sender.typed('one t');
    rig.timers.run();
    rig.sender.typed('one two');
    rig.timers.run();
    assert.equal(rig.sends.length, 1, 'the second waits for the first answer');
    assert.equal(rig.sender.waiting, true);
    rig.sends[0].resolve(null);
    await rig.settle();
    assert.deepEqual(rig.sends.map((s) => [s.update.text, s.update.revision]), [['one', 1], ['one two', 2]]);
    rig.sends[1].resolve(null);
    await rig.settle();
    assert.deepEqual(rig.outcomes, [['sent', 1], ['sent', 2]]);
    assert.equal(rig.sender.waiting, false);
  });

  it('sends at once by hand, past the pending pause, marked manual', () => {
    const rig = senderRig();
    rig.sender.typed('draft');
    rig.sender.flush('draft!', true);
    assert.equal(rig.timers.count, 0, 'the pause is dropped');
    assert.deepEqual(rig.sends.map((s) => s.update), [{ localPeerId: 'self', text: 'draft!', targets: ['a'], revision: 1, manual: true }]);
  });

  it('reports a failure and goes on sending with a higher revision', async () => {
    const rig = senderRig();
    rig.sender.typed('x');
    rig.timers.run();
    rig.sends[0].reject('SYNC_TRANSFER_TARGET_LEFT');
    await rig.settle();
    assert.deepEqual(rig.outcomes, [['failed', 1, 'SYNC_TRANSFER_TARGET_LEFT']]);
    rig.sender.typed('xy');
    rig.timers.run();
    assert.deepEqual(rig.sends.map((s) => s.update.revision), [1, 2]);
  });

  it('sends nothing while no room runs, and nothing once stopped', async () => {
    const rig = senderRig({ session: null });
    rig.sender.typed('lost');
    rig.timers.run();
    rig.sender.flush('lost', true);
    assert.equal(rig.sends.length, 0);
    assert.equal(rig.sender.revision, 0, 'no revision is used up');
    rig.session = { localPeerId: 'self', targets: ['a'] };
    rig.sender.typed('kept');
    rig.sender.stop();
    assert.equal(rig.timers.count, 0);
    rig.sender.typed('after');
    rig.sender.flush('after', true);
    assert.equal(rig.sends.length, 0);
  });
});

describe('live text rules', () => {
  it('refuses a text over 4 MiB of UTF-8 and a send to nobody', () => {
    const cases = [
      ['', ['a'], null],
      ['x'.repeat(ui.lib.LIVE_TEXT_MAX_BYTES), ['a'], null],
      ['x'.repeat(ui.lib.LIVE_TEXT_MAX_BYTES + 1), ['a'], 'tooLong'],
      // Three bytes a character: under the limit in characters, over it in bytes.
      ['中'.repeat(ui.lib.LIVE_TEXT_MAX_BYTES / 3 + 1), ['a'], 'tooLong'],
      ['hello', [], 'noTargets'],
      ['x'.repeat(ui.lib.LIVE_TEXT_MAX_BYTES + 1), [], 'tooLong'],
    ];
    for (const [text, targets, expected] of cases) {
      assert.equal(ui.lib.liveTextProblem(text, targets), expected, `${text.length} characters to ${targets.length}`);
    }
  });

  it('offers every other member once and keeps chosen all but the switched-off ones', () => {
    const peers = [{ id: 'host', name: 'Desk' }, { id: 'self', name: 'Laptop' }, { id: 'b', name: 'Studio' }, { id: 'b', name: 'Studio' }];
    const members = ui.lib.liveTextMembers(peers, 'self');
    assert.deepEqual(members.map((m) => m.id), ['host', 'b']);
    assert.deepEqual(ui.lib.liveTextTargets(members, new Set()), ['host', 'b']);
    assert.deepEqual(ui.lib.liveTextTargets(members, new Set(['host', 'gone'])), ['b']);
  });

  it('tells a member list changed only when a device, its name or its place did', () => {
    const list = () => [{ id: 'a', name: 'Desk' }, { id: 'b', name: 'Studio' }];
    const cases = [
      ['the same list', (l) => l, true],
      ['a fresh copy of the same devices', () => list(), true],
      ['a device renamed', () => [{ id: 'a', name: 'Desk' }, { id: 'b', name: 'Studio 2' }], false],
      ['a device gone', () => [{ id: 'a', name: 'Desk' }], false],
      ['a device joined', () => [...list(), { id: 'c', name: 'Tablet' }], false],
      ['the same devices in another order', () => list().reverse(), false],
      ['names swapped between ids', () => [{ id: 'a', name: 'Studio' }, { id: 'b', name: 'Desk' }], false],
    ];
    for (const [name, other, expected] of cases) {
      const before = list();
      assert.equal(ui.lib.sameMembers(before, other(before)), expected, name);
      assert.equal(ui.lib.membersKey(before) === ui.lib.membersKey(other(before)), expected, `${name} (key)`);
    }
  });

  it('keeps a received text with the room session it came in', () => {
    const key = (localPeerId, coordinatorPeerId) => ui.lib.liveTextSession({ localPeerId, coordinatorPeerId });
    assert.equal(key(null, null), null, 'no room, no session');
    const cases = [
      ['the same room read again', ['self', 'host'], ['self', 'host'], true],
      ['another host, this device’s id unchanged', ['self', 'host'], ['self', 'other host'], false],
      ['this device joined again under a new id', ['self', 'host'], ['self 2', 'host'], false],
    ];
    for (const [name, a, b, same] of cases) assert.equal(key(...a) === key(...b), same, name);
  });

  it('shows another device’s newest text, never this device’s own echo', () => {
    const text = (version, source, extra = {}) => ({ version, text: `v${version}`, sourcePeerId: source, sourceName: source, historySaved: false, receivedAt: 1, ...extra });
    const shown = text(5, 'a');
    const cases = [
      ['the first received text', null, text(1, 'a'), text(1, 'a')],
      ['a newer one', shown, text(6, 'b'), text(6, 'b')],
      ['an older one', shown, text(4, 'a'), shown],
      ['the same one, now saved in history', shown, text(5, 'a', { historySaved: true }), text(5, 'a', { historySaved: true })],
      ['this device’s own text', shown, text(9, 'self'), shown],
      ['nothing read', shown, null, shown],
    ];
    for (const [name, before, next, expected] of cases) assert.deepEqual(ui.lib.nextReceived(before, next, 'self'), expected, name);
  });
});

// A member of a room of three, as the scripted back end keeps it; sending as you type is on, as
// it is on a fresh install.
const { SELF, HOST, STUDIO } = ROOM;
function backEnd({ status = roomOfThree(), ...over } = {}) {
  return lanShell(lanState({ status, realtimeEnabled: true, ...over }), { write_clipboard_text: () => true });
}
const fromDesk = (extra = {}) => liveText({ version: 3, text: 'from the desk', sourcePeerId: HOST, sourceName: 'Desk PC', historySaved: true, receivedAt: Date.UTC(2026, 0, 2, 3, 4, 5), ...extra });

// The panel as the drawer hands it the status; `rerender` hands it the status the back end holds
// now, as the drawer's next read does.
function renderPanel(shell, props = {}) {
  const rereads = [];
  const client = ui.lib.createClient(shell);
  const propsNow = () => ({ status: structuredClone(shell.state.status), discovery: null, applyStatus: () => {}, reread: () => rereads.push(1), compact: false, ...props });
  const view = ui.tl.render(ui.inEnglish(client, ui.h(ui.lib.LiveTextSection, propsNow())));
  const rerender = () => view.rerender(ui.inEnglish(client, ui.h(ui.lib.LiveTextSection, propsNow())));
  return { view, rerender, rereads };
}

const box = () => ui.tl.screen.getByRole('textbox', { name: 'Live text to send' });
const type = (text) => ui.tl.fireEvent.change(box(), { target: { value: text } });
const sent = (shell) => shell.state.liveUpdates;

describe('live text panel', () => {
  it('asks for a room and another member before anything is sent, and reads nothing meanwhile', async () => {
    ui.tl.cleanup();
    const shell = backEnd({ status: lanStatus() });
    const { view } = renderPanel(shell);
    assert.ok(view.getByText('Host or join a room to send live text to your other devices.'));
    assert.equal(view.queryByRole('textbox'), null);
    assert.ok(view.getByText('No text has come from another device yet.'));
    view.unmount();

    // Hosting alone: there is nobody to send to and nothing to read yet.
    const alone = backEnd({ status: { state: 'hosting', localPeerId: SELF, coordinatorPeerId: SELF, peers: [peer(SELF, 'Laptop')] } });
    const second = renderPanel(alone);
    assert.ok(second.view.getByText('No other device is in the room yet.'));
    assert.equal(second.view.getByRole('button', { name: 'Send now' }).disabled, true);
    assert.deepEqual([...shell.argsOf('get_lan_live_text'), ...alone.argsOf('get_lan_live_text')], []);
  });

  it('sends what is typed to the chosen members, each send with a higher revision', async () => {
    ui.tl.cleanup();
    const shell = backEnd();
    const { view } = renderPanel(shell);
    const group = view.getByRole('group', { name: 'Send to' });
    const choices = ui.tl.within(group).getAllByRole('checkbox');
    assert.deepEqual(choices.map((c) => c.closest('label').textContent), ['Desk PC', 'Studio Mac'], 'every member but this device');
    type('hello');
    await ui.tl.waitFor(() => assert.equal(sent(shell).length, 1));
    assert.deepEqual(sent(shell)[0], { localPeerId: SELF, text: 'hello', targets: [HOST, STUDIO], revision: 1, manual: false, automationVersion: 0 });
    await view.findByText('Sent to 2 devices');

    ui.tl.fireEvent.click(choices[1]);
    await ui.tl.waitFor(() => assert.equal(sent(shell).length, 2));
    type('hello there');
    await ui.tl.waitFor(() => assert.equal(sent(shell).at(-1).text, 'hello there'));
    assert.deepEqual(sent(shell).at(-1).targets, [HOST], 'the switched-off member is left out');
    assert.deepEqual(sent(shell).map((s) => s.revision), sent(shell).map((_, i) => i + 1));
    await view.findByText('Sent to 1 device');
  });

  it('draws the device list again only when the members or the choice changed', async () => {
    ui.tl.cleanup();
    const shell = backEnd();
    const { view, rerender } = renderPanel(shell);
    const group = view.getByRole('group', { name: 'Send to' });
    assert.match(view.getByText(/devices chosen$/).textContent, /^Send to · 2 of 2 devices chosen$/);
    // A box drawn again is set back to its chosen state: a mark left on the box shows whether
    // React drew it. A changed device draws its own row alone.
    const cases = [
      ['a status read with a fresh copy of the same members', 'Desk PC', () => rerender(), false],
      ['typing in the text box', 'Desk PC', () => type('typing'), false],
      ['another device renamed', 'Desk PC', () => {
        shell.state.status.peers[2].name = 'Studio Mini';
        rerender();
      }, false],
      ['a device joined', 'Desk PC', () => {
        shell.state.status.peers.push(peer(hexId(0xc2), 'Tablet'));
        rerender();
      }, false],
      ['the device itself renamed', 'Studio Mini', () => {
        shell.state.status.peers[2].name = 'Studio';
        rerender();
      }, true],
    ];
    for (const [name, row, change, redrawn] of cases) {
      const box = ui.tl.within(group).getByRole('checkbox', { name: row });
      box.checked = false;
      ui.tl.act(change);
      assert.equal(box.checked, redrawn, name);
      box.checked = true;
    }
    shell.state.status.peers[2].name = 'Studio Mini';
    rerender();
    assert.deepEqual(ui.tl.within(group).getAllByRole('checkbox').map((c) => c.closest('label').textContent), ['Desk PC', 'Studio Mini', 'Tablet']);
    // Keyboard: each box is focusable and switches with a click as Space does.
    const tablet = ui.tl.within(group).getByRole('checkbox', { name: 'Tablet' });
    tablet.focus();
    assert.equal(document.activeElement, tablet);
    ui.tl.fireEvent.click(tablet);
    assert.equal(tablet.checked, false);
    assert.ok(view.getByText('Send to · 2 of 3 devices chosen'));
  });

  it('sends by hand with Ctrl+Enter, and sends nothing too long or to nobody', async () => {
    ui.tl.cleanup();
    const shell = backEnd();
    const { view } = renderPanel(shell);
    ui.tl.fireEvent.change(box(), { target: { value: 'now' } });
    ui.tl.fireEvent.keyDown(box(), { key: 'Enter', ctrlKey: true });
    await ui.tl.waitFor(() => assert.equal(sent(shell).length, 1));
    assert.deepEqual(sent(shell), [{ localPeerId: SELF, text: 'now', targets: [HOST, STUDIO], revision: 1, manual: true }]);

    type('x'.repeat(4 * 1024 * 1024 + 1));
    await view.findByText('The text is 4.0 MiB, over the 4 MiB that can be sent; shorten it to send it.');
    assert.equal(view.getByRole('button', { name: 'Send now' }).disabled, true);
    ui.tl.fireEvent.keyDown(box(), { key: 'Enter', ctrlKey: true });
    const [host, studio] = view.getAllByRole('checkbox');
    ui.tl.fireEvent.click(host);
    ui.tl.fireEvent.click(studio);
    type('short');
    await view.findByText('Choose at least one device; nothing is sent until you do.');
    ui.tl.fireEvent.keyDown(box(), { key: 'Enter', ctrlKey: true });
    // Choosing a device again sends the text as it stands: neither the long text nor a send to
    // nobody went out meanwhile.
    ui.tl.fireEvent.click(studio);
    await ui.tl.waitFor(() => assert.equal(sent(shell).length, 2));
    assert.deepEqual(sent(shell).map((s) => [s.text, s.targets, s.revision]), [['now', [HOST, STUDIO], 1], ['short', [STUDIO], 2]]);
  });

  it('offers to send by hand when sending as you type is switched off', async () => {
    ui.tl.cleanup();
    const shell = backEnd({ realtimeEnabled: false });
    const { view } = renderPanel(shell);
    type('typed');
    const alert = await view.findByRole('alert');
    assert.match(alert.textContent, /Sending as you type is switched off/);
    assert.deepEqual(sent(shell), [], 'refused');
    ui.tl.fireEvent.click(ui.tl.within(alert).getByRole('button', { name: 'Send now' }));
    await ui.tl.waitFor(() => assert.equal(sent(shell).length, 1));
    assert.deepEqual(sent(shell).map((s) => [s.text, s.revision, s.manual]), [['typed', 2, true]]);
    await ui.tl.waitFor(() => assert.equal(view.queryByRole('alert'), null));
  });

  it('reads the status again when the room ended under a send, and shows other failures as sentences', async () => {
    ui.tl.cleanup();
    const shell = backEnd();
    const { view, rereads } = renderPanel(shell);
    failNext(shell.state, 'update_lan_live_text', 'SYNC_SESSION_EXPIRED');
    type('a');
    await ui.tl.waitFor(() => assert.equal(rereads.length, 1));
    assert.equal(view.queryByRole('alert'), null);
    failNext(shell.state, 'update_lan_live_text', 'SYNC_TRANSFER_TARGET_LEFT');
    type('ab');
    const alert = await view.findByRole('alert');
    assert.doesNotMatch(alert.textContent, /SYNC_TRANSFER_TARGET_LEFT/, 'a sentence, not the code');
    assert.ok(alert.querySelector('.inline-notice-text').textContent.trim().length > 0);
    assert.equal(rereads.length, 1);
  });

  it('shows the received text with its source, time and history mark, and copies it', async () => {
    ui.tl.cleanup();
    const shell = backEnd({ live: fromDesk({ text: '<b>plain</b>' }) });
    const { view } = renderPanel(shell);
    const region = await view.findByRole('region', { name: 'Last received' });
    await ui.tl.waitFor(() => assert.ok(ui.tl.within(region).getByText('<b>plain</b>')));
    assert.equal(region.querySelector('b'), null, 'shown as text, never as markup');
    assert.match(region.textContent, /From Desk PC · 2026-01-0\d \d\d:04:05/);
    assert.ok(ui.tl.within(region).getByText('Saved in history'));
    assert.deepEqual(shell.argsOf('get_lan_live_text'), [{ localPeerId: SELF }]);

    ui.tl.fireEvent.click(ui.tl.within(region).getByRole('button', { name: 'Copy the received text' }));
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('write_clipboard_text'), [{ text: '<b>plain</b>' }]));
    await ui.tl.within(region).findByText('Copied to the clipboard.');
    // A newer text has not been copied yet.
    ui.tl.act(() => void liveTextArrives(shell.state, { text: 'newer', sourcePeerId: HOST, sourceName: 'Desk PC' }));
    await ui.tl.within(region).findByText('newer');
    assert.equal(ui.tl.within(region).queryByText('Copied to the clipboard.'), null);
  });

  it('follows the change event and each status read, newest first, ignoring its own echo', async () => {
    ui.tl.cleanup();
    const shell = backEnd({ live: fromDesk() });
    const { view, rerender } = renderPanel(shell);
    const region = await view.findByRole('region', { name: 'Last received' });
    await ui.tl.within(region).findByText('from the desk');

    ui.tl.act(() => void liveTextArrives(shell.state, { text: 'from the studio', sourcePeerId: STUDIO, sourceName: 'Studio Mac', historySaved: false }));
    await ui.tl.within(region).findByText('from the studio');
    assert.equal(ui.tl.within(region).queryByText('Saved in history'), null);
    // What this device sent comes back as its own text: still the studio's is shown.
    type('my own words');
    await ui.tl.waitFor(() => assert.equal(sent(shell).length, 1));
    ui.tl.act(() => shell.emit('lan-live-text-changed', structuredClone(shell.state.live)));
    ui.tl.act(() => shell.emit('lan-live-text-changed', fromDesk({ version: 2, text: 'late and old' })));
    rerender();
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('get_lan_live_text').length, 2));
    assert.ok(ui.tl.within(region).getByText('from the studio'));

    // The drawer's next status read reads the text again.
    liveTextArrives(shell.state, { text: 'read again', sourcePeerId: HOST, sourceName: 'Desk PC' });
    rerender();
    await ui.tl.within(region).findByText('read again');

    // Another host's room with this device's id unchanged: its versions start again, and its
    // text is shown, not the old host's newer-numbered one.
    const NEW_HOST = hexId(0xd1);
    ui.tl.act(() => shell.emit('lan-live-text-changed', fromDesk({ version: 7, text: 'old room, version 7' })));
    await ui.tl.within(region).findByText('old room, version 7');
    shell.state.status = lanStatus(roomOfThree({ coordinatorPeerId: NEW_HOST, peers: [peer(NEW_HOST, 'Kitchen'), peer(SELF, 'Laptop')] }));
    shell.state.live = liveText({ version: 2, text: 'new room, version 2', sourcePeerId: NEW_HOST, sourceName: 'Kitchen' });
    rerender();
    await ui.tl.within(region).findByText('new room, version 2');
    assert.equal(ui.tl.within(region).queryByText('old room, version 7'), null);

    // A new room starts with nothing received.
    shell.state.live = null;
    shell.state.status = lanStatus(roomOfThree({ localPeerId: hexId(0xa2), peers: [peer(HOST, 'Desk PC'), peer(hexId(0xa2), 'Laptop')] }));
    rerender();
    await ui.tl.within(region).findByText('No text has come from another device yet.');
  });
});
