import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/windowEdgesEntry.ts', {
  // Popup code and the image viewer read a few DOM classes the shared set-up leaves out.
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLTextAreaElement', 'HTMLAnchorElement', 'HTMLLIElement',
    'SVGSVGElement', 'FocusEvent', 'PointerEvent', 'HTMLImageElement'],
});

const imageRecord = (id, result, extra = {}) => ({
  id, result, timestamp: 1_700_000_000_000, clipboardManuallySaved: true, clipboardCollected: false,
  lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, hasAnnotation: false,
  versions: [], tagIds: [], rowVersion: 3, ...extra,
});
const pasteItem = (id, preview, filename, extra = {}) => ({
  id, kind: 'text', path: `/data/assets/paste/2026/12/${filename}`, filename, preview, size: preview.length, line_count: 1,
  modified: 1_700_000_000_000, createdAt: 1_700_000_000_000, lastEditedAt: null, versionCount: 0, selectedVersionId: null,
  clipboardCollected: true, lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false,
  fileStatus: 'ready', tagIds: [], ...extra,
});
const fileRecord = (id, filename, extra = {}) => ({
  id, original_path: `/home/me/${filename}`, backup_path: null, filename, size: 38, created_at: 1_700_000_000_000,
  tagIds: [], favoritedAt: null, clipboardCollected: false, lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, ...extra,
});
const page = (items, displayIndices = {}) => ({ items, nextCursor: null, total: items.length, displayIndices });

// What every list reads beside its pages.
const listAnswers = (pins = []) => ({
  query_record_pins: () => pins.map((id, position) => ({ id, position })),
  get_available_filter_tags: () => [],
  list_tags: () => [],
  read_image_thumbnail_binary: () => new Uint8Array([137, 80, 78, 71]),
});
// What the record drawer's side panels read, answered plainly.
const drawerPanels = {
  get_record_note: () => ({ content: '', rowVersion: 0, updatedAtMs: null, tagIds: [], privacyReviewPending: false, storageRevision: 4 }),
  get_content_record: ({ reference }) => ({ reference, record: null, createdAt: 1, restoredAt: null, groupId: null, pins: [] }),
  get_record_source_application: () => null,
  query_related_records: () => [],
  list_tags: () => [],
};

const renderIn = (language, shell, element) => ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
  ui.h(ui.lib.ClientContext.Provider, { value: ui.lib.createClient(shell) }, element)));
const listOf = (view, name) => view.getByRole('listbox', { name });
const rowsOf = (list) => [...list.querySelectorAll('[role=option]')];
const key = (target, name, mods = {}) => ui.tl.fireEvent.keyDown(target, { key: name, bubbles: true, ...mods });
// Polls with plain timers until `probe` holds.
const settle = async (probe, what, ms = 4000) => {
  const end = Date.now() + ms;
  while (!probe()) {
    if (Date.now() > end) assert.fail(what);
    await new Promise((r) => setTimeout(r, 20));
  }
};

describe('the window keys', () => {
  it('maps each key to what it does where it is pressed', () => {
    const at = { editable: false, search: false, overlay: false };
    const field = { ...at, editable: true };
    const search = { ...at, editable: true, search: true };
    const covered = { ...at, overlay: true };
    const cases = [
      [{ key: 'f', ctrlKey: true }, at, 'focus-search'],
      [{ key: 'F', ctrlKey: true }, field, 'focus-search'],
      [{ key: 'f', metaKey: true }, at, 'focus-search'],
      [{ key: 'f', ctrlKey: true, shiftKey: true }, at, null],
      [{ key: 'f', ctrlKey: true, altKey: true }, at, null],
      [{ key: 'f', ctrlKey: true, isComposing: true }, at, null],
      [{ key: 'f', ctrlKey: true }, covered, null],
      [{ key: '/' }, at, 'focus-search'],
      [{ key: '/' }, field, null],
      [{ key: '/' }, search, null],
      [{ key: '/' }, covered, null],
      [{ key: 'Escape' }, search, 'leave-search'],
      [{ key: 'Escape' }, field, null],
      [{ key: 'Escape' }, at, null],
      [{ key: 'z', ctrlKey: true }, at, 'undo'],
      [{ key: 'Z', metaKey: true }, at, 'undo'],
      [{ key: 'z', ctrlKey: true }, field, null],
      [{ key: 'z', ctrlKey: true, shiftKey: true }, at, null],
      [{ key: 'z', ctrlKey: true }, covered, null],
      [{ key: 'z' }, at, null],
    ];
    for (const [event, place, expected] of cases) {
      const facts = { ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...event };
      assert.equal(ui.lib.windowKeyAction(facts, place), expected, `${JSON.stringify(event)} ${JSON.stringify(place)}`);
    }
  });

  it('puts the focus in the search and back on the list, and undoes the last action while its notice shows', async () => {
    ui.tl.cleanup();
    const records = [imageRecord('r1', 'one'), imageRecord('r2', 'two'), imageRecord('r3', 'three')];
    let deleted = [];
    const shell = scriptedShell({
      ...listAnswers(),
      query_active_history: () => page(records, { r1: 3, r2: 2, r3: 1 }),
      delete_history_records: ({ ids }) => {
        deleted = records.filter((r) => ids.includes(r.id));
        records.splice(0, records.length, ...records.filter((r) => !ids.includes(r.id)));
        return { upserted: [], removedIds: ids, undoToken: 'undo-1' };
      },
      undo_history_delete: () => {
        records.push(...deleted);
        return { upserted: deleted, removedIds: [] };
      },
    });
    const remove = ui.lib.installWindowKeys(window);
    try {
      const view = ui.render(shell, ui.h(ui.lib.RecordListPane, { kind: 'ocr', label: 'Images' }));
      await view.findByText('two');
      const list = listOf(view, 'Images');
      const search = view.getByRole('textbox', { name: 'Search records' });
      list.focus();
      key(list, 'f', { ctrlKey: true });
      assert.equal(document.activeElement, search, 'Ctrl+F');
      key(search, 'Escape');
      assert.equal(document.activeElement, list, 'Escape leaves the search for the list');
      key(list, '/');
      assert.equal(document.activeElement, search, '/');
      // Typed in the search, "/" is text.
      assert.equal(key(search, '/'), true, 'the search keeps its "/"');
      key(search, 'Escape');

      // A dialog over the view keeps the keys.
      const dialog = document.createElement('div');
      dialog.className = 'ant-modal-wrap';
      document.body.appendChild(dialog);
      key(list, 'f', { ctrlKey: true });
      assert.equal(document.activeElement, list, 'Ctrl+F under a dialog');
      dialog.remove();

      // Delete, then Ctrl+Z while the notice with Undo shows: the record comes back, once.
      key(list, 'ArrowDown');
      key(list, 'ArrowDown');
      key(list, 'Delete');
      await view.findByText('1 record deleted');
      assert.equal(view.queryByText('two'), null);
      key(list, 'z', { ctrlKey: true });
      await view.findByText('two');
      await view.findByText('Undone');
      key(list, 'z', { ctrlKey: true });
      await new Promise((r) => setTimeout(r, 50));
      assert.equal(shell.argsOf('undo_history_delete').length, 1, 'a second Ctrl+Z has no notice to undo');
      view.unmount();
    } finally {
      remove();
    }
  });

  it('lets Tab reach the buttons of the focused row, whose keys stay the buttons\'', async () => {
    ui.tl.cleanup();
    const records = [imageRecord('r1', 'one'), imageRecord('r2', 'two')];
    const shell = scriptedShell({ ...listAnswers(), query_active_history: () => page(records, { r1: 2, r2: 1 }) });
    const view = ui.render(shell, ui.h(ui.lib.RecordListPane, { kind: 'ocr', label: 'Images' }));
    await view.findByText('two');
    const list = listOf(view, 'Images');
    const tabbable = () => rowsOf(list).map((row) => [...row.querySelectorAll('button')].filter((b) => b.tabIndex === 0).map((b) => b.getAttribute('aria-label')));
    // Before any row is focused, the first row's.
    assert.deepEqual(tabbable(), [['Add to favourites', 'Pin', 'Delete'], []]);
    list.focus();
    key(list, 'ArrowDown');
    key(list, 'ArrowDown');
    assert.deepEqual(tabbable(), [[], ['Add to favourites', 'Pin', 'Delete']]);
    // Delete pressed on a row's button is not the list's Delete.
    const star = ui.tl.within(rowsOf(list)[1]).getByRole('button', { name: 'Add to favourites' });
    star.focus();
    key(star, 'Delete');
    key(star, 'ArrowUp');
    await new Promise((r) => setTimeout(r, 50));
    assert.equal(shell.argsOf('delete_history_records').length, 0);
    assert.equal(list.getAttribute('aria-activedescendant'), 'record-ocr-r2');
    view.unmount();
  });

  it('moves the drawer to the previous and next record with Left and Right wherever the focus is', async () => {
    ui.tl.cleanup();
    const records = [imageRecord('r1', 'first text'), imageRecord('r2', 'second text')];
    const shell = scriptedShell({
      ...drawerPanels,
      get_ocr_text_edit_snapshot: ({ recordId }) => ({ record: records.find((r) => r.id === recordId), storageRevision: 4 }),
    });
    const moved = [];
    ui.render(shell, ui.h(ui.lib.FullscreenDrawer, { kind: 'ocr', records, index: 0, open: true, onClose() {}, onIndexChange: (index) => moved.push(index) }));
    const editor = () => ui.tl.screen.getByRole('textbox', { name: 'Edit the recognised text' });
    await ui.tl.waitFor(() => assert.equal(editor().value, 'first text'));
    // The focus on the page itself (the drawer opened from a click, or its frame).
    key(document.body, 'ArrowRight');
    await ui.tl.waitFor(() => assert.equal(editor().value, 'second text'));
    // In the text, the arrows move the caret.
    key(editor(), 'ArrowLeft');
    assert.deepEqual(moved, [1]);
    key(document.body, 'ArrowLeft', { shiftKey: true });
    assert.deepEqual(moved, [1]);
    key(document.body, 'ArrowLeft');
    await ui.tl.waitFor(() => assert.equal(editor().value, 'first text'));
    assert.deepEqual(moved, [1, 0]);
  });
});

describe('tooltips', () => {
  it('close on a press until the pointer leaves, and give way to an open menu', async () => {
    ui.tl.cleanup();
    document.body.innerHTML = '<button id="gear" title="Settings"><span id="icon"></span></button><button id="other" title="Other"></button>'
      + '<div class="ant-dropdown ant-dropdown-hidden"><button id="item" title="In the menu"></button></div>';
    const $ = (id) => document.getElementById(id);
    const out = (from, to) => from.dispatchEvent(new MouseEvent('mouseout', { bubbles: true, relatedTarget: to }));
    const over = (element) => element.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
    const guard = ui.lib.installTooltipGuard(document);
    try {
      // Pressed (on its icon): no title while the pointer stays on the button.
      $('icon').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      assert.equal($('gear').getAttribute('title'), null);
      assert.equal($('gear').getAttribute('aria-label'), null, 'the accessible name is left alone');
      out($('icon'), $('gear'));
      assert.equal($('gear').getAttribute('title'), null, 'still on the button');
      // A label the click changed is held back too, and is the one that comes back.
      $('gear').setAttribute('title', 'Close settings');
      await new Promise((r) => setTimeout(r, 0));
      assert.equal($('gear').getAttribute('title'), null, 'a title set while pressed');
      out($('gear'), document.body);
      assert.equal($('gear').getAttribute('title'), 'Close settings');

      // A closed menu changes nothing.
      over($('other'));
      assert.equal($('other').getAttribute('title'), 'Other');
      // While the menu is open, elements outside it show no tooltip; its own items do.
      document.querySelector('.ant-dropdown').classList.remove('ant-dropdown-hidden');
      over($('other'));
      assert.equal($('other').getAttribute('title'), null, 'outside the open menu');
      over($('item'));
      assert.equal($('item').getAttribute('title'), 'In the menu');
      out($('other'), $('item'));
      assert.equal($('other').getAttribute('title'), 'Other');

      over($('other'));
      guard.remove();
      assert.equal($('other').getAttribute('title'), 'Other', 'removing the guard gives every title back');
      $('gear').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      assert.equal($('gear').getAttribute('title'), 'Close settings');
    } finally {
      guard.remove();
      document.body.innerHTML = '';
    }
  });
});

describe('item numbers', () => {
  it('keep the loaded numbers only while the numbering they came from holds', () => {
    const { mergeIndices, mergeHead, appendPage, emptyList } = ui.lib;
    assert.deepEqual(mergeIndices({ a: 3, b: 2, c: 1 }, { n: 4, a: 3 }), { a: 3, b: 2, c: 1, n: 4 });
    assert.deepEqual(mergeIndices({ a: 3, b: 2, c: 1 }, undefined), { a: 3, b: 2, c: 1 });
    // A record below went away: `a` is 2 now, so `b`'s 2 is stale.
    assert.deepEqual(mergeIndices({ a: 3, b: 2, c: 1 }, { n: 3, a: 2 }), { n: 3, a: 2 });

    const item = (id) => ({ id });
    const loaded = appendPage(emptyList(), { items: ['a', 'b', 'c'].map(item), nextCursor: null, total: 3, displayIndices: { a: 3, b: 2, c: 1 } });
    const { list } = mergeHead(loaded, { items: ['n', 'a'].map(item), nextCursor: 'more', total: 3, displayIndices: { n: 3, a: 2 } });
    assert.deepEqual(list.items.map((i) => i.id), ['n', 'a', 'b', 'c']);
    const shown = list.items.map((i) => list.displayIndices[i.id]).filter((n) => n !== undefined);
    assert.equal(new Set(shown).size, shown.length, `two rows share a number: ${JSON.stringify(list.displayIndices)}`);
  });

  it('read apart for pinned and other records, as the store numbers them', async () => {
    ui.tl.cleanup();
    const records = [imageRecord('p1', 'pinned'), imageRecord('r1', 'newer'), imageRecord('r2', 'older')];
    const shell = scriptedShell({ ...listAnswers(['p1']), query_active_history: () => page(records, { p1: 1, r1: 2, r2: 1 }) });
    for (const [language, labels] of [['en_US', ['Pinned 1', 'Item 2', 'Item 1']], ['zh_CN', ['置顶第 1 项', '第 2 项', '第 1 项']]]) {
      ui.tl.cleanup();
      const view = renderIn(language, shell, ui.h(ui.lib.RecordListPane, { kind: 'ocr', label: 'Images' }));
      await view.findByText('older');
      await settle(() => rowsOf(listOf(view, 'Images'))[0].querySelector('.record-index')?.textContent === labels[0], `${language}: the pinned row`);
      assert.deepEqual(rowsOf(listOf(view, 'Images')).map((row) => row.querySelector('.record-index')?.textContent), labels);
      view.unmount();
    }
  });
});

describe('search rows', () => {
  it('show a snippet\'s text without the file name the search excerpt is cut from', () => {
    const name = 'text_20261218_060339_352.txt';
    const long = `${'a'.repeat(100)}needle${'b'.repeat(164)}`;
    const cases = [
      // [preview, search, shown]
      ['Meeting on Thursday text_20261218_060339_352.txt', 'thursday', 'Meeting on Thursday'],
      // Found by the name alone: the text before it.
      ['short note text_20261218_060339_352.txt', 'txt', 'short note'],
      // No search: the preview is the text's start, whatever it ends with.
      ['Meeting on Thursday text_20261218_060339_352.txt', undefined, 'Meeting on Thursday text_20261218_060339_352.txt'],
      // A window of 240 characters cut inside the name.
      [`…${long.slice(40)} text_2026`, 'needle', `…${long.slice(40)}`],
      // A window that ends inside the text keeps all of it.
      [`${'a'.repeat(50)}needle${'b'.repeat(184)}`, 'needle', `${'a'.repeat(50)}needle${'b'.repeat(184)}`],
      // Shorter than a window and not ending with the name: not an excerpt of this item.
      ['a plain preview…', 'plain', 'a plain preview…'],
    ];
    for (const [preview, search, shown] of cases) assert.equal(ui.lib.snippetRowText(preview, name, search), shown, preview.slice(0, 40));
  });

  it('list the matching snippets by their content', async () => {
    ui.tl.cleanup();
    const plain = pasteItem('s1', 'Meeting on Thursday at ten', 'text_20261218_060339_352.txt');
    const shell = scriptedShell({
      ...listAnswers(),
      // As the store answers: with a search, the preview is the excerpt of the text and the name.
      query_active_paste_snippets: ({ search }) => page(search
        ? [{ ...plain, preview: `${plain.preview} ${plain.filename}` }]
        : [plain], { s1: 1 }),
    });
    const view = ui.render(shell, ui.h(ui.lib.RecordListPane, { kind: 'paste', label: 'Snippets' }));
    await view.findByText('Meeting on Thursday at ten');
    ui.tl.fireEvent.change(view.getByRole('textbox', { name: 'Search records' }), { target: { value: 'thursday' } });
    await settle(() => shell.argsOf('query_active_paste_snippets').some((args) => args.search === 'thursday'), 'the search was not sent');
    await new Promise((r) => setTimeout(r, 100));
    const row = rowsOf(listOf(view, 'Snippets'))[0];
    assert.equal(row.querySelector('.record-text').textContent, 'Meeting on Thursday at ten');
    view.unmount();
  });
});

describe('the snippet editor', () => {
  it('says Save when a save keeps no version, and Save as new version when it does, in both languages', async () => {
    const item = pasteItem('s1', 'first words', 'text_1.txt');
    for (const [language, versions, label, other] of [
      ['en_US', false, 'Save', 'Save as new version'],
      ['en_US', true, 'Save as new version', 'Save'],
      ['zh_CN', false, '保存', '保存为新版本'],
      ['zh_CN', true, '保存为新版本', '保存'],
    ]) {
      ui.tl.cleanup();
      const shell = scriptedShell({
        ...drawerPanels,
        read_text_snippet: () => 'first words',
        get_paste_text_snapshot: () => ({ record: item, text: 'first words', token: 't', storageRevision: 1, versionHistoryEnabled: versions, versions: [] }),
      });
      renderIn(language, shell, ui.h(ui.lib.FullscreenDrawer, { kind: 'paste', records: [item], index: 0, open: true, onClose() {} }));
      const save = await ui.tl.waitFor(() => {
        // The component library spaces out a two-character Chinese label ("保 存").
        const found = [...document.querySelectorAll('.snippet-editor .drawer-row button')].map((b) => b.textContent.replace(/\s+/g, ' ').replace(/(\p{Script=Han}) (?=\p{Script=Han})/gu, '$1'));
        assert.ok(found.length > 0, 'no editor buttons yet');
        return found;
      });
      assert.ok(save.includes(label), `${language} versions ${versions}: ${save.join(', ')}`);
      assert.ok(!save.includes(other), `${language} versions ${versions}: ${save.join(', ')}`);
    }
  });
});

describe('files', () => {
  it('show image files by their thumbnail, as the image history does', async () => {
    ui.tl.cleanup();
    const items = [fileRecord('f1', 'scan.png'), fileRecord('f2', 'notes.md'), fileRecord('f3', 'Photo.JPG')];
    const shell = scriptedShell({ ...listAnswers(), query_active_path_references: () => page(items, { f1: 3, f2: 2, f3: 1 }) });
    const view = ui.render(shell, ui.h(ui.lib.RecordListPane, { kind: 'path_ref', label: 'Files' }));
    await view.findByText('notes.md');
    const list = listOf(view, 'Files');
    await settle(() => list.querySelectorAll('img').length === 2, 'the image files show no thumbnail');
    assert.deepEqual(shell.argsOf('read_image_thumbnail_binary').map((args) => args.path).sort(), ['/home/me/Photo.JPG', '/home/me/scan.png']);
    const [scan, notes] = rowsOf(list);
    assert.ok(scan.querySelector('.record-thumb img'));
    assert.equal(notes.querySelector('.record-thumb img'), null);
    assert.ok(notes.querySelector('.record-thumb-icon'));
    view.unmount();

    // A file that is gone shows its backup copy's picture, or none without one.
    const gone = { ...fileRecord('f4', 'gone.png', { backup_path: '/data/backups/gone.png' }), exists: false, archiveMonth: '2026-01', timestamp: 1 };
    assert.deepEqual(ui.lib.rowModel('path_ref', gone).thumbnail, { path: '/data/backups/gone.png' });
    assert.equal(ui.lib.rowModel('path_ref', { ...gone, backup_path: null }).thumbnail, undefined);
  });

  it('preview an image file, also one decoded before the viewer saw it load, and after Fit to window', async () => {
    ui.tl.cleanup();
    const proto = window.HTMLImageElement.prototype;
    const saved = ['complete', 'naturalWidth', 'naturalHeight'].map((name) => [name, Object.getOwnPropertyDescriptor(proto, name)]);
    // The picture is decoded as soon as it is in place (a small file read from memory): the engine
    // then sends no load event the viewer could still be waiting for.
    Object.defineProperty(proto, 'complete', { configurable: true, get() { return this.getAttribute('src') !== null; } });
    Object.defineProperty(proto, 'naturalWidth', { configurable: true, get() { return this.getAttribute('src') !== null ? 600 : 0; } });
    Object.defineProperty(proto, 'naturalHeight', { configurable: true, get() { return this.getAttribute('src') !== null ? 200 : 0; } });
    const { createObjectURL, revokeObjectURL } = URL;
    URL.createObjectURL = () => 'blob:scan';
    URL.revokeObjectURL = () => {};
    try {
      const shell = scriptedShell({
        ...drawerPanels,
        read_path_reference_preview: () => ({ kind: 'image', path: '/home/me/scan.png', text: null, size: 4, fromBackup: false, truncated: false, canRelocate: false }),
        read_image_file_binary: () => new Uint8Array([137, 80, 78, 71]),
      });
      ui.render(shell, ui.h(ui.lib.FullscreenDrawer, { kind: 'path_ref', records: [fileRecord('f1', 'scan.png')], index: 0, open: true, onClose() {} }));
      const image = await ui.tl.waitFor(() => {
        const found = document.querySelector('.drawer-image-frame img');
        assert.ok(found, 'no image');
        return found;
      });
      const shownNow = () => image.style.visibility !== 'hidden' && image.style.position === 'absolute';
      await settle(shownNow, `the image stays hidden: ${image.getAttribute('style')}`);
      ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Fit to window' }));
      assert.ok(shownNow(), `hidden after Fit to window: ${image.getAttribute('style')}`);
      // A load event as well changes nothing.
      ui.tl.fireEvent.load(image);
      assert.ok(shownNow());
    } finally {
      for (const [name, descriptor] of saved) {
        if (descriptor) Object.defineProperty(proto, name, descriptor);
        else delete proto[name];
      }
      URL.createObjectURL = createObjectURL;
      URL.revokeObjectURL = revokeObjectURL;
    }
  });
});
