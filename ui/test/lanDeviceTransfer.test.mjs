import { afterEach, describe, it, mock } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { deferred } from '../testing/deferred.mjs';
import {
  aiFillsEditor,
  failNext,
  hexId,
  lanShell,
  lanState,
  lanStatus,
  peer,
  ROOM,
  roomOfThree,
  transferSettingsChanged,
  transferView,
} from '../testing/lanShell.mjs';

const ui = componentSuite('testing/lanDeviceTransferEntry.ts');
const { h } = ui;

afterEach(() => mock.timers.reset());

const settle = () => new Promise((resolve) => setImmediate(resolve));

describe('the shared device-transfer settings', () => {
  // A source whose reads answer when the test says, and whose event the test sends.
  function source() {
    const rig = { reads: [], take: null, unfollowed: 0 };
    rig.source = {
      read: () => {
        const reply = deferred();
        rig.reads.push(reply);
        return reply.promise;
      },
      follow: (take) => {
        rig.take = take;
        return () => {
          rig.take = null;
          rig.unfollowed += 1;
        };
      },
    };
    return rig;
  }
  const view = (over = {}) => ({ ...transferView(lanState()), ...over });

  it('reads once its first listener comes, and lets no older answer replace newer news', async () => {
    const rig = source();
    const store = new ui.lib.TransferSettingsStore(rig.source);
    assert.equal(rig.reads.length, 0, 'nothing is read before anyone listens');
    let told = 0;
    const stop = store.subscribe(() => (told += 1));
    store.subscribe(() => {});
    assert.equal(rig.reads.length, 1, 'one read for every listener');

    // The event arrives before the read that was sent earlier answers: the event wins.
    rig.take(view({ realtimeTextEnabled: false, automationVersion: 2 }));
    rig.reads[0].resolve(view({ realtimeTextEnabled: true, automationVersion: 1 }));
    await settle();
    assert.deepEqual([store.snapshot().view.realtimeTextEnabled, store.snapshot().view.automationVersion], [false, 2]);

    // Two reads answering out of order: the later one's answer stands.
    void store.refresh();
    void store.refresh();
    rig.reads[2].resolve(view({ automationVersion: 4 }));
    await settle();
    rig.reads[1].resolve(view({ automationVersion: 3 }));
    await settle();
    assert.equal(store.snapshot().view.automationVersion, 4);

    // A read that brings nothing new tells nobody.
    const before = told;
    void store.refresh();
    rig.reads[3].resolve(view({ automationVersion: 4 }));
    await settle();
    assert.equal(told, before);
    stop();
    assert.equal(rig.unfollowed, 0, 'followed while anyone listens');
  });

  it('keeps the view it has when a read fails, until news comes', async () => {
    const rig = source();
    const store = new ui.lib.TransferSettingsStore(rig.source);
    const stop = store.subscribe(() => {});
    rig.reads[0].resolve(view({ automationVersion: 1 }));
    await settle();
    void store.refresh();
    rig.reads[1].reject('TRANSFER_SETTINGS_READ_FAILED');
    await settle();
    assert.equal(store.snapshot().view.automationVersion, 1);
    assert.equal(store.snapshot().error, 'TRANSFER_SETTINGS_READ_FAILED');
    store.push(view({ automationVersion: 2 }));
    assert.deepEqual([store.snapshot().view.automationVersion, store.snapshot().error], [2, null]);

    stop();
    assert.equal(rig.unfollowed, 1, 'the event is left with the last listener');
    store.subscribe(() => {});
    assert.equal(rig.reads.length, 3, 'a listener coming back reads again');
  });

  it('turns a stored target into the picker’s choice and a choice back into a target', () => {
    const members = [{ id: 'desk', name: 'Desk' }, { id: 'studio', name: 'Studio' }, { id: 'tablet', name: 'Tablet' }];
    const cases = [
      ['all devices', { mode: 'all' }, []],
      ['the chosen ones', { mode: 'selected', deviceIds: ['studio'] }, ['desk', 'tablet']],
      ['none chosen', { mode: 'selected', deviceIds: [] }, ['desk', 'studio', 'tablet']],
      // A device that left is not shown; one that joined since is not chosen.
      ['a chosen device that left', { mode: 'selected', deviceIds: ['gone', 'desk'] }, ['studio', 'tablet']],
    ];
    for (const [name, target, excluded] of cases) {
      const shown = ui.lib.targetExcluded(target, members);
      assert.deepEqual([...shown].sort(), excluded, name);
    }
    assert.deepEqual(ui.lib.choiceTarget('all', members, new Set(['desk'])), { mode: 'all' });
    // In the room's order, whatever order they were switched on in; a device that left goes.
    assert.deepEqual(ui.lib.choiceTarget('selected', members, new Set(['studio'])), { mode: 'selected', deviceIds: ['desk', 'tablet'] });
    assert.deepEqual(ui.lib.choiceTarget('selected', members, new Set(['desk', 'studio', 'tablet'])), { mode: 'selected', deviceIds: [] });

    const same = [
      [{ mode: 'all' }, { mode: 'all' }, true],
      [{ mode: 'selected', deviceIds: ['a', 'b'] }, { mode: 'selected', deviceIds: ['a', 'b'] }, true],
      [{ mode: 'selected', deviceIds: ['a', 'b'] }, { mode: 'selected', deviceIds: ['b', 'a'] }, false],
      [{ mode: 'selected', deviceIds: ['a'] }, { mode: 'selected', deviceIds: ['a', 'b'] }, false],
      [{ mode: 'all' }, { mode: 'selected', deviceIds: [] }, false],
    ];
    for (const [a, b, expected] of same) assert.equal(ui.lib.sameTarget(a, b), expected, JSON.stringify([a, b]));
  });

  it('gives each save a revision above every one read or sent in its session', () => {
    const revisions = new ui.lib.TargetRevisions();
    assert.equal(revisions.next('s1'), 1);
    revisions.seen('s1', 7);
    assert.equal(revisions.next('s1'), 8);
    // An older read does not take the count back.
    revisions.seen('s1', 3);
    assert.equal(revisions.next('s1'), 9);
    // A new session counts from what it read.
    revisions.seen('s2', 2);
    assert.equal(revisions.next('s2'), 3);
    assert.equal(revisions.next('s1'), 1);
  });
});

// This device in a room of three, as the scripted back end keeps it; realtime text on, as on a
// fresh install.
const { SELF, HOST, STUDIO } = ROOM;
function backEnd({ status = roomOfThree(), ...over } = {}) {
  return lanShell(lanState({ status, realtimeEnabled: true, ...over }));
}

// The section and the live-text panel as the drawer draws them, over one client; `rerender`
// hands them the status the back end holds now, as the drawer's next read does.
function renderBoth(shell, { language = 'en_US' } = {}) {
  const rereads = [];
  const client = ui.lib.createClient(shell);
  const tree = () => {
    const props = { status: structuredClone(shell.state.status), discovery: null, applyStatus: () => {}, reread: () => rereads.push(1), compact: false };
    return h(ui.lib.LanguageContext.Provider, { value: language },
      h(ui.lib.ClientContext.Provider, { value: client },
        h('div', null, h(ui.lib.DeviceTransferSection, props), h(ui.lib.LiveTextSection, props))));
  };
  const view = ui.tl.render(tree());
  return { view, rerender: () => view.rerender(tree()), rereads };
}

const screen = () => ui.tl.screen;
const section = () => document.querySelector('[data-testid="device-transfer-section"]');
const inSection = () => ui.tl.within(section());
const realtime = () => screen().getByRole('switch', { name: 'Realtime text' });
const radio = (name) => inSection().getByRole('radio', { name });
const deviceBox = (name) => ui.tl.within(inSection().getByRole('group', { name: 'Send to' })).getByRole('checkbox', { name });
const chosen = () => ui.tl.within(inSection().getByRole('group', { name: 'Send to' })).getAllByRole('checkbox').filter((c) => c.checked).map((c) => c.closest('label').textContent);
const writes = (shell) => shell.state.targetWrites;
const liveBox = () => screen().getByRole('textbox', { name: 'Live text to send' });
const liveSent = (shell) => shell.state.liveUpdates;
const loaded = () => ui.tl.waitFor(() => assert.equal(radio('All connected devices').closest('.ant-radio-group') !== null, true));

describe('the device-transfer section', () => {
  it('switches realtime text without a room, and reads no recipients then', async () => {
    ui.tl.cleanup();
    const shell = backEnd({ status: lanStatus() });
    renderBoth(shell);
    await ui.tl.waitFor(() => assert.equal(realtime().getAttribute('aria-checked'), 'true'));
    assert.ok(inSection().getByText('Host or join a room to choose the recipients.'));
    assert.equal(inSection().queryByRole('radiogroup'), null);

    // By keyboard: the arrow to the left switches it off.
    realtime().focus();
    ui.tl.fireEvent.keyDown(realtime(), { key: 'ArrowLeft', keyCode: 37, which: 37 });
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('set_device_transfer_realtime'), [{ enabled: false }]));
    await ui.tl.waitFor(() => assert.equal(realtime().getAttribute('aria-checked'), 'false'));
    assert.ok(inSection().getByText('Off: live text is sent only when you press Send now.'));
    assert.equal(shell.state.realtimeEnabled, false);
    assert.deepEqual(shell.argsOf('get_device_transfer_targets'), []);
  });

  it('follows the settings event, and says why a switch failed, in a sentence', async () => {
    ui.tl.cleanup();
    const shell = backEnd();
    renderBoth(shell);
    await ui.tl.waitFor(() => assert.equal(realtime().getAttribute('aria-checked'), 'true'));

    // Switched off elsewhere (another part of the window, a restart of the settings): the event
    // moves the switch, and the live-text panel says its text now goes only by hand.
    shell.state.realtimeEnabled = false;
    ui.tl.act(() => void transferSettingsChanged(shell.state));
    await ui.tl.waitFor(() => assert.equal(realtime().getAttribute('aria-checked'), 'false'));
    assert.ok(screen().getByText('Realtime text is off: text is sent only when you press Send now (Ctrl+Enter).'));
    shell.state.realtimeEnabled = true;
    ui.tl.act(() => void transferSettingsChanged(shell.state));
    await ui.tl.waitFor(() => assert.equal(realtime().getAttribute('aria-checked'), 'true'));
    assert.equal(screen().queryByTestId('live-text-manual'), null);

    const reads = shell.argsOf('get_device_transfer_settings').length;
    failNext(shell.state, 'set_device_transfer_realtime', 'TRANSFER_SETTINGS_SAVE_FAILED');
    ui.tl.fireEvent.click(realtime());
    const alert = await inSection().findByRole('alert');
    assert.equal(alert.querySelector('.inline-notice-text').textContent,
      'Could not switch realtime text: The AI-access settings could not be saved; the settings files are unchanged.');
    // What is stored is read again and shown.
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('get_device_transfer_settings').length, reads + 1));
    assert.equal(realtime().getAttribute('aria-checked'), 'true');
  });

  it('saves each change of the recipients at once, each with a higher revision', async () => {
    ui.tl.cleanup();
    const shell = backEnd({ transferTargets: { localPeerId: SELF, target: { mode: 'selected', deviceIds: [STUDIO] }, revision: 5 } });
    renderBoth(shell);
    await ui.tl.waitFor(() => assert.equal(radio('Chosen devices').checked, true));
    assert.deepEqual(chosen(), ['Studio Mac']);
    assert.deepEqual(shell.argsOf('get_device_transfer_targets'), [{ localPeerId: SELF }]);

    ui.tl.fireEvent.click(deviceBox('Desk PC'));
    await inSection().findByText('Saved: sent to 2 chosen devices');
    ui.tl.fireEvent.click(deviceBox('Studio Mac'));
    await inSection().findByText('Saved: sent to 1 chosen device');
    radio('All connected devices').focus();
    ui.tl.fireEvent.click(radio('All connected devices'));
    await inSection().findByText('Saved: sent to all connected devices');
    assert.equal(inSection().queryByRole('group', { name: 'Send to' }), null, 'no picker for all devices');
    ui.tl.fireEvent.click(radio('Chosen devices'));
    await inSection().findByText('Saved: sent to 1 chosen device');
    assert.deepEqual(chosen(), ['Desk PC'], 'the devices of the last choice');

    assert.deepEqual(writes(shell), [
      { localPeerId: SELF, target: { mode: 'selected', deviceIds: [HOST, STUDIO] }, revision: 6, automationVersion: 0 },
      { localPeerId: SELF, target: { mode: 'selected', deviceIds: [HOST] }, revision: 7, automationVersion: 0 },
      { localPeerId: SELF, target: { mode: 'all' }, revision: 8, automationVersion: 0 },
      { localPeerId: SELF, target: { mode: 'selected', deviceIds: [HOST] }, revision: 9, automationVersion: 0 },
    ]);
    assert.deepEqual(shell.state.transferTargets, { localPeerId: SELF, target: { mode: 'selected', deviceIds: [HOST] }, revision: 9 });

    // Every device switched off is a choice too: stored, with the note of what it means.
    ui.tl.fireEvent.click(deviceBox('Desk PC'));
    await inSection().findByText('Saved: sent to 0 chosen devices');
    assert.ok(inSection().getByText('No device chosen: an AI send that names no device is refused.'));
    assert.deepEqual(shell.state.transferTargets.target, { mode: 'selected', deviceIds: [] });
  });

  it('reads the settings and the recipients again when an AI client changed them meanwhile, and says so', async () => {
    ui.tl.cleanup();
    const shell = backEnd();
    renderBoth(shell);
    await ui.tl.waitFor(() => assert.equal(radio('All connected devices').checked, true));
    const settingsReads = shell.argsOf('get_device_transfer_settings').length;

    aiFillsEditor(shell.state, { target: { mode: 'selected', deviceIds: [STUDIO] } });
    ui.tl.fireEvent.click(radio('Chosen devices'));
    const alert = await inSection().findByRole('alert');
    assert.match(alert.textContent, /An AI client changed the device transfer just now, so your choice was not saved/);
    // What the AI client left is shown: its target, read again with the new automation version.
    await ui.tl.waitFor(() => assert.deepEqual(chosen(), ['Studio Mac']));
    assert.ok(shell.argsOf('get_device_transfer_settings').length > settingsReads);
    assert.ok(shell.argsOf('get_device_transfer_targets').length >= 2);
    assert.equal(shell.state.transferTargets.revision, 0, 'nothing of the refused change was stored');

    // The next change goes with the version read again, and is saved.
    ui.tl.fireEvent.click(deviceBox('Desk PC'));
    await inSection().findByText('Saved: sent to 2 chosen devices');
    await ui.tl.waitFor(() => assert.equal(inSection().queryByRole('alert'), null));
    assert.deepEqual(writes(shell).map((w) => [w.target, w.revision, w.automationVersion]), [
      [{ mode: 'selected', deviceIds: [HOST, STUDIO] }, 1, 0],
      [{ mode: 'selected', deviceIds: [HOST, STUDIO] }, 2, 1],
    ]);
    assert.deepEqual(shell.state.transferTargets, { localPeerId: SELF, target: { mode: 'selected', deviceIds: [HOST, STUDIO] }, revision: 2 });
  });

  it('shows the other refusals as sentences and the recipients as stored; an ended room only reads the status', async () => {
    ui.tl.cleanup();
    const shell = backEnd();
    const { rereads } = renderBoth(shell);
    await ui.tl.waitFor(() => assert.equal(radio('All connected devices').checked, true));

    // The studio left before the drawer's next read showed it.
    shell.state.status.peers = shell.state.status.peers.filter((p) => p.id !== STUDIO);
    ui.tl.fireEvent.click(radio('Chosen devices'));
    const alert = await inSection().findByRole('alert');
    assert.equal(alert.querySelector('.inline-notice-text').textContent,
      'Could not save the recipients: Choose only devices that are connected now (at most 100).');
    await ui.tl.waitFor(() => assert.equal(radio('All connected devices').checked, true));
    assert.equal(shell.state.transferTargets, null);

    failNext(shell.state, 'set_device_transfer_targets', 'SYNC_SESSION_EXPIRED');
    ui.tl.fireEvent.click(ui.tl.within(alert).getByRole('button', { name: 'Dismiss' }));
    ui.tl.fireEvent.click(radio('Chosen devices'));
    await ui.tl.waitFor(() => assert.equal(rereads.length, 1));
    assert.equal(inSection().queryByRole('alert'), null, 'the drawer’s status says the room ended');
  });

  it('offers to read again what could not be read', async () => {
    ui.tl.cleanup();
    const shell = backEnd();
    failNext(shell.state, 'get_device_transfer_settings', 'TRANSFER_SETTINGS_READ_FAILED');
    failNext(shell.state, 'get_device_transfer_targets', 'TRANSFER_STATE_UNAVAILABLE');
    renderBoth(shell);
    const problem = await inSection().findByRole('alert');
    assert.match(problem.textContent, /^Could not read the device-transfer settings: The AI-access settings files could not be read/);
    assert.equal(realtime().disabled, true);
    ui.tl.fireEvent.click(ui.tl.within(problem).getByRole('button', { name: 'Retry' }));
    await ui.tl.waitFor(() => assert.equal(realtime().disabled, false));

    const targets = await inSection().findByRole('alert');
    assert.match(targets.textContent, /^Could not read the recipients: /);
    assert.doesNotMatch(targets.textContent, /TRANSFER_/);
    ui.tl.fireEvent.click(ui.tl.within(targets).getByRole('button', { name: 'Retry' }));
    await ui.tl.waitFor(() => assert.equal(radio('All connected devices').checked, true));
  });

  it('reads the recipients of each room this device is in', async () => {
    ui.tl.cleanup();
    const shell = backEnd({ transferTargets: { localPeerId: SELF, target: { mode: 'selected', deviceIds: [STUDIO] }, revision: 4 } });
    const { rerender } = renderBoth(shell);
    await ui.tl.waitFor(() => assert.equal(radio('Chosen devices').checked, true));
    const NEXT = hexId(0xa2);
    shell.state.status = lanStatus(roomOfThree({ localPeerId: NEXT, peers: [peer(HOST, 'Desk PC'), peer(NEXT, 'Laptop'), peer(STUDIO, 'Studio Mac')] }));
    rerender();
    // A new room starts with all devices; its first change needs no revision above the last room's.
    await ui.tl.waitFor(() => assert.equal(radio('All connected devices').checked, true));
    assert.deepEqual(shell.argsOf('get_device_transfer_targets'), [{ localPeerId: SELF }, { localPeerId: NEXT }]);
    ui.tl.fireEvent.click(radio('Chosen devices'));
    await inSection().findByText('Saved: sent to 2 chosen devices');
    assert.deepEqual(shell.state.transferTargets, { localPeerId: NEXT, target: { mode: 'selected', deviceIds: [HOST, STUDIO] }, revision: 1 });
  });

  it('draws its texts in Chinese too', async () => {
    ui.tl.cleanup();
    const shell = backEnd({ transferTargets: { localPeerId: SELF, target: { mode: 'selected', deviceIds: [STUDIO] }, revision: 1 } });
    renderBoth(shell, { language: 'zh_CN' });
    await ui.tl.waitFor(() => assert.equal(inSection().getByRole('radio', { name: '选定的设备' }).checked, true));
    ui.tl.fireEvent.click(ui.tl.within(inSection().getByRole('group')).getByRole('checkbox', { name: 'Desk PC' }));
    await inSection().findByText('已保存：发送到 2 台选定的设备');
    assert.ok(screen().getByRole('switch', { name: '实时文本' }));
    const text = section().textContent;
    assert.match(text, /^设备传输/);
    assert.doesNotMatch(text, /\b(?:lan|device_transfer)_[a-z_]+\b|\{[a-zA-Z_]+[,}]|undefined|NaN/);
  });
});

describe('live text under the device-transfer settings', () => {
  // Typing, then the pause: whatever would be sent as you type is sent by the time this returns.
  async function typeAndPause(text) {
    mock.timers.enable({ apis: ['setTimeout'] });
    ui.tl.fireEvent.change(liveBox(), { target: { value: text } });
    ui.tl.act(() => mock.timers.tick(1000));
    mock.timers.reset();
    await ui.tl.act(settle);
  }

  it('sends nothing as you type while realtime text is off, and sends by hand with the automation version', async () => {
    ui.tl.cleanup();
    const shell = backEnd({ realtimeEnabled: false, automationGeneration: 3 });
    renderBoth(shell);
    await screen().findByText('Realtime text is off: text is sent only when you press Send now (Ctrl+Enter).');
    await typeAndPause('by hand only');
    assert.deepEqual(liveSent(shell), []);
    ui.tl.fireEvent.keyDown(liveBox(), { key: 'Enter', ctrlKey: true });
    await ui.tl.waitFor(() => assert.equal(liveSent(shell).length, 1));
    assert.deepEqual(liveSent(shell)[0], { localPeerId: SELF, text: 'by hand only', targets: [HOST, STUDIO], revision: 1, manual: true, automationVersion: 3 });

    // Switched on: the same typing goes at the pause.
    ui.tl.fireEvent.click(realtime());
    await ui.tl.waitFor(() => assert.equal(screen().queryByTestId('live-text-manual'), null));
    await typeAndPause('as I type');
    await ui.tl.waitFor(() => assert.equal(liveSent(shell).length, 2));
    assert.deepEqual(liveSent(shell)[1], { localPeerId: SELF, text: 'as I type', targets: [HOST, STUDIO], revision: 2, manual: false, automationVersion: 3 });
  });

  it('reads the settings again when an AI client changed the device transfer under a send, and sends again when asked', async () => {
    ui.tl.cleanup();
    const shell = backEnd();
    renderBoth(shell);
    await ui.tl.waitFor(() => assert.equal(radio('All connected devices').checked, true));
    // The AI client's write lands while the send is under way: its event comes only after the
    // refusal, so the window still holds the older automation version when it sends.
    const emit = shell.state.emit;
    shell.state.emit = () => {};
    aiFillsEditor(shell.state);
    shell.state.emit = emit;
    await typeAndPause('hello');
    const alert = await ui.tl.waitFor(() => screen().getAllByRole('alert').find((a) => /so the text was not sent/.test(a.textContent)));
    assert.equal(alert.querySelector('.inline-notice-text').textContent, 'An AI client changed the device transfer just now, so the text was not sent. Send it again.');
    assert.deepEqual(liveSent(shell), [], 'refused');
    // The settings read again bring the new version, which the recipients follow too.
    await ui.tl.waitFor(() => assert.ok(shell.argsOf('get_device_transfer_targets').length >= 2));
    ui.tl.fireEvent.click(ui.tl.within(alert).getByRole('button', { name: 'Send now' }));
    await ui.tl.waitFor(() => assert.equal(liveSent(shell).length, 1));
    assert.deepEqual(liveSent(shell).map((s) => [s.text, s.revision, s.manual, s.automationVersion]), [['hello', 2, true, 1]]);
  });
});
