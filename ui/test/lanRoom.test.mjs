import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import {
  device, failNext, hexId, lanShell, lanState, peer, progress, roomToJoin, selectionRule, syncScope,
} from '../testing/lanShell.mjs';

const ui = componentSuite('testing/lanRoomEntry.ts', {
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLLIElement', 'HTMLUListElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const LAPTOP = peer(hexId(0xa1), 'Study laptop');
const DESK = peer(hexId(0xb2), 'Desk PC');
const ATTIC = peer(hexId(0xc3), 'Attic mini');
// This device (the laptop) hosting a room alone.
const hosting = (over = {}) => ({
  state: 'hosting', deviceName: LAPTOP.name, localPeerId: LAPTOP.id, coordinatorPeerId: LAPTOP.id,
  invitation: 'tovaline-sync://192.168.1.20:48213/3q2-7wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', peers: [LAPTOP], fileSession: 3, ...over,
});
// This device (the desk) in the room the laptop hosts, with the attic as a third member.
const member = (over = {}) => ({
  state: 'connected', deviceName: DESK.name, localPeerId: DESK.id, coordinatorPeerId: LAPTOP.id, peers: [ATTIC, DESK, LAPTOP],
  invitation: 'tovaline-sync://192.168.1.20:48213/3q2-7wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', fileSession: 7,
  lastSyncAt: Date.UTC(2026, 0, 2, 3, 4, 5), sentChanges: 1, receivedChanges: 12, ...over,
});
const withGroup = (over = {}) => ({ hasPreviousGroup: true, previousGroupId: 'f'.repeat(64), autoConnectAvailable: true, repairState: 'waiting', ...over });

// The section as the drawer holds it: a command's status answer replaces the status shown, and a
// re-read takes both states afresh from the back end. `first`: the status shown at first, when it
// is not the back end's (one an event brought, say).
function renderRoom(state, extra = {}, first = structuredClone(state.status)) {
  const shell = lanShell(state, extra);
  const rereads = [];
  function Frame() {
    const [status, setStatus] = ui.React.useState(first);
    const [discovery, setDiscovery] = ui.React.useState(() => structuredClone(state.discovery));
    const reread = () => {
      rereads.push(1);
      setStatus(structuredClone(state.status));
      setDiscovery(structuredClone(state.discovery));
    };
    return ui.h(ui.lib.RoomSection, { status, discovery, compact: false, applyStatus: setStatus, reread });
  }
  ui.tl.cleanup();
  ui.render(shell, ui.h(Frame));
  return { shell, rereads };
}

const click = (element) => ui.tl.fireEvent.click(element);
const waitFor = (check) => ui.tl.waitFor(check);
const within = (element) => ui.tl.within(element);
const screen = () => ui.tl.screen;
const button = (name) => screen().getByRole('button', { name });
const checkbox = (group, name) => within(screen().getByRole('group', { name: group })).getByRole('checkbox', { name });
// A failure shown to the person: a sentence of its own, never the bare code.
async function saysWithoutCode(code) {
  const alert = await screen().findByRole('alert');
  assert.equal(alert.textContent.includes(code), false, alert.textContent);
  assert.ok(alert.textContent.length > 20, alert.textContent);
  return alert;
}

describe('hosting a room', () => {
  it('starts with the chosen interval and kinds, then shows the invitation only when asked and copies it', async () => {
    const state = lanState({ status: { deviceName: LAPTOP.name } });
    const { shell } = renderRoom(state, { write_clipboard_text: () => true });
    click(screen().getByText('10 seconds'));
    click(checkbox('Files', 'Files'));
    click(checkbox('Snippets', 'Snippets'));
    click(checkbox('Snippets', 'Image snippets'));
    // Only the rule can be stored without a room: the kinds wait for the start.
    assert.equal(screen().queryByRole('button', { name: 'Save selection rule' }), null);
    click(button('Host'));
    await screen().findByText('This device hosts a room');

    assert.deepEqual(shell.argsOf('start_lan_sync'), [{
      deviceName: LAPTOP.name, intervalSeconds: 10, scope: syncScope({ files: true, paste: true, pasteImages: false }),
    }]);
    assert.deepEqual(shell.argsOf('set_lan_sync_scope'), []);
    assert.equal(screen().getByRole('radio', { name: '10 seconds' }).checked, true);

    // The invitation carries the group key: out of sight until asked for.
    const text = state.status.invitation;
    assert.equal(document.body.textContent.includes(text), false);
    assert.equal(screen().queryByRole('button', { name: 'Copy invitation' }), null);
    click(button('Show invitation'));
    screen().getByText(text);
    click(button('Copy invitation'));
    await screen().findByText('Invitation copied.');
    assert.deepEqual(shell.argsOf('write_clipboard_text'), [{ text }]);
    click(button('Hide invitation'));
    assert.equal(document.body.textContent.includes(text), false);
    // Nothing of it was kept in web storage.
    const key = text.slice(text.lastIndexOf('/') + 1);
    for (const store of [ui.dom.window.localStorage, ui.dom.window.sessionStorage]) {
      for (let i = 0; i < store.length; i += 1) assert.equal(store.getItem(store.key(i)).includes(key), false);
    }
  });

  it('stores an edited rule first, since the host takes the stored one', async () => {
    const state = lanState();
    const { shell } = renderRoom(state);
    click(screen().getByRole('switch', { name: 'Send only chosen records' }));
    // A marked-only rule without a criterion sends nothing; the editor says so.
    screen().getByText('This rule sends no record at all: choose at least one way to pick records.');
    click(checkbox('Choose records by', 'Favourites'));
    click(button('Host'));
    await screen().findByText('This device hosts a room');
    const marked = selectionRule({ markedOnly: true, favorites: true });
    assert.deepEqual(shell.calls.map(([command]) => command), ['set_lan_sync_scope', 'start_lan_sync']);
    assert.deepEqual(state.scopePatches, [{ selection: marked }]);
    assert.deepEqual(state.status.scope.selection, marked);
    // The room runs with the rule shown, and nothing is left to apply.
    assert.equal(screen().getByRole('switch', { name: 'Send only chosen records' }).getAttribute('aria-checked'), 'true');
    assert.equal(screen().queryByRole('button', { name: 'Apply changes' }), null);
  });

  it('shows a refused start as a sentence and stays stopped', async () => {
    const state = lanState();
    failNext(state, 'start_lan_sync', 'SYNC_NO_LAN_ADDRESS');
    renderRoom(state);
    click(button('Host'));
    await saysWithoutCode('SYNC_NO_LAN_ADDRESS');
    await ui.idleButton('Host');
    assert.equal(state.status.state, 'stopped');
  });
});

describe('joining a room', () => {
  it('checks the pasted text before sending, then joins with it trimmed and forgets it', async () => {
    const state = lanState({ status: { deviceName: DESK.name } });
    const text = roomToJoin(state, { hostId: LAPTOP.id, hostName: LAPTOP.name });
    const { shell } = renderRoom(state);
    const field = screen().getByLabelText('Invitation');
    const notInvitation = 'This is not an invitation: invitations start with tovaline-sync://. Copy it again on the hosting device.';
    for (const [typed, shown] of [
      ['', 'Paste an invitation first.'],
      ['   ', 'Paste an invitation first.'],
      ['hello there', notInvitation],
      ['tovaline-sync://', notInvitation],
    ]) {
      ui.tl.fireEvent.change(field, { target: { value: typed } });
      click(button('Join'));
      assert.equal(screen().getByRole('alert').textContent, shown);
    }
    assert.deepEqual(shell.argsOf('join_lan_sync'), []);

    ui.tl.fireEvent.change(field, { target: { value: `  ${text}\n` } });
    assert.equal(screen().queryByRole('alert'), null);
    ui.tl.fireEvent.submit(field.closest('form'));
    await screen().findByText('In the room hosted by Study laptop');
    assert.deepEqual(shell.argsOf('join_lan_sync'), [{ deviceName: DESK.name, invitation: text }]);
    assert.equal(document.body.innerHTML.includes(text), false);
  });

  it('says why the room could not be joined, and keeps the text to be corrected', async () => {
    const state = lanState();
    renderRoom(state);
    // A well-formed text no device hosts.
    const text = 'tovaline-sync://192.168.1.77:40000/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA';
    ui.tl.fireEvent.change(screen().getByLabelText('Invitation'), { target: { value: text } });
    click(button('Join'));
    await saysWithoutCode('SYNC_JOIN_CONNECT_FAILED');
    assert.equal(screen().getByLabelText('Invitation').value, text);
    assert.equal(state.status.state, 'stopped');
  });
});

describe('the room while it runs', () => {
  it('lists the host first, then this device, and shows sync figures and warnings', () => {
    renderRoom(lanState({ status: member({
      selectionReport: { eligible: 1, skippedExisting: 4, skippedCategory: 2 }, fileWarnings: ['paste:3f2a9c: SYNC_FILE_TOO_LARGE', 'report.pdf\nNo such file or directory', 'an older warning', 'SYNC_CHANGES_MISSED', 'SYNC_GROUP_MEMBERS_AWAY'],
    }) }));
    const rows = within(screen().getByRole('list', { name: /Members/ })).getAllByRole('listitem').map((li) => li.textContent);
    assert.deepEqual(rows, ['Study laptophost', 'Desk PCthis device', 'Attic mini']);
    screen().getByText('3 devices');
    screen().getByText('1 change sent, 12 changes received');
    screen().getByText('Last selection: 1 record to send, 4 skipped as older than the room, 2 skipped as kinds not shared');
    // The exchange's coded warnings are worded; a file's own reason and any other text stay as written.
    assert.deepEqual(within(screen().getByRole('region', { name: 'Warnings' })).getAllByRole('listitem').map((li) => li.textContent), [
      'paste:3f2a9c: The file is too large to send over the LAN.',
      'report.pdf: No such file or directory',
      'an older warning',
      'Some changes made while this device was away were not received.',
      'Some devices of this group are out of reach; their changes arrive once they are back.',
    ]);
    // The warning colour is unreadable as text on a light background: the words keep the normal
    // colour and each warning carries its icon instead.
    const warnings = within(screen().getByRole('region', { name: 'Warnings' })).getByRole('list');
    for (const element of [warnings, ...warnings.querySelectorAll('li, li > span:not([aria-hidden])')]) {
      assert.doesNotMatch(element.getAttribute('style') ?? '', /250, 173, 20|#faad14/i, element.outerHTML);
    }
    for (const item of warnings.querySelectorAll('li')) assert.ok(item.querySelector('[aria-hidden="true"] svg'), item.outerHTML);
    // A member holds the room's invitation too, hidden the same way.
    button('Show invitation');
  });

  it('changes the interval at once and shows a refusal', async () => {
    const state = lanState({ status: hosting() });
    const { shell } = renderRoom(state);
    click(screen().getByText('3 seconds'));
    await waitFor(() => assert.equal(screen().getByRole('radio', { name: '3 seconds' }).checked, true));
    assert.deepEqual(shell.argsOf('set_lan_sync_interval'), [{ intervalSeconds: 3 }]);
    failNext(state, 'set_lan_sync_interval', 'SYNC_TIMEOUT');
    await waitFor(() => assert.ok(document.querySelector('.ant-segmented-item-disabled') === null, 'an item is still disabled'));
    click(screen().getByText('10 seconds'));
    await saysWithoutCode('SYNC_TIMEOUT');
    assert.equal(state.status.intervalSeconds, 3);
    assert.equal(screen().getByRole('radio', { name: '3 seconds' }).checked, true);
  });

  it('sends only the changed keys of the scope, and nothing once they are set back', async () => {
    const state = lanState({ status: hosting() });
    renderRoom(state);
    assert.equal(screen().queryByRole('button', { name: 'Apply changes' }), null);
    click(checkbox('Images', 'Pins'));
    click(checkbox('Files', 'Files'));
    click(checkbox('Images', 'Recognised text'));
    click(checkbox('Images', 'Recognised text'));
    click(screen().getByRole('switch', { name: 'Send only chosen records' }));
    click(checkbox('Choose records by', 'Notes'));
    click(screen().getByRole('checkbox', { name: 'Also records made before the room started' }));
    click(await ui.idleButton('Apply changes'));
    await screen().findByText('What this device sends was updated.');
    assert.deepEqual(state.scopePatches, [
      { selection: selectionRule({ markedOnly: true, notes: true, includeExisting: true }), pins: true, files: true },
    ]);
    // The answer holds the change: nothing is left to apply, and it shows.
    assert.equal(screen().queryByRole('button', { name: 'Apply changes' }), null);
    assert.equal(checkbox('Images', 'Pins').checked, true);
  });

  it('keeps the edits and says why when the scope is refused; discarding shows the room\'s scope again', async () => {
    const state = lanState({ status: hosting() });
    failNext(state, 'set_lan_sync_scope', 'SYNC_INVALID_DATA');
    renderRoom(state);
    click(checkbox('Images', 'Tags'));
    click(button('Apply changes'));
    await saysWithoutCode('SYNC_INVALID_DATA');
    assert.equal(checkbox('Images', 'Tags').checked, true);
    click(await ui.idleButton('Discard changes'));
    assert.equal(checkbox('Images', 'Tags').checked, false);
    assert.deepEqual(state.scopePatches, []);
  });
});

describe('choosing groups and tags in the rule', () => {
  const group = (id, name) => ({ id, name, recordIds: [], favoriteCount: 0 });
  const lists = {
    query_record_groups: ({ kind }) => ({ ocr: [group('g1', 'Receipts')], paste: [group('g2', 'Drafts')], path_ref: [] })[kind],
    list_tags: () => [{ id: 't1', name: 'work', rowVersion: 1, usageCount: 3 }, { id: 'system:private', name: 'private', rowVersion: 1, usageCount: 0 }],
  };

  it('offers the groups of every kind and the person\'s tags, and keeps a chosen group that is gone', async () => {
    const gone = { markedOnly: true, groups: true, allGroups: false, groupKeys: ['path_ref:old'] };
    const state = lanState({ status: { ...hosting(), scope: { selection: gone } } });
    const { shell } = renderRoom(state, lists);
    const groups = screen().getByRole('combobox', { name: 'Choose groups' });
    // The dissolved group still shows, as its key, until it is taken out.
    assert.ok(groups.closest('.ant-select').textContent.includes('path_ref:old'));
    ui.tl.fireEvent.mouseDown(groups);
    click(await screen().findByText('Drafts · Snippets', { selector: '.ant-select-item-option-content' }));
    screen().getByText('Receipts · Images', { selector: '.ant-select-item-option-content' });

    click(checkbox('Choose records by', 'Tags'));
    click(within(screen().getByRole('radiogroup', { name: 'Tags' })).getByRole('radio', { name: 'Chosen tags' }));
    ui.tl.fireEvent.mouseDown(screen().getByRole('combobox', { name: 'Choose tags' }));
    click(await screen().findByText('work', { selector: '.ant-select-item-option-content' }));
    // System tags are no person's choice.
    assert.equal(screen().queryByText('private', { selector: '.ant-select-item-option-content' }), null);

    click(button('Apply changes'));
    await waitFor(() => assert.equal(state.scopePatches.length, 1));
    assert.deepEqual(state.scopePatches[0], {
      selection: selectionRule({ ...gone, groupKeys: ['path_ref:old', 'paste:g2'], tagsEnabled: true, allTags: false, tagNames: ['work'] }),
    });
    // The lists were read once, for all three kinds.
    assert.deepEqual(shell.argsOf('query_record_groups'), [{ kind: 'ocr' }, { kind: 'paste' }, { kind: 'path_ref' }]);
    assert.equal(shell.argsOf('list_tags').length, 1);
  });

  it('says when the lists cannot be read, and refuses a rule over the limits', async () => {
    renderRoom(lanState({ status: hosting() }), { ...lists, query_record_groups: () => { throw 'database is locked'; } });
    // Without "only chosen records" the ways of choosing play no part and cannot be changed.
    assert.equal(checkbox('Choose records by', 'Groups').disabled, true);
    click(screen().getByRole('switch', { name: 'Send only chosen records' }));
    click(checkbox('Choose records by', 'Groups'));
    click(within(screen().getByRole('radiogroup', { name: 'Groups' })).getByRole('radio', { name: 'Chosen groups' }));
    await screen().findByText(/^Could not read the groups and tags: /);

    const tooMany = { markedOnly: true, tagsEnabled: true, allTags: false, tagNames: Array.from({ length: 33 }, (_, i) => `t${i}`) };
    renderRoom(lanState({ status: { scope: { selection: tooMany } } }), lists);
    screen().getByText('At most 32 tags can be chosen.');
    assert.equal(button('Host').disabled, true);
  });
});

describe('leaving and stopping', () => {
  it('a member names its session and, with files under way, asks before breaking them off', async () => {
    const state = lanState({ status: member() });
    state.transfers.set('send-1', { progress: progress({ phase: 'receiving' }), settled: false, localPeerId: DESK.id });
    const { shell } = renderRoom(state);
    click(button('Leave room'));
    const asking = await screen().findByRole('alertdialog', { name: 'Files are still being transferred' });
    // Staying sends nothing more.
    click(within(asking).getByRole('button', { name: 'Stay' }));
    assert.equal(screen().queryByRole('alertdialog'), null);
    click(await ui.idleButton('Leave room'));
    click(within(await screen().findByRole('alertdialog')).getByRole('button', { name: 'Leave anyway' }));
    await screen().findByRole('button', { name: 'Host' });
    const leaving = { localPeerId: DESK.id, fileSession: 7 };
    assert.deepEqual(shell.argsOf('stop_lan_sync'), [
      { member: { ...leaving, confirmed: false } }, { member: { ...leaving, confirmed: false } }, { member: { ...leaving, confirmed: true } },
    ]);
    assert.equal(state.status.state, 'stopped');
  });

  it('a member whose status came without the session number reads it first; a host stops plainly', async () => {
    const state = lanState({ status: member({ fileSession: 9 }) });
    // The status event carries no session number: the section got the status from one.
    const { fileSession: _left, ...fromEvent } = state.status;
    const { shell } = renderRoom(state, {}, fromEvent);
    click(button('Leave room'));
    await screen().findByRole('button', { name: 'Host' });
    assert.deepEqual(shell.argsOf('get_lan_sync_status'), [{}]);
    assert.deepEqual(shell.argsOf('stop_lan_sync'), [{ member: { localPeerId: DESK.id, fileSession: 9, confirmed: false } }]);

    const hostState = lanState({ status: hosting() });
    const host = renderRoom(hostState);
    click(button('Stop hosting'));
    await screen().findByRole('button', { name: 'Host' });
    assert.deepEqual(host.shell.argsOf('stop_lan_sync'), [{}]);
  });

  it('a session that ended meanwhile is said so and read again', async () => {
    const state = lanState({ status: member() });
    failNext(state, 'stop_lan_sync', 'SYNC_SESSION_EXPIRED');
    const { rereads } = renderRoom(state);
    click(button('Leave room'));
    await saysWithoutCode('SYNC_SESSION_EXPIRED');
    assert.equal(rereads.length, 1);
  });
});

describe('the remembered room', () => {
  it('switches reconnecting, rejoins and forgets it after a confirmation, reading the state again after each', async () => {
    const state = lanState({ discovery: withGroup({ repairError: 'SYNC_RECOVERY_UNREACHABLE' }) });
    const { shell, rereads } = renderRoom(state);
    screen().getByText('Waiting for the other devices of this room to come back.');
    const failed = screen().getByText(/^Reconnecting failed: /);
    assert.equal(failed.textContent.includes('SYNC_RECOVERY_UNREACHABLE'), false);

    const repair = screen().getByRole('switch', { name: 'Reconnect by itself after a break' });
    click(repair);
    await waitFor(() => assert.equal(repair.getAttribute('aria-checked'), 'true'));
    assert.deepEqual(shell.argsOf('set_lan_auto_repair'), [{ enabled: true }]);
    const connect = screen().getByRole('switch', { name: 'Connect when Tovaline starts' });
    await waitFor(() => assert.equal(connect.disabled, false));
    click(connect);
    await waitFor(() => assert.equal(connect.getAttribute('aria-checked'), 'true'));
    click(await ui.idleButton('Rejoin'));
    await waitFor(() => assert.deepEqual(state.rejoins, [null]));
    await screen().findByText('Reconnecting to this room now.');

    click(await ui.idleButton('Forget room'));
    screen().getByText('This device leaves the room and forgets it: it no longer reconnects by itself. Paired devices stay trusted.');
    assert.deepEqual(shell.argsOf('forget_lan_group'), []);
    click(button('Forget'));
    await waitFor(() => assert.equal(rereads.length, 4));
    assert.deepEqual(shell.argsOf('forget_lan_group'), [{}]);
    // The re-read state has no remembered room any more.
    assert.equal(screen().queryByText('Remembered room'), null);
  });

  it('cannot switch on connecting at start-up where it is not available, and says why it failed', () => {
    renderRoom(lanState({ discovery: withGroup({ autoConnectAvailable: false, autoConnectError: 'SYNC_TRUST_LOAD_FAILED', repairPaused: true }) }));
    assert.equal(screen().getByRole('switch', { name: 'Connect when Tovaline starts' }).disabled, true);
    const failed = screen().getByText(/^Connecting at start-up failed: /);
    assert.equal(failed.textContent.includes('SYNC_TRUST_LOAD_FAILED'), false);
    screen().getByText('You left this room: it is not rejoined by itself until you rejoin it.');
  });

  it('offers rejoining only where there is something to rejoin', () => {
    // A device of the remembered room found outside this session, which a rejoin could join.
    const outside = device({ id: DESK.id, name: DESK.name, previousGroupMember: true, canRejoin: true });
    const gone = device({ id: DESK.id, name: DESK.name, previousGroupMember: true, online: false });
    for (const [name, status, devices, offered] of [
      ['no room: the remembered members are tried', {}, [], true],
      ['hosting the remembered room alone, no one else of it about', hosting(), [], false],
      ['hosting it alone, its other member offline', hosting(), [gone], false],
      ['hosting it alone, another member of it found', hosting(), [outside], true],
      ['hosting it with others', hosting({ peers: [LAPTOP, DESK] }), [outside], false],
      ['a member of a room', member(), [outside], false],
    ]) {
      renderRoom(lanState({ status, discovery: withGroup({ devices }) }));
      assert.equal(screen().queryByRole('button', { name: 'Rejoin' }) !== null, offered, name);
    }
  });

  it('words each reconnecting state as a sentence of its own in both languages', () => {
    const cases = [
      // [repairState, Chinese, English]
      ['idle', '目前没有需要恢复的连接。', 'Nothing to reconnect at the moment.'],
      ['waiting', '正在等待该房间的其他设备回来。', 'Waiting for the other devices of this room to come back.'],
      ['recovering', '正在重新连接该房间。', 'Reconnecting to this room now.'],
      ['connected', '已连接到该房间。', 'Connected to this room.'],
      ['later', '恢复状态：later', 'Reconnecting state: later'],
    ];
    for (const [repairState, zh, en] of cases) {
      for (const [language, expected] of [['zh_CN', zh], ['en_US', en]]) {
        const state = lanState({ discovery: withGroup({ repairState }) });
        ui.tl.cleanup();
        ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
          ui.h(ui.lib.ClientContext.Provider, { value: ui.lib.createClient(lanShell(state)) },
            ui.h(ui.lib.RoomSection, { status: state.status, discovery: state.discovery, compact: false, applyStatus: () => {}, reread: () => {} }))));
        const shown = within(screen().getByRole('region', { name: language === 'zh_CN' ? '记住的房间' : 'Remembered room' })).getByRole('status');
        assert.equal(shown.textContent, expected, `${repairState} in ${language}`);
      }
    }
  });
});

describe('both languages', () => {
  it('has a text for everything the room shows, in Chinese and in English', () => {
    const states = [
      lanState({ discovery: withGroup({ repairError: 'SYNC_RECOVERY_UNREACHABLE', autoConnectError: 'SYNC_TRUST_LOAD_FAILED', repairPaused: true }) }),
      lanState({ status: member({
        error: 'SYNC_TIMEOUT', selectionReport: { eligible: 2, skippedExisting: 0, skippedCategory: 1 }, fileWarnings: ['a.txt'],
        scope: { selection: { markedOnly: true, groups: true, allGroups: false, tagsEnabled: true, allTags: false } },
      }) }),
    ];
    for (const language of ['zh_CN', 'en_US']) {
      for (const state of states) {
        ui.tl.cleanup();
        const shell = lanShell(state, { query_record_groups: () => [], list_tags: () => [] });
        ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
          ui.h(ui.lib.ClientContext.Provider, { value: ui.lib.createClient(shell) },
            ui.h(ui.lib.RoomSection, { status: state.status, discovery: state.discovery, compact: false, applyStatus: () => {}, reread: () => {} }))));
        const shown = [document.body.textContent, ...[...document.querySelectorAll('[aria-label],[placeholder],[title]')]
          .flatMap((e) => [e.getAttribute('aria-label'), e.getAttribute('placeholder'), e.getAttribute('title')])].join('\n');
        // A key without a text shows as the key itself.
        assert.doesNotMatch(shown, /lan_room_|lan_client_|\{[a-z]+\}/i, `${language}: ${shown}`);
        assert.equal(/[\u4e00-\u9fff]/.test(document.body.textContent), language === 'zh_CN');
      }
    }
  });
});
