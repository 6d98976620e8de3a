import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { deferred } from '../testing/deferred.mjs';
import { aiFillsEditor, failNext, hexId, lanShell, lanState, peer, ROOM, roomOfThree } from '../testing/lanShell.mjs';

const ui = componentSuite('testing/lanDeviceTransferEntry.ts');
const { h } = ui;
const { SELF, HOST, STUDIO } = ROOM;

const settle = () => new Promise((resolve) => setImmediate(resolve));

// An input as the native side writes it (the tool's fields after its live-text update).
const input = (version, over = {}) => ({
  version, localPeerId: SELF, targets: [HOST], target: { mode: 'selected', deviceIds: [HOST] }, text: `text ${version}`,
  submitted: false, submittedAt: null, liveVersion: null, error: null, ...over,
});

describe('the AI-written input a window keeps', () => {
  // A source whose reads and acknowledgements answer when the test says, and whose event the
  // test sends; the automation versions it was told of, in order.
  function source() {
    const rig = { reads: [], acks: [], take: null, seen: [] };
    rig.source = {
      read: () => {
        const reply = deferred();
        rig.reads.push(reply);
        return reply.promise;
      },
      follow: (take) => {
        rig.take = take;
        return () => (rig.take = null);
      },
      ack: (version) => {
        rig.acks.push(version);
        return Promise.resolve(null);
      },
      seen: (taken) => rig.seen.push(taken.version),
    };
    return rig;
  }
  const shownVersion = (store) => store.snapshot().input?.version ?? null;

  it('keeps the newest input whatever order the event and the reads bring them in', async () => {
    const rig = source();
    const store = new ui.lib.TransferInputStore(rig.source);
    store.subscribe(() => {});
    assert.equal(rig.reads.length, 1, 'read when the first listener comes');

    // The event overtakes the read: the read's older input does not replace it, nor does its "none".
    rig.take(input(3));
    rig.reads[0].resolve(input(2));
    await settle();
    assert.equal(shownVersion(store), 3);
    void store.refresh();
    rig.take(input(4));
    rig.reads[1].resolve(null);
    await settle();
    assert.equal(shownVersion(store), 4, 'a "none" sent before the newer event is older news');

    // An older event arriving late changes nothing; a read that overtook nothing and finds none
    // clears (the input was dismissed elsewhere).
    rig.take(input(1));
    assert.equal(shownVersion(store), 4);
    void store.refresh();
    rig.reads[2].resolve(null);
    await settle();
    assert.equal(shownVersion(store), null);
    assert.deepEqual(rig.seen, [3, 4], 'each input taken passes its automation version on');
  });

  it('drops an acknowledged input for good, and keeps a newer one', async () => {
    const rig = source();
    const store = new ui.lib.TransferInputStore(rig.source);
    store.subscribe(() => {});
    rig.reads[0].resolve(input(5));
    await settle();
    // A read sent before the acknowledgement brings the same input back after it: not shown again.
    void store.refresh();
    await store.acknowledge(5);
    assert.deepEqual([rig.acks, shownVersion(store)], [[5], null]);
    rig.reads[1].resolve(input(5));
    await settle();
    assert.equal(shownVersion(store), null);

    // A newer input came while the acknowledgement of the older one was on its way.
    rig.take(input(6));
    rig.take(input(7));
    await store.acknowledge(6);
    assert.equal(shownVersion(store), 7);
  });

  it('raises the automation version the settings view hands back, but never lowers it', async () => {
    const view = (automationVersion) => ({ automationVersion, realtimeTextEnabled: true });
    const reads = [];
    const store = new ui.lib.TransferSettingsStore({
      read: () => {
        const reply = deferred();
        reads.push(reply);
        return reply.promise;
      },
      follow: () => () => {},
    });
    store.subscribe(() => {});
    store.sawAutomationVersion(4);
    // A read handled before the AI client's write answers after its input came.
    reads[0].resolve(view(3));
    await settle();
    assert.equal(store.snapshot().view.automationVersion, 4);
    store.push(view(6));
    store.sawAutomationVersion(5);
    assert.equal(store.snapshot().view.automationVersion, 6);
  });

  it('names the input’s state and devices', () => {
    const peers = [peer(HOST, 'Desk PC'), peer(STUDIO, 'Studio Mac')];
    const cases = [
      ['filled only', {}, 'editor'],
      ['sent', { submitted: true, submittedAt: 1_700_000_000_000, liveVersion: 9 }, 'sent'],
      ['failed', { error: 'SYNC_NOT_RUNNING' }, 'failed'],
    ];
    for (const [name, over, state] of cases) assert.equal(ui.lib.transferInputState(input(1, over)), state, name);
    const GONE = hexId(0xd1);
    assert.deepEqual(ui.lib.transferInputDevices(input(1, { targets: [STUDIO, GONE, HOST] }), peers), ['Studio Mac', GONE, 'Desk PC']);
  });
});

// This device in a room of three; realtime text as given (off unless said).
function backEnd({ realtimeEnabled = false, ...over } = {}) {
  return lanShell(lanState({ status: roomOfThree(), realtimeEnabled, ...over }));
}

// The device-transfer section and the live-text panel as the drawer draws them; `setOpen` closes
// or opens the drawer around them.
function renderBoth(shell, { language = 'en_US' } = {}) {
  const client = ui.lib.createClient(shell);
  let open = true;
  const tree = () => {
    const props = { status: structuredClone(shell.state.status), discovery: null, applyStatus: () => {}, reread: () => {}, compact: false };
    return h(ui.lib.LanguageContext.Provider, { value: language },
      h(ui.lib.ClientContext.Provider, { value: client },
        h('div', null, h(ui.lib.LiveTextSection, props), h(ui.lib.DeviceTransferSection, { ...props, open }))));
  };
  const view = ui.tl.render(tree());
  return { view, setOpen: (next) => {
    open = next;
    view.rerender(tree());
  } };
}

const screen = () => ui.tl.screen;
const card = () => screen().queryByTestId('device-transfer-input');
const cardText = (id) => screen().getByTestId(`device-transfer-input-${id}`).textContent;
const liveBox = () => screen().getByRole('textbox', { name: 'Live text to send' });
const liveChosen = () => {
  const live = screen().getByRole('textbox', { name: 'Live text to send' }).closest('section');
  return ui.tl.within(live).getAllByRole('checkbox').filter((c) => c.checked).map((c) => c.closest('label').textContent);
};
// The native side handles the next call of `command` at once, but its answer reaches the window
// only when the returned promise is resolved.
function holdAnswer(shell, command) {
  const gate = deferred();
  const invoke = shell.invoke;
  let held = true;
  shell.invoke = (name, args) => {
    const answer = invoke(name, args);
    if (name !== command || !held) return answer;
    held = false;
    return gate.promise.then(() => answer);
  };
  return gate;
}

// An AI client's write that the native side emits as given (the shell's own fill makes the input
// from the state; this one sets its fields).
function aiWrites(shell, over) {
  shell.state.automationGeneration += 1;
  shell.state.transferInput = input(shell.state.automationGeneration, over);
  shell.state.emit('device-transfer-input', structuredClone(shell.state.transferInput));
  return shell.state.transferInput;
}

describe('the AI-written input in the drawer', () => {
  it('shows each input that comes, its devices by name and its state, a newer one replacing the older', async () => {
    ui.tl.cleanup();
    const shell = backEnd();
    renderBoth(shell);
    await screen().findByText('Realtime text is off: text is sent only when you press Send now (Ctrl+Enter).');
    assert.ok(card() === null, 'nothing waits');

    ui.tl.act(() => void aiFillsEditor(shell.state, { target: { mode: 'selected', deviceIds: [STUDIO] }, text: 'Meeting moved to 3 pm' }));
    await screen().findByRole('region', { name: 'Written by an AI client' });
    assert.equal(cardText('text'), 'Meeting moved to 3 pm');
    assert.equal(cardText('devices'), 'To: Studio Mac');
    assert.equal(cardText('state'), 'In the editor only: not sent');
    // The editor holds it with the input's devices, ready to edit.
    assert.equal(liveBox().value, 'Meeting moved to 3 pm');
    assert.deepEqual(liveChosen(), ['Studio Mac']);
    assert.ok(screen().getByTestId('live-text-from-ai'));

    const sentAt = Date.UTC(2026, 0, 2, 3, 4, 5);
    const shownAt = new Date(sentAt);
    const pad = (n) => String(n).padStart(2, '0');
    const local = `${shownAt.getFullYear()}-${pad(shownAt.getMonth() + 1)}-${pad(shownAt.getDate())} ${pad(shownAt.getHours())}:${pad(shownAt.getMinutes())}:${pad(shownAt.getSeconds())}`;
    const sent = [
      ['sent', { targets: [HOST, STUDIO], text: 'second', submitted: true, submittedAt: sentAt, liveVersion: 12 }, 'To: Desk PC, Studio Mac', `Sent at ${local}`],
      // The device left the room since: named by its id.
      ['failed', { targets: [hexId(0xd1)], text: 'third', error: 'SYNC_NOT_RUNNING' }, `To: ${hexId(0xd1)}`, /^Sending failed: \S/],
      ['no devices', { targets: [], target: { mode: 'selected', deviceIds: [] }, text: 'fourth' }, 'To: no device', 'In the editor only: not sent'],
    ];
    for (const [name, over, devices, state] of sent) {
      ui.tl.act(() => void aiWrites(shell, over));
      await ui.tl.waitFor(() => assert.equal(cardText('text'), over.text, name));
      assert.equal(cardText('devices'), devices, name);
      if (typeof state === 'string') assert.equal(cardText('state'), state, name);
      else assert.match(cardText('state'), state, name);
      assert.doesNotMatch(cardText('state'), /SYNC_/, `${name}: said in a sentence`);
      assert.equal(liveBox().value, over.text, name);
    }

    // An older input arriving late (a stale event) replaces nothing.
    ui.tl.act(() => void shell.state.emit('device-transfer-input', input(1, { text: 'stale' })));
    await ui.tl.act(settle);
    assert.equal(cardText('text'), 'fourth');
    assert.equal(liveBox().value, 'fourth');
  });

  it('leaves no note of an earlier send or save that the AI client’s write replaced', async () => {
    ui.tl.cleanup();
    const shell = backEnd({ realtimeEnabled: true });
    renderBoth(shell);
    const section = await screen().findByTestId('device-transfer-section');
    const inSection = ui.tl.within(section);
    ui.tl.fireEvent.click(await inSection.findByRole('radio', { name: 'Chosen devices' }));
    await inSection.findByText('Saved: sent to 2 chosen devices');
    ui.tl.fireEvent.change(liveBox(), { target: { value: 'mine' } });
    ui.tl.fireEvent.keyDown(liveBox(), { key: 'Enter', ctrlKey: true });
    await screen().findByText('Sent to 2 devices');

    // The AI client sends to all devices: the recipients read again show that, with no "Saved".
    ui.tl.act(() => void aiFillsEditor(shell.state, { target: { mode: 'all' }, text: 'from the AI' }));
    await ui.tl.waitFor(() => assert.equal(inSection.getByRole('radio', { name: 'All connected devices' }).checked, true));
    assert.equal(screen().getByTestId('device-transfer-state').textContent, '');
    assert.equal(liveBox().value, 'from the AI');
    assert.ok(screen().queryByText('Sent to 2 devices') === null, 'the panel does not say the AI text was sent from here');
  });

  it('sends the edited text by hand with the input’s automation version, then acknowledges the input', async () => {
    ui.tl.cleanup();
    const shell = backEnd({ automationGeneration: 2 });
    renderBoth(shell);
    await screen().findByTestId('live-text-manual');
    const written = aiFillsEditor(shell.state, { target: { mode: 'selected', deviceIds: [HOST] }, text: 'draft from the AI' });
    await ui.tl.waitFor(() => assert.equal(liveBox().value, 'draft from the AI'));
    assert.equal(written.version, 3);

    ui.tl.fireEvent.change(liveBox(), { target: { value: 'draft from the AI, checked' } });
    assert.deepEqual(shell.state.liveUpdates, [], 'realtime text is off: typing sends nothing');
    ui.tl.fireEvent.click(screen().getByRole('button', { name: 'Send now' }));
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('ack_device_transfer_input'), [{ version: 3 }]));
    // No settings event came with the write: the version is the input's, so nothing is refused.
    assert.deepEqual(shell.state.liveUpdates, [
      { localPeerId: SELF, text: 'draft from the AI, checked', targets: [HOST], revision: 1, manual: true, automationVersion: 3 },
    ]);
    await ui.tl.waitFor(() => assert.ok(card() === null, 'no input is shown'));
    assert.equal(shell.state.transferInput, null);
    assert.equal(liveBox().value, 'draft from the AI, checked', 'the sent text stays in the box');
    assert.equal(screen().queryByTestId('live-text-from-ai'), null);
  });

  it('acknowledges the input after the person’s send, not after one whose answer was still on its way', async () => {
    ui.tl.cleanup();
    const shell = backEnd({ realtimeEnabled: true });
    // The person's own send was taken, but its answer is on its way when the AI client writes.
    const answer = holdAnswer(shell, 'update_lan_live_text');
    renderBoth(shell);
    await ui.tl.waitFor(() => assert.equal(screen().getByRole('switch', { name: 'Realtime text' }).getAttribute('aria-checked'), 'true'));
    ui.tl.fireEvent.change(liveBox(), { target: { value: 'mine' } });
    ui.tl.fireEvent.keyDown(liveBox(), { key: 'Enter', ctrlKey: true });
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('update_lan_live_text').length, 1));
    ui.tl.act(() => void aiWrites(shell, { text: 'from the AI', submitted: true, submittedAt: Date.now(), liveVersion: 4 }));
    await ui.tl.waitFor(() => assert.equal(liveBox().value, 'from the AI'));
    answer.resolve();
    await screen().findByText('Sent to 2 devices');
    await ui.tl.act(settle);
    assert.deepEqual(shell.argsOf('ack_device_transfer_input'), [], 'that send was the person’s own text');
    assert.equal(cardText('state').startsWith('Sent at '), true);

    // Editing the AI's text with realtime on sends it at the pause: that send settles the input.
    ui.tl.fireEvent.change(liveBox(), { target: { value: 'from the AI, edited' } });
    ui.tl.fireEvent.keyDown(liveBox(), { key: 'Enter', ctrlKey: true });
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('ack_device_transfer_input'), [{ version: 1 }]));
    assert.deepEqual(shell.state.liveUpdates.map((u) => [u.text, u.revision, u.automationVersion]), [['mine', 1, 0], ['from the AI, edited', 2, 1]]);
    await ui.tl.waitFor(() => assert.ok(card() === null, 'no input is shown'));
  });

  it('dismisses an input with its version, taking its untouched text out of the editor; a newer one stays', async () => {
    ui.tl.cleanup();
    const shell = backEnd();
    renderBoth(shell);
    await screen().findByTestId('live-text-manual');
    ui.tl.act(() => void aiWrites(shell, { text: 'first' }));
    await ui.tl.waitFor(() => assert.equal(liveBox().value, 'first'));
    ui.tl.fireEvent.click(screen().getByRole('button', { name: 'Dismiss' }));
    await ui.tl.waitFor(() => assert.ok(card() === null, 'no input is shown'));
    assert.deepEqual(shell.argsOf('ack_device_transfer_input'), [{ version: 1 }]);
    assert.equal(liveBox().value, '');
    assert.deepEqual(shell.state.liveUpdates, [], 'a dismissal sends nothing');

    // Edited, the text stays when the input goes.
    ui.tl.act(() => void aiWrites(shell, { text: 'second' }));
    await ui.tl.waitFor(() => assert.equal(liveBox().value, 'second'));
    ui.tl.fireEvent.change(liveBox(), { target: { value: 'second, mine' } });
    ui.tl.fireEvent.click(screen().getByRole('button', { name: 'Dismiss' }));
    await ui.tl.waitFor(() => assert.ok(card() === null, 'no input is shown'));
    assert.equal(liveBox().value, 'second, mine');

    // The acknowledgement of an older input, answered after a newer one came, leaves the newer one.
    ui.tl.act(() => void aiWrites(shell, { text: 'third' }));
    await ui.tl.waitFor(() => assert.equal(cardText('text'), 'third'));
    const ack = holdAnswer(shell, 'ack_device_transfer_input');
    ui.tl.fireEvent.click(screen().getByRole('button', { name: 'Dismiss' }));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('ack_device_transfer_input').length, 3));
    ui.tl.act(() => void aiWrites(shell, { text: 'fourth' }));
    ack.resolve();
    await ui.tl.waitFor(() => assert.equal(cardText('text'), 'fourth'));
    await ui.tl.act(settle);
    assert.equal(shell.state.transferInput.version, 4);
    assert.ok(card());

    // A refused acknowledgement says so and keeps the input.
    failNext(shell.state, 'ack_device_transfer_input', 'TRANSFER_STATE_UNAVAILABLE');
    ui.tl.fireEvent.click(screen().getByRole('button', { name: 'Dismiss' }));
    const alert = await ui.tl.within(card()).findByRole('alert');
    assert.match(alert.textContent, /^Could not dismiss the AI-written text: /);
    assert.equal(cardText('text'), 'fourth');
  });

  it('reads the waiting input when the drawer opens', async () => {
    ui.tl.cleanup();
    const shell = backEnd({ transferInput: input(7, { text: 'waiting since before' }), automationGeneration: 7 });
    const { setOpen } = renderBoth(shell);
    await ui.tl.waitFor(() => assert.equal(cardText('text'), 'waiting since before'));
    assert.equal(liveBox().value, 'waiting since before');
    const reads = shell.argsOf('get_device_transfer_input').length;

    // Closed, another window dismissed it and an AI client wrote anew without the event reaching here.
    setOpen(false);
    shell.state.automationGeneration = 8;
    shell.state.transferInput = input(8, { text: 'written while closed' });
    setOpen(true);
    await ui.tl.waitFor(() => assert.equal(cardText('text'), 'written while closed'));
    assert.equal(shell.argsOf('get_device_transfer_input').length, reads + 1);
    // Its version is the one the next send hands back.
    ui.tl.fireEvent.click(screen().getByRole('button', { name: 'Send now' }));
    await ui.tl.waitFor(() => assert.equal(shell.state.liveUpdates.length, 1));
    assert.equal(shell.state.liveUpdates[0].automationVersion, 8);

    // Nothing waits at the next opening: the input goes.
    setOpen(false);
    ui.tl.act(() => void aiWrites(shell, { text: 'dismissed elsewhere' }));
    await ui.tl.waitFor(() => assert.equal(cardText('text'), 'dismissed elsewhere'));
    shell.state.transferInput = null;
    setOpen(true);
    await ui.tl.waitFor(() => assert.ok(card() === null, 'no input is shown'));
  });

  it('says in both languages what it shows, and the input written for an earlier room', async () => {
    ui.tl.cleanup();
    const shell = backEnd({ transferInput: input(2, { localPeerId: hexId(0xe1), targets: [STUDIO], error: 'Live text could not be sent' }), automationGeneration: 2 });
    renderBoth(shell, { language: 'zh_CN' });
    const region = await screen().findByRole('region', { name: '由 AI 客户端写入' });
    assert.equal(cardText('devices'), '发送到：Studio Mac');
    assert.match(cardText('state'), /^发送失败：/);
    assert.ok(ui.tl.within(region).getByText('这是为之前的房间写入的，其中的设备可能已经离开。'));
    assert.ok(ui.tl.within(region).getByRole('button', { name: /^忽\s?略$/ }));
    assert.ok(ui.tl.within(region).getByRole('button', { name: '修改并发送' }));
    // Written for another session: the editor takes the text but not its devices.
    assert.equal(document.getElementById('lan-live-text-input').value, 'text 2');
    const live = document.getElementById('lan-live-text-input').closest('section');
    assert.equal(ui.tl.within(live).getAllByRole('checkbox').filter((c) => c.checked).length, 2);
    assert.doesNotMatch(region.textContent, /\b(?:lan|device_transfer)_[a-z_]+\b|\{[a-zA-Z_]+[,}]|undefined|NaN/);
  });
});
