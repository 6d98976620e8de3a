import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/historyEntry.ts');

const record = (id) => ({
  id, result: `text of ${id}`, timestamp: 1_700_000_000_000, clipboardManuallySaved: true, clipboardCollected: false,
  lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, hasAnnotation: false,
  versions: [], tagIds: [],
});

// A store answering the list at once (as a warm page cache does): four pages of three records.
function instantPages() {
  const pages = [0, 1, 2, 3].map((p) => [0, 1, 2].map((i) => record(`r${p * 3 + i}`)));
  const answers = {
    query_active_history: ({ cursor }) => {
      const at = cursor === undefined || cursor === null ? 0 : Number(cursor);
      return { items: pages[at], nextCursor: at + 1 < pages.length ? String(at + 1) : null, total: 12 };
    },
    query_record_pins: () => [],
    get_available_filter_tags: () => [],
    list_tags: () => [],
  };
  return scriptedShell(answers);
}

describe('History list paging', () => {
  it('keeps asking for the next page while the end is in view, also when pages answer at once', async () => {
    const shell = instantPages();
    const view = ui.render(shell, ui.h(ui.lib.RecordListPane, { kind: 'ocr', label: 'Images' }));
    // Twelve rows fit the list, so every page is asked for until the last one.
    await view.findByText('text of r11');
    const list = view.getByRole('listbox', { name: 'Images' });
    assert.equal(ui.tl.within(list).getAllByRole('option').length, 12);
    const cursors = shell.argsOf('query_active_history').map((a) => a.cursor ?? null);
    assert.deepEqual(cursors.slice(-4), [null, '1', '2', '3']);
    view.unmount();
  });
});
