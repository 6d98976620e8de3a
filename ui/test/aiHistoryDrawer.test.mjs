import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/aiHistoryEntry.ts', {
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLHtmlElement', 'HTMLDivElement', 'HTMLLIElement', 'HTMLInputElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const SECRET = 'card 4111 1111';
const change = (id, extra = {}) => ({
  id, kind: 'paste', recordId: 'p1', label: 'Snippet', recordLabel: 'Snippet', tagName: null, undoReason: null, field: 'text',
  before: 'old text', after: 'new text', status: 'pending', reason: null, isPrivate: false, privacyState: null, automatic: null,
  truncated: false, bundleId: 'b', undoBlockedByLater: false, canUndo: true, ...extra,
});
const operation = (id, createdAtMs, changes, extra = {}) => ({
  id, taskId: `task-${id}`, taskName: `Task ${id}`, tool: 'edit_paste_text', createdAtMs, status: 'pending', resolvedAtMs: null,
  category: 'edit', activity: {}, changes, changesTruncated: false, changeCount: changes.length, undoBlockedByLater: false,
  pendingChangeCount: changes.filter((c) => c.status === 'pending').length, undoableChangeCount: changes.filter((c) => c.canUndo).length, ...extra,
});

// The native list: `all` newest first, paged by the filter as the real one does.
function historyShell(all, overrides = {}, pendingCount = 2) {
  return scriptedShell({
    list_ai_operation_history: ({ filter }) => ({
      items: all.slice(filter.offset ?? 0, (filter.offset ?? 0) + (filter.limit ?? 20)),
      total: all.length,
      pendingCount,
    }),
    resolve_ai_operation_history: () => ({ changed: 2 }),
    ...overrides,
  });
}

function render(shell, language = 'en_US') {
  ui.tl.cleanup();
  const client = ui.lib.createClient(shell);
  ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
    ui.h(ui.lib.ClientContext.Provider, { value: client }, ui.h(ui.lib.AiHistoryDrawer, { open: true, onClose: () => {} }))));
  return client;
}
const shownOperations = () => [...document.querySelectorAll('.ai-history-operation')].map((n) => n.getAttribute('data-operation'));
const within = (selector, name) => {
  const node = document.querySelector(selector);
  assert.ok(node, selector);
  return ui.tl.within(node).getByRole('button', { name });
};
const lastArgs = (shell, command) => shell.argsOf(command).at(-1);

describe('AI history drawer: the list', () => {
  it('pages the operations newest first and filters them by status and time', async () => {
    const all = Array.from({ length: 45 }, (_, i) => operation(`op${i}`, 10_000 - i, [change(`c${i}`)]));
    const shell = historyShell(all);
    render(shell);
    await ui.tl.waitFor(() => assert.equal(shownOperations().length, 20));
    assert.deepEqual(shownOperations().slice(0, 2), ['op0', 'op1']);
    assert.deepEqual(shell.argsOf('list_ai_operation_history')[0], { filter: { statuses: [], offset: 0, limit: 20 } });
    assert.equal(document.querySelector('.ai-history-position').textContent, '1–20 of 45');
    assert.ok(document.querySelector('.ai-history-previous').disabled);

    ui.tl.fireEvent.click(document.querySelector('.ai-history-next'));
    await ui.tl.waitFor(() => assert.equal(shownOperations()[0], 'op20'));
    ui.tl.fireEvent.click(document.querySelector('.ai-history-next'));
    await ui.tl.waitFor(() => assert.deepEqual(shownOperations(), ['op40', 'op41', 'op42', 'op43', 'op44']));
    assert.equal(document.querySelector('.ai-history-position').textContent, '41–45 of 45');
    assert.ok(document.querySelector('.ai-history-next').disabled);

    // A new filter starts again at the first page.
    ui.tl.fireEvent.click(document.querySelector('.ai-history-status-filter[data-status="undone"]'));
    await ui.tl.waitFor(() => assert.deepEqual(lastArgs(shell, 'list_ai_operation_history'), { filter: { statuses: ['undone'], offset: 0, limit: 20 } }));
    ui.tl.fireEvent.click(document.querySelector('.ai-history-time[data-time="week"]'));
    await ui.tl.waitFor(() => assert.equal(typeof lastArgs(shell, 'list_ai_operation_history').filter.fromMs, 'number'));
    const { filter } = lastArgs(shell, 'list_ai_operation_history');
    assert.deepEqual(filter.statuses, ['undone']);
    assert.ok(Math.abs(Date.now() - filter.fromMs - 7 * 86_400_000) < 60_000);
  });

  it('shows each operation with its task, tool, status and changes, before → after', async () => {
    const op = operation('op1', 1_700_000_000_000, [
      change('c1', { field: 'favorite', before: false, after: true, status: 'confirmed' }),
      change('c2', { automatic: 'archive', field: 'archive', before: null, after: '2026-03', bundleId: 'creation' }),
    ], { status: 'partial' });
    render(historyShell([op]));
    await ui.tl.waitFor(() => assert.equal(shownOperations().length, 1));
    const card = document.querySelector('[data-operation="op1"]');
    assert.equal(card.querySelector('.ai-history-task').textContent, 'Task op1');
    assert.equal(card.querySelector('.ai-history-status').textContent, 'Partly settled');
    assert.match(card.querySelector('.ai-history-meta').textContent, /^edit_paste_text · /);
    const values = [...card.querySelectorAll('.ai-history-change-values')].map((n) => n.textContent);
    assert.deepEqual(values, ['false → true', '(none) → 2026-03']);
    assert.ok(card.textContent.includes('Archived automatically'));
  });

  it('reads the list again on both events', async () => {
    const shell = historyShell([operation('op1', 1, [change('c1')])]);
    render(shell);
    await ui.tl.waitFor(() => assert.equal(shownOperations().length, 1));
    await ui.tl.act(() => shell.emit('ai-workspace-changed', null));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('list_ai_operation_history').length, 2));
    await ui.tl.act(() => shell.emit('ai-operation-history-changed', null));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('list_ai_operation_history').length, 3));
  });

  it('shows a refusal of the list, and the Chinese texts', async () => {
    render(historyShell([], { list_ai_operation_history: () => { throw '数据格式错误：AI_HISTORY_INVALID'; } }), 'zh_CN');
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.ai-history-read-error')));
    assert.equal(document.querySelector('.ai-history-read-error').textContent, '无法读取 AI 操作记录：AI 操作记录的请求无效。');
    assert.ok(document.body.textContent.includes('清理记录'));
  });
});

describe('AI history drawer: confirm and undo', () => {
  it('confirms or undoes a whole operation or the chosen changes, and reads the list again', async () => {
    const op = operation('op1', 2, [change('c1'), change('c2', { status: 'confirmed' })]);
    const shell = historyShell([op]);
    render(shell);
    await ui.tl.waitFor(() => assert.equal(shownOperations().length, 1));
    ui.tl.fireEvent.click(within('[data-operation="op1"]', 'Confirm'));
    await ui.tl.waitFor(() => assert.ok(document.body.textContent.includes('Confirmed 2 changes')));
    assert.deepEqual(shell.argsOf('resolve_ai_operation_history'), [{ action: 'confirm', operationIds: ['op1'] }]);
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('list_ai_operation_history').length, 2));

    // Chosen changes: the confirmed one can only be undone, the pending one either way.
    const box = (id) => document.querySelector(`[data-change="${id}"] input[type="checkbox"]`);
    ui.tl.fireEvent.click(box('c2'));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.ai-history-undo-chosen')));
    assert.ok(document.querySelector('.ai-history-confirm-chosen') === null, 'nothing pending is chosen');
    ui.tl.fireEvent.click(box('c1'));
    await ui.tl.waitFor(() => assert.equal(document.querySelector('.ai-history-undo-chosen')?.textContent, 'Undo chosen (2)'));
    assert.equal(document.querySelector('.ai-history-confirm-chosen').textContent, 'Confirm chosen (1)');
    ui.tl.fireEvent.click(document.querySelector('.ai-history-undo-chosen'));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('resolve_ai_operation_history').length, 2));
    assert.deepEqual(lastArgs(shell, 'resolve_ai_operation_history'), { action: 'undo', changeIds: ['c1', 'c2'] });
  });

  it('names the later operation to undo first, and shows a refused undo', async () => {
    const later = operation('op2', 20, [change('c9')], { taskName: 'Rewrite intro' });
    const mine = operation('op1', 10, [change('c1', { undoBlockedByLater: true })], { undoBlockedByLater: true });
    const shell = historyShell([later, mine], {
      resolve_ai_operation_history: () => { throw '数据格式错误：AI_HISTORY_LATER_CHANGE'; },
    });
    render(shell);
    await ui.tl.waitFor(() => assert.ok(document.querySelector('[data-change="c1"] .ai-history-blocked')));
    assert.match(document.querySelector('[data-change="c1"] .ai-history-blocked').textContent, /^The later AI operation “Rewrite intro” \(edit_paste_text, .+\) changed the same thing: undo it first\.$/);
    assert.ok(document.querySelector('[data-change="c9"] .ai-history-blocked') === null);
    ui.tl.fireEvent.click(within('[data-operation="op1"]', 'Undo'));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.inline-notice-error')));
    assert.equal(document.querySelector('.inline-notice-error .inline-notice-text').textContent, 'A later AI operation changed the same thing: undo it first.');
    // A refusal changes nothing: the list is not read again.
    assert.equal(shell.argsOf('list_ai_operation_history').length, 1);
  });

  it('keeps private changes hidden until the person confirms revealing them', async () => {
    const hidden = change('c1', { label: 'Private record', recordLabel: '', before: null, after: null, isPrivate: true, privacyState: 'current' });
    const shell = historyShell([operation('op1', 1, [hidden])], {
      get_ai_operation_detail: () => operation('op1', 1, [{ ...hidden, label: 'Card', recordLabel: 'Card', before: '', after: SECRET }]),
    });
    render(shell);
    await ui.tl.waitFor(() => assert.ok(document.querySelector('[data-change="c1"]')));
    const row = () => document.querySelector('[data-change="c1"]');
    assert.equal(row().querySelector('.ai-history-change-label').textContent, 'Private record');
    assert.equal(row().querySelector('.ai-history-change-values').textContent, '(hidden) → (hidden)');
    ui.tl.fireEvent.click(document.querySelector('.ai-history-reveal'));
    assert.equal(shell.argsOf('get_ai_operation_detail').length, 0, 'asked first');
    ui.tl.fireEvent.click(document.querySelector('.ai-history-reveal-confirm'));
    await ui.tl.waitFor(() => assert.ok(row().textContent.includes(SECRET)));
    assert.deepEqual(shell.argsOf('get_ai_operation_detail'), [{ id: 'op1', revealPrivate: true }]);
    assert.equal(row().querySelector('.ai-history-change-label').textContent, 'Card');
    // Read again (an AI change elsewhere): the revealed operation stays revealed.
    await ui.tl.act(() => shell.emit('ai-workspace-changed', null));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('get_ai_operation_detail').length, 2));
    await ui.tl.waitFor(() => assert.ok(row().textContent.includes(SECRET)));
    assert.deepEqual(shell.argsOf('get_ai_operation_detail')[1], { id: 'op1', revealPrivate: true });
  });

  it('reads all changes of an operation the list shortened', async () => {
    const listed = operation('op1', 1, [change('c1')], { changesTruncated: true, changeCount: 150 });
    const shell = historyShell([listed], {
      get_ai_operation_detail: () => operation('op1', 1, [change('c1'), change('c2'), change('c3')], { changeCount: 150 }),
    });
    render(shell);
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.ai-history-more')));
    assert.equal(document.querySelector('.ai-history-more').textContent, 'Show all 150 changes');
    ui.tl.fireEvent.click(document.querySelector('.ai-history-more'));
    await ui.tl.waitFor(() => assert.equal(document.querySelectorAll('[data-operation="op1"] .ai-history-change').length, 3));
    assert.deepEqual(shell.argsOf('get_ai_operation_detail'), [{ id: 'op1', revealPrivate: false }]);
  });

  it('offers nothing to settle while an operation runs', async () => {
    const running = operation('op1', 1, [change('c1', { canUndo: false })], { status: 'running', undoableChangeCount: 0 });
    render(historyShell([running]));
    await ui.tl.waitFor(() => assert.equal(shownOperations().length, 1));
    assert.equal(running.pendingChangeCount, 1);
    const card = document.querySelector('[data-operation="op1"]');
    assert.ok(card.querySelector('.ai-history-confirm') === null, 'no confirm');
    assert.ok(card.querySelector('.ai-history-undo') === null, 'no undo');
    assert.ok(card.querySelector('input[type="checkbox"]') === null, 'no choice');
  });
});

describe('AI history drawer: the changed record and the cleanup', () => {
  it('reads a changed record page by page with its version, and starts again when it changed', async () => {
    let edited = false;
    const shell = historyShell([operation('op1', 1, [change('c1')])], {
      get_ai_history_record: ({ offset, expectedVersion }) => {
        if (offset === 0) {
          return { exists: true, kind: 'paste', filename: 'notes.txt', text: edited ? 'fresh' : 'first page', archiveMonth: null, imageAssetFilePk: null,
            version: edited ? 'v2' : 'v1', totalCharacters: edited ? 5 : 4001, nextOffset: edited ? null : 4000 };
        }
        if (expectedVersion !== 'v1' || edited) throw '数据格式错误：AI_HISTORY_CONFLICT';
        edited = true;
        throw '数据格式错误：AI_HISTORY_CONFLICT';
      },
    });
    render(shell);
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.ai-history-open-record')));
    ui.tl.fireEvent.click(document.querySelector('.ai-history-open-record'));
    await ui.tl.waitFor(() => assert.equal(document.querySelector('.ai-history-reader-text')?.textContent, 'first page'));
    assert.equal(document.querySelector('.ai-history-reader-position').textContent, 'Characters 1–4000 of 4001');
    ui.tl.fireEvent.click(document.querySelector('.ai-history-reader-next'));
    await ui.tl.waitFor(() => assert.equal(document.querySelector('.ai-history-reader-text')?.textContent, 'fresh'));
    assert.ok(document.querySelector('.ai-history-reader-restarted'));
    assert.deepEqual(shell.argsOf('get_ai_history_record'), [
      { changeId: 'c1', offset: 0, revealPrivate: false },
      { changeId: 'c1', offset: 4000, expectedVersion: 'v1', revealPrivate: false },
      { changeId: 'c1', offset: 0, revealPrivate: false },
    ]);
    assert.ok(document.querySelector('.ai-history-reader-next').disabled);
  });

  it('tells a concealed or missing record', async () => {
    for (const [answer, selector] of [[{ concealed: true }, '.ai-history-reader-concealed'], [{ exists: false }, '.ai-history-reader-missing']]) {
      render(historyShell([operation('op1', 1, [change('c1')])], { get_ai_history_record: () => answer }));
      await ui.tl.waitFor(() => assert.ok(document.querySelector('.ai-history-open-record')));
      ui.tl.fireEvent.click(document.querySelector('.ai-history-open-record'));
      await ui.tl.waitFor(() => assert.ok(document.querySelector(selector), selector));
      assert.ok(document.querySelector('.ai-history-reader-text') === null);
    }
  });

  it('cleans up with the preview’s token and shows what it would delete first', async () => {
    const shell = historyShell([operation('op1', 1, [change('c1', { status: 'confirmed' })], { status: 'confirmed' })], {
      preview_ai_history_cleanup: () => ({ count: 3, token: 'f'.repeat(64) }),
      cleanup_ai_operation_history: () => ({ removed: 3 }),
    });
    render(shell);
    await ui.tl.waitFor(() => assert.equal(shownOperations().length, 1));
    ui.tl.fireEvent.click(document.querySelector('.ai-history-status-filter[data-status="confirmed"]'));
    ui.tl.fireEvent.click(document.querySelector('.ai-history-status-filter[data-status="pending"]'));
    ui.tl.fireEvent.click(document.querySelector('.ai-history-cleanup'));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.ai-history-cleanup-preview')));
    assert.match(document.querySelector('.ai-history-cleanup-preview').textContent, /^3 settled AI operations will be deleted\./);
    assert.deepEqual(shell.argsOf('preview_ai_history_cleanup'), [{ filter: { statuses: ['confirmed'] } }]);
    assert.equal(shell.argsOf('cleanup_ai_operation_history').length, 0);
    ui.tl.fireEvent.click(document.querySelector('.ai-history-cleanup-delete'));
    await ui.tl.waitFor(() => assert.ok(document.body.textContent.includes('Deleted 3 AI operations.')));
    assert.deepEqual(shell.argsOf('cleanup_ai_operation_history'), [{ filter: { statuses: ['confirmed'] }, previewToken: 'f'.repeat(64) }]);
    assert.ok(document.querySelector('.ai-history-cleanup-preview') === null);
  });

  it('never previews a cleanup of pending operations alone, and drops a stale preview', async () => {
    const shell = historyShell([], {
      preview_ai_history_cleanup: () => ({ count: 1, token: 'a'.repeat(64) }),
      cleanup_ai_operation_history: () => { throw '数据格式错误：AI_HISTORY_CONFLICT'; },
    });
    render(shell);
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.ai-history-empty')));
    ui.tl.fireEvent.click(document.querySelector('.ai-history-status-filter[data-status="pending"]'));
    ui.tl.fireEvent.click(document.querySelector('.ai-history-cleanup'));
    await ui.tl.waitFor(() => assert.ok(document.body.textContent.includes('Operations to confirm are never cleaned up')));
    assert.equal(shell.argsOf('preview_ai_history_cleanup').length, 0);
    ui.tl.fireEvent.click(document.querySelector('.ai-history-status-filter[data-status="pending"]'));
    ui.tl.fireEvent.click(document.querySelector('.ai-history-cleanup'));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.ai-history-cleanup-delete')));
    ui.tl.fireEvent.click(document.querySelector('.ai-history-cleanup-delete'));
    await ui.tl.waitFor(() => assert.ok(document.body.textContent.includes('The AI operation history changed: refresh and try again.')));
    assert.ok(document.querySelector('.ai-history-cleanup-preview') === null);
  });
});

// A back end whose favourite edit of p1 needs a review (one pending change, c7) until it is
// repeated with the approval.
const reviewedFavoriteShell = (more = {}) => scriptedShell({
  set_paste_favorite: (args) => {
    if (args.aiReview === undefined) throw 'SQLite 错误：AI_REVIEW_REQUIRED';
    return { id: 'p1' };
  },
  get_ai_edit_conflicts: () => ({ count: 1, changes: [{ id: 'c7', label: 'p1', field: 'favorite' }] }),
  ...more,
});

describe('AI history: the title-bar badge and the manual review prompt', () => {
  it('shows the pending count on the button and reads it again on both events', async () => {
    ui.tl.cleanup();
    let pending = 3;
    const shell = scriptedShell({ list_ai_operation_history: () => ({ items: [], total: 0, pendingCount: pending }) });
    ui.render(shell, ui.h(ui.lib.AiHistoryButton, { load: () => new Promise(() => {}) }));
    const label = () => document.querySelector('.ai-history-button button')?.getAttribute('aria-label');
    await ui.tl.waitFor(() => assert.equal(label(), 'AI operation history (3 to confirm)'));
    assert.deepEqual(shell.argsOf('list_ai_operation_history'), [{ filter: { limit: 1 } }]);
    pending = 5;
    await ui.tl.act(() => shell.emit('ai-workspace-changed', null));
    await ui.tl.waitFor(() => assert.equal(label(), 'AI operation history (5 to confirm)'));
    pending = 0;
    await ui.tl.act(() => shell.emit('ai-operation-history-changed', null));
    await ui.tl.waitFor(() => assert.equal(label(), 'AI operation history'));
  });

  it('lists the pending changes a manual edit runs into and repeats it once approved', async () => {
    ui.tl.cleanup();
    const shell = reviewedFavoriteShell();
    const client = ui.lib.createClient(shell);
    // The question's chunk, as the window's view loader gives it.
    ui.tl.render(ui.inEnglish(client, ui.h(ui.lib.AiReviewPrompt, { load: async () => ({ default: ui.lib.AiReviewDialog }) })));
    // The prompt installed itself as the client's approver when it was mounted.
    let edit = client.setPasteFavorite('p1', true);
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.ai-review-change')));
    assert.equal(document.querySelector('.ai-review-change').textContent, 'p1 · favorite');
    ui.tl.fireEvent.click(document.querySelector('.ai-review-approve'));
    assert.deepEqual(await edit, { id: 'p1' });
    assert.deepEqual(shell.argsOf('set_paste_favorite').at(-1), { recordId: 'p1', favorite: true, aiReview: { changeIds: ['c7'] } });

    // Declined: the refusal stands and the edit is not repeated.
    edit = client.setPasteFavorite('p1', false);
    // The closing dialog of the first question can still be in the page: answer only once the
    // second question was asked and drawn.
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('get_ai_edit_conflicts').length, 2));
    await ui.tl.act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.ai-review-cancel')));
    ui.tl.fireEvent.click(document.querySelector('.ai-review-cancel'));
    await assert.rejects(edit);
    assert.equal(shell.argsOf('set_paste_favorite').length, 3);
  });

  it('declines the question when its chunk cannot be fetched, and fetches it again for the next one', async () => {
    ui.tl.cleanup();
    const shell = reviewedFavoriteShell({ record_app_diagnostic: () => null });
    const client = ui.lib.createClient(shell);
    let fetches = 0;
    const load = async () => {
      fetches += 1;
      if (fetches === 1) throw new Error('offline');
      return { default: ui.lib.AiReviewDialog };
    };
    ui.tl.render(ui.inEnglish(client, ui.h(ui.lib.AiReviewPrompt, { load })));
    // Unanswerable: the edit ends refused, without being repeated.
    await assert.rejects(client.setPasteFavorite('p1', true));
    assert.equal(shell.argsOf('set_paste_favorite').length, 1);
    assert.equal(document.querySelector('.ai-review-change'), null);
    const edit = client.setPasteFavorite('p1', true);
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.ai-review-approve')));
    assert.equal(fetches, 2);
    ui.tl.fireEvent.click(document.querySelector('.ai-review-approve'));
    assert.deepEqual(await edit, { id: 'p1' });
  });
});
