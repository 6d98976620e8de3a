import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/pathRefsEntry.ts', {
  // Popup code reads a few DOM classes the shared set-up leaves out.
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLTextAreaElement', 'HTMLAnchorElement', 'HTMLLIElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const fileRecord = (id, extra = {}) => ({
  id, original_path: `/home/me/${id}.md`, backup_path: null, filename: `${id}.md`, size: 38, created_at: 1_700_000_000_000,
  tagIds: [], favoritedAt: null, clipboardCollected: false, lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, ...extra,
});
const preview = (extra = {}) => ({ kind: 'text', path: '/home/me/p1.md', text: 'hello', size: 5, fromBackup: false, truncated: false, canRelocate: false, ...extra });

// A shell with what the drawer of a file reference reads when it opens; `overrides` adds or replaces.
function drawerShell(overrides = {}) {
  return scriptedShell({
    get_record_note: () => ({ content: '', rowVersion: 0, updatedAtMs: null, tagIds: [], privacyReviewPending: false, storageRevision: 4 }),
    get_content_record: ({ reference }) => ({ reference, record: fileRecord(reference.id), createdAt: 1, restoredAt: null, groupId: null, pins: [] }),
    get_record_source_application: () => null,
    query_related_records: () => [],
    list_tags: () => [],
    read_path_reference_preview: () => preview(),
    ...overrides,
  });
}

const openDrawer = (shell, records, props = {}) => ui.render(shell, ui.h(ui.lib.FullscreenDrawer, { kind: 'path_ref', records, index: 0, open: true, onClose: () => {}, ...props }));
const button = (name) => ui.tl.screen.getByRole('button', { name });
// The dialog a text is shown in (every dialog of a test window carries the same generated label id).
const dialogWith = async (text) => (await ui.tl.screen.findByText(text)).closest('[role="dialog"]');
const dialogText = async (text) => (await dialogWith(text)).textContent;
// A dialog's button by its text (a dialog opened again may still be in its opening animation, which
// the accessibility queries treat as hidden).
const confirmButton = (text) => {
  const found = [...document.querySelectorAll('.ant-modal button')].find((b) => b.textContent === text);
  if (found === undefined || found.disabled) throw new Error(`no enabled button ${text}`);
  return found;
};

// A drag event over the window carrying files as the web view reports them.
function dragEvent(type, files, uriList = '', types = ['Files']) {
  const event = new window.Event(type, { bubbles: true, cancelable: true });
  Object.defineProperty(event, 'dataTransfer', {
    value: { types, files, dropEffect: 'none', getData: (format) => (format === 'text/uri-list' ? uriList : '') },
  });
  return event;
}
// A drag from another program as the engine shows it to the page: a URI list, neither files nor URIs.
const foreignDrag = (type) => dragEvent(type, [], '', ['text/uri-list', 'text/html']);

describe('importing files', () => {
  it('imports the files picked in the open dialog and shows each outcome', async () => {
    ui.tl.cleanup();
    let picked = ['/home/me/a.txt', '/home/me/b.png', '/home/me/gone.txt'];
    const shell = scriptedShell({
      'plugin:dialog|open': () => picked,
      import_path_reference_files: ({ paths }) => ({
        kind: 'path', paths: paths.slice(0, 2), record_ids: ['r1', 'r2'], count: 2, reused: false,
        failed: [{ path: '/home/me/gone.txt', error: '文件不存在或不可读' }],
      }),
    });
    ui.render(shell, ui.h(ui.lib.ImportFilesButton));
    ui.tl.fireEvent.click(button('Import files'));
    const text = await dialogText('2 files imported');
    assert.match(text, /1 file could not be imported:/);
    const refused = ui.tl.screen.getByRole('list', { name: 'Files not imported' });
    assert.equal(refused.textContent, '/home/me/gone.txt文件不存在或不可读');
    assert.deepEqual(shell.argsOf('plugin:dialog|open'), [{ options: { title: 'Choose files to import', multiple: true } }]);
    assert.deepEqual(shell.argsOf('import_path_reference_files'), [{ paths: ['/home/me/a.txt', '/home/me/b.png', '/home/me/gone.txt'] }]);

    // A cancelled dialog imports nothing.
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'OK' }));
    picked = null;
    ui.tl.fireEvent.click(button('Import files'));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('plugin:dialog|open').length, 2));
    await ui.tl.waitFor(() => assert.equal(button('Import files').disabled, false));
    assert.equal(shell.argsOf('import_path_reference_files').length, 1);
  });

  it('imports files dropped on the window, and says so when their paths cannot be had', async () => {
    ui.tl.cleanup();
    let resolve = ({ files }) => files.map((f) => `/home/me/Downloads/${f.name}`);
    const shell = scriptedShell({
      resolve_dropped_file_paths: (args) => resolve(args),
      import_path_reference_files: ({ paths }) => ({ kind: 'path', paths, record_ids: ['r9'], count: 1, reused: true, failed: [] }),
    });
    ui.render(shell, ui.h(ui.lib.FileDropImport));
    const files = [{ name: 'plan.pdf', size: 1200 }];
    const over = dragEvent('dragover', files);
    ui.tl.act(() => void window.dispatchEvent(over));
    // Accepting the drag keeps the web view from opening the file in place of the window.
    assert.equal(over.defaultPrevented, true);
    assert.ok(await ui.tl.screen.findByText('Drop to import the files'));
    const drop = dragEvent('drop', files);
    ui.tl.act(() => void window.dispatchEvent(drop));
    assert.equal(drop.defaultPrevented, true);
    assert.ok(await dialogWith('1 file was already in Files; nothing new'));
    assert.deepEqual(shell.argsOf('resolve_dropped_file_paths'), [{ files: [{ name: 'plan.pdf', size: 1200 }] }]);
    assert.deepEqual(shell.argsOf('import_path_reference_files'), [{ paths: ['/home/me/Downloads/plan.pdf'] }]);
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'OK' }));
    await ui.tl.waitFor(() => assert.equal(ui.tl.screen.queryByRole('dialog'), null));

    // The page had the drop's URIs (one per file): they are sent; the pairing fails plainly.
    resolve = () => { throw 'path_drop_unavailable'; };
    ui.tl.act(() => void window.dispatchEvent(dragEvent('drop', files, 'file:///home/me/Downloads/plan.pdf\r\n')));
    assert.equal((await ui.tl.screen.findByRole('alert')).textContent, 'Where the dropped files are could not be told; use Import files instead');
    assert.deepEqual(shell.argsOf('resolve_dropped_file_paths')[1], { files: [{ name: 'plan.pdf', size: 1200 }], uris: ['file:///home/me/Downloads/plan.pdf'] });
    assert.equal(shell.argsOf('import_path_reference_files').length, 1);
  });
});

describe('files dragged from another program', () => {
  it('are imported from the window host\'s word, with the window highlighted while they are over it', async () => {
    ui.tl.cleanup();
    const shell = scriptedShell({
      import_path_reference_files: ({ paths }) => ({ kind: 'path', paths, record_ids: ['r1', 'r2'], count: 2, reused: false, failed: [] }),
    });
    ui.render(shell, ui.h('div', { className: 'app-frame' }, ui.h(ui.lib.FileDropImport)));
    // The engine shows the page a URI list it cannot read: accepted, so that the drop comes.
    const over = foreignDrag('dragover');
    ui.tl.act(() => void window.dispatchEvent(over));
    assert.equal(over.defaultPrevented, true);
    assert.equal(document.querySelector('.file-drop-highlight'), null);
    ui.tl.act(() => shell.emit('file-drag', { phase: 'over' }));
    const highlight = await ui.tl.waitFor(() => {
      const found = document.querySelector('.app-frame > .file-drop-highlight');
      assert.ok(found);
      return found;
    });
    assert.equal(highlight.textContent, 'Drop to import the files');
    ui.tl.act(() => shell.emit('file-drag', { phase: 'left' }));
    await ui.tl.waitFor(() => assert.equal(document.querySelector('.file-drop-highlight'), null));

    // The page's own drop carries nothing: the host's word alone imports, once.
    const drop = foreignDrag('drop');
    ui.tl.act(() => void window.dispatchEvent(drop));
    assert.equal(drop.defaultPrevented, true);
    ui.tl.act(() => shell.emit('file-drag', { phase: 'dropped', paths: ['/home/me/a b.txt', '/home/me/c.png'] }));
    assert.ok(await dialogWith('2 files imported'));
    assert.deepEqual(shell.argsOf('import_path_reference_files'), [{ paths: ['/home/me/a b.txt', '/home/me/c.png'] }]);
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'OK' }));
    await ui.tl.waitFor(() => assert.equal(ui.tl.screen.queryByRole('dialog'), null));

    // A drop whose paths cannot be had says so, and imports nothing.
    ui.tl.act(() => shell.emit('file-drag', { phase: 'dropped', error: 'path_drop_unavailable' }));
    assert.equal((await ui.tl.screen.findByRole('alert')).textContent, 'Where the dropped files are could not be told; use Import files instead');
    assert.equal(shell.argsOf('import_path_reference_files').length, 1);
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'OK' }));
    await ui.tl.waitFor(() => assert.equal(ui.tl.screen.queryByRole('dialog'), null));

    // Once the host tells of drags, a drop the page could read itself is still imported once.
    ui.tl.act(() => void window.dispatchEvent(dragEvent('drop', [{ name: 'c.png', size: 4 }])));
    ui.tl.act(() => shell.emit('file-drag', { phase: 'dropped', paths: ['/home/me/c.png'] }));
    assert.ok(await dialogWith('2 files imported'));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('import_path_reference_files').length, 2));
    assert.equal(shell.argsOf('resolve_dropped_file_paths').length, 0);
  });
});

describe('an opened file reference', () => {
  it('shows a text as text and an image from an object URL that is released when it closes', async () => {
    ui.tl.cleanup();
    const made = [];
    const revoked = [];
    const { createObjectURL, revokeObjectURL } = URL;
    URL.createObjectURL = () => {
      made.push(`blob:preview-${made.length}`);
      return made.at(-1);
    };
    URL.revokeObjectURL = (url) => void revoked.push(url);
    try {
      const markup = '<img src=x onerror="alert(1)"> & more';
      const text = drawerShell({ read_path_reference_preview: () => preview({ text: markup }) });
      const first = openDrawer(text, [fileRecord('p1')]);
      await ui.tl.waitFor(() => assert.equal(document.querySelector('.drawer-preview-text')?.textContent, markup));
      assert.equal(document.querySelector('.drawer-preview-text img'), null);
      first.unmount();

      const image = drawerShell({
        read_path_reference_preview: () => preview({ kind: 'image', path: '/home/me/shot.png', text: null, size: 4, imageVersion: 'v1' }),
        read_image_file_binary: () => new Uint8Array([137, 80, 78, 71]),
      });
      const second = openDrawer(image, [fileRecord('p2')]);
      await ui.tl.waitFor(() => assert.equal(document.querySelector('.drawer-image-frame img')?.getAttribute('src'), 'blob:preview-0'));
      assert.deepEqual(image.argsOf('read_image_file_binary'), [{ path: '/home/me/shot.png' }]);
      second.unmount();
      assert.deepEqual(revoked, ['blob:preview-0']);
    } finally {
      URL.createObjectURL = createObjectURL;
      URL.revokeObjectURL = revokeObjectURL;
    }
  });

  it('answers whether the file changed', async () => {
    for (const [answer, shown] of [[true, 'The file has changed since it was filed'], [false, 'The file is unchanged since it was filed'], [null, 'Whether the file changed cannot be told']]) {
      ui.tl.cleanup();
      const shell = drawerShell({ check_path_reference_modified: () => answer });
      openDrawer(shell, [fileRecord('p1')]);
      ui.tl.fireEvent.click(button('Check for changes'));
      assert.ok(await ui.tl.screen.findByText(shown), `answer ${answer}`);
      assert.deepEqual(shell.argsOf('check_path_reference_modified'), [{ id: 'p1' }]);
    }
  });

  it('moves a reference to its file\'s new place only after the prepared change is confirmed', async () => {
    ui.tl.cleanup();
    const plan = { token: 'ab'.repeat(24), originalPath: '/home/me/p1.md', replacementPath: '/mnt/archive/p1.md', filename: 'p1.md', size: 38, identity: 'matched' };
    let relocate = () => fileRecord('p1', { original_path: '/mnt/archive/p1.md' });
    const shell = drawerShell({
      read_path_reference_preview: () => preview({ kind: 'missing', path: null, text: null, size: null, canRelocate: true }),
      'plugin:dialog|open': () => '/mnt/archive/p1.md',
      prepare_path_reference_relocation: () => plan,
      relocate_path_reference: (args) => relocate(args),
    });
    openDrawer(shell, [fileRecord('p1')]);
    ui.tl.fireEvent.click(await ui.tl.screen.findByRole('button', { name: 'Point to the moved file…' }));
    const shown = await dialogText('Compared with the backup copy');
    for (const part of ['/home/me/p1.md', '/mnt/archive/p1.md', '38 bytes', 'Same content as the backup copy']) assert.ok(shown.includes(part), part);
    assert.deepEqual(shell.argsOf('plugin:dialog|open'), [{ options: { title: 'Choose the moved file', multiple: false } }]);
    assert.deepEqual(shell.argsOf('prepare_path_reference_relocation'), [{ id: 'p1', path: '/mnt/archive/p1.md' }]);
    // Nothing changed before the confirmation.
    assert.equal(shell.argsOf('relocate_path_reference').length, 0);
    ui.tl.fireEvent.click(confirmButton('Point to the new place'));
    assert.ok(await ui.tl.screen.findByText('Now points to /mnt/archive/p1.md'));
    assert.deepEqual(shell.argsOf('relocate_path_reference'), [{ token: plan.token }]);
    // The preview is read again for the record's new place.
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('read_path_reference_preview').length, 2));

    // A token that expired is refused with its reason; preparing again is the way on.
    relocate = () => { throw '数据格式错误：PATH_RELOCATION_EXPIRED'; };
    ui.tl.fireEvent.click(button('Point to the moved file…'));
    await dialogWith('Compared with the backup copy');
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('prepare_path_reference_relocation').length, 2));
    ui.tl.fireEvent.click(await ui.tl.waitFor(() => confirmButton('Point to the new place')));
    assert.equal((await ui.tl.screen.findByRole('alert')).textContent, 'The confirmation expired; choose the file again');
  });

  it('deletes a reference keeping or deleting its backup, as asked', async () => {
    const cases = [
      { backup: '/data/backups/p1.md', choose: null, deleteBackup: false },
      { backup: '/data/backups/p1.md', choose: 'Delete the backup copy too', deleteBackup: true },
      { backup: null, choose: null, deleteBackup: false },
    ];
    for (const c of cases) {
      ui.tl.cleanup();
      let closed = 0;
      const shell = drawerShell({ delete_path_reference: () => null });
      openDrawer(shell, [fileRecord('p1', { backup_path: c.backup })], { onClose: () => void (closed += 1) });
      ui.tl.fireEvent.click(button('Delete…'));
      const dialog = await dialogWith('Delete this file reference? The file itself stays; this cannot be undone.');
      const radios = ui.tl.within(dialog).queryAllByRole('radio');
      assert.equal(radios.length, c.backup === null ? 0 : 2, JSON.stringify(c));
      if (c.choose !== null) ui.tl.fireEvent.click(ui.tl.within(dialog).getByLabelText(c.choose));
      ui.tl.fireEvent.click(ui.tl.within(dialog).getByRole('button', { name: 'Delete' }));
      await ui.tl.waitFor(() => assert.equal(closed, 1));
      assert.deepEqual(shell.argsOf('delete_path_reference'), [{ id: 'p1', deleteBackup: c.deleteBackup }], JSON.stringify(c));
    }
  });
});
