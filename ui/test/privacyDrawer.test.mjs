import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/privacyEntry.ts', {
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLHtmlElement', 'HTMLDivElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

// Local midnights, read with Date's own constructor rather than the drawer's arithmetic.
const midnight = (y, m, d) => new Date(y, m - 1, d).getTime();
const D7 = midnight(2026, 3, 7);
const D8 = midnight(2026, 3, 8);
const D9 = midnight(2026, 3, 9);

const entry = (kind, id, marked, extra = {}) => ({ kind, id, marked_at_ms: marked, reason: 'rules', categories: ['private_email'], preview: null, ...extra });
const RECORDS = [
  entry('paste', 'p1', D8 + 3_600_000, {
    categories: ['custom_regex', 'private_email', 'private_person', 'something_new'],
    matches: { rules: [{ id: 'builtin:private_email', name: 'private_email' }, { id: 'r1', name: 'Staff numbers' }, { id: 'r2', name: '' }], model_categories: [] },
  }),
  entry('ocr', 'o1', D7 + 60_000, { reason: 'manual', categories: [] }),
  entry('path_ref', 'f1', null, { reason: 'manual', categories: [] }),
];
const SECRET = 'ana@example.com';

const job = (extra = {}) => ({
  job_id: 'privacy-batch-1700000000000-4', revision: 1, phase: 'preparing', stage: null,
  filter: { kinds: ['ocr', 'paste'], scope: 'all', start_ms: null, end_ms: null, include_private: false },
  engine: 'rules', model_provider: null, model_categories: null,
  total: 0, processed: 0, checked: 0, matched: 0, marked: 0, skipped: 0, failed: 0, pending: 0,
  current_kind: null, error: null,
  skip_counts: { already_private: 0, dismissed: 0, no_text: 0, incomplete: 0, too_large: 0, changed: 0, missing: 0 },
  ...extra,
});

// The native side: the list answers by the range asked for, as the real one filters.
function privacyShell(overrides = {}) {
  return scriptedShell({
    privacy_management_overview: () => ({ today_count: 1, total_count: 3, automatic_count: 1, pending_count: 2, model_error_count: 1 }),
    privacy_management_timeline: () => ({ buckets: [{ key: '2026-03-07', ocr: 1, paste: 0, pathRef: 0 }, { key: '2026-03-08', ocr: 0, paste: 1, pathRef: 0 }], undated_count: 1 }),
    privacy_management_activity: () => ({ revision: 3, active: [{ source: 'automatic', stage: 'model', count: 2 }], last_finished: null }),
    privacy_management_records: ({ offset, limit, startMs, endMs, undatedOnly }) => {
      const all = RECORDS.filter((r) => (undatedOnly ? r.marked_at_ms === null : true)
        && (startMs === undefined || (r.marked_at_ms !== null && r.marked_at_ms >= startMs))
        && (endMs === undefined || (r.marked_at_ms !== null && r.marked_at_ms < endMs)));
      return { total: all.length, records: all.slice(offset, offset + limit) };
    },
    privacy_management_text_preview: ({ recordId }) => (recordId === 'p1'
      ? [{ text: 'mail ', concealed: false }, { text: SECRET, concealed: true }, { text: ' today', concealed: false }]
      : null),
    privacy_management_batch_status: () => null,
    ...overrides,
  });
}

function render(shell, language = 'en_US') {
  ui.tl.cleanup();
  return ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
    ui.h(ui.lib.ClientContext.Provider, { value: ui.lib.createClient(shell) },
      ui.h(ui.lib.PrivacyManagementDrawer, { open: true, onClose: () => {} }))));
}
const shownRecords = () => [...document.querySelectorAll('.privacy-record')].map((n) => n.getAttribute('data-record'));
const day = (key) => document.querySelector(`.privacy-day[data-day="${key}"]`);

describe('privacy drawer: counters, days and the list', () => {
  it('shows the counters and the running checks, and follows the activity events by revision', async () => {
    const shell = privacyShell();
    render(shell);
    await ui.tl.waitFor(() => assert.equal(document.querySelector('[data-counter="pending_count"] .privacy-counter-value')?.textContent, '2'));
    assert.equal(document.querySelector('[data-counter="total_count"] .privacy-counter-value').textContent, '3');
    await ui.tl.waitFor(() => assert.match(document.querySelector('.privacy-activity-entry')?.textContent ?? '', /Automatic · model: 2/));
    await ui.tl.act(() => shell.emit('privacy-management-activity-changed', { revision: 5, active: [], last_finished: { source: 'batch', engine: 'rules', outcome: 'cancelled', finished_at_ms: 1 } }));
    assert.equal(document.querySelector('.privacy-activity-entry'), null);
    assert.match(document.querySelector('.privacy-activity-last').textContent, /rules.*cancelled/);
    // An older snapshot arriving late does not bring the finished check back.
    await ui.tl.act(() => shell.emit('privacy-management-activity-changed', { revision: 4, active: [{ source: 'batch', stage: 'rules', count: 1 }], last_finished: null }));
    assert.equal(document.querySelector('.privacy-activity-entry'), null);
  });

  it('filters the list by the day chosen, the undated records, and all again', async () => {
    const shell = privacyShell();
    render(shell);
    await ui.tl.waitFor(() => assert.deepEqual(shownRecords(), ['paste:p1', 'ocr:o1', 'path_ref:f1']));
    assert.deepEqual(shell.argsOf('privacy_management_records')[0], { offset: 0, limit: 20 });
    // Newest day first.
    assert.deepEqual([...document.querySelectorAll('.privacy-day')].map((n) => n.getAttribute('data-day')), ['all', '2026-03-08', '2026-03-07', 'undated']);

    ui.tl.fireEvent.click(day('2026-03-08'));
    await ui.tl.waitFor(() => assert.deepEqual(shownRecords(), ['paste:p1']));
    assert.deepEqual(shell.argsOf('privacy_management_records').at(-1), { offset: 0, limit: 20, startMs: D8, endMs: D9 });
    assert.equal(day('2026-03-08').getAttribute('aria-pressed'), 'true');

    ui.tl.fireEvent.click(day('undated'));
    await ui.tl.waitFor(() => assert.deepEqual(shownRecords(), ['path_ref:f1']));
    assert.deepEqual(shell.argsOf('privacy_management_records').at(-1), { offset: 0, limit: 20, undatedOnly: true });

    ui.tl.fireEvent.click(day('all'));
    await ui.tl.waitFor(() => assert.equal(shownRecords().length, 3));
  });

  it('drops the answer of a day left before it came', async () => {
    let release;
    const slow = new Promise((resolve) => { release = resolve; });
    const base = privacyShell();
    const shell = privacyShell({
      privacy_management_records: async (args) => {
        if (args.startMs === D7) await slow;
        return base.invoke('privacy_management_records', args);
      },
    });
    render(shell);
    await ui.tl.waitFor(() => assert.equal(shownRecords().length, 3));
    ui.tl.fireEvent.click(day('2026-03-07'));
    ui.tl.fireEvent.click(day('undated'));
    await ui.tl.waitFor(() => assert.deepEqual(shownRecords(), ['path_ref:f1']));
    await ui.tl.act(async () => release());
    assert.deepEqual(shownRecords(), ['path_ref:f1']);
  });

  it('shows why a record is private and its masked preview, never the concealed text', async () => {
    render(privacyShell());
    await ui.tl.waitFor(() => assert.ok(document.querySelector('[data-record="paste:p1"] .privacy-preview')));
    const row = document.querySelector('[data-record="paste:p1"]');
    assert.equal(row.querySelector('.privacy-preview').textContent, 'mail [REDACTED] today');
    // The detectors and categories by the names the rules list shows, never their codes.
    assert.equal(row.querySelector('.privacy-rules').textContent, 'Rules: E-mail addresses, Staff numbers, A rule without a name');
    assert.equal(row.querySelector('.privacy-categories').textContent, 'Categories: Your own rules, E-mail addresses, person’s name, Other');
    assert.ok(!document.body.textContent.includes(SECRET));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('[data-record="ocr:o1"] .privacy-preview-none')));
  });

  it('reads again when privacy states change', async () => {
    const shell = privacyShell();
    render(shell);
    await ui.tl.waitFor(() => assert.equal(shownRecords().length, 3));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('privacy_management_overview').length, 1));
    // A burst of changes (a batch reporting its records) is one read.
    await ui.tl.act(() => {
      for (let i = 0; i < 5; i += 1) shell.emit('privacy-management-changed', { kind: 'paste', ids: [`p${i}`] });
    });
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('privacy_management_overview').length, 2));
    await new Promise((resolve) => setTimeout(resolve, 400));
    assert.equal(shell.argsOf('privacy_management_overview').length, 2);
    assert.equal(shell.argsOf('privacy_management_records').length, 2);
  });

  it('shows a refusal of the list and the Chinese texts', async () => {
    render(privacyShell({ privacy_management_records: () => { throw '数据格式错误：privacy_invalid_time_range'; } }), 'zh_CN');
    await ui.tl.waitFor(() => assert.ok(document.body.textContent.includes('无法读取隐私记录')));
    assert.ok(document.body.textContent.includes('隐私管理'));
  });
});

describe('privacy drawer: review', () => {
  const reviewShell = (overrides = {}) => privacyShell({
    privacy_management_record_content: () => ({ text: `mail ${SECRET} today`, image_asset_file_pk: 41 }),
    read_image_asset_binary: () => new Uint8Array([137, 80, 78, 71]),
    privacy_management_record_states: ({ recordIds }) => ({ [recordIds[0]]: { tagIds: ['work', 'system:private', 'later'], privacyReviewPending: false } }),
    set_record_tags: ({ tagIds }) => tagIds,
    ...overrides,
  });
  const openReview = async (shell) => {
    render(shell);
    await ui.tl.waitFor(() => assert.ok(document.querySelector('[data-record="paste:p1"] .privacy-review-open')));
    ui.tl.fireEvent.click(document.querySelector('[data-record="paste:p1"] .privacy-review-open'));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.privacy-review-text')));
  };

  it('shows the unmasked text and the image', async () => {
    const shell = reviewShell();
    await openReview(shell);
    assert.equal(document.querySelector('.privacy-review-text').textContent, `mail ${SECRET} today`);
    assert.deepEqual(shell.argsOf('privacy_management_record_content'), [{ kind: 'paste', recordId: 'p1' }]);
    assert.deepEqual(shell.argsOf('read_image_asset_binary').map((a) => a.assetFilePk), [41]);
    assert.ok(document.querySelector('.privacy-review-image'));
  });

  const statesWith = (tagIds) => ({ privacy_management_record_states: ({ recordIds }) => ({ [recordIds[0]]: { tagIds, privacyReviewPending: false } }) });
  for (const { name, button, stored, writes } of [
    { name: 'removes the mark, keeping the other tags in order', button: '.privacy-review-remove', stored: ['work', 'system:private', 'later'], writes: [['work', 'later']] },
    { name: 'keeps a mark that is there without writing', button: '.privacy-review-keep', stored: ['work', 'system:private', 'later'], writes: [] },
    { name: 'keeps the mark of a record unmarked meanwhile by marking it again', button: '.privacy-review-keep', stored: ['work'], writes: [['work', 'system:private']] },
  ]) {
    it(name, async () => {
      const shell = reviewShell(statesWith(stored));
      await openReview(shell);
      ui.tl.fireEvent.click(document.querySelector(button));
      // A cheap check: a failed equality with an element would print the whole element on every retry.
      await ui.tl.waitFor(() => assert.ok(document.querySelector('.privacy-review') === null, 'the review is still open'));
      assert.deepEqual(shell.argsOf('set_record_tags'), writes.map((tagIds) => ({ kind: 'paste', recordId: 'p1', tagIds })));
      assert.deepEqual(shell.argsOf('privacy_management_record_states'), [{ kind: 'paste', recordIds: ['p1'] }]);
    });
  }

  it('keeps the review open with the refusal when the tags cannot be set', async () => {
    const shell = reviewShell({ set_record_tags: () => { throw 'tag_write_failed'; } });
    await openReview(shell);
    ui.tl.fireEvent.click(document.querySelector('.privacy-review-remove'));
    await ui.tl.waitFor(() => assert.ok(document.body.textContent.includes('The mark could not be changed')));
    assert.ok(document.querySelector('.privacy-review-text'));
  });

  it('says why the content is unavailable', async () => {
    const shell = reviewShell({ privacy_management_record_content: () => { throw '数据格式错误：privacy_record_unavailable'; } });
    render(shell);
    await ui.tl.waitFor(() => assert.ok(document.querySelector('[data-record="paste:p1"] .privacy-review-open')));
    ui.tl.fireEvent.click(document.querySelector('[data-record="paste:p1"] .privacy-review-open'));
    await ui.tl.waitFor(() => assert.ok(document.body.textContent.includes('The content could not be read')));
    assert.equal(document.querySelector('.privacy-review-text'), null);
  });
});

describe('privacy drawer: batch checks', () => {
  const batchShell = (overrides = {}) => privacyShell({
    privacy_management_batch_preview: () => ({ total: 12, counts: [], available_counts: [], model_enabled: false, combine_rules: false, model_ready: false, model_provider: null, model_categories: null, has_private: false }),
    privacy_management_batch_start: () => job(),
    privacy_management_batch_cancel: ({ jobId }) => job({ job_id: jobId, revision: 9, phase: 'cancelling', total: 12, processed: 6 }),
    ...overrides,
  });
  const phaseShown = () => document.querySelector('.privacy-batch-job')?.getAttribute('data-phase') ?? null;

  it('sends the chosen days as whole local days', async () => {
    const shell = batchShell();
    render(shell);
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.privacy-batch-days input')));
    const [first] = document.querySelectorAll('.privacy-batch-days input');
    ui.tl.fireEvent.mouseDown(first);
    ui.tl.fireEvent.click(first);
    const cell = (title) => document.querySelector(`.ant-picker-dropdown td[title="${title}"]`);
    // The calendar opens on this month: its 3rd and 5th.
    const now = new Date();
    const key = (d) => `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(d).padStart(2, '0')}`;
    await ui.tl.waitFor(() => assert.ok(cell(key(3))));
    ui.tl.fireEvent.click(cell(key(3)));
    ui.tl.fireEvent.click(cell(key(5)));
    ui.tl.fireEvent.click(document.querySelector('.privacy-batch-preview'));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('privacy_management_batch_preview').length, 1));
    const start = new Date(now.getFullYear(), now.getMonth(), 3).getTime();
    const end = new Date(now.getFullYear(), now.getMonth(), 6).getTime();
    assert.deepEqual(shell.argsOf('privacy_management_batch_preview'),
      [{ filter: { kinds: ['ocr', 'paste'], scope: 'all', include_private: false, start_ms: start, end_ms: end } }]);
  });

  it('counts, starts, follows the progress events in revision order and cancels', async () => {
    const shell = batchShell();
    render(shell);
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.privacy-batch-preview')));
    ui.tl.fireEvent.click(document.querySelector('.privacy-batch-preview'));
    await ui.tl.waitFor(() => assert.match(document.querySelector('.privacy-batch-counted')?.textContent ?? '', /12 records will be checked/));
    assert.deepEqual(shell.argsOf('privacy_management_batch_preview'), [{ filter: { kinds: ['ocr', 'paste'], scope: 'all', include_private: false } }]);

    ui.tl.fireEvent.click(document.querySelector('.privacy-batch-start'));
    await ui.tl.waitFor(() => assert.equal(phaseShown(), 'preparing'));
    await ui.tl.act(() => shell.emit('privacy-management-batch-changed', job({ revision: 3, phase: 'running', total: 12, processed: 3, checked: 3, matched: 1 })));
    assert.equal(document.querySelector('.privacy-batch-progress-text').textContent, '3 of 12 handled');
    assert.equal(document.querySelector('.privacy-batch-progress[role="progressbar"]').getAttribute('aria-valuenow'), '25');
    // A late, older snapshot is left out.
    await ui.tl.act(() => shell.emit('privacy-management-batch-changed', job({ revision: 2, phase: 'running', total: 12, processed: 1 })));
    assert.equal(document.querySelector('.privacy-batch-progress-text').textContent, '3 of 12 handled');

    ui.tl.fireEvent.click(document.querySelector('.privacy-batch-cancel'));
    await ui.tl.waitFor(() => assert.equal(phaseShown(), 'cancelling'));
    assert.deepEqual(shell.argsOf('privacy_management_batch_cancel'), [{ jobId: 'privacy-batch-1700000000000-4' }]);
    assert.ok(document.querySelector('.privacy-batch-cancel').disabled);
    await ui.tl.act(() => shell.emit('privacy-management-batch-changed', job({ revision: 10, phase: 'cancelled', total: 12, processed: 6 })));
    assert.equal(phaseShown(), 'cancelled');
    // Finished, a new check may start.
    assert.ok(document.querySelector('.privacy-batch-start'));
  });

  it('shows the running job of the process when opened', async () => {
    render(batchShell({ privacy_management_batch_status: () => job({ revision: 4, phase: 'running', total: 10, processed: 5 }) }));
    await ui.tl.waitFor(() => assert.equal(phaseShown(), 'running'));
    assert.ok(document.querySelector('.privacy-batch-cancel'));
    assert.equal(document.querySelector('.privacy-batch-start'), null);
  });

  for (const { code, text } of [
    { code: 'privacy_batch_busy', text: 'A batch check is already running.' },
    { code: 'privacy_batch_model_not_ready', text: 'The privacy model is on but not ready.' },
    { code: 'privacy_batch_invalid_filter', text: 'Choose at least one record kind.' },
    { code: 'something_new', text: 'Batch check failed' },
  ]) {
    it(`says why a start was refused: ${code}`, async () => {
      render(batchShell({ privacy_management_batch_start: () => { throw code; } }));
      await ui.tl.waitFor(() => assert.ok(document.querySelector('.privacy-batch-start')));
      ui.tl.fireEvent.click(document.querySelector('.privacy-batch-start'));
      await ui.tl.waitFor(() => assert.match(document.querySelector('.privacy-batch-failure')?.textContent ?? '', new RegExp(text)));
      assert.equal(phaseShown(), null);
    });
  }

  it('sends only the kinds left chosen, in their order', async () => {
    const shell = batchShell();
    render(shell);
    const ocr = await ui.tl.screen.findByRole('checkbox', { name: 'Recognised records' });
    ui.tl.fireEvent.click(ocr);
    ui.tl.fireEvent.click(document.querySelector('.privacy-batch-start'));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('privacy_management_batch_start').length, 1));
    assert.deepEqual(shell.argsOf('privacy_management_batch_start')[0].filter.kinds, ['paste']);
  });
});

describe('privacy drawer logic', () => {
  it('gives a day key its local midnights and refuses what is not a date', () => {
    assert.deepEqual(ui.lib.dayRange('2026-03-08'), { startMs: D8, endMs: D9 });
    assert.deepEqual(ui.lib.dayRange('2024-12-31'), { startMs: midnight(2024, 12, 31), endMs: midnight(2025, 1, 1) });
    for (const bad of ['2026-02-30', '2026-13-01', '26-03-08', '2026-03-08T00', '']) assert.equal(ui.lib.dayRange(bad), null, bad);
  });
});
