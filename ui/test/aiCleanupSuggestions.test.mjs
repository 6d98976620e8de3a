import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/aiHistoryEntry.ts', {
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLHtmlElement', 'HTMLDivElement', 'HTMLLIElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const entry = (kind, id, extra = {}) => ({
  kind, id, reason: 'duplicate screenshot', label: `label ${id}`, recordAtMs: null, concealed: false,
  contentVersion: `sha256:${id}`, contentChanged: false, createdAtMs: 1_700_000_000_000, ...extra,
});
const ENTRIES = [
  entry('ocr', 'o1', { contentChanged: true, recordAtMs: 5 }),
  entry('paste', 'p1'),
  entry('paste', 'p2', { concealed: true, reason: '', label: '' }),
];

function suggestionShell(overrides = {}, entries = ENTRIES) {
  let records = [...entries];
  return scriptedShell({
    list_ai_cleanup_suggestions: ({ offset }) => ({ records: records.slice(offset, offset + 20), total: records.length }),
    keep_ai_cleanup_record: ({ recordId }) => {
      records = records.filter((r) => r.id !== recordId);
      return { kept: true };
    },
    delete_history_records: ({ ids }) => {
      records = records.filter((r) => !ids.includes(r.id));
      return { deleted: ids };
    },
    delete_records_with_files: ({ ids }) => {
      records = records.filter((r) => !ids.includes(r.id));
      return { deleted: ids };
    },
    ...overrides,
  });
}

function render(shell, withPrompt = false) {
  ui.tl.cleanup();
  const client = ui.lib.createClient(shell);
  ui.tl.render(ui.inEnglish(client, ui.h('div', null, ui.h(ui.lib.CleanupSuggestions), withPrompt ? ui.h(ui.lib.AiReviewPrompt, { load: async () => ({ default: ui.lib.AiReviewDialog }) }) : null)));
  return client;
}
const row = (key) => document.querySelector(`.ai-cleanup-entry[data-record="${key}"]`);
const shownEntries = () => [...document.querySelectorAll('.ai-cleanup-entry')].map((n) => n.getAttribute('data-record'));

describe('AI cleanup suggestions: the list', () => {
  it('lists the suggestions with their changed marks and conceals private ones', async () => {
    const shell = suggestionShell();
    render(shell);
    await ui.tl.waitFor(() => assert.deepEqual(shownEntries(), ['ocr:o1', 'paste:p1', 'paste:p2']));
    assert.deepEqual(shell.argsOf('list_ai_cleanup_suggestions'), [{ offset: 0 }]);
    assert.ok(row('ocr:o1').querySelector('.ai-cleanup-changed'));
    assert.ok(row('paste:p1').querySelector('.ai-cleanup-changed') === null);
    assert.equal(row('paste:p2').querySelector('.ai-cleanup-label').textContent, 'Private record');
    assert.equal(row('ocr:o1').querySelector('.ai-cleanup-reason').textContent, 'duplicate screenshot');
  });

  it('pages by 20 and tells an empty list', async () => {
    const many = Array.from({ length: 25 }, (_, i) => entry('paste', `p${i}`));
    const shell = suggestionShell({}, many);
    render(shell);
    await ui.tl.waitFor(() => assert.equal(shownEntries().length, 20));
    ui.tl.fireEvent.click(document.querySelector('.ai-cleanup-next'));
    await ui.tl.waitFor(() => assert.equal(shownEntries().length, 5));
    assert.deepEqual(shell.argsOf('list_ai_cleanup_suggestions').at(-1), { offset: 20 });
    assert.equal(document.querySelector('.ai-cleanup-position').textContent, '21–25 of 25');
    render(suggestionShell({}, []));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.ai-cleanup-empty')));
  });
});

describe('AI cleanup suggestions: review', () => {
  it('opens a record in text pages with its image, pinned to the listed suggestion', async () => {
    const shell = suggestionShell({
      get_ai_cleanup_record: ({ offset }) => ({
        exists: true, kind: 'ocr', filename: '', text: offset === 0 ? 'page one' : 'page two', archiveMonth: null, imageAssetFilePk: 12,
        version: 'sha256:o1', totalCharacters: 4003, nextOffset: offset === 0 ? 4000 : null,
      }),
      get_ai_cleanup_image: () => new Uint8Array([137, 80, 78, 71]),
    });
    render(shell);
    await ui.tl.waitFor(() => assert.ok(row('ocr:o1')));
    ui.tl.fireEvent.click(row('ocr:o1').querySelector('.ai-cleanup-open'));
    await ui.tl.waitFor(() => assert.equal(document.querySelector('.ai-cleanup-reader-text')?.textContent, 'page one'));
    await ui.tl.waitFor(() => assert.match(document.querySelector('.ai-cleanup-image')?.getAttribute('src') ?? '', /^blob:/));
    const pinned = { kind: 'ocr', recordId: 'o1', suggestedAtMs: 1_700_000_000_000, expectedVersion: 'sha256:o1' };
    assert.deepEqual(shell.argsOf('get_ai_cleanup_image'), [pinned]);
    ui.tl.fireEvent.click(document.querySelector('.ai-cleanup-reader-next'));
    await ui.tl.waitFor(() => assert.equal(document.querySelector('.ai-cleanup-reader-text')?.textContent, 'page two'));
    assert.deepEqual(shell.argsOf('get_ai_cleanup_record'), [{ ...pinned, offset: 0 }, { ...pinned, offset: 4000 }]);
  });

  it('shows a refused reading with its sentence', async () => {
    render(suggestionShell({ get_ai_cleanup_record: () => { throw '数据格式错误：AI_CLEANUP_CONTENT_CHANGED'; } }));
    await ui.tl.waitFor(() => assert.ok(row('paste:p1')));
    ui.tl.fireEvent.click(row('paste:p1').querySelector('.ai-cleanup-open'));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.inline-notice-error')));
    assert.equal(document.querySelector('.inline-notice-error .inline-notice-text').textContent, 'The record changed since the list was read: refresh the list.');
  });

  it('keeps a record, approving the pending AI change it meets', async () => {
    let refused = true;
    const shell = suggestionShell({
      get_ai_edit_conflicts: () => ({ count: 1, changes: [{ id: 'c5', label: 'p1', field: 'cleanup' }] }),
    });
    const keep = shell.invoke;
    shell.invoke = async (command, args) => {
      if (command === 'keep_ai_cleanup_record' && args.aiReview === undefined && refused) {
        shell.calls.push([command, args]);
        refused = false;
        throw 'SQLite 错误：AI_REVIEW_REQUIRED';
      }
      return keep(command, args);
    };
    render(shell, true);
    await ui.tl.waitFor(() => assert.ok(row('paste:p1')));
    ui.tl.fireEvent.click(row('paste:p1').querySelector('.ai-cleanup-keep'));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.ai-review-approve')));
    ui.tl.fireEvent.click(document.querySelector('.ai-review-approve'));
    await ui.tl.waitFor(() => assert.ok(document.body.textContent.includes('The record is kept.')));
    const pinned = { kind: 'paste', recordId: 'p1', expectedVersion: 'sha256:p1', suggestedAtMs: 1_700_000_000_000 };
    assert.deepEqual(shell.argsOf('keep_ai_cleanup_record'), [pinned, { ...pinned, aiReview: { changeIds: ['c5'] } }]);
    assert.deepEqual(shell.argsOf('get_ai_edit_conflicts'), [{ targets: [{ kind: 'paste', recordIds: ['p1'], fields: ['cleanup'] }] }]);
    await ui.tl.waitFor(() => assert.deepEqual(shownEntries(), ['ocr:o1', 'paste:p2']));
  });

  it('deletes a record by its own kind’s command', async () => {
    const shell = suggestionShell();
    render(shell);
    await ui.tl.waitFor(() => assert.ok(row('ocr:o1')));
    ui.tl.fireEvent.click(row('ocr:o1').querySelector('.ai-cleanup-delete'));
    await ui.tl.waitFor(() => assert.deepEqual(shownEntries(), ['paste:p1', 'paste:p2']));
    ui.tl.fireEvent.click(row('paste:p1').querySelector('.ai-cleanup-delete'));
    await ui.tl.waitFor(() => assert.deepEqual(shownEntries(), ['paste:p2']));
    assert.deepEqual(shell.argsOf('delete_history_records'), [{ ids: ['o1'] }]);
    assert.deepEqual(shell.argsOf('delete_records_with_files'), [{ kind: 'paste', ids: ['p1'] }]);
  });
});
