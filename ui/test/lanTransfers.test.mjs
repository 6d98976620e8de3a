import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { hexId, incomingFile, lanHandlers, lanShell, lanState, lanStatus, peer, droppedBytes, transferEnds, transferMoves } from '../testing/lanShell.mjs';

const ui = componentSuite('testing/lanTransfersEntry.ts', {
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLLIElement', 'HTMLUListElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const CHUNK = 524_288;
const SELF = hexId(0x101);
const DESK = hexId(0xb1);
const TABLET = hexId(0xb2);
const MEMBERS = [peer(SELF, 'Laptop'), peer(DESK, 'Desk PC'), peer(TABLET, 'Tablet')];

const hostingState = (over = {}) => lanState({ status: { state: 'hosting', localPeerId: SELF, coordinatorPeerId: SELF, peers: MEMBERS, ...over } });
const hostingShell = (extra = {}, over = {}) => lanShell(hostingState(over), extra);

const sectionProps = (status) => ({ status, discovery: null, applyStatus: () => {}, reread: () => {}, compact: false });

// The section inside the drawer's body, beside the window's own drop import, as the window has them.
function renderSection(shell, language = 'en_US') {
  const element = ui.h('div', { className: 'lan-drawer-body' },
    ui.h(ui.lib.TransfersSection, sectionProps(shell.state.status)));
  const client = ui.lib.createClient(shell);
  return ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
    ui.h(ui.lib.ClientContext.Provider, { value: client }, ui.h(ui.lib.FileDropImport), element)));
}

// A drop event carrying files as the web view reports them.
function dropEvent(files) {
  const event = new window.Event('drop', { bubbles: true, cancelable: true });
  Object.defineProperty(event, 'dataTransfer', { value: { types: ['Files'], files, dropEffect: 'none', getData: () => '' } });
  return event;
}

const bytesOf = (n) => Uint8Array.from({ length: n }, (_, i) => (i * 13 + 5) % 256);
// A button by the end of its name (an icon's label comes first).
const button = (name) => ui.tl.screen.getByRole('button', { name: new RegExp(`${name}$`) });
const rowOf = (name) => ui.tl.screen.getByText(name, { selector: '.lan-transfer strong, .lan-transfer strong *' }).closest('.lan-transfer');
const requestIds = (shell, command) => shell.argsOf(command).map((a) => a.requestId);

describe('sending a record from its more actions', () => {
  const facts = (over = {}) => ({ kind: 'ocr', id: 'r1', timestamp: 0, tagIds: [], text: 'Receipt from the shop\nTotal 12', hasAnnotation: false, ...over });
  const renderActions = (shell, props) => ui.render(shell, ui.h(ui.lib.RecordMoreActions, { text: 'Receipt', onDone: () => {}, ...props }));
  const openSend = async () => {
    ui.tl.fireEvent.click(button('More actions'));
    ui.tl.fireEvent.click(await ui.tl.screen.findByRole('menuitem', { name: 'Send to devices' }));
    return ui.tl.screen.findByRole('dialog');
  };

  it('sends to the ticked members with a fresh request id each time, and only while a room runs', async () => {
    ui.tl.cleanup();
    const shell = hostingShell();
    shell.state.pathRefs.set('f1', { name: 'plan.pdf', size: 3000 });
    const done = [];
    const view = renderActions(shell, { facts: facts(), onDone: (text, tone) => done.push([ui.lib.shownNotice(text, ui.lib.textsFor('en_US')), tone]) });
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('get_lan_sync_status').length, 1));

    const dialog = await openSend();
    assert.match(dialog.textContent, /Receipt from the shop/);
    const tablet = ui.tl.within(dialog).getByRole('checkbox', { name: 'Tablet' });
    assert.equal(ui.tl.within(dialog).getByRole('checkbox', { name: 'Desk PC' }).checked, true);
    ui.tl.fireEvent.click(tablet);
    ui.tl.fireEvent.click(ui.tl.within(dialog).getByRole('button', { name: 'Send' }));
    await ui.tl.within(dialog).findByText('Sent');
    const [first] = shell.argsOf('transfer_lan_record');
    assert.deepEqual({ ...first, requestId: undefined }, { localPeerId: SELF, record: { kind: 'ocr', id: 'r1', group: null }, targets: [DESK], requestId: undefined });
    assert.match(first.requestId, /^[A-Za-z0-9-]{1,64}$/);
    assert.deepEqual(done, [['Sending to 1 device', 'info']]);
    ui.tl.fireEvent.click([...dialog.querySelectorAll('button')].find((b) => b.textContent === 'Close'));

    // A file reference goes as a path record and is followed until every target has it.
    view.rerender(ui.inEnglish(ui.lib.createClient(shell), ui.h(ui.lib.RecordMoreActions, { text: 'plan.pdf', onDone: () => {}, facts: facts({ kind: 'path_ref', id: 'f1', text: 'plan.pdf' }) })));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('get_lan_sync_status').length, 2));
    const second = await openSend();
    ui.tl.fireEvent.click(ui.tl.within(second).getByRole('button', { name: 'Send' }));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('transfer_lan_record').length, 2));
    const [, next] = shell.argsOf('transfer_lan_record');
    assert.deepEqual(next.record, { kind: 'path', id: 'f1', group: null });
    assert.deepEqual(next.targets, [DESK, TABLET]);
    assert.notEqual(next.requestId, first.requestId);
    await ui.tl.within(second).findByText(/^Preparing/);
    transferEnds(shell.state, next.requestId);
    await ui.tl.within(second).findByText('Delivered');
    ui.tl.fireEvent.click([...second.querySelectorAll('button')].find((b) => b.textContent === 'Close'));
    await ui.tl.waitFor(() => assert.equal(ui.tl.screen.queryByRole('dialog'), null));

    // The room stopped: the action is gone from the menu.
    ui.tl.act(() => shell.emit('lan-sync-status', lanStatus()));
    ui.tl.fireEvent.click(button('More actions'));
    await ui.tl.screen.findByRole('menuitem', { name: 'Copy path' });
    assert.equal(ui.tl.screen.queryByRole('menuitem', { name: 'Send to devices' }), null);
  });
});

describe('the transfers section', () => {
  it('follows a picked file with pause, resume and cancel', async () => {
    ui.tl.cleanup();
    const shell = hostingShell({ 'plugin:dialog|open': () => ['/home/me/report.pdf'] });
    shell.state.files.set('/home/me/report.pdf', { name: 'report.pdf', size: 2_000_000 });
    renderSection(shell);
    ui.tl.fireEvent.click(button('Send files…'));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('transfer_lan_path').length, 1));
    assert.deepEqual(shell.argsOf('plugin:dialog|open'), [{ options: { title: 'Choose files to send', multiple: true } }]);
    assert.deepEqual(shell.argsOf('describe_lan_paths'), [{ paths: ['/home/me/report.pdf'] }]);
    const [id] = requestIds(shell, 'transfer_lan_path');
    const row = rowOf('report.pdf');
    assert.match(row.textContent, /To Desk PC, Tablet/);
    await ui.tl.waitFor(() => assert.match(row.textContent, /Preparing · 0 B of 1\.9 MB/));

    transferMoves(shell.state, id, { phase: 'receiving', preparedBytes: 2_000_000, receipts: { [DESK]: { bytes: 1_000_000 } } });
    ui.tl.fireEvent.click(ui.tl.within(row).getByRole('button', { name: 'Pause' }));
    await ui.tl.waitFor(() => assert.match(row.textContent, /Paused · 977 KB of 3\.8 MB/));
    assert.deepEqual(shell.argsOf('set_lan_file_transfer_paused'), [{ localPeerId: SELF, requestId: id, paused: true }]);
    assert.match(row.textContent, /Desk PC · 977 KB of 1\.9 MB/);
    assert.match(row.textContent, /0 of 2 devices have it/);

    ui.tl.fireEvent.click(ui.tl.within(row).getByRole('button', { name: 'Resume' }));
    await ui.tl.waitFor(() => assert.match(row.textContent, /Delivering · 977 KB/));
    assert.deepEqual(shell.argsOf('set_lan_file_transfer_paused')[1], { localPeerId: SELF, requestId: id, paused: false });

    ui.tl.fireEvent.click(ui.tl.within(row).getByRole('button', { name: 'Cancel sending' }));
    await ui.tl.waitFor(() => assert.match(row.textContent, /Cancelled/));
    assert.deepEqual(shell.argsOf('cancel_lan_file_transfer'), [{ localPeerId: SELF, requestId: id }]);
    assert.equal(ui.tl.within(row).queryByRole('button', { name: 'Pause' }), null);
    ui.tl.fireEvent.click(ui.tl.within(row).getByRole('button', { name: 'Remove from the list' }));
    assert.equal(ui.tl.screen.queryByText('report.pdf'), null);
  });

  it('streams a dropped file without a path in chunks, sends it, discards it, and never imports it', async () => {
    ui.tl.cleanup();
    const state = hostingState();
    // The last chunk waits, so the stream is seen running.
    let open;
    const gate = new Promise((resolve) => { open = resolve; });
    const append = lanHandlers(state).append_lan_dropped_file;
    const shell = lanShell(state, {
      resolve_dropped_file_paths: () => { throw 'path_drop_unavailable'; },
      import_path_reference_files: () => { throw 'not expected'; },
      append_lan_dropped_file: async (args) => {
        if (args.headers['x-drop-offset'] !== '0') await gate;
        return append(args);
      },
    });
    renderSection(shell);
    const source = bytesOf(CHUNK + 1000);
    const drop = dropEvent([new File([source], 'screenshot.png')]);
    ui.tl.act(() => void ui.tl.screen.getByRole('heading', { name: 'Transfers' }).dispatchEvent(drop));
    assert.equal(drop.defaultPrevented, true);
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('append_lan_dropped_file').length, 2));
    // The quit guard warns while the stream runs, and the row shows how far it got.
    assert.deepEqual(ui.lib.quitRisks.reasons(), ['lan-file-stream']);
    await ui.tl.waitFor(() => assert.match(rowOf('screenshot.png').textContent, /Reading the dropped file · 512 KB of 513 KB/));
    open();

    await ui.tl.waitFor(() => assert.equal(shell.argsOf('transfer_lan_path').length, 1));
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    assert.deepEqual(shell.argsOf('begin_lan_dropped_file'), [{ localPeerId: SELF, name: 'screenshot.png', size: source.length }]);
    const appends = shell.argsOf('append_lan_dropped_file');
    assert.deepEqual(appends.map((a) => [a.headers['x-drop-offset'], a.body.length]), [['0', CHUNK], [String(CHUNK), 1000]]);
    const dropId = appends[0].headers['x-drop-id'];
    const [sent] = shell.argsOf('transfer_lan_path');
    assert.equal(sent.path, shell.state.finishedDrops.get(dropId).path);
    assert.deepEqual(sent.targets, [DESK, TABLET]);
    assert.deepEqual(droppedBytes(shell.state, dropId), source);

    transferEnds(shell.state, sent.requestId);
    await ui.tl.waitFor(() => assert.match(rowOf('screenshot.png').textContent, /Delivered/));
    assert.deepEqual(shell.state.discardedDrops, [dropId]);
    assert.equal(shell.argsOf('import_path_reference_files').length, 0);
    assert.equal(ui.tl.screen.queryByText(/Drop files here to import|Importing/), null);
  });

  it('sends dropped files that have paths by path, and lists those that cannot be sent', async () => {
    ui.tl.cleanup();
    const shell = hostingShell({
      resolve_dropped_file_paths: () => ['/home/me/report.pdf', '/home/me/gone.txt'],
      import_path_reference_files: () => { throw 'not expected'; },
    });
    shell.state.files.set('/home/me/report.pdf', { name: 'report.pdf', size: 2_000_000 });
    renderSection(shell);
    const files = [new File([bytesOf(10)], 'report.pdf'), new File([bytesOf(4)], 'gone.txt')];
    ui.tl.act(() => void ui.tl.screen.getByRole('heading', { name: 'Transfers' }).dispatchEvent(dropEvent(files)));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('transfer_lan_path').length, 1));
    assert.deepEqual(shell.argsOf('resolve_dropped_file_paths'), [{ files: [{ name: 'report.pdf', size: 10 }, { name: 'gone.txt', size: 4 }] }]);
    assert.equal(shell.argsOf('transfer_lan_path')[0].path, '/home/me/report.pdf');
    assert.equal(shell.argsOf('begin_lan_dropped_file').length, 0);
    const refused = await ui.tl.screen.findByRole('list', { name: 'Files not sent' });
    assert.match(refused.textContent, /^gone\.txt · /);
    assert.doesNotMatch(refused.textContent, /SYNC_/);
    assert.match(ui.tl.screen.getByRole('alert').textContent, /1 file cannot be sent/);
    assert.equal(shell.argsOf('import_path_reference_files').length, 0);
    // A target that left on the way: the row says so in a sentence, never by its code.
    transferEnds(shell.state, shell.argsOf('transfer_lan_path')[0].requestId, 'SYNC_TRANSFER_TARGET_LEFT');
    await ui.tl.waitFor(() => assert.match(rowOf('report.pdf').textContent, /Not sent: \S/));
    assert.doesNotMatch(rowOf('report.pdf').textContent, /SYNC_/);
  });

  it('draws the devices to send to again only for the rows that changed', () => {
    ui.tl.cleanup();
    const shell = hostingShell();
    const view = renderSection(shell);
    // The status as the drawer's next read brings it: fresh objects, maybe other contents.
    const reread = (change = () => {}) => {
      const status = structuredClone(shell.state.status);
      change(status);
      view.rerender(ui.h(ui.lib.LanguageContext.Provider, { value: 'en_US' },
        ui.h(ui.lib.ClientContext.Provider, { value: ui.lib.createClient(shell) }, ui.h(ui.lib.FileDropImport),
          ui.h('div', { className: 'lan-drawer-body' }, ui.h(ui.lib.TransfersSection, sectionProps(status))))));
    };
    const box = (name) => ui.tl.screen.getByRole('checkbox', { name });
    // A box drawn again is set back to its chosen state: a mark left on it shows whether it was drawn.
    const cases = [
      ['the same members read again', 'Desk PC', () => reread(), false],
      ['another device unticked', 'Desk PC', () => ui.tl.fireEvent.click(box('Tablet')), false],
      ['another device renamed', 'Desk PC', () => reread((s) => void (s.peers[2].name = 'Tablet 2')), false],
      ['the device itself renamed', 'Desk PC', () => reread((s) => void (s.peers[1].name = 'Desk')), true],
    ];
    for (const [name, row, change, redrawn] of cases) {
      const mark = box(row);
      mark.checked = false;
      ui.tl.act(change);
      assert.equal(mark.checked, redrawn, name);
      mark.checked = true;
    }
    assert.ok(ui.tl.screen.getByText('Send to · 1 of 2 devices chosen'));
    assert.equal(box('Tablet').checked, false, 'the unticked device stays unticked');
  });

  it('refuses a drop with no room or no device chosen, sending and importing nothing', async () => {
    ui.tl.cleanup();
    const shell = lanShell(lanState(), { import_path_reference_files: () => { throw 'not expected'; } });
    renderSection(shell);
    const drop = dropEvent([new File([bytesOf(3)], 'a.txt')]);
    ui.tl.act(() => void ui.tl.screen.getByRole('heading', { name: 'Transfers' }).dispatchEvent(drop));
    assert.equal(drop.defaultPrevented, true);
    await ui.tl.screen.findByText('Files dropped here go to the devices of a room: host or join one first.');

    ui.tl.cleanup();
    const hosting = hostingShell({ import_path_reference_files: () => { throw 'not expected'; } });
    renderSection(hosting);
    for (const name of ['Desk PC', 'Tablet']) ui.tl.fireEvent.click(ui.tl.screen.getByRole('checkbox', { name }));
    assert.equal(button('Send files…').disabled, true);
    ui.tl.act(() => void ui.tl.screen.getByRole('heading', { name: 'Transfers' }).dispatchEvent(dropEvent([new File([bytesOf(3)], 'a.txt')])));
    await ui.tl.screen.findByText('Choose at least one device to send to.');
    for (const s of [shell, hosting]) {
      for (const command of ['resolve_dropped_file_paths', 'begin_lan_dropped_file', 'transfer_lan_path', 'import_path_reference_files']) {
        assert.equal(s.argsOf(command).length, 0, command);
      }
    }
  });

  it('shows the files arriving with their sender, phase and bytes, in Chinese too', () => {
    ui.tl.cleanup();
    const shell = hostingShell({}, {
      incomingFiles: [
        incomingFile({ sequence: 1, name: 'photo.jpg', peerName: 'Desk PC', size: 2_000_000, bytes: 500_000, phase: 'paused' }),
        incomingFile({ sequence: 2, name: 'notes.txt', peerName: null, peerId: TABLET, phase: 'failed', error: 'SYNC_FILE_WRITE_FAILED' }),
      ],
    });
    renderSection(shell, 'zh_CN');
    const list = ui.tl.screen.getByRole('list', { name: '收到' });
    const [photo, notes] = list.querySelectorAll(':scope > li');
    assert.match(photo.textContent, /photo\.jpg来自 Desk PC发送方已暂停 · 488 KB \/ 1\.9 MB/);
    assert.match(notes.textContent, new RegExp(`notes\\.txt来自 ${TABLET}接收失败`));
    assert.doesNotMatch(notes.textContent, /SYNC_/);
  });
});
