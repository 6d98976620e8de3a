import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/settingsAdminEntry.ts', {
  // The dialogs' popup code reads a few DOM classes the shared set-up leaves out.
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLAnchorElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const saved = (extra = {}) => ({
  language: 'en_US', theme: 'light', accent_color: 'emerald', surface_style: 'glass',
  history_retention_mode: 'archive', enable_max_history_days: true, history_archive_days: 30,
  enable_max_history_count: true, max_history_count: 50,
  enable_text_paste_history_limit: false, text_paste_history_limit: 200,
  enable_path_ref_history_limit: true, path_ref_history_limit: 200,
  ...extra,
});

const outcome = (ocr, paste, path, remaining = [47, 12, 1]) => ({
  ocr_archived: ocr, ocr_remaining: remaining[0],
  paste_archived: paste, paste_remaining: remaining[1],
  path_ref_archived: path, path_ref_remaining: remaining[2],
});

// Renders the section over the shell; `changed` lists the commands the client reported as
// having changed records.
function show(shell) {
  const client = ui.lib.createClient(shell);
  const changed = [];
  client.events.on('records-changed', ({ command }) => changed.push(command));
  const view = ui.tl.render(ui.inEnglish(client, ui.h(ui.lib.RetentionSection)));
  return { view, client, changed };
}

const ALL = ['ocr', 'paste', 'path_ref'];
const confirmButton = (view) => view.findByRole('button', { name: 'Archive' });

describe('retention preview and the full run', () => {
  it('shows every number of the preview, runs exactly what was confirmed and follows a settings save', async () => {
    ui.tl.cleanup();
    let previews = [outcome(3, 0, 1), outcome(0, 0, 0, [44, 12, 0])];
    const shell = scriptedShell({
      load_settings: () => saved(),
      preview_history_retention: () => previews.length > 1 ? previews.shift() : previews[0],
      enforce_history_retention: () => outcome(3, 0, 1, [44, 12, 0]),
    });
    const { view, client, changed } = show(shell);
    await view.findByText('Image records: 3 to archive, 47 entries stay in the history');
    view.getByText('Snippets: 0 to archive, 12 entries stay in the history');
    view.getByText('File references: 1 to archive, 1 entry stays in the history');
    view.getByText('4 records would move to the archive now');
    // Which rules are in force per kind, from the saved record.
    assert.equal(view.getAllByText('Rules: older than 30 days, or beyond the newest 50').length, 1);
    view.getByText('Rule: older than 30 days');
    view.getByText('Rules: older than 30 days, or beyond the newest 200');
    view.getByText(/use the saved settings/);
    assert.deepEqual(shell.argsOf('preview_history_retention'), [{}], 'the preview asks about the saved rules only');

    // Cancelled: nothing runs.
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Archive as previewed' }));
    await view.findByText('Move 4 records to the archive now: 3 image records, 0 snippets, 1 file reference?');
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Cancel' }));
    await ui.tl.waitFor(() => assert.equal(view.getByRole('button', { name: 'Archive as previewed' }).disabled, false));
    assert.deepEqual(shell.argsOf('enforce_history_retention'), []);

    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Archive as previewed' }));
    ui.tl.fireEvent.click(await confirmButton(view));
    await view.findByText('Archived 3 image records, 0 snippets and 1 file reference');
    view.getByText('Now in the history: 44 image entries, 12 snippet entries, 0 file reference entries');
    assert.deepEqual(shell.argsOf('enforce_history_retention'), [{ applyCountKinds: ALL, expectedArchived: [3, 0, 1] }]);
    assert.deepEqual(changed, ['enforce_history_retention']);
    // The preview is read again after the run.
    await view.findByText('Nothing would be archived now');
    assert.equal(view.getByRole('button', { name: 'Archive as previewed' }).disabled, true, 'nothing to run');

    // A save of the settings elsewhere in the window is previewed at once.
    previews = [outcome(0, 0, 0, [44, 12, 0])];
    const before = shell.argsOf('preview_history_retention').length;
    ui.tl.act(() => ui.lib.shareSettings(client, saved({ history_retention_mode: 'keep' })));
    await view.findByText('Old records are set to stay in the history: the rules archive nothing.');
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('preview_history_retention').length, before + 1));
    assert.equal(view.queryByText('Rule: older than 30 days'), null);
    view.unmount();
  });

  for (const refusal of ['RETENTION_PREVIEW_REQUIRED', '数据格式错误：RETENTION_PREVIEW_CHANGED']) {
    it(`answers “${refusal}” with the new preview and runs only after a second confirmation`, async () => {
      ui.tl.cleanup();
      const previews = [outcome(3, 0, 1), outcome(5, 2, 1)];
      let runs = 0;
      const shell = scriptedShell({
        load_settings: () => saved(),
        preview_history_retention: () => previews.length > 1 ? previews.shift() : previews[0],
        enforce_history_retention: () => {
          if (++runs === 1) throw refusal;
          return outcome(5, 2, 1, [42, 10, 0]);
        },
      });
      const { view, changed } = show(shell);
      await view.findByText('4 records would move to the archive now');
      ui.tl.fireEvent.click(view.getByRole('button', { name: 'Archive as previewed' }));
      ui.tl.fireEvent.click(await confirmButton(view));

      // The refused run archived nothing: the new numbers are shown and asked about again.
      await view.findByText('Move 8 records to the archive now: 5 image records, 2 snippets, 1 file reference?');
      view.getByText(refusal.endsWith('CHANGED') ? /The records changed after the preview/ : /Archiving needs a confirmed preview/);
      await view.findByText('8 records would move to the archive now');
      assert.equal(shell.argsOf('enforce_history_retention').length, 1, 'no second run before the confirmation');
      assert.deepEqual(changed, []);

      ui.tl.fireEvent.click(await confirmButton(view));
      await view.findByText('Archived 5 image records, 2 snippets and 1 file reference');
      assert.deepEqual(shell.argsOf('enforce_history_retention'), [
        { applyCountKinds: ALL, expectedArchived: [3, 0, 1] },
        { applyCountKinds: ALL, expectedArchived: [5, 2, 1] },
      ]);
      assert.deepEqual(changed, ['enforce_history_retention']);
      view.unmount();
    });
  }
});

describe('the single-rule runs', () => {
  it('archives by age after a confirmation and reports what was done', async () => {
    ui.tl.cleanup();
    const shell = scriptedShell({
      load_settings: () => saved(),
      preview_history_retention: () => outcome(0, 0, 0),
      archive_old_history: () => ({ archived: 1, remaining: 46 }),
    });
    const { view, changed } = show(shell);
    await view.findByText('Nothing would be archived now');
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Archive old records now' }));
    await view.findByText('Move the records older than the saved number of days to the archive now?');
    assert.deepEqual(shell.argsOf('archive_old_history'), [], 'nothing runs before the confirmation');
    ui.tl.fireEvent.click(await confirmButton(view));
    await view.findByText('Archived 1 record; 46 image entries stay in the history');
    assert.deepEqual(shell.argsOf('archive_old_history'), [{}]);
    assert.deepEqual(changed, ['archive_old_history']);
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('preview_history_retention').length, 2));
    view.unmount();
  });

  const failures = [
    { button: 'Apply the image record limit now', command: 'enforce_history_count_limit', error: '数据格式错误：读取统一留存设置失败：settings.json is unreadable', shown: 'Something went wrong: 数据格式错误：读取统一留存设置失败：settings.json is unreadable' },
    { button: 'Archive as previewed', command: 'enforce_history_retention', error: 'SQLite 错误：database is locked', shown: 'The database is busy. Try again in a moment.' },
    // The refusal code of a run that carries no confirmation is put in words, not retried.
    { button: 'Archive old records now', command: 'archive_old_history', error: '数据格式错误：RETENTION_PREVIEW_CHANGED', shown: 'The records changed while archiving, so nothing was archived. Preview again and retry.' },
  ];
  for (const { button, command, error, shown } of failures) {
    it(`shows a failure of ${command} and does not run it again`, async () => {
      ui.tl.cleanup();
      const shell = scriptedShell({
        load_settings: () => saved(),
        preview_history_retention: () => outcome(3, 0, 1),
        [command]: () => { throw error; },
      });
      const { view, changed } = show(shell);
      await view.findByText('4 records would move to the archive now');
      ui.tl.fireEvent.click(view.getByRole('button', { name: button }));
      ui.tl.fireEvent.click(await confirmButton(view));
      const alert = await view.findByRole('alert');
      await ui.tl.within(alert).findByText(shown);
      assert.equal(shell.argsOf(command).length, 1);
      assert.deepEqual(changed, []);
      assert.equal(shell.argsOf('preview_history_retention').length, 1, 'a failed run reads no new preview');
      assert.equal(view.queryByText(/^Archived /), null);
      view.unmount();
    });
  }

  it('shows why the preview could not be made and offers no full run', async () => {
    ui.tl.cleanup();
    let fail = true;
    const shell = scriptedShell({
      load_settings: () => saved(),
      preview_history_retention: () => {
        if (fail) throw '存储状态读锁已损坏';
        return outcome(2, 0, 0);
      },
    });
    const { view } = show(shell);
    await view.findByText('存储状态读锁已损坏');
    view.getByText('The archive preview could not be made');
    assert.equal(view.getByRole('button', { name: 'Archive as previewed' }).disabled, true);
    fail = false;
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Preview' }));
    await view.findByText('2 records would move to the archive now');
    assert.equal(view.queryByText('存储状态读锁已损坏'), null);
    assert.equal(view.getByRole('button', { name: 'Archive as previewed' }).disabled, false);
    view.unmount();
  });
});
