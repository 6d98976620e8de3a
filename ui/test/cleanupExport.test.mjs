import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';

const ui = componentSuite('testing/cleanupExportEntry.ts', {
  // The confirmations' popup code reads a few DOM classes the shared set-up leaves out.
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLAnchorElement', 'HTMLLIElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const token = (c) => c.repeat(64);
const file = (id, name, size, extra = {}) => ({
  id, token: token(String(id % 10)), name, path: `/data/assets/2026-12/${name}`, kind: 'text', size,
  modifiedAt: 1_700_000_000_000, retained: false, retry: false, ...extra,
});


describe('file cleanup', () => {
  it('deletes the confirmed files by their tokens and clears a missing entry', async () => {
    ui.tl.cleanup();
    let items = [file(9, 'notes.txt', 2048), file(7, 'old.log', 1536, { retained: true })];
    const skipped = [
      { id: 5, name: 'gone.png', path: '/data/assets/gone.png', reason: 'missing', token: token('e') },
      { id: 4, name: 'shape.png', path: '/data/assets/shape.png', reason: 'missing', token: null, clearBlockedReason: 'linked' },
    ];
    const shell = scriptedShell({
      query_cleanup_files: () => ({ items, total: items.length, totalBytes: items.reduce((n, i) => n + i.size, 0), nextCursor: null, unavailable: 2, skipped }),
      preview_cleanup_file: () => ({ kind: 'text', text: 'first line of notes', imageUrl: null, truncated: true }),
      delete_cleanup_files: ({ selections }) => {
        items = items.filter((i) => i.id !== 9);
        return { deletedIds: [9], deletedBytes: 2048, failures: selections.filter((s) => s.id !== 9).map((s) => ({ id: s.id, message: '数据格式错误：CLEANUP_FILE_CHANGED' })) };
      },
      clear_missing_cleanup_entries: () => ({ clearedIds: [5], failures: [] }),
    });
    const view = ui.render(shell, ui.h(ui.lib.CleanupFiles));
    await view.findByText('2 files, 3.5 KB in total');
    assert.deepEqual(shell.argsOf('query_cleanup_files')[0], { query: { limit: 200 } });

    // A look at one file before deleting it.
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Preview “notes.txt”' }));
    const region = await view.findByRole('region', { name: 'Preview: notes.txt' });
    await ui.tl.within(region).findByText('first line of notes');
    ui.tl.within(region).getByText('Only the beginning of the file is shown');
    assert.deepEqual(shell.argsOf('preview_cleanup_file'), [{ selection: { id: 9, token: token('9') } }]);

    ui.tl.fireEvent.click(view.getByRole('checkbox', { name: 'Select “notes.txt”' }));
    ui.tl.fireEvent.click(view.getByRole('checkbox', { name: 'Select “old.log”' }));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Delete selected (2)' }));
    await view.findByText('Delete 2 files (3.5 KB)? This cannot be undone.');
    assert.deepEqual(shell.argsOf('delete_cleanup_files'), [], 'nothing is deleted before the confirmation');
    ui.tl.fireEvent.click(view.getAllByRole('button', { name: 'Delete' }).at(-1));
    await view.findByText('1 file deleted, 2.0 KB freed');
    assert.deepEqual(shell.argsOf('delete_cleanup_files'), [{ selections: [{ id: 9, token: token('9') }, { id: 7, token: token('7') }] }]);
    // The refused file is named with the reason in plain words, and the list is read again.
    view.getByText('old.log: This file changed after it was listed; scan again');
    await view.findByText('1 file, 1.5 KB in total');

    // Only the missing entry that carries a token can be chosen; the linked one says why not.
    view.getByText('The file no longer exists; it belongs to an annotation and cannot be cleared here');
    assert.equal(view.queryByRole('checkbox', { name: 'Select “shape.png”' }), null);
    ui.tl.fireEvent.click(view.getByRole('checkbox', { name: 'Select “gone.png”' }));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Clear selected missing entries (1)' }));
    ui.tl.fireEvent.click(await view.findByRole('button', { name: 'Clear' }));
    await view.findByText('1 missing entry cleared');
    assert.deepEqual(shell.argsOf('clear_missing_cleanup_entries'), [{ selections: [{ id: 5, token: token('e') }] }]);
    view.unmount();
  });
});

describe('clipboard collection cleanup', () => {
  it('runs only the plan of a preview that matches the current choices', async () => {
    ui.tl.cleanup();
    const counts = (total, favorites = 0) => ({ total, favorites, pinned: 0, archived: 0 });
    let previews = 0;
    const shell = scriptedShell({
      get_clipboard_collection_cleanup_availability: () => ({ ocr: counts(4, 1), paste: counts(6, 2), pathRef: counts(0) }),
      preview_clipboard_collection_cleanup: () => ({
        token: `plan-${++previews}`, expiresAt: Date.now() + 600_000,
        counts: { ocr: 3, paste: 5, pathRef: 0 }, protectedCount: 2,
        included: { favorites: 0, pinned: 0, archived: 0 },
        recordIds: { ocr: ['a', 'b', 'c'], paste: ['d', 'e', 'f', 'g', 'h'], pathRef: [] },
        files: { deleteCount: 3, keepCount: 1 },
      }),
      execute_clipboard_collection_cleanup: () => ({
        counts: { ocr: 3, paste: 4, pathRef: 0 }, removedIds: { ocr: ['a', 'b', 'c'], paste: ['d', 'e', 'f', 'g'], pathRef: [] },
        skippedCount: 1, deletedFiles: 3, keptFiles: 1, fileErrors: [],
      }),
    });
    const view = ui.render(shell, ui.h(ui.lib.ClipboardCleanup));
    await view.findByText('Include favourites (3)');
    const runButton = () => view.getByRole('button', { name: 'Clean up as previewed' });
    assert.equal(runButton().disabled, true, 'nothing to run before a preview');

    ui.tl.fireEvent.click(view.getByRole('checkbox', { name: 'File references (0)' }));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Preview cleanup' }));
    await view.findByText('To delete: 3 image records, 5 snippets, 0 file references');
    view.getByText('2 protected records stay');
    assert.deepEqual(shell.argsOf('preview_clipboard_collection_cleanup'), [{
      request: { kinds: ['ocr', 'paste'], includeFavorites: false, includePinned: false, includeArchived: false },
    }]);

    // A changed choice makes the preview old: it must be asked again before anything runs.
    ui.tl.fireEvent.click(view.getByRole('checkbox', { name: 'Include favourites (3)' }));
    assert.equal(view.queryByText('To delete: 3 image records, 5 snippets, 0 file references'), null);
    assert.equal(runButton().disabled, true);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Preview cleanup' }));
    await view.findByText('Files: 3 deleted, 1 kept');
    assert.equal(shell.argsOf('preview_clipboard_collection_cleanup')[1].request.includeFavorites, true);

    ui.tl.fireEvent.click(runButton());
    await view.findByText('Delete 8 records and 3 files? This cannot be undone.');
    assert.deepEqual(shell.argsOf('execute_clipboard_collection_cleanup'), []);
    ui.tl.fireEvent.click(view.getAllByRole('button', { name: 'Clean up' }).at(-1));
    await view.findByText('7 records deleted; files: 3 deleted, 1 kept');
    view.getByText('1 record was changed after the preview and skipped');
    assert.deepEqual(shell.argsOf('execute_clipboard_collection_cleanup'), [{ token: 'plan-2' }]);
    view.unmount();
  });
});

describe('history export', () => {
  it('exports to the chosen ZIP, shows its progress and holds the quit risk while it writes', async () => {
    ui.tl.cleanup();
    const scope = (history, favorites, archive) => ({ history, favorites, archive });
    const writing = deferred();
    const shell = scriptedShell({
      get_history_export_availability: () => ({ ocr: scope(2, 1, 0), paste: scope(1, 0, 0), pathRef: scope(0, 0, 0) }),
      preview_history_export: ({ filter }) => ({ ocr: 2, paste: 1, pathRef: 0, total: filter.kinds.includes('paste') ? 3 : 2 }),
      list_tags: () => [{ id: 'tag-work', name: 'Work', rowVersion: 1, usageCount: 2 }],
      'plugin:dialog|save': () => '/home/me/exports/history',
      export_history_zip: () => writing.promise,
    });
    const view = ui.render(shell, ui.h(ui.lib.HistoryExport));
    await view.findByText('3 records to export (2 image records, 1 snippet, 0 file references)');

    // A tag narrows every count and the export itself.
    ui.tl.fireEvent.mouseDown(view.getByRole('combobox', { name: 'Tags' }));
    ui.tl.fireEvent.click(await view.findByText('Work', { selector: '.ant-select-item-option-content' }));
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('preview_history_export').at(-1).filter.tagIds, ['tag-work']));
    assert.deepEqual(shell.argsOf('get_history_export_availability').at(-1).filter.tagIds, ['tag-work']);

    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Choose location…' }));
    // The name the dialog gave gets the extension the archive needs.
    await ui.tl.waitFor(() => assert.equal(view.getByRole('textbox', { name: 'ZIP file location' }).value, '/home/me/exports/history.zip'));
    assert.deepEqual(shell.argsOf('plugin:dialog|save')[0].options.filters, [{ name: 'ZIP files', extensions: ['zip'] }]);

    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Export' }));
    await view.findByText('Writing 3 records…');
    assert.deepEqual(ui.lib.quitRisks.reasons(), ['export-running']);
    assert.equal(view.getByRole('button', { name: 'Export' }).disabled, true, 'one export at a time');
    assert.deepEqual(shell.argsOf('export_history_zip'), [{
      filter: { kinds: ['ocr', 'paste', 'path_ref'], scopes: ['history', 'favorites', 'archive'], tagIds: ['tag-work'] },
      path: '/home/me/exports/history.zip',
      lang: 'en_US',
      includePrivate: false,
    }]);

    ui.tl.act(() => writing.resolve({ records: 3, files: 2, missingFiles: 1 }));
    await view.findByText('Exported 3 records and 2 files to /home/me/exports/history.zip');
    view.getByText('1 file was missing; it is listed in missing-files.txt inside the archive');
    view.getByText('Export finished');
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    view.unmount();
  });

  it('says how many private records the selection holds and exports and counts them as stored only when asked', async () => {
    const enSentence = (n) => `The selection holds ${n === 1 ? '1 private record; it is exported as the window shows it' : `${n} private records; they are exported as the window shows them`}: text masked as “Private records show” is set, no file names or paths, and only the pictures the window shows.`;
    const enLabel = 'Also export private records as stored (text unmasked, with their files, names and paths)';
    const zhLabel = '私密记录也按原样导出（文字不遮盖，含文件、文件名和路径）';
    const cases = [
      // [language, private records of the selection, the sentence, the checkbox, ticked]
      ['en_US', 2, enSentence(2), enLabel, false],
      ['en_US', 1, enSentence(1), enLabel, true],
      ['zh_CN', 3, '所选范围含 3 条私密记录，导出时与窗口中显示的一样：文字按“私密记录的显示”设置遮盖，不含文件名和路径，只导出窗口中显示的图片。', zhLabel, true],
      ['zh_CN', 0, '所选范围没有私密记录。', zhLabel, false],
    ];
    for (const [language, privateRecords, sentence, label, tick] of cases) {
      ui.tl.cleanup();
      const entry = (id, filePath) => ({ kind: 'paste', id, byteSize: null, imagePath: null, filePath, backupPath: null, editedImagePath: null });
      const shell = scriptedShell({
        get_history_export_availability: () => ({ ocr: { history: 4, favorites: 0, archive: 0 }, paste: { history: 0, favorites: 0, archive: 0 }, pathRef: { history: 0, favorites: 0, archive: 0 } }),
        // The count comes from the native preview of the selection, asked again right before writing.
        preview_history_export: () => ({ ocr: 4, paste: 0, pathRef: 0, total: 4, privateRecords }),
        // The collection names a private record's file only when asked for as stored, as the archive.
        collect_history_export: ({ filter, includePrivate }) => ({
          exportedAt: 1, filter, counts: { ocr: 0, paste: 2, pathRef: 0, total: 2 },
          records: [entry('plain', '/d/plain.txt'), entry('private', includePrivate ? '/d/private.txt' : null)],
        }),
        list_tags: () => [],
        export_history_zip: () => ({ records: 4, files: 0, missingFiles: 0 }),
      });
      const client = ui.lib.createClient(shell);
      const view = ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
        ui.h(ui.lib.ClientContext.Provider, { value: client }, ui.h(ui.lib.HistoryExport))));
      await view.findByText(sentence);
      assert.deepEqual(shell.argsOf('collect_history_export'), [], 'no record is loaded to count them');
      const box = view.getByRole('checkbox', { name: label });
      assert.equal(box.checked, false, 'off by default');
      assert.equal(box.disabled, privateRecords === 0, 'nothing to choose without private records');
      const countButton = view.getByRole('button', { name: language === 'en_US' ? 'Count files and size' : '统计文件和大小' });
      const facts = (n) => (language === 'en_US' ? `${n} ${n === 1 ? 'file' : 'files'}, at least 0 B known` : `${n} 个文件，已知大小至少 0 B`);
      ui.tl.fireEvent.click(countButton);
      await view.findByText(facts(1));
      if (tick) {
        ui.tl.fireEvent.click(box);
        // The count made for the other choice is gone; counted again, it takes the private files.
        await ui.tl.waitFor(() => assert.equal(view.queryByText(facts(1)), null));
        ui.tl.fireEvent.click(countButton);
        await view.findByText(facts(2));
      }
      assert.deepEqual(shell.argsOf('collect_history_export').map((a) => [a.includePrivate, a.lang]),
        tick ? [[false, language], [true, language]] : [[false, language]]);
      ui.tl.fireEvent.change(view.getByRole('textbox', { name: language === 'en_US' ? 'ZIP file location' : 'ZIP 文件位置' }), { target: { value: '/home/me/a.zip' } });
      const run = view.getAllByRole('button').find((x) => x.textContent.replace(/\s+/g, '') === (language === 'en_US' ? 'Export' : '导出'));
      ui.tl.fireEvent.click(run);
      await ui.tl.waitFor(() => assert.equal(shell.argsOf('export_history_zip').length, 1));
      assert.equal(shell.argsOf('export_history_zip')[0].includePrivate, tick, `${language} ${privateRecords}`);
      view.unmount();
    }
  });

  it('says apart how many files were missing and how many private ones were withheld', async () => {
    const cases = [
      // [language, the export's answer, the lines under the outcome]
      ['en_US', { records: 3, files: 1, missingFiles: 0, withheldFiles: 2 }, ['2 files of private records were left out as “Private records show” is set']],
      ['en_US', { records: 3, files: 1, missingFiles: 1, withheldFiles: 1 },
        ['1 file was missing; it is listed in missing-files.txt inside the archive', '1 file of private records was left out as “Private records show” is set']],
      ['zh_CN', { records: 3, files: 1, missingFiles: 0, withheldFiles: 2 }, ['2 项私密记录的文件按“私密记录的显示”设置未导出']],
      ['en_US', { records: 3, files: 1, missingFiles: 0 }, []],
    ];
    for (const [language, answer, lines] of cases) {
      ui.tl.cleanup();
      const shell = scriptedShell({
        get_history_export_availability: () => ({ ocr: { history: 3, favorites: 0, archive: 0 }, paste: { history: 0, favorites: 0, archive: 0 }, pathRef: { history: 0, favorites: 0, archive: 0 } }),
        preview_history_export: () => ({ ocr: 3, paste: 0, pathRef: 0, total: 3, privateRecords: 2 }),
        list_tags: () => [],
        export_history_zip: () => answer,
      });
      const client = ui.lib.createClient(shell);
      const view = ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
        ui.h(ui.lib.ClientContext.Provider, { value: client }, ui.h(ui.lib.HistoryExport))));
      const input = await view.findByRole('textbox', { name: language === 'en_US' ? 'ZIP file location' : 'ZIP 文件位置' });
      ui.tl.fireEvent.change(input, { target: { value: '/home/me/a.zip' } });
      const run = await ui.tl.waitFor(() => {
        const b = view.getAllByRole('button').find((x) => x.textContent.replace(/\s+/g, '') === (language === 'en_US' ? 'Export' : '导出') && !x.disabled);
        assert.ok(b);
        return b;
      });
      ui.tl.fireEvent.click(run);
      const outcome = await view.findByText(language === 'en_US' ? 'Exported 3 records and 1 file to /home/me/a.zip' : '已导出 3 条记录和 1 个文件到 /home/me/a.zip');
      const alert = outcome.closest('.ant-alert');
      const description = alert.querySelector('.ant-alert-description');
      assert.deepEqual(description === null ? [] : [...description.querySelectorAll('div')].map((d) => d.textContent), lines, JSON.stringify(answer));
      // Withheld files are the choice made, not a fault: only missing ones make it a warning.
      assert.equal(alert.classList.contains('ant-alert-warning'), answer.missingFiles > 0, JSON.stringify(answer));
      view.unmount();
    }
  });

  it('shows a refused destination in plain words and lets the quit go', async () => {
    ui.tl.cleanup();
    const shell = scriptedShell({
      get_history_export_availability: () => ({ ocr: { history: 1, favorites: 0, archive: 0 }, paste: { history: 0, favorites: 0, archive: 0 }, pathRef: { history: 0, favorites: 0, archive: 0 } }),
      preview_history_export: () => ({ ocr: 1, paste: 0, pathRef: 0, total: 1 }),
      list_tags: () => [],
      export_history_zip: () => { throw 'history_export_source_destination'; },
    });
    const view = ui.render(shell, ui.h(ui.lib.HistoryExport));
    await view.findByText('1 record to export (1 image record, 0 snippets, 0 file references)');
    const input = view.getByRole('textbox', { name: 'ZIP file location' });
    ui.tl.fireEvent.change(input, { target: { value: '/data/assets/a.zip' } });
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Export' }));
    await view.findByText('The export cannot be written over one of the files it exports');
    view.getByText('Export failed');
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    view.unmount();
  });

  it('says what stands at a refused target and that nothing was written, in the window\'s language', async () => {
    const cases = [
      ['export_target_folder', 'en_US', 'The target is a folder; nothing was written'],
      ['export_target_folder', 'zh_CN', '目标是一个文件夹，未写入'],
      ['export_target_link', 'zh_CN', '目标是一个符号链接，未写入'],
      ['export_target_special', 'en_US', 'The target is not a regular file (a device, pipe or socket); nothing was written'],
      // A failure the system words: its reason, never its English words in the Chinese window.
      ['No such file or directory (os error 2)', 'zh_CN', '找不到这个文件或文件夹，未完成'],
    ];
    for (const [refusal, language, shown] of cases) {
      ui.tl.cleanup();
      const shell = scriptedShell({
        get_history_export_availability: () => ({ ocr: { history: 1, favorites: 0, archive: 0 }, paste: { history: 0, favorites: 0, archive: 0 }, pathRef: { history: 0, favorites: 0, archive: 0 } }),
        preview_history_export: () => ({ ocr: 1, paste: 0, pathRef: 0, total: 1 }),
        list_tags: () => [],
        export_history_zip: () => { throw refusal; },
      });
      const client = ui.lib.createClient(shell);
      const view = ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
        ui.h(ui.lib.ClientContext.Provider, { value: client }, ui.h(ui.lib.HistoryExport))));
      const input = await view.findByRole('textbox', { name: language === 'en_US' ? 'ZIP file location' : 'ZIP 文件位置' });
      ui.tl.fireEvent.change(input, { target: { value: '/home/me/exports/history.zip' } });
      const run = await ui.tl.waitFor(() => {
        const b = view.getAllByRole('button').find((x) => x.textContent.replace(/\s+/g, '') === (language === 'en_US' ? 'Export' : '导出') && !x.disabled);
        assert.ok(b);
        return b;
      });
      ui.tl.fireEvent.click(run);
      await view.findByText(shown);
      view.unmount();
    }
  });
});

describe('export and size helpers', () => {
  it('gives the destination the extension the archive needs, and sizes as people read them', () => {
    const names = [
      ['/home/me/history', '/home/me/history.zip'],
      ['/home/me/history.zip', '/home/me/history.zip'],
      ['/home/me/History.ZIP', '/home/me/History.ZIP'],
      ['/home/me/history.zip.bak', '/home/me/history.zip.bak.zip'],
      ['/home/me/.zip', '/home/me/.zip.zip'],
      ['  /home/me/a.zip  ', '/home/me/a.zip'],
      ['   ', ''],
    ];
    for (const [typed, used] of names) assert.equal(ui.lib.withZipExtension(typed), used, typed);
    const sizes = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [10 * 1024, '10 KB'], [5 * 1024 ** 3, '5.0 GB'], [-1, '—']];
    for (const [bytes, shown] of sizes) assert.equal(ui.lib.formatBytes(bytes), shown, String(bytes));
  });

  it('counts each file of a collected export once, and its known size once', () => {
    const entry = (extra) => ({ kind: 'paste', id: 'x', byteSize: null, imagePath: null, filePath: null, backupPath: null, editedImagePath: null, ...extra });
    const facts = ui.lib.exportFileFacts({
      exportedAt: 0, filter: { kinds: [], scopes: [] }, counts: { ocr: 0, paste: 0, pathRef: 0, total: 0 },
      records: [
        entry({ kind: 'ocr', imagePath: '/d/a.png', editedImagePath: '/d/a-edited.png' }),
        entry({ filePath: '/d/b.txt', byteSize: 300 }),
        entry({ kind: 'path_ref', filePath: '/d/b.txt', backupPath: '/d/b-backup.txt', byteSize: 300 }),
      ],
    });
    assert.deepEqual(facts, { files: 4, knownBytes: 300 });
  });
});
