import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { useFakeAudio } from '../testing/audio.mjs';

const FakeAudio = useFakeAudio();
const ui = componentSuite('testing/lanLiveEntry.ts');

const report = (kind, success, count, name = '') => ({ kind, success, count, name });
const summary = (extra = {}) => ({
  receivedIds: [], createdImageIds: [], receivedPasteIds: [], createdPasteIds: [], receivedPathIds: [],
  createdPathIds: [], archivedIds: [], auxiliaryChanged: false, ...extra,
});

describe('received-item notices', () => {
  it('says what was copied, with plural forms, in both languages', () => {
    const cases = [
      [report('files', true, 1), 'info', 'Copied 1 received file to the clipboard', '已将 1 个收到的文件复制到剪贴板'],
      [report('files', true, 3), 'info', 'Copied 3 received files to the clipboard', '已将 3 个收到的文件复制到剪贴板'],
      [report('files', true, 1, 'notes.pdf'), 'info', 'Copied the received “notes.pdf” to the clipboard', '已将收到的“notes.pdf”复制到剪贴板'],
      [report('files', true, 4, 'a.png'), 'info', 'Copied the received “a.png” and the others, 4 files in all, to the clipboard',
        '已将收到的“a.png”等 4 个文件复制到剪贴板'],
      [report('files', false, 2), 'error', 'Could not copy 2 received files to the clipboard', '无法将 2 个收到的文件复制到剪贴板'],
      [report('files', false, 1, 'x.txt'), 'error', 'Could not copy 1 received file to the clipboard', '无法将 1 个收到的文件复制到剪贴板'],
      [report('text', true, 1), 'info', 'Copied the received text to the clipboard', '已将收到的文字复制到剪贴板'],
      [report('text', false, 1), 'error', 'Could not copy the received text to the clipboard', '无法将收到的文字复制到剪贴板'],
    ];
    for (const [given, tone, english, chinese] of cases) {
      assert.deepEqual(ui.lib.clipboardNotice(given, ui.lib.textsFor('en_US')), { tone, text: english });
      assert.deepEqual(ui.lib.clipboardNotice(given, ui.lib.textsFor('zh_CN')), { tone, text: chinese });
    }
  });

  it('plays the chosen receive sound only while it is switched on', () => {
    const cases = [
      [{ lan_sync_receive_sound_enabled: true, lan_sync_receive_sound: 'chime' }, 'chime'],
      [{ lan_sync_receive_sound_enabled: true, lan_sync_receive_sound: 'bell' }, 'soft'],
      [{ lan_sync_receive_sound_enabled: true }, 'soft'],
      [{ lan_sync_receive_sound_enabled: false, lan_sync_receive_sound: 'chime' }, null],
      [{ lan_sync_receive_sound_enabled: 'true', lan_sync_receive_sound: 'chime' }, null],
      [{}, null],
      [null, null],
    ];
    for (const [settings, expected] of cases) assert.equal(ui.lib.receiveSound(settings), expected, JSON.stringify(settings));
  });

  it('counts a summary as a change only when something arrived, moved or changed beside', () => {
    assert.equal(ui.lib.historyChanged(summary()), false);
    for (const key of ['receivedIds', 'createdImageIds', 'receivedPasteIds', 'createdPasteIds', 'receivedPathIds', 'createdPathIds', 'archivedIds']) {
      assert.equal(ui.lib.historyChanged(summary({ [key]: ['r1'] })), true, key);
    }
    assert.equal(ui.lib.historyChanged(summary({ auxiliaryChanged: true })), true);
  });
});

const record = (id, result, extra = {}) => ({
  id, result, timestamp: 1_700_000_000_000, clipboardManuallySaved: true, clipboardCollected: false,
  lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, hasAnnotation: false,
  versions: [], tagIds: [], ...extra,
});

function historyShell(records, tags = []) {
  return scriptedShell({
    query_active_history: () => ({ items: records, nextCursor: null, total: records.length, displayIndices: {} }),
    query_record_pins: () => [],
    get_available_filter_tags: () => tags.map((tag) => tag.id),
    list_tags: () => tags,
  });
}

// The window's listener, and under it a History list, as the application page mounts them.
function renderWindow(shell, settings, language = 'en_US') {
  const client = ui.lib.createClient(shell);
  const tree = (value) => ui.h(ui.lib.LanguageContext.Provider, { value: language },
    ui.h(ui.lib.ClientContext.Provider, { value: client },
      ui.h(ui.lib.LanReceivedEvents, { settings: value }),
      ui.h(ui.lib.LanReceivedMarks, { settings: value }, ui.h(ui.lib.RecordListPane, { kind: 'ocr', label: 'Images' }))));
  const view = ui.tl.render(tree(settings));
  return { view, client, rerender: (next) => view.rerender(tree(next)) };
}

describe('received items in the window', () => {
  it('shows each clipboard copy as a notice, a failure as an alert, in the window’s language', async () => {
    ui.tl.cleanup();
    const shell = historyShell([]);
    const { view } = renderWindow(shell, null);
    ui.tl.act(() => shell.emit('lan-transfer-clipboard', report('files', true, 2, 'photo.jpg')));
    assert.equal((await view.findByRole('status')).textContent, 'Copied the received “photo.jpg” and the others, 2 files in all, to the clipboard');
    ui.tl.act(() => shell.emit('lan-sync-clipboard', report('files', false, 5)));
    assert.equal((await view.findByRole('alert')).textContent, 'Could not copy 5 received files to the clipboard');
    view.unmount();

    ui.tl.cleanup();
    const chinese = historyShell([]);
    const other = renderWindow(chinese, null, 'zh_CN');
    ui.tl.act(() => chinese.emit('lan-transfer-clipboard', report('text', true, 1)));
    assert.equal((await other.view.findByRole('status')).textContent, '已将收到的文字复制到剪贴板');
  });

  it('plays the receive sound as the settings stand when something arrives', async () => {
    ui.tl.cleanup();
    const shell = historyShell([]);
    const { rerender } = renderWindow(shell, { lan_sync_receive_sound_enabled: true, lan_sync_receive_sound: 'bright' });
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('query_active_history').length, 1));
    ui.tl.act(() => shell.emit('lan-sync-received', { receivedAt: 1 }));
    assert.deepEqual(FakeAudio.played(), ['/sounds/receive-bright.wav']);
    rerender({ lan_sync_receive_sound_enabled: false, lan_sync_receive_sound: 'bright' });
    ui.tl.act(() => shell.emit('lan-sync-received', { receivedAt: 2 }));
    assert.deepEqual(FakeAudio.played(), ['/sounds/receive-bright.wav'], 'not again once switched off');
  });

  it('makes the lists read themselves again after the history changed, and not for an empty summary', async () => {
    ui.tl.cleanup();
    const records = [record('r1', 'first')];
    const tags = [];
    const shell = historyShell(records, tags);
    const { view, client } = renderWindow(shell, null);
    await view.findByText('first');
    const tagReads = shell.argsOf('list_tags').length;
    const raised = [];
    client.events.on('records-changed', (changed) => raised.push(changed.command));
    ui.tl.act(() => shell.emit('lan-sync-history-changed', summary()));
    assert.deepEqual(raised, []);
    // A received record with a tag made on the other device: the row shows its name.
    records.unshift(record('r2', 'arrived from the desk', { lanSyncReceived: true, tagIds: ['t-new'] }));
    tags.push({ id: 't-new', name: 'From the desk', rowVersion: 1, usageCount: 1 });
    ui.tl.act(() => shell.emit('lan-sync-history-changed', summary({ receivedIds: ['r2'], createdImageIds: ['r2'] })));
    assert.deepEqual(raised, ['lan-sync-history-changed']);
    await view.findByText('arrived from the desk');
    await view.findByText('From the desk');
    assert.equal(shell.argsOf('query_active_history').length, 2);
    assert.ok(shell.argsOf('list_tags').length > tagReads);

    // Only records archived here: the lists read again, the tag names need not.
    const before = shell.argsOf('list_tags').length;
    ui.tl.act(() => shell.emit('lan-sync-history-changed', summary({ archivedIds: ['r1'] })));
    assert.deepEqual(raised, ['lan-sync-history-changed', 'lan-sync-history-changed']);
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('query_active_history').length, 3));
    assert.equal(shell.argsOf('list_tags').length, before);
  });
});

describe('received mark on history rows', () => {
  const rowOf = (view, text) => view.getByText(text).closest('[role="option"]');

  it('marks received rows only while the setting keeps the marks', async () => {
    ui.tl.cleanup();
    const shell = historyShell([record('r1', 'came over LAN', { lanSyncReceived: true }), record('r2', 'made here')]);
    const { view, rerender } = renderWindow(shell, { lan_sync_keep_received_badges: true });
    await view.findByText('came over LAN');
    const mark = ui.tl.within(rowOf(view, 'came over LAN')).getByText('Received');
    assert.equal(mark.getAttribute('title'), 'Arrived over LAN sync');
    assert.equal(ui.tl.within(rowOf(view, 'made here')).queryByText('Received'), null);

    rerender({ lan_sync_keep_received_badges: false });
    assert.equal(view.queryByText('Received'), null);
    rerender(null);
    assert.equal(view.queryByText('Received'), null, 'not before the settings are known');
    rerender({ lan_sync_keep_received_badges: true });
    assert.ok(ui.tl.within(rowOf(view, 'came over LAN')).getByText('Received'));
  });

  it('carries the received flag of every record kind onto its row', () => {
    const base = { id: 'x', tagIds: [], favoritedAt: null };
    const kinds = [
      ['ocr', { ...base, result: 't', timestamp: 1, versions: [] }],
      ['paste', { ...base, kind: 'text', preview: 't', filename: 'f', path: '/p', modified: 1, fileStatus: 'ready' }],
      ['path_ref', { ...base, filename: 'f', original_path: '/p', backup_path: null, created_at: 1 }],
    ];
    for (const [kind, dto] of kinds) {
      assert.equal(ui.lib.rowModel(kind, { ...dto, lanSyncReceived: true }).lanSyncReceived, true, kind);
      assert.equal('lanSyncReceived' in ui.lib.rowModel(kind, { ...dto, lanSyncReceived: false }), false, kind);
    }
  });
});
