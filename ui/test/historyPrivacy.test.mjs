import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/historyPrivacyEntry.ts');

const SECRET = 'ana@example.com';
const record = (id, result, extra = {}) => ({
  id, result, timestamp: 1_700_000_000_000, clipboardManuallySaved: true, clipboardCollected: false,
  lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, hasAnnotation: false,
  versions: [], tagIds: [], imagePath: `/data/${id}.png`, imageAssetFilePk: 7, ...extra,
});
const RECORDS = [
  record('r1', 'plain capture'),
  record('r2', `mail ${SECRET} now`, { tagIds: ['system:private'] }),
  record('r3', `pending ${SECRET}`, { tagIds: ['system:private'], privacyReviewPending: true }),
];

function privacyShell(previews = { r2: [{ text: 'mail ', concealed: false }, { text: SECRET, concealed: true }, { text: ' now', concealed: false }] }) {
  const records = structuredClone(RECORDS);
  return scriptedShell({
    query_active_history: () => ({ items: records, nextCursor: null, total: records.length, displayIndices: {} }),
    query_record_pins: () => [],
    get_available_filter_tags: () => ['system:private'],
    list_tags: () => [],
    read_image_thumbnail_binary: () => new Uint8Array([137, 80, 78, 71]),
    privacy_management_text_preview: ({ recordId }) => previews[recordId] ?? null,
  });
}

function renderIn(mode, shell) {
  ui.tl.cleanup();
  return ui.render(shell, ui.h(ui.lib.PrivacyDisplay.Provider, { value: mode },
    ui.h(ui.lib.RecordListPane, { kind: 'ocr', label: 'Images' })));
}
const rowOf = (id) => document.querySelector(`[data-record-id="${id}"]`);
const textOf = (id) => rowOf(id)?.querySelector('.record-text')?.textContent ?? null;

describe('private records in the lists', () => {
  it('shows the masked text in partial mode, asked for the private rows only', async () => {
    const shell = privacyShell();
    renderIn('partial', shell);
    await ui.tl.waitFor(() => assert.equal(textOf('r2'), 'mail [REDACTED] now'));
    assert.equal(textOf('r1'), 'plain capture');
    // Without a masked view (the check waits for review), the concealed line.
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('privacy_management_text_preview').length, 2));
    assert.equal(textOf('r3'), 'Private content hidden');
    assert.deepEqual(shell.argsOf('privacy_management_text_preview').map((a) => a.recordId).sort(), ['r2', 'r3']);
    assert.ok(!document.body.textContent.includes(SECRET));
  });

  it('shows one concealed line in full mode, asks nothing and draws no picture of a private record', async () => {
    const shell = privacyShell();
    renderIn('full', shell);
    await ui.tl.waitFor(() => assert.equal(textOf('r1'), 'plain capture'));
    assert.equal(textOf('r2'), 'Private content hidden');
    assert.equal(shell.argsOf('privacy_management_text_preview').length, 0);
    await ui.tl.waitFor(() => assert.ok(rowOf('r1').querySelector('img')));
    assert.equal(rowOf('r2').querySelector('img'), null);
    assert.ok(!document.body.textContent.includes(SECRET));
  });

  it('marks a record awaiting review', async () => {
    renderIn('full', privacyShell());
    await ui.tl.waitFor(() => assert.ok(rowOf('r3')));
    assert.equal(rowOf('r3').querySelector('.record-badge-privacy')?.textContent, 'Review');
    assert.equal(rowOf('r2').querySelector('.record-badge-privacy'), null);
  });

  it('asks again for the masked texts when privacy states change', async () => {
    const shell = privacyShell();
    renderIn('partial', shell);
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('privacy_management_text_preview').length, 2));
    const pages = shell.argsOf('query_active_history').length;
    await ui.tl.act(() => shell.emit('privacy-management-changed', { kind: 'ocr', id: 'r2' }));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('privacy_management_text_preview').length, 4));
    // The list itself reads its page again too: the marks may have changed.
    await ui.tl.waitFor(() => assert.ok(shell.argsOf('query_active_history').length > pages));
    await ui.tl.waitFor(() => assert.equal(textOf('r2'), 'mail [REDACTED] now'));
  });
});
