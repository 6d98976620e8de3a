import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/historyEntry.ts');

const image = (id, result, extra = {}) => ({
  id, result, timestamp: 1_700_000_000_000, clipboardManuallySaved: true, clipboardCollected: false,
  lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, hasAnnotation: false,
  versions: [], tagIds: [], ...extra,
});
const snippet = (id, preview) => ({
  id, createdAt: 1_700_000_000_000, lastEditedAt: null, versionCount: 1, selectedVersionId: null,
  clipboardCollected: false, lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false,
  path: `/data/paste/${id}.txt`, filename: `${id}.txt`, kind: 'text', preview, size: 4, line_count: 1,
  modified: 1_700_000_000_000, fileStatus: 'ready', tagIds: [],
});

// A shell over one list of records; `answers` adds or replaces command answers.
function fakeShell(records, { pins = [], settings = {}, answers = {} } = {}) {
  // Pinned records first in their pin order, as the store answers a pinned-first page.
  const page = () => {
    const pinned = pins.map((id) => records.find((r) => r.id === id)).filter((r) => r !== undefined);
    const items = [...pinned, ...records.filter((r) => !pins.includes(r.id))];
    return { items, nextCursor: null, total: records.length };
  };
  const table = {
    query_active_history: page,
    query_active_paste_snippets: page,
    query_ocr_archive: page,
    query_record_pins: () => pins.map((id, i) => ({ id, position: pins.length - i })),
    get_available_filter_tags: () => [],
    list_tags: () => [],
    list_archive_months: () => ({ ocr: [{ month: '2024-03', count: records.length }], paste: [], pathRef: [] }),
    load_settings: () => ({ theme: 'dark', accent_color: 'blue', surface_style: 'solid', language: 'en_US', ...settings }),
    // Kept in the records as a new object (a store's answer is never the object shown before), so
    // a list reading itself again after the change finds it.
    set_history_favorite: ({ recordId, favorite }) => {
      const at = records.findIndex((r) => r.id === recordId);
      const { favoritedAt, ...rest } = records[at];
      records[at] = favorite ? { ...rest, favoritedAt: 9 } : rest;
      return { ...records[at] };
    },
    ...answers,
  };
  return scriptedShell(table);
}

const renderPane = (shell, props) => ui.render(shell, ui.h(ui.lib.RecordListPane, { label: 'Records', ...props }));

const optionsOf = (view) => ui.tl.within(view.getByRole('listbox', { name: 'Records' })).getAllByRole('option');
const row = (view, id) => optionsOf(view).find((o) => o.dataset.recordId === id);
const selectedIds = (view) => optionsOf(view).filter((o) => o.getAttribute('aria-selected') === 'true').map((o) => o.dataset.recordId);
const toolbar = (view) => ui.tl.within(view.getByRole('toolbar', { name: 'Actions on the selected record' }));

describe('selecting records and acting on them', () => {
  it('selects two with Ctrl and favourites both through the toolbar', async () => {
    ui.tl.cleanup();
    const shell = fakeShell([image('r1', 'one'), image('r2', 'two'), image('r3', 'three')]);
    const view = renderPane(shell, { kind: 'ocr' });
    await view.findByText('two');
    assert.equal(toolbar(view).getByRole('button', { name: 'Add to favourites' }).disabled, true);
    const slots = () => toolbar(view).getAllByRole('button').map((b) => b.textContent);
    const idle = slots();
    ui.tl.fireEvent.click(row(view, 'r1'));
    ui.tl.fireEvent.click(row(view, 'r3'), { ctrlKey: true });
    assert.deepEqual(selectedIds(view), ['r1', 'r3']);
    // The same buttons with the same texts: each holds all its labels, the unused ones hidden, so
    // its width never changes with the selection.
    assert.deepEqual(slots(), idle);
    assert.ok(idle.includes('Add to favouritesRemove from favourites'));
    assert.ok(toolbar(view).getByText('2 selected'));
    ui.tl.fireEvent.click(toolbar(view).getByRole('button', { name: 'Add to favourites' }));
    await view.findByText('2 records added to favourites');
    assert.deepEqual(shell.argsOf('set_history_favorite'), [{ recordId: 'r1', favorite: true }, { recordId: 'r3', favorite: true }]);
    // Both are favourites now: the same button takes them out again (once the reading again after
    // each of the two changes has answered).
    await ui.tl.waitFor(() => assert.ok(toolbar(view).getByRole('button', { name: 'Remove from favourites' })));
    assert.equal(ui.tl.within(row(view, 'r2')).getByRole('button', { name: 'Add to favourites' }).getAttribute('aria-pressed'), 'false');
    view.unmount();
  });

  it('extends with Shift, selects all with Ctrl+A and by dragging a band over the rows', async () => {
    ui.tl.cleanup();
    const shell = fakeShell(['r1', 'r2', 'r3', 'r4', 'r5'].map((id) => image(id, `text ${id}`)));
    const view = renderPane(shell, { kind: 'ocr' });
    await view.findByText('text r5');
    const list = view.getByRole('listbox', { name: 'Records' });
    ui.tl.fireEvent.click(row(view, 'r2'));
    ui.tl.fireEvent.click(row(view, 'r4'), { shiftKey: true });
    assert.deepEqual(selectedIds(view), ['r2', 'r3', 'r4']);
    ui.tl.fireEvent.keyDown(list, { key: 'ArrowDown', shiftKey: true });
    assert.deepEqual(selectedIds(view), ['r2', 'r3', 'r4', 'r5']);
    ui.tl.fireEvent.keyDown(list, { key: 'a', ctrlKey: true });
    assert.equal(selectedIds(view).length, 5);
    // Rows are 64 pixels high: from the middle of the first row to the third.
    ui.tl.fireEvent.mouseDown(row(view, 'r1'), { button: 0, clientY: 30 });
    ui.tl.fireEvent.mouseMove(window, { clientY: 150 });
    ui.tl.fireEvent.mouseUp(window, { clientY: 150 });
    assert.deepEqual(selectedIds(view), ['r1', 'r2', 'r3']);
    // With Ctrl the band adds to what was selected.
    ui.tl.fireEvent.mouseDown(row(view, 'r5'), { button: 0, clientY: 290, ctrlKey: true });
    ui.tl.fireEvent.mouseMove(window, { clientY: 300 });
    ui.tl.fireEvent.mouseUp(window, { clientY: 300 });
    assert.deepEqual(selectedIds(view), ['r1', 'r2', 'r3', 'r5']);
    view.unmount();
  });

  it('opens the focused record with Enter and double click', async () => {
    ui.tl.cleanup();
    const shell = fakeShell([image('r1', 'one'), image('r2', 'two')]);
    const opened = [];
    const view = renderPane(shell, { kind: 'ocr', onOpenRecord: (record) => opened.push(record.id) });
    await view.findByText('two');
    const list = view.getByRole('listbox', { name: 'Records' });
    ui.tl.fireEvent.keyDown(list, { key: 'ArrowDown' });
    ui.tl.fireEvent.keyDown(list, { key: 'ArrowDown' });
    ui.tl.fireEvent.keyDown(list, { key: 'Enter' });
    ui.tl.fireEvent.doubleClick(row(view, 'r1'));
    assert.deepEqual(opened, ['r2', 'r1']);
    view.unmount();
  });

  it('deletes two images from the toolbar and the undo toast brings them back', async () => {
    ui.tl.cleanup();
    const records = [image('r1', 'one'), image('r2', 'two'), image('r3', 'three')];
    const shell = fakeShell(records, {
      answers: {
        delete_history_records: ({ ids }) => {
          records.splice(0, records.length, ...records.filter((r) => !ids.includes(r.id)));
          return { upserted: [], removedIds: ids, undoToken: 'batch-7' };
        },
        undo_history_delete: () => {
          records.unshift(image('r1', 'one'), image('r2', 'two'));
          return { upserted: [], removedIds: [] };
        },
      },
    });
    const view = renderPane(shell, { kind: 'ocr' });
    await view.findByText('two');
    ui.tl.fireEvent.click(row(view, 'r1'));
    ui.tl.fireEvent.click(row(view, 'r2'), { shiftKey: true });
    ui.tl.fireEvent.click(toolbar(view).getByRole('button', { name: 'Delete' }));
    await view.findByText('2 records deleted');
    assert.deepEqual(shell.argsOf('delete_history_records'), [{ ids: ['r1', 'r2'] }]);
    await ui.tl.waitFor(() => assert.equal(view.queryByText('one'), null));
    assert.equal(toolbar(view).getByRole('button', { name: 'Delete' }).disabled, true);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Undo' }));
    await view.findByText('one');
    assert.deepEqual(shell.argsOf('undo_history_delete'), [{ undoToken: 'batch-7' }]);
    assert.ok(view.getByText('Undone'));
    view.unmount();
  });

  it('archives the selection and undoes it with its token', async () => {
    ui.tl.cleanup();
    // The fake store archives and brings back, so the list's reading again after each change
    // finds what a real store would.
    const records = [image('r1', 'one'), image('r2', 'two')];
    const kept = [...records];
    const shell = fakeShell(records, {
      answers: {
        set_content_archive: ({ references }) => {
          records.splice(0, records.length, ...records.filter((r) => !references.some((ref) => ref.id === r.id)));
          return { changed: references, autoArchived: [], deferred: [], undoToken: 'tok-1' };
        },
        undo_content_archive: () => {
          records.splice(0, records.length, ...kept);
          return null;
        },
      },
    });
    const view = renderPane(shell, { kind: 'ocr' });
    await view.findByText('two');
    ui.tl.fireEvent.keyDown(view.getByRole('listbox', { name: 'Records' }), { key: 'a', ctrlKey: true });
    ui.tl.fireEvent.click(toolbar(view).getByRole('button', { name: 'Archive' }));
    // Pointed at, as a person reaching for Undo does: the notice stays however slow the list is.
    ui.tl.fireEvent.mouseEnter(await view.findByText('2 records archived'));
    assert.deepEqual(shell.argsOf('set_content_archive'), [{ references: [{ kind: 'ocr', id: 'r1' }, { kind: 'ocr', id: 'r2' }], archived: true }]);
    await ui.tl.waitFor(() => assert.equal(view.queryByText('one'), null));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Undo' }));
    await view.findByText('Undone');
    assert.deepEqual(shell.argsOf('undo_content_archive'), [{ undoToken: 'tok-1' }]);
    await view.findByText('one');
    view.unmount();
  });

  it('takes an undo notice away with the list it was offered on', async () => {
    ui.tl.cleanup();
    const records = [image('r1', 'one'), image('r2', 'two')];
    const shell = fakeShell(records, {
      answers: {
        set_content_archive: ({ references }) => {
          records.splice(0, records.length, ...records.filter((r) => !references.some((ref) => ref.id === r.id)));
          return { changed: references, autoArchived: [], deferred: [], undoToken: 'tok-1' };
        },
      },
    });
    const client = ui.lib.createClient(shell);
    const pane = (visible) => ui.inEnglish(client, ui.h(ui.lib.ShownWhen, { visible }, ui.h(ui.lib.RecordListPane, { label: 'Records', kind: 'ocr' })));
    const view = ui.tl.render(pane(true));
    await view.findByText('two');
    ui.tl.fireEvent.click(row(view, 'r1'));
    ui.tl.fireEvent.click(toolbar(view).getByRole('button', { name: 'Archive' }));
    ui.tl.fireEvent.mouseEnter(await view.findByText('1 record archived'));
    assert.ok(view.getByRole('button', { name: 'Undo' }));
    // Another view is shown, then this one again: the records may have changed meanwhile.
    view.rerender(pane(false));
    view.rerender(pane(true));
    await ui.tl.waitFor(() => assert.equal(view.queryByText('1 record archived'), null));
    assert.equal(view.queryByRole('button', { name: 'Undo' }), null);
    view.unmount();
  });

  it('unpins with the undo that re-pins, and moves a pin with Alt+ArrowDown', async () => {
    ui.tl.cleanup();
    // The fake store keeps the pin order, so the list's reading again after each change finds it.
    const pins = ['p1', 'p2'];
    let unpinned = [];
    const shell = fakeShell([image('p1', 'first pin'), image('p2', 'second pin'), image('r3', 'loose')], {
      pins,
      answers: {
        reorder_record_pins: ({ recordIds }) => {
          pins.splice(0, pins.length, ...recordIds);
          return recordIds.map((id, i) => ({ id, position: 10 - i }));
        },
        unpin_history_records: ({ recordIds }) => {
          unpinned = [...pins];
          pins.splice(0, pins.length, ...pins.filter((id) => !recordIds.includes(id)));
          return { pins: [], previousPins: [], recordIds, undoToken: 'unpin-1', archivedCount: 0 };
        },
        undo_history_unpin: () => {
          pins.splice(0, pins.length, ...unpinned);
          return null;
        },
      },
    });
    const view = renderPane(shell, { kind: 'ocr' });
    await view.findByText('loose');
    const list = view.getByRole('listbox', { name: 'Records' });
    ui.tl.fireEvent.click(row(view, 'p1'));
    ui.tl.fireEvent.keyDown(list, { key: 'ArrowDown', altKey: true });
    await view.findByText('Pin order changed');
    assert.deepEqual(shell.argsOf('reorder_record_pins'), [{ kind: 'ocr', scope: 'history', recordIds: ['p2', 'p1'] }]);
    // The list reads the new order again after the notice.
    await ui.tl.waitFor(() => assert.deepEqual(optionsOf(view).map((o) => o.dataset.recordId), ['p2', 'p1', 'r3']));
    // Dragged by its handle from the first place to the second.
    const handle = row(view, 'p2').querySelector('[data-pin-handle]');
    assert.ok(handle);
    assert.equal(row(view, 'r3').querySelector('[data-pin-handle]'), null);
    ui.tl.fireEvent.mouseDown(handle, { button: 0, clientY: 30 });
    ui.tl.fireEvent.mouseMove(window, { clientY: 100 });
    ui.tl.fireEvent.mouseUp(window, { clientY: 100 });
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('reorder_record_pins').length, 2));
    assert.deepEqual(shell.argsOf('reorder_record_pins')[1], { kind: 'ocr', scope: 'history', recordIds: ['p1', 'p2'] });
    await ui.tl.waitFor(() => assert.deepEqual(optionsOf(view).map((o) => o.dataset.recordId), ['p1', 'p2', 'r3']));
    ui.tl.fireEvent.click(row(view, 'p1'));
    ui.tl.fireEvent.click(row(view, 'p2'), { ctrlKey: true });
    ui.tl.fireEvent.click(toolbar(view).getByRole('button', { name: 'Unpin' }));
    await view.findByText('2 records unpinned');
    assert.deepEqual(shell.argsOf('unpin_history_records'), [{ kind: 'ocr', recordIds: ['p1', 'p2'], groupId: null }]);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Undo' }));
    await view.findByText('Undone');
    assert.deepEqual(shell.argsOf('undo_history_unpin'), [{ undoToken: 'unpin-1' }]);
    view.unmount();
  });

  it('asks before deleting snippets, and offers deleting with files only when the setting is on', async () => {
    ui.tl.cleanup();
    const records = [snippet('s1', 'alpha'), snippet('s2', 'beta')];
    // Deleted from the fake store too, so the list's reading again after the change finds it gone.
    const drop = (gone) => records.splice(0, records.length, ...records.filter((r) => !gone(r)));
    const answers = {
      delete_paste_snippet: ({ path }) => {
        drop((r) => r.path === path);
        return null;
      },
      delete_records_with_files: ({ ids }) => {
        drop((r) => ids.includes(r.id));
        return { removedIds: ids, deletedFiles: 1, keptFiles: 0, fileErrors: [] };
      },
    };
    const off = renderPane(fakeShell([...records], { answers }), { kind: 'paste' });
    await off.findByText('beta');
    assert.equal(toolbar(off).queryByRole('button', { name: 'Delete with files' }), null);
    off.unmount();

    const shell = fakeShell(records, { settings: { delete_paste_files_immediately: true }, answers });
    const view = renderPane(shell, { kind: 'paste' });
    await view.findByText('beta');
    await ui.tl.waitFor(() => assert.ok(toolbar(view).getByRole('button', { name: 'Delete with files' })));
    const list = view.getByRole('listbox', { name: 'Records' });
    ui.tl.fireEvent.click(row(view, 's1'));
    ui.tl.fireEvent.keyDown(list, { key: 'Delete' });
    const dialog = await view.findByRole('dialog');
    assert.ok(ui.tl.within(dialog).getByText('This record will be deleted: “alpha”. This cannot be undone.'));
    assert.equal(shell.argsOf('delete_paste_snippet').length, 0);
    ui.tl.fireEvent.click(ui.tl.within(dialog).getByRole('button', { name: 'Delete' }));
    await view.findByText('1 record deleted');
    assert.deepEqual(shell.argsOf('delete_paste_snippet'), [{ path: '/data/paste/s1.txt' }]);
    assert.equal(view.queryByText('alpha'), null);

    ui.tl.fireEvent.click(row(view, 's2'));
    ui.tl.fireEvent.keyDown(list, { key: 'Delete', shiftKey: true });
    await ui.tl.waitFor(() => assert.ok(view.getByText(/deleted for good/)));
    assert.equal(shell.argsOf('delete_records_with_files').length, 0);
    const confirm = view.getAllByRole('dialog').find((d) => ui.tl.within(d).queryByText(/deleted for good/));
    ui.tl.fireEvent.click(ui.tl.within(confirm).getByRole('button', { name: 'Delete with files' }));
    await view.findByText('1 record deleted, 1 file deleted, 0 files kept');
    assert.deepEqual(shell.argsOf('delete_records_with_files'), [{ kind: 'paste', ids: ['s2'] }]);
    view.unmount();
  });

  it('names what the question before deleting is about: the row whose own button was pressed, or the selection', async () => {
    ui.tl.cleanup();
    const records = [snippet('s1', 'alpha'), snippet('s2', 'Quarterly figures for the board\nsecond line'), snippet('s3', 'gamma'),
      { ...snippet('s4', 'card 4111 1111 1111 1111'), tagIds: ['system:private'] }];
    const shell = fakeShell(records, { answers: { delete_paste_snippet: () => null } });
    const view = renderPane(shell, { kind: 'paste' });
    await view.findByText('gamma');
    // A closed dialog plays its leaving animation, which never ends without a layout engine: the
    // open one is the one not leaving.
    const open = () => ui.tl.waitFor(() => {
      const dialog = view.queryAllByRole('dialog').find((d) => !d.classList.contains('ant-zoom-leave'));
      assert.ok(dialog, 'a question is open');
      return dialog;
    });
    const question = async () => (await open()).querySelector('.ant-modal-body').textContent;
    const answer = async (name) => {
      const dialog = await open();
      ui.tl.fireEvent.click(ui.tl.within(dialog).getByRole('button', { name }));
      await ui.tl.waitFor(() => assert.ok(dialog.classList.contains('ant-zoom-leave'), 'the question is closing'));
    };
    // Another row is selected; the trash button of the second row asks about that row, by its words.
    ui.tl.fireEvent.click(row(view, 's1'));
    ui.tl.fireEvent.click(ui.tl.within(row(view, 's2')).getByRole('button', { name: 'Delete' }));
    assert.equal(await question(), 'This record will be deleted: “Quarterly figures for the board”. This cannot be undone.');
    await answer('Delete');
    await view.findByText('1 record deleted');
    assert.deepEqual(shell.argsOf('delete_paste_snippet'), [{ path: '/data/paste/s2.txt' }]);
    // A private record is named by its time, never by its words.
    ui.tl.fireEvent.click(ui.tl.within(row(view, 's4')).getByRole('button', { name: 'Delete' }));
    const named = await question();
    assert.ok(!named.includes('4111'), named);
    assert.match(named, /^This record will be deleted: the record of \d{4}-\d{2}-\d{2} \d{2}:\d{2}\. This cannot be undone\.$/);
    await answer('Cancel');
    // Two selected rows: the selection, by its count.
    ui.tl.fireEvent.click(row(view, 's3'), { ctrlKey: true });
    ui.tl.fireEvent.click(toolbar(view).getByRole('button', { name: 'Delete' }));
    assert.equal(await question(), 'The 2 selected records will be deleted. This cannot be undone.');
    await answer('Cancel');
    view.unmount();
  });

  it('asks whether to release the backup copies before deleting path references', async () => {
    ui.tl.cleanup();
    const file = (id, name) => ({
      id, clipboardCollected: false, lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false,
      original_path: `/home/u/${name}`, backup_path: null, filename: name, size: 10, created_at: 1_700_000_000_000,
      tagIds: [], favoritedAt: null,
    });
    const shell = fakeShell([file('f1', 'report.pdf'), file('f2', 'photo.jpg')], {
      answers: { query_active_path_references: () => ({ items: [file('f1', 'report.pdf'), file('f2', 'photo.jpg')], nextCursor: null, total: 2 }), delete_path_reference: () => null },
    });
    const view = renderPane(shell, { kind: 'path_ref' });
    await view.findByText('photo.jpg');
    ui.tl.fireEvent.keyDown(view.getByRole('listbox', { name: 'Records' }), { key: 'a', ctrlKey: true });
    ui.tl.fireEvent.click(toolbar(view).getByRole('button', { name: 'Delete' }));
    const dialog = await view.findByRole('dialog');
    ui.tl.fireEvent.click(ui.tl.within(dialog).getByRole('checkbox'));
    ui.tl.fireEvent.click(ui.tl.within(dialog).getByRole('button', { name: 'Delete' }));
    await view.findByText('2 records deleted');
    assert.deepEqual(shell.argsOf('delete_path_reference'), [{ id: 'f1', deleteBackup: true }, { id: 'f2', deleteBackup: true }]);
    view.unmount();
  });

  it('takes archived images out of their month and puts the copies back on undo', async () => {
    ui.tl.cleanup();
    const records = [image('a1', 'old one', { archiveMonth: '2024-03' }), image('a2', 'old two', { archiveMonth: '2024-03' })];
    const shell = fakeShell(records, {
      answers: {
        mutate_history_archive: ({ removeIds }) => ({ removed: records.filter((r) => removeIds.includes(r.id)) }),
      },
    });
    const view = renderPane(shell, { kind: 'ocr', scope: 'archive' });
    await view.findByText('old two');
    ui.tl.fireEvent.click(row(view, 'a2'));
    ui.tl.fireEvent.click(toolbar(view).getByRole('button', { name: 'Delete' }));
    await view.findByText('1 record deleted');
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Undo' }));
    await view.findByText('Undone');
    assert.deepEqual(shell.argsOf('mutate_history_archive'), [
      { month: '2024-03', removeIds: ['a2'], restoreRecords: [], upsertRecords: [] },
      { month: '2024-03', removeIds: [], restoreRecords: [records[1]], upsertRecords: [] },
    ]);
    view.unmount();
  });

  it('shows a failed action\'s own text and keeps what succeeded before it', async () => {
    ui.tl.cleanup();
    const records = [image('r1', 'one'), image('r2', 'two')];
    const shell = fakeShell(records, {
      answers: {
        // The store keeps what succeeded: the list's reading again after the change finds it so.
        set_history_favorite: ({ recordId }) => {
          if (recordId === 'r2') throw '未找到历史记录：r2';
          records[0] = image('r1', 'one', { favoritedAt: 3 });
          return records[0];
        },
      },
    });
    const view = renderPane(shell, { kind: 'ocr' });
    await view.findByText('two');
    ui.tl.fireEvent.keyDown(view.getByRole('listbox', { name: 'Records' }), { key: 'a', ctrlKey: true });
    ui.tl.fireEvent.click(toolbar(view).getByRole('button', { name: 'Add to favourites' }));
    const alert = await view.findByRole('alert');
    assert.ok(alert.textContent.includes('未找到历史记录：r2'));
    assert.equal(ui.tl.within(row(view, 'r1')).getByRole('button', { name: 'Remove from favourites' }).getAttribute('aria-pressed'), 'true');
    view.unmount();
  });
});

describe('the inline notice', () => {
  it('speaks the language the window has now: a notice raised in Chinese shows in English after the switch', async () => {
    ui.tl.cleanup();
    const records = [image('r1', 'one'), image('r2', 'two')];
    const shell = fakeShell(records, {
      answers: {
        delete_history_records: ({ ids }) => ({ upserted: [], removedIds: ids, undoToken: 'batch-1' }),
        set_history_favorite: () => {
          throw 'no such record: FAKE_UNKNOWN_FAILURE';
        },
      },
    });
    const client = ui.lib.createClient(shell);
    const pane = ui.h(ui.lib.RecordListPane, { label: 'Records', kind: 'ocr' });
    const inLanguage = (language) => ui.h(ui.lib.LanguageContext.Provider, { value: language },
      ui.h(ui.lib.ClientContext.Provider, { value: client }, pane));
    const view = ui.tl.render(inLanguage('zh_CN'));
    await view.findByText('two');
    ui.tl.fireEvent.click(row(view, 'r1'));
    ui.tl.fireEvent.click(ui.tl.within(view.getByRole('toolbar')).getByRole('button', { name: '删除' }));
    await view.findByText('已删除 1 条记录');
    view.getByRole('button', { name: '撤销' });
    view.rerender(inLanguage('en_US'));
    assert.ok(view.getByText('1 record deleted'));
    assert.ok(view.getByRole('button', { name: 'Undo' }));
    assert.equal(view.queryByText('已删除 1 条记录'), null);
    // A failure's words follow too: the window's own sentence around the command's text.
    ui.tl.fireEvent.click(row(view, 'r2'));
    ui.tl.fireEvent.click(ui.tl.within(row(view, 'r2')).getByRole('button', { name: 'Add to favourites' }));
    const alert = await view.findByRole('alert');
    const english = alert.textContent;
    view.rerender(inLanguage('zh_CN'));
    assert.notEqual(view.getByRole('alert').textContent, english);
    assert.match(view.getByRole('alert').textContent, /[\u4e00-\u9fff]/);
    view.unmount();
  });

  it('stays while pointed at or focused and goes once left alone', async () => {
    ui.tl.cleanup();
    const closed = [];
    const notice = { serial: 1, tone: 'info', text: 'Saved', action: { label: 'Undo', run: () => {} } };
    const view = ui.render(scriptedShell({}), ui.h(ui.lib.InlineNotice, { notice, timeoutMs: 30, onClose: () => closed.push('closed') }));
    const box = view.getByRole('status');
    ui.tl.fireEvent.mouseEnter(box);
    view.getByRole('button', { name: 'Undo' }).focus();
    ui.tl.fireEvent.mouseLeave(box);
    await new Promise((resolve) => setTimeout(resolve, 150));
    assert.deepEqual(closed, [], 'focus inside holds the notice');
    view.getByRole('button', { name: 'Undo' }).blur();
    await ui.tl.waitFor(() => assert.deepEqual(closed, ['closed']));
    view.unmount();
  });

  it('lets its time run only while the window is on screen', async () => {
    ui.tl.cleanup();
    const closed = [];
    let visibility = 'hidden';
    const own = Object.getOwnPropertyDescriptor(document, 'visibilityState');
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
    const setVisibility = (state) => {
      visibility = state;
      document.dispatchEvent(new Event('visibilitychange'));
    };
    try {
      const notice = { serial: 1, tone: 'info', text: 'Recorded', action: { label: 'Open', run: () => {} } };
      const view = ui.render(scriptedShell({}), ui.h(ui.lib.InlineNotice, { notice, timeoutMs: 30, onClose: () => closed.push('closed') }));
      await new Promise((resolve) => setTimeout(resolve, 150));
      assert.deepEqual(closed, [], 'raised in a hidden window, the notice waits to be seen');
      setVisibility('visible');
      view.getByRole('button', { name: 'Open' });
      await ui.tl.waitFor(() => assert.deepEqual(closed, ['closed']));
      view.unmount();
      // Hidden again before its time is up, it waits again, and gets its whole time once back.
      closed.length = 0;
      const again = ui.render(scriptedShell({}), ui.h(ui.lib.InlineNotice, { notice: { ...notice, serial: 2 }, timeoutMs: 120, onClose: () => closed.push('closed') }));
      await new Promise((resolve) => setTimeout(resolve, 60));
      setVisibility('hidden');
      await new Promise((resolve) => setTimeout(resolve, 200));
      assert.deepEqual(closed, []);
      setVisibility('visible');
      await new Promise((resolve) => setTimeout(resolve, 60));
      assert.deepEqual(closed, [], 'the time starts again when the window is back');
      await ui.tl.waitFor(() => assert.deepEqual(closed, ['closed']));
      again.unmount();
    } finally {
      if (own) Object.defineProperty(document, 'visibilityState', own);
      else delete document.visibilityState;
      document.dispatchEvent(new Event('visibilitychange'));
    }
  });

  it('keeps an error until it is closed', async () => {
    ui.tl.cleanup();
    const closed = [];
    const view = ui.render(scriptedShell({}), ui.h(ui.lib.InlineNotice, { notice: { serial: 1, tone: 'error', text: 'Failed' }, timeoutMs: 10, onClose: () => closed.push('closed') }));
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.deepEqual(closed, []);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Dismiss' }));
    assert.deepEqual(closed, ['closed']);
    view.unmount();
  });
});
