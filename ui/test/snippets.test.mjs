import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/snippetsEntry.ts', {
  // The dialogs' and questions' popup code reads a few DOM classes the shared set-up leaves out.
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLTextAreaElement', 'HTMLAnchorElement', 'HTMLLIElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const CONFLICT = '数据格式错误：paste_edit_conflict';

const pasteItem = (id, text, path, extra = {}) => ({
  id, kind: 'text', path, filename: path.split('/').pop(), preview: text, size: text.length, line_count: 1,
  modified: 1_700_000_000_000, createdAt: 1_700_000_000_000, lastEditedAt: null, versionCount: 0, selectedVersionId: null,
  clipboardCollected: false, lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false,
  fileStatus: 'ready', tagIds: [], ...extra,
});

// What the record drawer's other panels read, answered plainly.
const drawerPanels = {
  get_record_note: () => ({ content: '', rowVersion: 0, updatedAtMs: null, tagIds: [], privacyReviewPending: false, storageRevision: 9 }),
  get_content_record: ({ reference }) => ({ reference, record: null, createdAt: 1, restoredAt: null, groupId: null, pins: [] }),
  get_record_source_application: () => null,
  query_related_records: () => [],
  list_tags: () => [],
};

// One text snippet kept as the native side keeps it: a save writes a new file and, the first time,
// keeps the text it replaces as the original version; every change needs the current token.
function snippetShell(overrides = {}) {
  const s = { id: 'paste-file-a1', text: 'first words', file: 1, token: 'tok-1', versions: [], texts: new Map(), selected: null, ordinal: 1 };
  const path = () => `/data/assets/paste/2026/12/text_${s.file}.txt`;
  const snapshot = () => ({
    record: pasteItem(s.id, s.text, path(), { versionCount: s.versions.length, selectedVersionId: s.selected }),
    text: s.text, token: s.token, storageRevision: 9, versionHistoryEnabled: true,
    versions: [...s.versions].sort((a, b) => b.ordinal - a.ordinal),
  });
  const bump = () => {
    s.token = `tok-${Number(s.token.slice(4)) + 1}`;
  };
  const addVersion = (id, text) => {
    s.versions.push({ id, ordinal: s.ordinal++, savedAt: 1_700_000_000_000 + s.ordinal * 1000 });
    s.texts.set(id, text);
  };
  const answers = {
    ...drawerPanels,
    read_text_snippet: () => s.text,
    get_paste_text_snapshot: () => snapshot(),
    mutate_paste_text: ({ mutation }) => {
      if (mutation.token !== s.token) throw CONFLICT;
      const { action, requestId } = mutation;
      if (action.kind === 'save') {
        if (s.selected === null) addVersion(`paste-base:${requestId}`, s.text);
        addVersion(`paste-edit:${requestId}`, action.text);
        s.selected = `paste-edit:${requestId}`;
        s.text = action.text;
        s.file += 1;
      } else if (action.kind === 'select') {
        s.selected = action.version_id;
        s.text = s.texts.get(action.version_id);
        s.file += 1;
      } else {
        s.versions = s.versions.filter((v) => v.id !== action.version_id);
      }
      bump();
      return snapshot();
    },
    delete_paste_snippet: () => null,
    ...overrides,
  };
  return Object.assign(scriptedShell(answers), { state: s, path, bump });
}

const editor = () => ui.tl.screen.getByRole('textbox', { name: 'Edit the snippet text' });
const idleButton = ui.idleButton;
// Polls with plain timers until `probe` holds: once a popup (a question, the dialog) had closed,
// the testing library's waitFor stopped polling in this file. As long as the suite's own waits:
// a loaded machine can take seconds over a save.
const settle = async (probe, what, ms = 20000) => {
  const end = Date.now() + ms;
  while (!probe()) {
    if (Date.now() > end) assert.fail(what);
    await new Promise((r) => setTimeout(r, 20));
  }
};
const type = (field, value) => ui.tl.fireEvent.change(field, { target: { value } });
// Answers the open question (a popconfirm) with its button `name`.
const answer = async (name) => {
  const tip = await ui.tl.waitFor(() => {
    const open = [...document.querySelectorAll('.ant-popover:not(.ant-popover-hidden) .ant-popconfirm-buttons')].pop();
    assert.ok(open, 'no question open');
    return open;
  });
  ui.tl.fireEvent.click(ui.tl.within(tip).getByRole('button', { name }));
};

describe('snippet refusals', () => {
  it('offers a reload for the answers that mean the view is old, with or without the prefix', () => {
    const { CommandError } = ui.lib;
    const { needsReload, snippetRefusal } = ui.lib.snippetLogic;
    for (const [value, code, reload] of [
      [CONFLICT, 'paste_edit_conflict', true],
      ['paste_edit_storage_changed', 'paste_edit_storage_changed', true],
      ['数据格式错误：paste_edit_version_missing', 'paste_edit_version_missing', true],
      ['数据格式错误：paste_edit_current_version', 'paste_edit_current_version', true],
      ['数据格式错误：paste_edit_too_large', 'paste_edit_too_large', false],
      ['数据格式错误：paste_edit_unchanged', 'paste_edit_unchanged', false],
      ['读取粘贴文字失败（/data/x.txt）：Permission denied', undefined, false],
    ]) {
      const error = new CommandError('mutate_paste_text', value);
      assert.equal(snippetRefusal(error), code, value);
      assert.equal(needsReload(error), reload, value);
    }
    // The person reads a sentence, never the code.
    const shown = ui.lib.describeCommandError(new CommandError('mutate_paste_text', '数据格式错误：paste_edit_too_large'));
    assert.deepEqual(shown, { kind: 'key', key: 'snippet_error_too_large' });
  });
});

describe('writing a new snippet', () => {
  it('saves the typed text from the Snippets list, shows a refusal inside a sentence, and the new snippet arrives in the list', async () => {
    ui.tl.cleanup();
    const items = [];
    let full = true;
    const shell = scriptedShell({
      query_active_paste_snippets: () => ({ items: [...items], nextCursor: null, total: items.length, displayIndices: {} }),
      query_record_pins: () => [],
      get_available_filter_tags: () => [],
      list_tags: () => [],
      save_text_snippet: ({ content }) => {
        if (full) throw '写入粘贴内容文件失败（/data/assets/paste）：No space left on device';
        items.unshift(pasteItem('paste-file-new', content, '/data/assets/paste/2026/12/text_9.txt'));
        return '/data/assets/paste/2026/12/text_9.txt';
      },
    });
    const view = ui.render(shell, ui.h(ui.lib.RecordListPane, { kind: 'paste', label: 'Snippets' }));
    await view.findByText('0 records');
    ui.tl.fireEvent.click(view.getByRole('button', { name: /New snippet$/ }));
    const field = await ui.tl.screen.findByRole('textbox', { name: 'Snippet text' });
    const save = () => ui.tl.screen.getByRole('button', { name: 'Save snippet' });
    assert.equal(save().disabled, true, 'nothing to save yet');
    type(field, 'Meeting room: 4th floor, east wing');
    assert.ok(ui.lib.quitRisks.reasons().includes('unsaved-snippet'));

    ui.tl.fireEvent.click(save());
    const refused = await ui.tl.screen.findByRole('alert');
    assert.equal(refused.textContent, 'Something went wrong: 写入粘贴内容文件失败（/data/assets/paste）：No space left on device');
    assert.equal(field.value, 'Meeting room: 4th floor, east wing');

    full = false;
    ui.tl.fireEvent.click(await idleButton('Save snippet'));
    await settle(() => view.queryByText('Snippet saved') !== null, 'no notice after the save');
    assert.deepEqual(shell.argsOf('save_text_snippet'), [
      { content: 'Meeting room: 4th floor, east wing' },
      { content: 'Meeting room: 4th floor, east wing' },
    ]);
    // The native side reports new content of the snippets' workspace; the list reads it.
    shell.emit('workspace-content-added', { workspace: 'paste', source: 'manual' });
    await settle(() => ui.tl.within(view.getByRole('listbox', { name: 'Snippets' })).queryByText('Meeting room: 4th floor, east wing') !== null, 'the new snippet is not listed');
    assert.equal(ui.lib.quitRisks.reasons().includes('unsaved-snippet'), false);
    view.unmount();
  });
});

describe('editing an opened snippet', () => {
  it('saves versions against the current token, keeps the typed text through a refusal and a reload, restores a version', async () => {
    ui.tl.cleanup();
    const shell = snippetShell();
    const records = [pasteItem('paste-file-a1', 'first words', shell.path())];
    ui.render(shell, ui.h(ui.lib.FullscreenDrawer, { kind: 'paste', records, index: 0, open: true, onClose: () => {} }));
    await ui.tl.waitFor(() => assert.equal(editor().value, 'first words'));
    assert.deepEqual(shell.argsOf('get_paste_text_snapshot'), [{ recordId: 'paste-file-a1' }]);

    type(editor(), 'second words');
    assert.ok(ui.lib.quitRisks.reasons().includes('unsaved-snippet'));
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Save as new version' }));
    await ui.tl.screen.findByText('Saved');
    const [first] = shell.argsOf('mutate_paste_text');
    assert.equal(first.mutation.recordId, 'paste-file-a1');
    assert.equal(first.mutation.storageRevision, 9);
    assert.equal(first.mutation.token, 'tok-1');
    assert.deepEqual(first.mutation.action, { kind: 'save', text: 'second words' });
    assert.match(first.mutation.requestId, /^[A-Za-z0-9-]{1,80}$/);
    // The original and the saved text are versions now; the saved one is current.
    const versions = () => [...document.querySelectorAll('[data-version-id]')].map((li) => [li.dataset.versionId, li.classList.contains('drawer-version-current')]);
    await ui.tl.waitFor(() => assert.deepEqual(versions(), [[`paste-edit:${first.mutation.requestId}`, true], [`paste-base:${first.mutation.requestId}`, false]]));
    assert.equal(ui.lib.quitRisks.reasons().includes('unsaved-snippet'), false);

    // Someone else changes the snippet: the next save is refused, said plainly, and a reload keeps
    // the typed text and takes the new token; the same change sent again is the same request.
    shell.bump();
    type(editor(), 'third words');
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Save as new version' }));
    const alert = await ui.tl.screen.findByText(/changed elsewhere/);
    assert.ok(alert.closest('[role="alert"]'));
    const refused = shell.argsOf('mutate_paste_text')[1];
    assert.equal(refused.mutation.token, 'tok-2');
    ui.tl.fireEvent.click(await idleButton('Reload'));
    await ui.tl.waitFor(() => assert.equal(ui.tl.screen.queryByText(/changed elsewhere/), null));
    assert.equal(editor().value, 'third words');
    ui.tl.fireEvent.click(await idleButton('Save as new version'));
    await ui.tl.screen.findByText('Saved');
    const again = shell.argsOf('mutate_paste_text')[2];
    assert.equal(again.mutation.token, 'tok-3');
    assert.equal(again.mutation.requestId, refused.mutation.requestId);
    assert.notEqual(again.mutation.requestId, first.mutation.requestId);

    // The original text comes back by restoring its version.
    const original = document.querySelector(`[data-version-id="paste-base:${first.mutation.requestId}"]`);
    ui.tl.fireEvent.click(ui.tl.within(original).getByRole('button', { name: 'Restore this version' }));
    await ui.tl.waitFor(() => assert.equal(editor().value, 'first words'));
    const restore = shell.argsOf('mutate_paste_text')[3];
    assert.deepEqual(restore.mutation.action, { kind: 'select', version_id: `paste-base:${first.mutation.requestId}` });
    assert.equal(restore.mutation.token, 'tok-4');
  });

  it('shows a snippet the editor cannot take as read-only text, with the reason', async () => {
    ui.tl.cleanup();
    const shell = snippetShell({
      get_paste_text_snapshot: () => { throw '数据格式错误：paste_edit_too_large'; },
      read_text_snippet: ({ path }) => `whole text of ${path}`,
    });
    const records = [pasteItem('paste-file-a1', 'first words', shell.path())];
    ui.render(shell, ui.h(ui.lib.FullscreenDrawer, { kind: 'paste', records, index: 0, open: true, onClose: () => {} }));
    const alert = await ui.tl.screen.findByText('The text is too long: a snippet holds at most 4 MiB.');
    assert.ok(alert.closest('[role="alert"]'));
    const media = document.querySelector('.drawer-media');
    await ui.tl.waitFor(() => assert.ok(ui.tl.within(media).getByText('whole text of /data/assets/paste/2026/12/text_1.txt')));
    assert.equal(ui.tl.screen.queryByRole('textbox', { name: 'Edit the snippet text' }), null);
    // Nothing to reload: the snippet is as it is.
    assert.equal(ui.tl.screen.queryByRole('button', { name: 'Reload' }), null);
  });

  it('asks before deleting a version or the snippet, and sends the version id and the current file', async () => {
    ui.tl.cleanup();
    const shell = snippetShell();
    const records = [pasteItem('paste-file-a1', 'first words', shell.path())];
    let closed = 0;
    ui.render(shell, ui.h(ui.lib.FullscreenDrawer, { kind: 'paste', records, index: 0, open: true, onClose: () => { closed += 1; } }));
    await ui.tl.waitFor(() => assert.equal(editor().value, 'first words'));
    type(editor(), 'edited once');
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Save as new version' }));
    await ui.tl.screen.findByText('Saved');
    const { requestId } = shell.argsOf('mutate_paste_text')[0].mutation;

    // The current version has no delete; the original asks first, and cancelling sends nothing.
    const current = document.querySelector(`[data-version-id="paste-edit:${requestId}"]`);
    assert.equal(ui.tl.within(current).queryByRole('button', { name: 'Delete version' }), null);
    const original = () => document.querySelector(`[data-version-id="paste-base:${requestId}"]`);
    ui.tl.fireEvent.click(ui.tl.within(original()).getByRole('button', { name: 'Delete version' }));
    await answer('Cancel');
    assert.equal(shell.argsOf('mutate_paste_text').length, 1);
    ui.tl.fireEvent.click(ui.tl.within(original()).getByRole('button', { name: 'Delete version' }));
    await answer('Delete');
    await settle(() => original() === null, 'the deleted version stayed listed');
    assert.deepEqual(shell.argsOf('mutate_paste_text')[1].mutation.action, { kind: 'delete', version_id: `paste-base:${requestId}` });

    // The snippet is deleted by the file it has now (the save gave it a new one), after a question.
    ui.tl.fireEvent.click(await idleButton('Delete snippet'));
    assert.deepEqual(shell.argsOf('delete_paste_snippet'), []);
    await answer('Delete');
    await ui.tl.waitFor(() => assert.equal(closed, 1));
    assert.deepEqual(shell.argsOf('delete_paste_snippet'), [{ path: '/data/assets/paste/2026/12/text_2.txt' }]);
    assert.notEqual(records[0].path, '/data/assets/paste/2026/12/text_2.txt');
  });
});
