import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/drawerEntry.ts', {
  // The menu's popup code reads a few DOM classes the shared set-up leaves out.
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLTextAreaElement', 'HTMLAnchorElement', 'HTMLLIElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const record = (id, result, extra = {}) => ({
  id, result, timestamp: 1_700_000_000_000, clipboardManuallySaved: true, clipboardCollected: false,
  lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, hasAnnotation: false,
  versions: [], tagIds: [], imagePath: `/data/assets/${id}.png`, imageAssetFilePk: 7, rowVersion: 3, ...extra,
});

// A shell holding image records by id; `overrides` replaces answers per command.
function fakeShell(records, overrides = {}) {
  const byId = { get: (id) => records.find((r) => r.id === id) };
  const notes = new Map();
  const answers = {
    get_ocr_text_edit_snapshot: ({ recordId }) => ({ record: byId.get(recordId), storageRevision: 4 }),
    get_record_note: ({ recordId }) => notes.get(recordId) ?? { content: '', rowVersion: 0, updatedAtMs: null, tagIds: [], privacyReviewPending: false, storageRevision: 4 },
    save_record_note: ({ recordId, expectedRowVersion, content }) => {
      const saved = { content, rowVersion: expectedRowVersion + 1, updatedAtMs: 1_700_000_100_000, tagIds: [], privacyReviewPending: false, storageRevision: 4 };
      notes.set(recordId, saved);
      return saved;
    },
    get_content_record: ({ reference }) => ({ reference, record: byId.get(reference.id), createdAt: 1, restoredAt: null, groupId: null, pins: ['history'] }),
    get_record_source_application: () => ({ application: { id: 'linux:1', name: 'Text Editor', path: '/usr/bin/editor', platform: 'linux', excluded: false, tagIds: [] }, evidence: 'clipboard_owner' }),
    query_related_records: () => [],
    list_tags: () => [],
    read_image_asset_binary: () => new Uint8Array([137, 80, 78, 71]),
    ...overrides,
  };
  return scriptedShell(answers);
}

const renderDrawer = (shell, props) => ui.render(shell, ui.h(ui.lib.FullscreenDrawer, { kind: 'ocr', open: true, onClose: () => {}, ...props }));

const editor = () => ui.tl.screen.getByRole('textbox', { name: 'Edit the recognised text' });
const idleButton = ui.idleButton;

describe('record drawer', () => {
  it('shows a refused save plainly and reloads without losing the typed text', async () => {
    ui.tl.cleanup();
    const records = [record('r1', 'first text')];
    let conflict = true;
    const shell = fakeShell(records, {
      save_ocr_text_revision: (args) => {
        if (conflict) throw 'ocr_text_conflict';
        return { ...records[0], result: args.text, rowVersion: 5 };
      },
    });
    renderDrawer(shell, { records, index: 0 });
    await ui.tl.waitFor(() => assert.equal(editor().value, 'first text'));
    ui.tl.fireEvent.change(editor(), { target: { value: 'my correction' } });
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Save as new version' }));
    const alert = await ui.tl.screen.findByText(/changed elsewhere/);
    assert.equal(alert.closest('[role="alert"]') !== null, true);
    const [sent] = shell.argsOf('save_ocr_text_revision');
    assert.equal(sent.expectedRowVersion, 3);
    assert.equal(sent.storageRevision, 4);
    assert.equal(sent.text, 'my correction');
    assert.match(sent.requestId, /^[A-Za-z0-9-]{1,80}$/);

    // Someone else's save raised the row version; reloading takes it and keeps the draft.
    records[0] = { ...records[0], rowVersion: 4, result: 'their text' };
    shell.calls.length = 0;
    conflict = false;
    ui.tl.fireEvent.click(await idleButton('Reload'));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('get_ocr_text_edit_snapshot').length, 1));
    await ui.tl.waitFor(() => assert.equal(ui.tl.screen.queryByText(/changed elsewhere/), null));
    assert.equal(editor().value, 'my correction');
    ui.tl.fireEvent.click(await idleButton('Save as new version'));
    await ui.tl.screen.findByText('Saved');
    const [again] = shell.argsOf('save_ocr_text_revision');
    assert.equal(again.expectedRowVersion, 4);
    // The same text after a refusal is the same request.
    assert.equal(again.requestId, sent.requestId);
  });

  it('says when there is no image, and leaves no spinner on a save button once saved', async () => {
    ui.tl.cleanup();
    const records = [record('r1', 'typed by hand', { imagePath: undefined, imageAssetFilePk: undefined }), record('r2', 'unreadable image')];
    const shell = fakeShell(records, {
      save_ocr_text_revision: (args) => ({ ...records[0], result: args.text, rowVersion: 4 }),
      read_image_asset_binary: () => { throw 'image_asset_not_found'; },
    });
    renderDrawer(shell, { records, index: 0 });
    await ui.tl.waitFor(() => assert.equal(editor().value, 'typed by hand'));
    const media = () => document.querySelector('.drawer-media');
    assert.equal(media().textContent, 'No image to show');
    assert.equal(ui.tl.within(media()).queryByRole('status'), null);

    const spinners = (name) => ui.tl.screen.getByRole('button', { name }).querySelectorAll('.anticon-loading, .ant-btn-loading-icon').length;
    ui.tl.fireEvent.change(editor(), { target: { value: 'typed by hand, corrected' } });
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Save as new version' }));
    await ui.tl.screen.findByText('Saved');
    assert.equal(spinners('Save as new version'), 0);
    const note = await ui.tl.screen.findByRole('textbox', { name: 'Note' });
    await ui.tl.waitFor(() => assert.equal(note.disabled, false));
    ui.tl.fireEvent.change(note, { target: { value: 'from the phone call' } });
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Save note' }));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('save_record_note').length, 1));
    await ui.tl.waitFor(() => assert.equal(ui.tl.screen.getByRole('button', { name: 'Save note' }).disabled, true));
    assert.equal(spinners('Save note'), 0);

    // An image that cannot be read says so instead of loading for ever.
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Next record' }));
    await ui.tl.waitFor(() => assert.equal(editor().value, 'unreadable image'));
    await ui.tl.waitFor(() => assert.ok(ui.tl.within(media()).queryByText('No image to show')));
    assert.ok(ui.tl.within(media()).getByRole('alert'));
  });

  it('moves to the previous and next record without closing', async () => {
    ui.tl.cleanup();
    const records = [record('r1', 'first text'), record('r2', 'second text'), record('r3', 'third text')];
    const shell = fakeShell(records);
    const moves = [];
    let closed = 0;
    renderDrawer(shell, { records, index: 1, onIndexChange: (i, r) => moves.push([i, r.id]), onClose: () => { closed += 1; } });
    await ui.tl.waitFor(() => assert.equal(editor().value, 'second text'));
    assert.ok(ui.tl.screen.getByText('2 of 3'));
    // A text typed and not saved waits for its record's return.
    ui.tl.fireEvent.change(editor(), { target: { value: 'second text, unsaved' } });

    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Next record' }));
    await ui.tl.waitFor(() => assert.equal(editor().value, 'third text'));
    assert.equal(ui.tl.screen.getByRole('button', { name: 'Next record' }).disabled, true);

    // The arrow keys move too, but not while typing in the editor.
    ui.tl.fireEvent.keyDown(editor(), { key: 'ArrowLeft' });
    assert.equal(editor().value, 'third text');
    const body = document.querySelector('.drawer-body');
    ui.tl.fireEvent.keyDown(body, { key: 'ArrowLeft' });
    await ui.tl.waitFor(() => assert.equal(editor().value, 'second text, unsaved'));
    ui.tl.fireEvent.keyDown(body, { key: 'ArrowLeft' });
    await ui.tl.waitFor(() => assert.equal(editor().value, 'first text'));
    assert.equal(ui.tl.screen.getByRole('button', { name: 'Previous record' }).disabled, true);

    assert.deepEqual(moves, [[2, 'r3'], [1, 'r2'], [0, 'r1']]);
    assert.equal(closed, 0);
    // Escape closes.
    ui.tl.fireEvent.keyDown(body, { key: 'Escape' });
    assert.equal(closed, 1);
    assert.deepEqual(shell.argsOf('get_ocr_text_edit_snapshot').map((a) => a.recordId), ['r2', 'r3', 'r2', 'r1']);
    // Each record's own image was read, the last one still shown.
    assert.deepEqual(shell.argsOf('read_image_asset_binary').map((a) => a.assetFilePk), [7, 7, 7, 7]);
  });

  it('saves the note under the version it was read at', async () => {
    ui.tl.cleanup();
    const records = [record('r1', 'first text')];
    const shell = fakeShell(records);
    renderDrawer(shell, { records, index: 0 });
    const note = await ui.tl.screen.findByRole('textbox', { name: 'Note' });
    await ui.tl.waitFor(() => assert.equal(note.disabled, false));
    const save = ui.tl.screen.getByRole('button', { name: 'Save note' });
    assert.equal(save.disabled, true);
    ui.tl.fireEvent.change(note, { target: { value: 'call the supplier' } });
    ui.tl.fireEvent.click(save);
    await ui.tl.screen.findByText('Saved');
    assert.deepEqual(shell.argsOf('save_record_note'), [
      { kind: 'ocr', recordId: 'r1', expectedRowVersion: 0, storageRevision: 4, content: 'call the supplier' },
    ]);
    // A second change goes with the new row version.
    ui.tl.fireEvent.change(note, { target: { value: 'called' } });
    ui.tl.fireEvent.click(await idleButton('Save note'));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('save_record_note').length, 2));
    assert.equal(shell.argsOf('save_record_note')[1].expectedRowVersion, 1);
    // The record's surroundings are shown for reading.
    assert.ok(await ui.tl.screen.findByText('Text Editor'));
    assert.ok(ui.tl.screen.getByText('In history'));
  });

  it('opens each record asked for through the host, whatever was open before', async () => {
    ui.tl.cleanup();
    const snippet = (id, text) => ({ id, path: `/data/assets/paste/${id}.txt`, filename: `${id}.txt`, kind: 'text', preview: text, size: 8, line_count: 1,
      modified: 1_700_000_000_000, createdAt: 1_700_000_000_000, lastEditedAt: null, versionCount: 1, selectedVersionId: null, clipboardCollected: false,
      lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, fileStatus: 'ready', tagIds: [] });
    const snippets = [snippet('s1', 'SELECT 1'), snippet('s2', 'SELECT 2')];
    const files = [{ id: 'p1', original_path: '/home/me/report.md', backup_path: null, filename: 'report.md', size: 38, created_at: 1_700_000_000_000,
      tagIds: [], favoritedAt: null, clipboardCollected: false, lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false }];
    const shell = fakeShell([], {
      get_content_record: ({ reference }) => ({ reference, record: [...snippets, ...files].find((r) => r.id === reference.id), createdAt: 1, restoredAt: null, groupId: null, pins: [] }),
      read_text_snippet: ({ path }) => `${path.includes('s1') ? 'SELECT 1' : 'SELECT 2'} FROM dual`,
      // A text snippet opens in its editor, which reads the snippet's text and versions.
      get_paste_text_snapshot: ({ recordId }) => ({ record: snippets.find((r) => r.id === recordId), text: `${recordId === 's1' ? 'SELECT 1' : 'SELECT 2'} FROM dual`,
        token: 'tok', storageRevision: 1, versionHistoryEnabled: false, versions: [] }),
      read_path_reference_preview: () => ({ kind: 'text', path: '/home/me/report.md', text: '# Quarterly report', size: 38, fromBackup: false, truncated: false, canRelocate: false }),
    });
    const { h } = ui;
    let loads = 0;
    const load = async () => {
      loads += 1;
      return { default: ui.lib.FullscreenDrawer };
    };
    // A list hands over the same array while it has not changed.
    function Lists() {
      const open = ui.lib.useRecordOpener();
      return h('div', null,
        h('button', { onClick: () => open({ kind: 'paste', records: snippets, index: 0 }) }, 'open snippet'),
        h('button', { onClick: () => open({ kind: 'path_ref', records: files, index: 0 }) }, 'open file'));
    }
    ui.render(shell, h(ui.lib.DrawerHost, { load }, h(Lists)));
    const reopen = (name) => {
      ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Close' }));
      ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name, hidden: true }));
    };
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'open snippet' }));
    assert.ok(await ui.tl.screen.findByDisplayValue('SELECT 1 FROM dual'));
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Next record' }));
    assert.ok(await ui.tl.screen.findByDisplayValue('SELECT 2 FROM dual'));
    // Another kind: its record is read as its own kind.
    reopen('open file');
    assert.ok(await ui.tl.screen.findByText('# Quarterly report'));
    assert.ok(ui.tl.screen.getByText('Files'));
    reopen('open snippet');
    assert.ok(await ui.tl.screen.findByDisplayValue('SELECT 1 FROM dual'));
    // The same list again starts at the record asked for, not where the last drawer was left.
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Next record' }));
    assert.ok(await ui.tl.screen.findByDisplayValue('SELECT 2 FROM dual'));
    reopen('open snippet');
    assert.ok(await ui.tl.screen.findByDisplayValue('SELECT 1 FROM dual'));
    // The drawer's chunk is fetched once.
    assert.equal(loads, 1);
  });

  it('copies the image and saves a copy of the text where the save dialog says', async () => {
    ui.tl.cleanup();
    const records = [record('r1', 'Invoice 2024/05\nTotal 12')];
    const chosen = ['/home/me/Documents/invoice.txt', null];
    const shell = fakeShell(records, {
      'plugin:dialog|save': () => chosen.shift(),
      write_file: () => null,
      copy_image_to_clipboard: () => true,
    });
    renderDrawer(shell, { records, index: 0 });
    await ui.tl.waitFor(() => assert.equal(editor().value, 'Invoice 2024/05\nTotal 12'));
    const choose = async (name) => {
      ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'More actions' }));
      ui.tl.fireEvent.click(await ui.tl.screen.findByRole('menuitem', { name }));
    };
    await choose('Copy image');
    await ui.tl.screen.findByText('Image copied');
    assert.deepEqual(shell.argsOf('copy_image_to_clipboard'), [{ path: '/data/assets/r1.png', assetFilePk: 7 }]);

    await choose('Save a copy of the text…');
    await ui.tl.screen.findByText('Copy saved');
    const [dialog] = shell.argsOf('plugin:dialog|save');
    assert.equal(dialog.options.defaultPath, 'Invoice 2024 05.txt');
    assert.deepEqual(shell.argsOf('write_file'), [{ path: '/home/me/Documents/invoice.txt', contents: 'Invoice 2024/05\nTotal 12' }]);
    // A cancelled dialog writes nothing.
    await choose('Save a copy of the text…');
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('plugin:dialog|save').length, 2));
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(shell.argsOf('write_file').length, 1);
  });
});

describe('a folder that cannot be opened', () => {
  for (const language of ['en_US', 'zh_CN']) {
    it(`says in ${language} that no program opens folders, and offers the path to copy`, async () => {
      ui.tl.cleanup();
      const records = [record('r1', 'scan')];
      const shell = fakeShell(records, {
        open_folder: () => { throw 'system_opener_missing'; },
        write_clipboard_text: () => null,
      });
      const words = language === 'en_US'
        ? { more: 'More actions', open: 'Open containing folder', missing: 'No program to open folders is installed (xdg-open); nothing was opened', copy: 'Copy path', copied: 'Path copied' }
        : { more: '更多操作', open: '打开所在文件夹', missing: '没有可以打开文件夹的程序（xdg-open），未打开', copy: '复制路径', copied: '已复制路径' };
      const client = ui.lib.createClient(shell);
      ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
        ui.h(ui.lib.ClientContext.Provider, { value: client },
          ui.h(ui.lib.FullscreenDrawer, { kind: 'ocr', open: true, onClose: () => {}, records, index: 0 }))));
      ui.tl.fireEvent.click(await ui.tl.screen.findByRole('button', { name: words.more }));
      ui.tl.fireEvent.click(await ui.tl.screen.findByRole('menuitem', { name: words.open }));
      const alert = await ui.tl.screen.findByRole('alert');
      assert.equal(alert.querySelector('.inline-notice-text').textContent, words.missing);
      assert.deepEqual(shell.argsOf('open_folder'), [{ path: '/data/assets/r1.png' }]);
      ui.tl.fireEvent.click(ui.tl.within(alert).getByRole('button', { name: words.copy }));
      await ui.tl.screen.findByText(words.copied);
      assert.deepEqual(shell.argsOf('write_clipboard_text').map((a) => a.text), ['/data/assets/r1.png']);
    });
  }
});

describe('a private record in the drawer', () => {
  // The list shows it masked or concealed by the setting; the drawer opens it the same way, and
  // its content appears only when asked for.
  for (const [mode, shown] of [['full', 'Private content hidden'], ['partial', 'Card [REDACTED] expires soon']]) {
    it(`opens in "${mode}" mode as the list shows it and reveals the text on request`, async () => {
      ui.tl.cleanup();
      const records = [record('p1', 'Card 4111 1111 1111 1111 expires soon', { tagIds: ['system:private'] })];
      const shell = fakeShell(records, {
        privacy_management_text_preview: () => [{ text: 'Card ', concealed: false }, { text: '4111 1111 1111 1111', concealed: true }, { text: ' expires soon', concealed: false }],
      });
      ui.render(shell, ui.h(ui.lib.PrivacyDisplay.Provider, { value: mode },
        ui.h(ui.lib.FullscreenDrawer, { kind: 'ocr', open: true, onClose: () => {}, records, index: 0 })));
      await ui.tl.waitFor(() => assert.equal(document.querySelector('.drawer-private-text')?.textContent, shown));
      assert.equal(ui.tl.screen.queryByRole('textbox', { name: 'Edit the recognised text' }), null);
      assert.ok(!document.body.textContent.includes('4111'));
      assert.deepEqual(shell.argsOf('read_image_asset_binary'), []);
      assert.deepEqual(shell.argsOf('get_ocr_text_edit_snapshot'), []);
      ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Show the content' }));
      await ui.tl.waitFor(() => assert.equal(editor().value, 'Card 4111 1111 1111 1111 expires soon'));
    });
  }
});

describe('quit risks', () => {
  it('answers each quit request with whether work would be lost at that moment', async () => {
    const { createQuitRisks, answerQuitRequests } = ui.lib;
    const risks = createQuitRisks();
    let handler = null;
    const answers = [];
    const client = {
      events: { on: (event, h) => { assert.equal(event, 'application-quit-requested'); handler = h; return () => { handler = null; }; } },
      answerQuitRequest: async (serial, busy) => answers.push([serial, busy]),
    };
    const stop = answerQuitRequests(client, risks, (e) => assert.fail(String(e)));
    handler(1);
    const releaseText = risks.hold('unsaved-text');
    const releaseExport = risks.hold('export-running');
    handler(2);
    releaseText();
    releaseText(); // a second release changes nothing
    assert.deepEqual(risks.reasons(), ['export-running']);
    handler(3);
    releaseExport();
    handler(4);
    assert.deepEqual(answers, [[1, false], [2, true], [3, true], [4, false]]);
    stop();
    assert.equal(handler, null);
  });

  it('names the work it holds in the window’s language, each kind once, and nothing when idle', async () => {
    const { createQuitRisks, answerQuitRequests, textsFor } = ui.lib;
    const risks = createQuitRisks();
    let handler = null;
    const answers = [];
    const client = {
      events: { on: (event, h) => { handler = h; return () => { handler = null; }; } },
      answerQuitRequest: async (serial, busy, detail) => answers.push([serial, busy, detail]),
    };
    let texts = textsFor('zh_CN');
    answerQuitRequests(client, risks, (e) => assert.fail(String(e)), () => texts);
    handler(1);
    risks.hold('export-running');
    risks.hold('unsaved-annotation');
    risks.hold('export-running');
    risks.hold('a-later-kind');
    handler(2);
    texts = textsFor('en_US');
    handler(3);
    assert.deepEqual(answers, [
      [1, false, null],
      [2, true, '包括：正在进行的导出、未保存的标注。'],
      [3, true, 'This concerns: an export in progress, unsaved annotations.'],
    ]);
  });

  it('holds typed text and notes until they are saved or the drawer closes', async () => {
    ui.tl.cleanup();
    const { quitRisks } = ui.lib;
    const records = [record('r1', 'first text')];
    const shell = fakeShell(records, {
      save_ocr_text_revision: (args) => ({ ...records[0], result: args.text, rowVersion: 5 }),
    });
    renderDrawer(shell, { records, index: 0 });
    await ui.tl.waitFor(() => assert.equal(editor().value, 'first text'));
    assert.equal(quitRisks.busy(), false);
    ui.tl.fireEvent.change(editor(), { target: { value: 'my correction' } });
    await ui.tl.waitFor(() => assert.deepEqual(quitRisks.reasons(), ['unsaved-text']));
    // Typing the stored text back leaves nothing to lose.
    ui.tl.fireEvent.change(editor(), { target: { value: 'first text' } });
    await ui.tl.waitFor(() => assert.equal(quitRisks.busy(), false));
    ui.tl.fireEvent.change(editor(), { target: { value: 'my correction' } });
    ui.tl.fireEvent.click(await idleButton('Save as new version'));
    await ui.tl.screen.findByText('Saved');
    await ui.tl.waitFor(() => assert.equal(quitRisks.busy(), false));

    const note = await ui.tl.screen.findByRole('textbox', { name: 'Note' });
    await ui.tl.waitFor(() => assert.equal(note.disabled, false));
    ui.tl.fireEvent.change(note, { target: { value: 'call the supplier' } });
    await ui.tl.waitFor(() => assert.deepEqual(quitRisks.reasons(), ['unsaved-note']));
    ui.tl.cleanup();
    assert.equal(quitRisks.busy(), false);
  });
});
