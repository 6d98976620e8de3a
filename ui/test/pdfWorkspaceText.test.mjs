import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { deferred } from '../testing/deferred.mjs';
import { scriptedShell } from '../testing/shell.mjs';

// The column of thumbnails gets a height (happy-dom lays nothing out) so the first rows exist.
const ui = componentSuite('testing/pdfWorkspaceEntry.ts', {
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLLIElement', 'HTMLUListElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
  setup: (dom) => {
    const proto = dom.window.HTMLElement.prototype;
    for (const name of ['offsetHeight', 'clientHeight']) {
      const before = Object.getOwnPropertyDescriptor(proto, name);
      Object.defineProperty(proto, name, { configurable: true, get() { return this.classList?.contains('pdf-thumbnails') ? 500 : before.get.call(this); } });
    }
  },
});

// A project's pages as the native side keeps them: text, status, mark and versions (oldest
// first), answered by the page-text commands much as the native side does.
function textShell({ pages = {}, settings = {}, extra = {} } = {}) {
  const state = {
    pages: structuredClone(pages),
    settings: { theme: 'light', accent_color: '#1677ff', surface_style: 'default', language: 'en_US', pdf_default_dpi: 200, ...settings },
    versionSerial: 0,
  };
  const page = (index) => {
    state.pages[index] ??= { text: null, status: 'done', verified: false, versions: [], current: null };
    return state.pages[index];
  };
  const addVersion = (index, text, source) => {
    const p = page(index);
    state.versionSerial += 1;
    const id = `v-${state.versionSerial}`;
    p.versions.push({ id, text, prompt_name: null, source, timestamp: Date.UTC(2026, 11, 19, 10, state.versionSerial) });
    p.text = text;
    p.status = 'done';
    p.current = id;
  };
  const shell = scriptedShell({
    pdf_list_projects: () => [{ project_id: 'pdf_1-0', title: 'Thesis', source_path: '/home/u/thesis.pdf', page_count: 6, created_at: 0, done_count: 0, storage_revision: 1 }],
    pdf_load_project: () => ({ project_id: 'pdf_1-0', page_count: 6, source_path: '/home/u/thesis.pdf', title: 'Thesis', source_warning: null }),
    pdf_get_bookmarks: () => [],
    pdf_thumbnail: ({ pageIndex }) => ({ path: `/data/pdf_projects/thumbs/page-${pageIndex}.png`, width: 100, height: 140 }),
    pdf_render_page: ({ pageIndex }) => ({ path: `/data/pdf_projects/pages/page-${pageIndex}.png`, width: 100, height: 140 }),
    read_image_file_binary: () => new Uint8Array([137, 80, 78, 71]),
    load_settings: () => structuredClone(state.settings),
    save_settings: ({ settingsData }) => {
      state.settings = structuredClone(settingsData);
      return null;
    },
    pdf_get_pages_state: () => Object.fromEntries(Object.entries(state.pages).map(([index, p]) => [index, {
      status: p.status, char_count: [...(p.text ?? '')].length, prompt_name: null, updated_at: 0, verified: p.verified, has_text: p.text !== null,
    }])),
    pdf_load_page_text: ({ pageIndex }) => state.pages[pageIndex]?.text ?? null,
    pdf_get_page_versions: ({ pageIndex }) => {
      const p = state.pages[pageIndex];
      if (!p) return [];
      return [...p.versions].reverse().map((v) => ({ ...v, is_current: p.text !== null && v.id === p.current }));
    },
    pdf_set_page_text: ({ pageIndex, text, source }) => {
      addVersion(pageIndex, text, source);
      return null;
    },
    pdf_save_page_text: ({ pageIndex, text, status }) => {
      if (status === 'done') {
        addVersion(pageIndex, text, 'ocr');
        page(pageIndex).verified = false;
      } else {
        Object.assign(page(pageIndex), { text: null, status: 'failed' });
      }
      return null;
    },
    pdf_restore_page_version: ({ pageIndex, versionId }) => {
      const p = state.pages[pageIndex];
      const v = p.versions.find((x) => x.id === versionId);
      Object.assign(p, { text: v.text, status: 'done', current: v.id });
      return null;
    },
    pdf_set_page_verified: ({ pageIndex, verified }) => {
      page(pageIndex).verified = verified;
      return null;
    },
    finish_ocr_request: () => null,
    ...extra,
  });
  return Object.assign(shell, { state });
}

const openProject = async (shell) => {
  const view = ui.render(shell, ui.h(ui.lib.PdfWorkspace));
  await ui.tl.waitFor(() => assert.ok(view.container.querySelector('.pdf-project-open')));
  ui.tl.fireEvent.click(view.container.querySelector('.pdf-project-open'));
  await ui.tl.waitFor(() => assert.ok(view.container.querySelector('.pdf-text-panel')));
  return view;
};
const textArea = (view) => view.container.querySelector('textarea.pdf-text-area');
const type = (element, value) => ui.tl.fireEvent.change(element, { target: { value } });
const tabTo = (view, tab) => ui.tl.fireEvent.click(view.container.querySelector(`.pdf-side-tab[data-tab="${tab}"]`));
// A popconfirm's button by class, from the open (not hidden) popover.
const confirmButton = (cls) => ui.tl.waitFor(() => {
  const found = [...document.querySelectorAll(`.${cls}`)].find((b) => !b.closest('.ant-popover-hidden'));
  if (!found) throw new Error(`no ${cls}`);
  return found;
});
const risks = () => ui.lib.quitRisks.reasons();
const versionIds = (view) => [...view.container.querySelectorAll('.pdf-version')].map((li) => [li.dataset.versionId, li.dataset.current]);

describe('the page text', () => {
  it('edits and saves the text as the person\'s own, keeps a draft across pages and a failed save, and holds the quit risk while unsaved', async () => {
    ui.tl.cleanup();
    const shell = textShell({ pages: { 0: { text: 'first draft', status: 'done', verified: false, versions: [{ id: 'v-0', text: 'first draft', prompt_name: null, source: 'ocr', timestamp: 0 }], current: 'v-0' } } });
    let refuse = true;
    const setText = shell.invoke;
    shell.invoke = async (command, args) => {
      if (command === 'pdf_set_page_text' && refuse) {
        shell.calls.push([command, args]);
        refuse = false;
        throw 'SQLite 错误：database is locked';
      }
      return setText(command, args);
    };
    const view = await openProject(shell);
    await ui.tl.waitFor(() => assert.equal(textArea(view).value, 'first draft'));
    assert.deepEqual(shell.argsOf('pdf_load_page_text')[0], { projectId: 'pdf_1-0', pageIndex: 0 });
    await ui.tl.waitFor(() => assert.deepEqual(versionIds(view), [['v-0', 'true']]));
    const save = view.container.querySelector('.pdf-text-save');
    assert.equal(save.disabled, true);
    assert.deepEqual(risks(), []);

    type(textArea(view), 'second draft');
    assert.equal(view.container.querySelector('.pdf-text-panel').dataset.dirty, 'true');
    assert.deepEqual(risks(), ['unsaved-text']);
    // The draft stays with its page while another page is shown.
    ui.tl.fireEvent.click(await ui.tl.waitFor(() => view.container.querySelector('.pdf-thumbnail[data-page-index="1"]') ?? assert.fail('no row')));
    await ui.tl.waitFor(() => assert.equal(view.container.querySelector('.pdf-text-panel').dataset.pageIndex, '1'));
    await ui.tl.waitFor(() => assert.equal(textArea(view).disabled, false));
    assert.equal(textArea(view).value, '');
    assert.deepEqual(risks(), ['unsaved-text']);
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-thumbnail[data-page-index="0"]'));
    await ui.tl.waitFor(() => assert.equal(textArea(view).value, 'second draft'));

    // A refused save says why and loses nothing.
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-text-save'));
    await view.findByText('The database is busy. Try again in a moment.');
    assert.equal(textArea(view).value, 'second draft');
    assert.deepEqual(risks(), ['unsaved-text']);

    ui.tl.fireEvent.click(await ui.tl.waitFor(() => {
      const button = view.container.querySelector('.pdf-text-save');
      if (button.disabled || button.classList.contains('ant-btn-loading')) throw new Error('busy');
      return button;
    }));
    await view.findByText('Saved the text of page 1');
    assert.deepEqual(shell.argsOf('pdf_set_page_text').at(-1), { projectId: 'pdf_1-0', pageIndex: 0, text: 'second draft', source: 'manual' });
    await ui.tl.waitFor(() => assert.equal(view.container.querySelector('.pdf-text-panel').dataset.dirty, 'false'));
    assert.deepEqual(risks(), []);
    await ui.tl.waitFor(() => assert.deepEqual(versionIds(view), [['v-1', 'true'], ['v-0', 'false']]));
    // The thumbnail shows the page as having text.
    await ui.tl.waitFor(() => assert.equal(view.container.querySelector('.pdf-thumbnail[data-page-index="0"]').dataset.hasText, 'true'));

    // Going back with edited text asks first; kept, the draft stays.
    type(textArea(view), 'third draft');
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-back'));
    ui.tl.fireEvent.click(await confirmButton('pdf-back-cancel'));
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(textArea(view).value, 'third draft');
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-back'));
    ui.tl.fireEvent.click(await confirmButton('pdf-back-confirm'));
    await ui.tl.waitFor(() => assert.ok(view.container.querySelector('.pdf-project-row')));
    assert.deepEqual(risks(), []);
    view.unmount();
  });

  it('restores an earlier version after its confirmation, replacing an unsaved draft', async () => {
    ui.tl.cleanup();
    const versions = [
      { id: 'v-a', text: 'one', prompt_name: null, source: 'ocr', timestamp: Date.UTC(2026, 11, 1) },
      { id: 'v-b', text: 'two', prompt_name: null, source: 'manual', timestamp: Date.UTC(2026, 11, 2) },
    ];
    const shell = textShell({ pages: { 0: { text: 'two', status: 'done', verified: true, versions, current: 'v-b' } } });
    const view = await openProject(shell);
    await ui.tl.waitFor(() => assert.deepEqual(versionIds(view), [['v-b', 'true'], ['v-a', 'false']]));
    // The current version offers no restore.
    assert.equal(view.container.querySelector('.pdf-version[data-version-id="v-b"] .pdf-version-restore'), null);
    type(textArea(view), 'two, edited');
    const restore = view.container.querySelector('.pdf-version[data-version-id="v-a"] .pdf-version-restore');

    ui.tl.fireEvent.click(restore);
    ui.tl.fireEvent.click(await confirmButton('pdf-version-restore-cancel'));
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(shell.argsOf('pdf_restore_page_version').length, 0);

    ui.tl.fireEvent.click(restore);
    await view.findByText('Restore the page text to this version? The unsaved changes are discarded.');
    ui.tl.fireEvent.click(await confirmButton('pdf-version-restore-confirm'));
    await view.findByText('Restored a version of page 1');
    assert.deepEqual(shell.argsOf('pdf_restore_page_version'), [{ projectId: 'pdf_1-0', pageIndex: 0, versionId: 'v-a' }]);
    await ui.tl.waitFor(() => assert.equal(textArea(view).value, 'one'));
    assert.equal(view.container.querySelector('.pdf-text-panel').dataset.dirty, 'false');
    assert.deepEqual(risks(), []);
    await ui.tl.waitFor(() => assert.deepEqual(versionIds(view), [['v-b', 'false'], ['v-a', 'true']]));
    // The verified mark is the page's and survives the restore.
    assert.equal(view.container.querySelector('.pdf-verified-switch').getAttribute('aria-checked'), 'true');
    view.unmount();
  });

  it('shows the page states on the thumbnails and sets the verified mark', async () => {
    ui.tl.cleanup();
    const shell = textShell({ pages: {
      1: { text: 'checked', status: 'done', verified: true, versions: [], current: null },
      2: { text: null, status: 'failed', verified: false, versions: [], current: null },
    } });
    const view = await openProject(shell);
    const thumb = (i) => view.container.querySelector(`.pdf-thumbnail[data-page-index="${i}"]`);
    await ui.tl.waitFor(() => assert.equal(thumb(1)?.dataset.verified, 'true'));
    assert.deepEqual([0, 1, 2].map((i) => [thumb(i).dataset.status, thumb(i).dataset.hasText, thumb(i).dataset.verified]),
      [['none', 'false', 'false'], ['done', 'true', 'true'], ['failed', 'false', 'false']]);
    assert.ok(thumb(2).querySelector('.pdf-thumbnail-state-failed'));
    assert.equal(view.container.querySelector('.pdf-text-status').textContent, 'No text yet');

    const verified = view.container.querySelector('.pdf-verified-switch');
    assert.equal(verified.getAttribute('aria-checked'), 'false');
    ui.tl.fireEvent.click(verified);
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('pdf_set_page_verified'), [{ projectId: 'pdf_1-0', pageIndex: 0, verified: true }]));
    await ui.tl.waitFor(() => assert.equal(thumb(0).dataset.verified, 'true'));
    await ui.tl.waitFor(() => assert.equal(view.container.querySelector('.pdf-verified-switch').getAttribute('aria-checked'), 'true'));

    ui.tl.fireEvent.click(thumb(2));
    await ui.tl.waitFor(() => assert.equal(view.container.querySelector('.pdf-text-status').textContent, 'Recognition failed'));
    view.unmount();
  });

  it('recognises the page shown with the local engine, saves the result as a recognition, and cancels a run without saving', async () => {
    ui.tl.cleanup();
    const runs = [];
    const shell = textShell({
      pages: { 0: { text: 'old', status: 'done', verified: true, versions: [], current: null } },
      extra: {
        recognize_local_ocr_file: ({ request }) => {
          const run = deferred();
          runs.push({ ...run, request });
          return run.promise;
        },
        cancel_ocr: ({ requestId }) => {
          runs.find((r) => r.request.requestId === requestId).reject('cancelled');
          return null;
        },
      },
    });
    const view = await openProject(shell);
    const recognise = () => view.container.querySelector('.pdf-recognise');
    await ui.tl.waitFor(() => assert.equal(recognise().disabled, false));
    ui.tl.fireEvent.click(recognise());
    await ui.tl.waitFor(() => assert.equal(runs.length, 1));
    assert.equal(runs[0].request.path, '/data/pdf_projects/pages/page-0.png');
    assert.equal(typeof runs[0].request.requestId, 'string');
    await view.findByText('Recognising…');
    runs[0].resolve({ text: 'recognised text', model: 'local', elapsed_ms: 5 });
    await view.findByText('Recognised and saved page 1');
    assert.deepEqual(shell.argsOf('pdf_save_page_text'), [{ projectId: 'pdf_1-0', pageIndex: 0, text: 'recognised text', status: 'done' }]);
    await ui.tl.waitFor(() => assert.equal(textArea(view).value, 'recognised text'));
    // A recognition clears the mark.
    await ui.tl.waitFor(() => assert.equal(view.container.querySelector('.pdf-verified-switch').getAttribute('aria-checked'), 'false'));
    assert.deepEqual(shell.argsOf('finish_ocr_request'), [{ requestId: runs[0].request.requestId }]);

    await ui.tl.waitFor(() => assert.equal(recognise().disabled, false));
    ui.tl.fireEvent.click(recognise());
    await ui.tl.waitFor(() => assert.equal(runs.length, 2));
    ui.tl.fireEvent.click(await ui.tl.waitFor(() => view.container.querySelector('.pdf-recognise-cancel') ?? assert.fail('no cancel')));
    await ui.tl.waitFor(() => assert.ok(recognise()));
    assert.deepEqual(shell.argsOf('cancel_ocr'), [{ requestId: runs[1].request.requestId }]);
    assert.equal(shell.argsOf('pdf_save_page_text').length, 1);
    assert.equal(textArea(view).value, 'recognised text');

    // A failed run says why; a page without text records the failure, a page with text keeps it.
    await ui.tl.waitFor(() => assert.equal(recognise().disabled, false));
    ui.tl.fireEvent.click(recognise());
    await ui.tl.waitFor(() => assert.equal(runs.length, 3));
    runs[2].reject('OCR_ENGINE_UNAVAILABLE: model missing');
    await view.findByText(/model missing/);
    assert.equal(shell.argsOf('pdf_save_page_text').length, 1);
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-thumbnail[data-page-index="1"]'));
    await ui.tl.waitFor(() => assert.equal(view.container.querySelector('.pdf-text-panel').dataset.pageIndex, '1'));
    await ui.tl.waitFor(() => assert.equal(recognise().disabled, false));
    ui.tl.fireEvent.click(recognise());
    await ui.tl.waitFor(() => assert.equal(runs.length, 4));
    assert.equal(runs[3].request.path, '/data/pdf_projects/pages/page-1.png');
    runs[3].reject('OCR_ENGINE_UNAVAILABLE: model missing');
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('pdf_save_page_text').at(-1), { projectId: 'pdf_1-0', pageIndex: 1, text: '', status: 'failed' }));
    await ui.tl.waitFor(() => assert.equal(view.container.querySelector('.pdf-thumbnail[data-page-index="1"]').dataset.status, 'failed'));
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-thumbnail[data-page-index="0"]'));
    await ui.tl.waitFor(() => assert.equal(textArea(view).value, 'recognised text'));

    // Edited text must be saved or put back before a recognition could overwrite it.
    type(textArea(view), 'typed');
    assert.equal(recognise().disabled, true);
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-text-revert'));
    assert.equal(textArea(view).value, 'recognised text');
    assert.equal(recognise().disabled, false);
    view.unmount();
  });
});

describe('find and replace', () => {
  // The pages' texts searched line by line, ranges in UTF-16 units as the native side gives them.
  const findContext = (state) => ({ query }) => Object.entries(state.pages).filter(([, p]) => p.text !== null).map(([index, p]) => {
    const lines = [];
    let total = 0;
    p.text.split('\n').forEach((text, i) => {
      const ranges = [];
      for (let at = text.indexOf(query); at >= 0; at = text.indexOf(query, at + query.length)) ranges.push([at, at + query.length]);
      total += ranges.length;
      if (ranges.length > 0 && lines.length < 5) lines.push({ line_number: i + 1, text, ranges });
    });
    return { page_index: Number(index), total_count: total, lines };
  }).filter((page) => page.total_count > 0);

  it('marks the found ranges, opens a page from a hit, and replaces every occurrence only after the confirmation', async () => {
    ui.tl.cleanup();
    const shell = textShell({
      pages: {
        1: { text: 'no match here', status: 'done', verified: false, versions: [], current: null },
        3: { text: 'intro\naaaaa\n😀a text', status: 'done', verified: false, versions: [], current: null },
      },
      extra: {
        pdf_find_with_context: (args) => findContext(shell.state)(args),
        pdf_replace_all: ({ find, replace }) => {
          let pages = 0;
          let total = 0;
          for (const p of Object.values(shell.state.pages)) {
            if (p.text === null || !p.text.includes(find)) continue;
            total += p.text.split(find).length - 1;
            pages += 1;
            p.text = p.text.split(find).join(replace);
          }
          return { pages_changed: pages, total_replaced: total };
        },
      },
    });
    const view = await openProject(shell);
    tabTo(view, 'find');
    type(view.container.querySelector('.pdf-find-input'), 'aa');
    ui.tl.fireEvent.submit(view.container.querySelector('.pdf-find-form'));
    await view.findByText('2 matches in 1 page');
    assert.deepEqual(shell.argsOf('pdf_find_with_context'), [{ projectId: 'pdf_1-0', query: 'aa' }]);
    const hits = [...view.container.querySelectorAll('.pdf-find-page')];
    assert.deepEqual(hits.map((h) => [h.dataset.pageIndex, h.dataset.count]), [['3', '2']]);
    const line = view.container.querySelector('.pdf-find-line');
    assert.equal(line.dataset.lineNumber, '2');
    // Five letters a hold two occurrences, with one letter left over.
    assert.deepEqual([...line.querySelector('.pdf-find-line-text').children].map((c) => [c.tagName, c.textContent]), [['MARK', 'aa'], ['MARK', 'aa'], ['SPAN', 'a']]);

    // A range counted in UTF-16 units after a character beyond U+FFFF marks the letter, not half the emoji.
    type(view.container.querySelector('.pdf-find-input'), 'a t');
    ui.tl.fireEvent.submit(view.container.querySelector('.pdf-find-form'));
    await view.findByText('1 match in 1 page');
    assert.deepEqual([...view.container.querySelector('.pdf-find-line-text').children].map((c) => [c.tagName, c.textContent]), [['SPAN', '😀'], ['MARK', 'a t'], ['SPAN', 'ext']]);

    // A hit opens its page.
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-find-line'));
    await ui.tl.waitFor(() => assert.equal(view.container.querySelector('.pdf-page-image')?.dataset.pageIndex, '3'));

    type(view.container.querySelector('.pdf-find-input'), 'aa');
    ui.tl.fireEvent.submit(view.container.querySelector('.pdf-find-form'));
    await view.findByText('2 matches in 1 page');
    type(view.container.querySelector('.pdf-replace-input'), 'b');
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-replace-all'));
    await view.findByText('Replace all 2 matches of “aa” in 1 page with “b”? Every page changed gets a new version.');
    ui.tl.fireEvent.click(await confirmButton('pdf-replace-cancel'));
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(shell.argsOf('pdf_replace_all').length, 0);

    ui.tl.fireEvent.click(view.container.querySelector('.pdf-replace-all'));
    ui.tl.fireEvent.click(await confirmButton('pdf-replace-confirm'));
    await view.findByText('Replaced 2 matches in 1 page');
    assert.deepEqual(shell.argsOf('pdf_replace_all'), [{ projectId: 'pdf_1-0', find: 'aa', replace: 'b' }]);
    // The search runs again and the page's text is read afresh.
    await view.findByText('No page contains “aa”');
    tabTo(view, 'text');
    await ui.tl.waitFor(() => assert.equal(textArea(view).value, 'intro\nbba\n😀a text'));
    view.unmount();
  });

  it('holds replacing back while edited text is unsaved', async () => {
    ui.tl.cleanup();
    const shell = textShell({ pages: { 0: { text: 'abc', status: 'done', verified: false, versions: [], current: null } } });
    const view = await openProject(shell);
    await ui.tl.waitFor(() => assert.equal(textArea(view).value, 'abc'));
    type(textArea(view), 'abcd');
    tabTo(view, 'find');
    type(view.container.querySelector('.pdf-find-input'), 'b');
    assert.equal(view.container.querySelector('.pdf-replace-all').disabled, true);
    await view.findByText('Save or undo the edited text before replacing.');
    tabTo(view, 'text');
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-text-revert'));
    tabTo(view, 'find');
    assert.equal(view.container.querySelector('.pdf-replace-all').disabled, false);
    view.unmount();
  });
});

describe('the export', () => {
  const preset = { format: 'txt', range: 'verified', page_number: 'none', page_start: 3, roman_prefix: 2, bookmarks: false, image_dpi: 300 };
  const exportShell = () => {
    const runs = [];
    const shell = textShell({
      settings: { pdf_export_preset: preset, other_key: 'kept' },
      extra: {
        'plugin:dialog|save': () => '/home/u/chosen',
        pdf_export: (args) => {
          const run = deferred();
          runs.push({ ...run, args });
          return run.promise;
        },
        pdf_export_cancel: ({ requestId }) => {
          runs.find((r) => r.args.requestId === requestId)?.reject('导出已取消');
          return null;
        },
      },
    });
    return Object.assign(shell, { runs });
  };
  const checked = (view, cls) => view.container.querySelector(`.${cls} .ant-radio-wrapper-checked`)?.textContent;

  it('starts from the preset, sends the options with a progress channel, shows the progress, cancels with the same request id and holds the quit risk while running', async () => {
    ui.tl.cleanup();
    const shell = exportShell();
    const view = await openProject(shell);
    tabTo(view, 'export');
    await ui.tl.waitFor(() => assert.equal(checked(view, 'pdf-export-format'), 'Plain text'));
    assert.equal(checked(view, 'pdf-export-range'), 'Verified pages');
    assert.equal(view.container.querySelector('.pdf-export-page-start').value, '3');
    assert.equal(view.container.querySelector('.pdf-export-roman-prefix').value, '2');
    assert.equal(view.container.querySelector('.pdf-export-bookmarks').getAttribute('aria-checked'), 'false');
    // The PDF forms' own fields are not offered for plain text.
    assert.equal(view.container.querySelector('.pdf-export-page-numbers'), null);
    assert.equal(view.container.querySelector('.pdf-export-start').disabled, true);

    // The save dialog's path gets the format's extension.
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-export-choose'));
    await ui.tl.waitFor(() => assert.equal(view.container.querySelector('.pdf-export-path').value, '/home/u/chosen.txt'));
    const dialog = shell.argsOf('plugin:dialog|save')[0].options;
    assert.equal(dialog.defaultPath, 'Thesis.txt');
    assert.deepEqual(dialog.filters, [{ name: 'Plain text', extensions: ['txt'] }]);

    ui.tl.fireEvent.click(view.container.querySelector('.pdf-export-start'));
    await ui.tl.waitFor(() => assert.equal(shell.runs.length, 1));
    const { args } = shell.runs[0];
    assert.deepEqual(Object.keys(args), ['requestId', 'projectId', 'options', 'onProgress']);
    assert.equal(args.projectId, 'pdf_1-0');
    assert.equal(typeof args.onProgress, 'number');
    assert.deepEqual(args.options, {
      format: 'txt', out_path: '/home/u/chosen.txt', range: 'verified', page_number: 'none', custom_pages: null,
      page_start: 3, roman_prefix: 2, bookmarks: false, title: null, author: null, image_dpi: 300,
    });
    // The choices are the preset again; the rest of the record goes back as it was.
    assert.deepEqual(shell.state.settings.pdf_export_preset, preset);
    assert.equal(shell.state.settings.other_key, 'kept');
    assert.deepEqual(risks(), ['export-running']);
    // Going back waits for the export.
    assert.equal(view.container.querySelector('.pdf-back').disabled, true);

    await view.findByText('Preparing the export…');
    assert.equal(shell.send(args.onProgress, { current: 0, total: 4 }), true);
    // The channel's message may come as its JSON text; anything else is ignored.
    shell.send(args.onProgress, '{"current":3,"total":4}');
    shell.send(args.onProgress, { current: 'x' });
    await view.findByText('3 of 4 pages done');
    const progress = view.container.querySelector('.pdf-export-progress');
    assert.deepEqual([progress.dataset.current, progress.dataset.total], ['3', '4']);
    assert.equal(view.container.querySelector('.pdf-export-progress [role="progressbar"]')?.getAttribute('aria-valuenow'), '75');

    ui.tl.fireEvent.click(view.container.querySelector('.pdf-export-cancel'));
    await view.findByText('The export was cancelled');
    assert.deepEqual(shell.argsOf('pdf_export_cancel'), [{ requestId: args.requestId }]);
    assert.equal(view.container.querySelector('.pdf-export-progress'), null);
    // The quit risk ends with the export's state, an effect after the answer is shown.
    await ui.tl.waitFor(() => assert.deepEqual(risks(), []));
    // The channel is closed once the export answered.
    assert.equal(shell.send(args.onProgress, { current: 4, total: 4 }), false);
    view.unmount();
  });

  it('exports the chosen pages to a typed path, says where, and refuses pages that are not in the document', async () => {
    ui.tl.cleanup();
    const shell = exportShell();
    const view = await openProject(shell);
    tabTo(view, 'export');
    await ui.tl.waitFor(() => assert.ok(view.container.querySelector('.pdf-export-format')));
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-export-format input[value="pdf_searchable"]'));
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-export-range input[value="custom"]'));
    await ui.tl.waitFor(() => assert.ok(view.container.querySelector('.pdf-export-custom-pages')));
    type(view.container.querySelector('.pdf-export-path'), '/tmp/out');
    type(view.container.querySelector('.pdf-export-custom-pages'), '2-3, 9');
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-export-start'));
    await view.findByText('Give pages from 1 to 6 like “1-3, 7”');
    assert.equal(shell.runs.length, 0);

    type(view.container.querySelector('.pdf-export-custom-pages'), '5, 2-3, 2');
    type(view.container.querySelector('.pdf-export-title'), '  Thesis, final  ');
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-export-page-numbers'));
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-export-start'));
    await ui.tl.waitFor(() => assert.equal(shell.runs.length, 1));
    assert.deepEqual(shell.runs[0].args.options, {
      format: 'pdf_searchable', out_path: '/tmp/out.pdf', range: 'custom', page_number: 'visible', custom_pages: [1, 2, 4],
      page_start: 3, roman_prefix: 2, bookmarks: false, title: 'Thesis, final', author: null, image_dpi: 300,
    });
    assert.deepEqual(shell.state.settings.pdf_export_preset, { ...preset, format: 'pdf_searchable', range: 'custom', page_number: 'visible' });
    shell.runs[0].resolve({ out_path: '/tmp/out.pdf', page_count: 3, text_page_count: 3 });
    await view.findByText('Exported to /tmp/out.pdf');
    assert.equal(view.container.querySelector('.pdf-export-searchable-count')?.textContent, '3 pages, 3 of them searchable');
    // The quit risk ends with the export's state, an effect after the answer is shown.
    await ui.tl.waitFor(() => assert.deepEqual(risks(), []));

    // A failed export says why.
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-export-start'));
    await ui.tl.waitFor(() => assert.equal(shell.runs.length, 2));
    shell.runs[1].reject('写入 PDF 失败：Permission denied (os error 13)');
    await view.findByText('The export failed: Access to this place was denied; it was not done');
    // A target that is no regular file is named for what it is.
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-export-start'));
    await ui.tl.waitFor(() => assert.equal(shell.runs.length, 3));
    shell.runs[2].reject('export_target_folder');
    await view.findByText('The export failed: The target is a folder; nothing was written');
    view.unmount();
  });

  it('says in the window\'s language how many pages of a searchable export carry text, and nothing of it for the other forms', async () => {
    ui.tl.cleanup();
    const shell = exportShell();
    const client = ui.lib.createClient(shell);
    const view = ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: 'zh_CN' },
      ui.h(ui.lib.ClientContext.Provider, { value: client }, ui.h(ui.lib.PdfWorkspace))));
    await ui.tl.waitFor(() => assert.ok(view.container.querySelector('.pdf-project-open')));
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-project-open'));
    await ui.tl.waitFor(() => assert.ok(view.container.querySelector('.pdf-text-panel')));
    tabTo(view, 'export');
    await ui.tl.waitFor(() => assert.ok(view.container.querySelector('.pdf-export-format')));
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-export-format input[value="pdf_searchable"]'));
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-export-range input[value="all"]'));
    type(view.container.querySelector('.pdf-export-path'), '/tmp/scan');
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-export-start'));
    await ui.tl.waitFor(() => assert.equal(shell.runs.length, 1));
    assert.equal(shell.runs[0].args.options.range, 'all');
    shell.runs[0].resolve({ out_path: '/tmp/scan.pdf', page_count: 50, text_page_count: 5 });
    await view.findByText('已导出到 /tmp/scan.pdf');
    assert.equal(view.container.querySelector('.pdf-export-searchable-count')?.textContent, '50 页，其中 5 页可搜索');

    // A text form says only where it went.
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-export-format input[value="txt"]'));
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-export-start'));
    await ui.tl.waitFor(() => assert.equal(shell.runs.length, 2));
    shell.runs[1].resolve({ out_path: '/tmp/scan.txt', page_count: 5, text_page_count: 5 });
    await view.findByText('已导出到 /tmp/scan.txt');
    assert.equal(view.container.querySelector('.pdf-export-searchable-count'), null);
    view.unmount();
  });
});

describe('the export form\'s reading', () => {
  it('reads typed pages, paths and the stored preset', () => {
    const { pageListOf, withExportExtension, exportPresetOf, DEFAULT_EXPORT_PRESET } = ui.lib.pdfLogic;
    for (const [text, count, pages] of [
      ['1-3, 7', 10, [0, 1, 2, 6]],
      ['7，2；2 5~6', 10, [1, 4, 5, 6]],
      ['10', 10, [9]],
      ['11', 10, null],
      ['0', 10, null],
      ['3-1', 10, null],
      ['1-x', 10, null],
      ['  ', 10, null],
    ]) assert.deepEqual(pageListOf(text, count), pages, text);
    assert.equal(withExportExtension(' /tmp/a ', 'md'), '/tmp/a.md');
    assert.equal(withExportExtension('/tmp/a.PDF', 'pdf_text'), '/tmp/a.PDF');
    assert.equal(withExportExtension('/tmp/a.pdf', 'txt'), '/tmp/a.pdf.txt');
    assert.equal(withExportExtension('   ', 'txt'), '');
    assert.deepEqual(exportPresetOf(null), DEFAULT_EXPORT_PRESET);
    // A wrong value takes its default; the rest is kept.
    assert.deepEqual(exportPresetOf({ pdf_export_preset: { format: 'docx', range: 'custom', page_start: -1, roman_prefix: 1.5, bookmarks: 'yes', image_dpi: 0, page_number: 'both' } }),
      { ...DEFAULT_EXPORT_PRESET, range: 'custom', page_number: 'both' });
  });
});
