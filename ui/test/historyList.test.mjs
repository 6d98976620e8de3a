import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/historyEntry.ts');

const record = (id, result, extra = {}) => ({
  id, result, timestamp: 1_700_000_000_000, clipboardManuallySaved: true, clipboardCollected: false,
  lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, hasAnnotation: false,
  versions: [], tagIds: [], imagePath: `/data/${id}.png`, imageAssetFilePk: 7, ...extra,
});

// A shell with a store of image records; `records` is the list as query_active_history gives it.
function fakeShell(records) {
  const answers = {
    query_active_history: () => ({
      items: records,
      nextCursor: null,
      total: records.length,
      // Numbered as the store numbers them: the pinned record (r1) apart from the others, each
      // part from 1 at its end.
      displayIndices: Object.fromEntries(records.map((r, i) => [r.id, r.id === 'r1' ? 1 : records.length - i])),
    }),
    query_record_pins: () => [{ id: 'r1', position: 0 }],
    get_available_filter_tags: () => ['system:clipboard', 't1'],
    list_tags: () => [{ id: 't1', name: 'Work', rowVersion: 1, usageCount: 1 }],
    read_image_thumbnail_binary: () => new Uint8Array([137, 80, 78, 71]),
    delete_history_records: ({ ids }) => {
      const removed = records.filter((r) => ids.includes(r.id));
      records.splice(0, records.length, ...records.filter((r) => !ids.includes(r.id)));
      shell.deleted = removed;
      return { upserted: [], removedIds: ids, undoToken: 'undo-1' };
    },
    undo_history_delete: () => {
      records.push(...shell.deleted);
      return { upserted: shell.deleted, removedIds: [] };
    },
  };
  const shell = Object.assign(scriptedShell(answers), { deleted: [] });
  return shell;
}

const renderPane = (shell) => ui.render(shell, ui.h(ui.lib.RecordListPane, { kind: 'ocr', label: 'Images' }));

describe('History list', () => {
  it('renders a page with display indices, pins, tags and thumbnails', async () => {
    ui.tl.cleanup();
    const shell = fakeShell([
      record('r1', 'pinned note'),
      record('r2', 'second capture', { tagIds: ['t1', 'system:clipboard'], favoritedAt: 5 }),
      record('r3', '<b>not markup</b>'),
    ]);
    const view = renderPane(shell);
    await view.findByText('second capture');
    const list = view.getByRole('listbox', { name: 'Images' });
    const options = ui.tl.within(list).getAllByRole('option');
    assert.equal(options.length, 3);
    assert.deepEqual(options.map((o) => o.querySelector('.record-index')?.textContent), ['Pinned 1', 'Item 2', 'Item 1']);
    assert.ok(view.getByText('3 records'));
    // Text is shown as text, never as markup.
    assert.ok(view.getByText('<b>not markup</b>'));
    assert.equal(list.querySelector('b'), null);
    assert.ok(ui.tl.within(options[1]).getByText('Work'));
    assert.ok(ui.tl.within(options[1]).getByText('Clipboard'));
    assert.equal(ui.tl.within(options[0]).getByRole('button', { name: 'Unpin' }).getAttribute('aria-pressed'), 'true');
    assert.ok(ui.tl.within(options[1]).getByRole('button', { name: 'Remove from favourites' }));
    await ui.tl.waitFor(() => assert.equal(list.querySelectorAll('img').length, 3));
    // The list opens with one request for its first page, not one from the list and one from its pane.
    assert.deepEqual(shell.argsOf('query_active_history'), [
      { pinnedFirst: true, includeArchived: false, onlyFavorites: false, groupsOnly: false, limit: 100 },
    ]);
    view.unmount();
  });

  it('shows an annotated image by its annotated copy, and the plain one by its source', async () => {
    ui.tl.cleanup();
    const shell = fakeShell([
      record('a1', 'marked up', { hasAnnotation: true, imageAssetFilePk: 7 }),
      record('a2', 'plain', { imageAssetFilePk: 8 }),
    ]);
    const answers = { get_image_annotation_document: ({ sourceAssetFilePk }) => (sourceAssetFilePk === 7
      ? { sourceAssetFilePk: 7, renderedAssetFilePk: 70, renderedPath: '/data/annotated/a1.png', documentJson: {}, sourceWidth: 10, sourceHeight: 10, outputWidth: 10, outputHeight: 10, updatedAtMs: 1 }
      : null) };
    const invoke = shell.invoke;
    shell.invoke = (command, args) => (answers[command] ? (shell.calls.push([command, args]), Promise.resolve(answers[command](args))) : invoke(command, args));
    const view = renderPane(shell);
    await view.findByText('marked up');
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('read_image_thumbnail_binary').length, 2));
    const read = shell.argsOf('read_image_thumbnail_binary').map((a) => a.path).sort();
    assert.deepEqual(read, ['/data/a2.png', '/data/annotated/a1.png']);
    assert.deepEqual(shell.argsOf('get_image_annotation_document'), [{ sourceAssetFilePk: 7 }]);
  });

  it('selects by keyboard, deletes with Delete and undoes from the notice', async () => {
    ui.tl.cleanup();
    const shell = fakeShell([record('r1', 'one'), record('r2', 'two'), record('r3', 'three')]);
    const view = renderPane(shell);
    await view.findByText('two');
    const list = view.getByRole('listbox', { name: 'Images' });
    list.focus();
    ui.tl.fireEvent.keyDown(list, { key: 'ArrowDown' });
    ui.tl.fireEvent.keyDown(list, { key: 'ArrowDown' });
    const selected = () => ui.tl.within(list).getAllByRole('option').filter((o) => o.getAttribute('aria-selected') === 'true').map((o) => o.dataset.recordId);
    assert.deepEqual(selected(), ['r2']);
    assert.equal(list.getAttribute('aria-activedescendant'), 'record-ocr-r2');
    ui.tl.fireEvent.keyDown(list, { key: 'End' });
    assert.deepEqual(selected(), ['r3']);
    ui.tl.fireEvent.keyDown(list, { key: 'ArrowUp' });
    ui.tl.fireEvent.keyDown(list, { key: 'Delete' });
    await view.findByText('1 record deleted');
    assert.deepEqual(shell.calls.find((c) => c[0] === 'delete_history_records')[1], { ids: ['r2'] });
    assert.equal(view.queryByText('two'), null);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Undo' }));
    await view.findByText('two');
    assert.deepEqual(shell.calls.find((c) => c[0] === 'undo_history_delete')[1], { undoToken: 'undo-1' });
    assert.ok(view.getByText('Undone'));
    view.unmount();
  });

  it('shows a new record after the event, keeping the loaded ones', async () => {
    ui.tl.cleanup();
    const records = [record('r1', 'older')];
    const shell = fakeShell(records);
    const view = renderPane(shell);
    await view.findByText('older');
    const before = shell.argsOf('query_active_history').length;
    records.unshift(record('r9', 'fresh capture'));
    // An event for another workspace changes nothing.
    shell.emit('workspace-content-added', { workspace: 'paste', source: 'manual' });
    shell.emit('clipboard-collection-saved', { eventId: 'e1', savedAt: 1, kind: 'ocr', count: 1 });
    await view.findByText('fresh capture');
    assert.equal(shell.argsOf('query_active_history').length, before + 1);
    assert.ok(view.getByText('older'));
    assert.ok(view.getByText('2 records'));
    view.unmount();
  });

  it('shows a failed command\'s own text', async () => {
    ui.tl.cleanup();
    const shell = fakeShell([]);
    const invoke = shell.invoke;
    shell.invoke = async (command, args) => {
      if (command === 'query_active_history') throw '数据库已锁定';
      return invoke(command, args);
    };
    const view = renderPane(shell);
    const alert = await view.findByRole('alert');
    assert.equal(alert.textContent.includes('数据库已锁定'), true);
    view.unmount();
  });
});
