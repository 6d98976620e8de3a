import { describe, it, mock } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { answeredLater } from '../testing/deferred.mjs';
import { scriptedShell } from '../testing/shell.mjs';

// The thumbnail column gets a real height (happy-dom lays nothing out), so the virtualised column
// draws only the rows a 500-pixel column shows; object URLs are counted.
const urls = { made: new Map(), revoked: new Set(), saved: null };
const ui = componentSuite('testing/pdfWorkspaceEntry.ts', {
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLLIElement', 'HTMLUListElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
  setup: (dom) => {
    const proto = dom.window.HTMLElement.prototype;
    for (const name of ['offsetHeight', 'clientHeight']) {
      const before = Object.getOwnPropertyDescriptor(proto, name);
      Object.defineProperty(proto, name, { configurable: true, get() { return this.classList?.contains('pdf-thumbnails') ? 500 : before.get.call(this); } });
    }
    // What the column can scroll through: the height the virtualiser gives its inner box.
    const scrollHeight = Object.getOwnPropertyDescriptor(dom.window.Element.prototype, 'scrollHeight');
    Object.defineProperty(proto, 'scrollHeight', { configurable: true, get() {
      return this.classList?.contains('pdf-thumbnails') ? parseFloat(this.firstElementChild?.style.height ?? '0') || 0 : scrollHeight.get.call(this);
    } });
    urls.saved = { create: URL.createObjectURL, revoke: URL.revokeObjectURL };
    let n = 0;
    URL.createObjectURL = () => {
      n += 1;
      const url = `blob:pdf-${n}`;
      urls.made.set(url, n);
      return url;
    };
    URL.revokeObjectURL = (url) => urls.revoked.add(url);
  },
  teardown: () => {
    URL.createObjectURL = urls.saved.create;
    URL.revokeObjectURL = urls.saved.revoke;
  },
});

const project = (id, extra = {}) => ({
  project_id: id, title: null, source_path: `/home/u/${id}.pdf`, page_count: 12, created_at: Date.UTC(2026, 11, 1, 9, 30),
  done_count: 3, storage_revision: 7, ...extra,
});

// A shell holding PDF projects and the settings record; every PNG of the cache reads as four bytes.
function pdfShell({ projects = [], settings = {}, extra = {} } = {}) {
  const state = {
    projects,
    settings: { theme: 'dark', accent_color: '#1677ff', surface_style: 'default', language: 'en_US', pdf_default_dpi: 200, ...settings },
  };
  const image = (path) => ({ path, width: 100, height: 140 });
  const shell = scriptedShell({
    pdf_list_projects: () => state.projects.map((p) => ({ ...p })),
    load_settings: () => structuredClone(state.settings),
    save_settings: ({ settingsData }) => {
      state.settings = structuredClone(settingsData);
      return null;
    },
    pdf_load_project: ({ projectId }) => {
      const p = state.projects.find((q) => q.project_id === projectId);
      return { project_id: p.project_id, page_count: p.page_count, source_path: p.source_path, title: p.title, source_warning: p.warning ?? null };
    },
    pdf_get_bookmarks: () => [
      { title: 'Introduction', page_index: 0, level: 0 },
      { title: 'Methods', page_index: 25, level: 0 },
      { title: 'Sampling', page_index: 26, level: 1 },
    ],
    pdf_thumbnail: ({ pageIndex }) => image(`/data/pdf_projects/thumbs/page-${pageIndex}.png`),
    pdf_render_page: ({ pageIndex }) => image(`/data/pdf_projects/pages/page-${pageIndex}.png`),
    pdf_preprocess_page: ({ pageIndex }) => image(`/data/pdf_projects/processed/page-${pageIndex}.png`),
    read_image_file_binary: () => new Uint8Array([137, 80, 78, 71]),
    pdf_get_pages_state: () => ({}),
    pdf_load_page_text: () => null,
    pdf_get_page_versions: () => [],
    pdf_cancel_renders: () => null,
    ...extra,
  });
  return Object.assign(shell, { state });
}

const renderView = (shell) => ui.render(shell, ui.h(ui.lib.PdfWorkspace));
const rows = (view) => [...view.container.querySelectorAll('.pdf-project-row')];
const count = (shell, command) => shell.argsOf(command).length;
// The object URL shown for a path read by read_image_file_binary is the n-th made; the views show
// it in an <img>.
const imageOf = (element) => element.querySelector('img')?.getAttribute('src') ?? null;

describe('PDF projects', () => {
  it('lists the projects with their title or file name, pages, done count and time', async () => {
    ui.tl.cleanup();
    const shell = pdfShell({ projects: [project('pdf_2-1', { title: '  Annual report  ', done_count: 12 }), project('pdf_1-0')] });
    const view = renderView(shell);
    await view.findByText('Annual report');
    const [first, second] = rows(view);
    assert.equal(rows(view).length, 2);
    assert.equal(first.dataset.projectId, 'pdf_2-1');
    assert.equal(first.querySelector('.pdf-project-pages').textContent, '12 pages');
    assert.equal(first.querySelector('.pdf-project-done').textContent, '12 of 12 done');
    // A project without a title goes by its file's name.
    assert.equal(second.querySelector('.pdf-project-title').textContent, 'pdf_1-0.pdf');
    assert.equal(second.querySelector('.pdf-project-done').textContent, '3 of 12 done');
    assert.equal(second.querySelector('time').getAttribute('datetime'), '2026-12-01T09:30:00.000Z');
    view.unmount();
  });

  it('says so when there are no projects, and shows a failed read by its message', async () => {
    ui.tl.cleanup();
    const empty = renderView(pdfShell());
    await empty.findByText('No PDF projects yet. Open a PDF to begin.');
    empty.unmount();
    const failing = renderView(pdfShell({ extra: { pdf_list_projects: () => { throw { message: '存储状态读锁已损坏' }; } } }));
    await failing.findByText('Something went wrong: 存储状态读锁已损坏');
    failing.unmount();
  });

  it('opens a PDF chosen in the dialog and reads the list again; a cancelled dialog does nothing', async () => {
    ui.tl.cleanup();
    let chosen = null;
    const shell = pdfShell({
      extra: {
        'plugin:dialog|open': () => chosen,
        pdf_open: ({ path }) => {
          if (path.endsWith('broken.pdf')) throw '打开 PDF 失败：Format error';
          shell.state.projects.unshift(project('pdf_9-2', { title: 'Paper', source_path: path, done_count: 0 }));
          return { project_id: 'pdf_9-2', page_count: 12, title: 'Paper', has_bookmarks: true };
        },
      },
    });
    const view = renderView(shell);
    await view.findByText('No PDF projects yet. Open a PDF to begin.');
    const reads = count(shell, 'pdf_list_projects');
    const open = view.container.querySelector('.pdf-open-button');

    ui.tl.fireEvent.click(open);
    await ui.tl.waitFor(() => assert.equal(count(shell, 'plugin:dialog|open'), 1));
    const dialog = shell.argsOf('plugin:dialog|open')[0].options;
    assert.equal(dialog.multiple, false);
    assert.deepEqual(dialog.filters, [{ name: 'PDF documents', extensions: ['pdf'] }]);
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(count(shell, 'pdf_open'), 0);
    assert.equal(count(shell, 'pdf_list_projects'), reads);

    chosen = '/home/u/paper.pdf';
    ui.tl.fireEvent.click(await ui.idleButton('Open PDF'));
    await view.findByText('Opened “Paper”');
    assert.deepEqual(shell.argsOf('pdf_open'), [{ path: '/home/u/paper.pdf' }]);
    await ui.tl.waitFor(() => assert.equal(rows(view).length, 1));
    assert.ok(count(shell, 'pdf_list_projects') > reads);

    // A file that cannot be opened says why and leaves the list as it was.
    chosen = ['/home/u/broken.pdf'];
    ui.tl.fireEvent.click(await ui.idleButton('Open PDF'));
    // The PDF library's words stay only as the detail of a sentence in the window's language.
    await view.findByText('This PDF could not be opened. (Format error)');
    assert.deepEqual(shell.argsOf('pdf_open').at(-1), { path: '/home/u/broken.pdf' });
    assert.equal(rows(view).length, 1);
    view.unmount();
  });

  it('deletes only after the confirmation, with the list\'s storage revision, reading the list again when the storage changed', async () => {
    ui.tl.cleanup();
    const answers = [];
    const shell = pdfShell({
      projects: [project('pdf_1-0', { title: 'Old scan' })],
      extra: {
        pdf_delete_project: (args) => {
          const next = answers.shift();
          if (typeof next === 'function') return next(args);
          throw next;
        },
      },
    });
    const view = renderView(shell);
    await view.findByText('Old scan');
    const confirmDelete = async (button) => {
      ui.tl.fireEvent.click(view.container.querySelector('.pdf-project-delete'));
      ui.tl.fireEvent.click(await ui.tl.waitFor(() => {
        const found = [...document.querySelectorAll(`.${button}`)].find((b) => !b.closest('.ant-popover-hidden'));
        if (!found) throw new Error(`no ${button}`);
        return found;
      }));
    };

    await confirmDelete('pdf-delete-cancel');
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(count(shell, 'pdf_delete_project'), 0);

    // The data folder was moved since the list was read: the list is read again (a new revision)
    // and nothing is deleted.
    answers.push(() => {
      shell.state.projects = shell.state.projects.map((p) => ({ ...p, storage_revision: 8 }));
      throw 'PDF_PROJECT_STORAGE_CHANGED';
    });
    const reads = count(shell, 'pdf_list_projects');
    await confirmDelete('pdf-delete-confirm');
    await view.findByText(/The data folder has changed and the project list was read again/);
    assert.deepEqual(shell.argsOf('pdf_delete_project'), [{ projectId: 'pdf_1-0', storageRevision: 7 }]);
    await ui.tl.waitFor(() => assert.equal(count(shell, 'pdf_list_projects'), reads + 1));

    // Any other refusal is an error, and the list stays.
    answers.push('PDF_PROJECT_DELETE_FAILED');
    await confirmDelete('pdf-delete-confirm');
    await view.findByText('The PDF project could not be deleted. Please try again later.');
    assert.equal(count(shell, 'pdf_list_projects'), reads + 1);
    assert.equal(rows(view).length, 1);

    // Against the list read again, the deletion goes through with the new revision.
    answers.push(({ projectId }) => {
      shell.state.projects = shell.state.projects.filter((p) => p.project_id !== projectId);
      return { deleted: true };
    });
    await confirmDelete('pdf-delete-confirm');
    await view.findByText('Deleted “Old scan”');
    assert.deepEqual(shell.argsOf('pdf_delete_project').at(-1), { projectId: 'pdf_1-0', storageRevision: 8 });
    await ui.tl.waitFor(() => assert.equal(rows(view).length, 0));
    view.unmount();
  });
});

describe('a PDF project', () => {
  const openProject = async (shell, id) => {
    const view = renderView(shell);
    await ui.tl.waitFor(() => assert.ok(view.container.querySelector(`.pdf-project-row[data-project-id="${id}"]`)));
    ui.tl.fireEvent.click(view.container.querySelector(`.pdf-project-row[data-project-id="${id}"] .pdf-project-open`));
    await ui.tl.waitFor(() => assert.ok(view.container.querySelector('.pdf-project')));
    return view;
  };
  const thumbnailPages = (shell) => shell.argsOf('pdf_thumbnail').map((a) => a.pageIndex);
  const pageImage = (view) => view.container.querySelector('.pdf-page-image');

  it('asks for the thumbnails in view only, and releases their images when they leave it and when the project closes', async () => {
    ui.tl.cleanup();
    urls.revoked.clear();
    const shell = pdfShell({ projects: [project('pdf_1-0', { page_count: 40 })] });
    const view = await openProject(shell, 'pdf_1-0');
    const column = await ui.tl.waitFor(() => view.container.querySelector('.pdf-thumbnails') ?? assert.fail('no column'));
    await ui.tl.waitFor(() => assert.ok(imageOf(column.querySelector('.pdf-thumbnail[data-page-index="0"]'))));
    // 500 pixels show three rows; two more are drawn beyond.
    await ui.tl.waitFor(() => assert.equal(column.querySelectorAll('.pdf-thumbnail-image').length, thumbnailPages(shell).length));
    const first = thumbnailPages(shell);
    assert.ok(first.length >= 3 && first.every((page) => page < 6), JSON.stringify(first));
    assert.deepEqual(shell.argsOf('pdf_thumbnail')[0], { projectId: 'pdf_1-0', pageIndex: 0, view: 'thumbnail-0' });
    assert.ok(shell.argsOf('read_image_file_binary').some((a) => a.path === '/data/pdf_projects/thumbs/page-0.png'));
    const firstUrl = imageOf(column.querySelector('.pdf-thumbnail[data-page-index="0"]'));

    column.scrollTop = 168 * 30;
    ui.tl.fireEvent.scroll(column);
    await ui.tl.waitFor(() => assert.ok(imageOf(column.querySelector('.pdf-thumbnail[data-page-index="31"]'))));
    const later = thumbnailPages(shell).slice(first.length);
    assert.ok(later.every((page) => page >= 26 && page < 36), JSON.stringify(later));
    assert.equal(column.querySelector('.pdf-thumbnail[data-page-index="0"]'), null);
    assert.ok(urls.revoked.has(firstUrl));

    const shown = [...view.container.querySelectorAll('img')].map((img) => img.getAttribute('src'));
    assert.ok(shown.length > 0 && shown.every((url) => !urls.revoked.has(url)));
    view.unmount();
    for (const url of shown) assert.ok(urls.revoked.has(url), url);
  });

  it('shows the source warning, the outline and the page at the default resolution; an outline entry shows its page', async () => {
    ui.tl.cleanup();
    const shell = pdfShell({ projects: [project('pdf_1-0', { page_count: 40, title: 'Thesis', warning: '资源 occurrence 大小已变化：asset_file_pk=4, path=/x' })] });
    const view = await openProject(shell, 'pdf_1-0');
    await view.findByText('The copy of the source PDF cannot be found or verified: 资源 occurrence 大小已变化：asset_file_pk=4, path=/x');
    await ui.tl.waitFor(() => assert.equal(pageImage(view)?.dataset.pageIndex, '0'));
    assert.deepEqual(shell.argsOf('pdf_render_page'), [{ projectId: 'pdf_1-0', pageIndex: 0, dpi: 200, view: 'page' }]);
    assert.equal(pageImage(view).dataset.variant, 'rendered');
    const firstPage = pageImage(view).getAttribute('src');

    const entries = [...view.container.querySelectorAll('.pdf-outline-entry')];
    assert.deepEqual(entries.map((e) => [e.textContent, e.dataset.level]), [['Introduction1', '0'], ['Methods26', '0'], ['Sampling27', '1']]);
    ui.tl.fireEvent.click(entries[1]);
    await ui.tl.waitFor(() => assert.equal(pageImage(view)?.dataset.pageIndex, '25'));
    assert.deepEqual(shell.argsOf('pdf_render_page').at(-1), { projectId: 'pdf_1-0', pageIndex: 25, dpi: 200, view: 'page' });
    assert.ok(shell.argsOf('read_image_file_binary').some((a) => a.path === '/data/pdf_projects/pages/page-25.png'));
    assert.ok(view.getByText('Page 26 of 40'));
    assert.ok(entries[1].classList.contains('pdf-outline-entry-current'));
    // The page shown before is let go; the column brings the page into view (happy-dom scrolls
    // without telling) and marks it.
    await ui.tl.waitFor(() => assert.ok(urls.revoked.has(firstPage)));
    const column = view.container.querySelector('.pdf-thumbnails');
    assert.ok(column.scrollTop > 168 * 20, String(column.scrollTop));
    ui.tl.fireEvent.scroll(column);
    await ui.tl.waitFor(() => assert.equal(view.container.querySelector('.pdf-thumbnail-current')?.dataset.pageIndex, '25'));

    // Choosing a thumbnail shows its page too; back goes to the list.
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-thumbnail[data-page-index="26"]'));
    await ui.tl.waitFor(() => assert.equal(pageImage(view)?.dataset.pageIndex, '26'));
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-back'));
    await ui.tl.waitFor(() => assert.equal(rows(view).length, 1));
    view.unmount();
  });

  it('turns the page with PageDown and PageUp, the arrow keys, the wheel at the page\'s edge and the previous and next buttons', async () => {
    ui.tl.cleanup();
    const shell = pdfShell({ projects: [project('pdf_1-0', { page_count: 3 })] });
    const view = await openProject(shell, 'pdf_1-0');
    await ui.tl.waitFor(() => assert.equal(pageImage(view)?.dataset.pageIndex, '0'));
    const pageView = () => view.container.querySelector('.pdf-page');
    const shows = async (index) => {
      await ui.tl.waitFor(() => assert.equal(pageImage(view)?.dataset.pageIndex, String(index)));
      assert.ok(view.getByText(`Page ${index + 1} of 3`));
    };
    const previous = () => view.getByRole('button', { name: 'Previous page' });
    const next = () => view.getByRole('button', { name: 'Next page' });
    assert.equal(previous().disabled, true);
    // The page fits the view (happy-dom lays out nothing): every key and wheel is at its edge.
    for (const [turn, index] of [
      [() => ui.tl.fireEvent.keyDown(pageView(), { key: 'PageDown' }), 1],
      [() => ui.tl.fireEvent.keyDown(pageView(), { key: 'ArrowDown' }), 2],
      // The last page: nothing further.
      [() => ui.tl.fireEvent.keyDown(pageView(), { key: 'ArrowRight' }), 2],
      [() => ui.tl.fireEvent.keyDown(pageView(), { key: 'PageUp' }), 1],
      [() => ui.tl.fireEvent.keyDown(pageView(), { key: 'ArrowLeft' }), 0],
      [() => ui.tl.fireEvent.click(next()), 1],
      [() => ui.tl.fireEvent.click(previous()), 0],
    ]) {
      turn();
      await shows(index);
    }
    // A wheel gesture turns once: its further events, coming at once, do not turn again. (Fired
    // back to back, so that a slow machine's render between them cannot end the gesture.)
    ui.tl.fireEvent.wheel(pageView(), { deltaY: 120 });
    ui.tl.fireEvent.wheel(pageView(), { deltaY: 120 });
    ui.tl.fireEvent.wheel(pageView(), { deltaY: 120 });
    await new Promise((r) => setTimeout(r, 20));
    await shows(1);
    assert.equal(next().disabled, false);
    // A page taller than the view scrolls first: an arrow key away from its edge does not turn.
    Object.defineProperty(pageView(), 'scrollHeight', { configurable: true, value: 2000 });
    Object.defineProperty(pageView(), 'clientHeight', { configurable: true, value: 500 });
    ui.tl.fireEvent.keyDown(pageView(), { key: 'ArrowDown' });
    await new Promise((r) => setTimeout(r, 20));
    await shows(1);
    view.unmount();
  });

  it('starts the preprocessing choices from the settings, saves a change and shows the preprocessed page', async () => {
    ui.tl.cleanup();
    const shell = pdfShell({
      projects: [project('pdf_1-0')],
      settings: { pdf_preprocess: { grayscale: true, binarize: false, adaptive_threshold: false, denoise: false, contrast: false }, other_key: [1, 2] },
    });
    const view = await openProject(shell, 'pdf_1-0');
    const toggle = (key) => view.container.querySelector(`.pdf-preprocess-toggle[data-option="${key}"] [role="switch"]`);
    await ui.tl.waitFor(() => assert.equal(toggle('grayscale').getAttribute('aria-checked'), 'true'));
    for (const key of ['binarize', 'adaptive_threshold', 'denoise', 'contrast']) assert.equal(toggle(key).getAttribute('aria-checked'), 'false', key);
    // With a choice on, the page shown is the preprocessed one.
    await ui.tl.waitFor(() => assert.equal(pageImage(view)?.dataset.variant, 'preprocessed'));
    assert.deepEqual(shell.argsOf('pdf_preprocess_page'), [{ projectId: 'pdf_1-0', pageIndex: 0,
      options: { grayscale: true, binarize: false, adaptive_threshold: false, denoise: false, contrast: false }, view: 'page' }]);
    assert.equal(count(shell, 'pdf_render_page'), 0);

    ui.tl.fireEvent.click(toggle('denoise'));
    await ui.tl.waitFor(() => assert.equal(count(shell, 'save_settings'), 1));
    const saved = shell.argsOf('save_settings')[0].settingsData;
    assert.deepEqual(saved.pdf_preprocess, { grayscale: true, binarize: false, adaptive_threshold: false, denoise: true, contrast: false });
    // The rest of the record goes back as it was.
    assert.deepEqual(saved.other_key, [1, 2]);
    assert.equal(saved.pdf_default_dpi, 200);
    await ui.tl.waitFor(() => assert.equal(count(shell, 'pdf_preprocess_page'), 2));
    assert.deepEqual(shell.argsOf('pdf_preprocess_page')[1].options, { grayscale: true, binarize: false, adaptive_threshold: false, denoise: true, contrast: false });
    await ui.tl.waitFor(() => assert.equal(toggle('denoise').getAttribute('aria-checked'), 'true'));
    view.unmount();
  });

  it('shows that a page is still being drawn, and stops the drawings it no longer waits for', async () => {
    ui.tl.cleanup();
    const pages = [];
    const thumbnails = [];
    const shell = pdfShell({
      projects: [project('pdf_1-0', { page_count: 40 })],
      extra: { pdf_render_page: answeredLater(pages), pdf_thumbnail: answeredLater(thumbnails) },
    });
    const view = await openProject(shell, 'pdf_1-0');
    const drawing = () => view.container.querySelector('.pdf-page-drawing');
    await ui.tl.waitFor(() => assert.ok(drawing()));
    assert.equal(drawing().textContent, 'Rendering the page…');
    assert.equal(drawing().dataset.slow, 'false');
    assert.ok(drawing().querySelector('.ant-spin'));

    // The next page is a newer request of the same view; unanswered a while, it says it is still
    // being drawn.
    mock.timers.enable({ apis: ['setTimeout'] });
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Next page' }));
    ui.tl.act(() => mock.timers.tick(ui.lib.pdfLogic.PDF_STILL_DRAWING_MS));
    mock.timers.reset();
    await ui.tl.waitFor(() => assert.equal(drawing()?.dataset.slow, 'true'));
    assert.equal(drawing().textContent, 'This page is still being drawn…');
    assert.deepEqual(shell.argsOf('pdf_render_page').map((a) => [a.pageIndex, a.view]), [[0, 'page'], [1, 'page']]);
    // The first page's drawing was stopped by the native side: nothing is said of it.
    pages[0].reject('页面渲染已取消');
    pages[1].resolve({ path: '/data/pdf_projects/pages/page-1.png', width: 100, height: 140 });
    await ui.tl.waitFor(() => assert.equal(pageImage(view)?.dataset.pageIndex, '1'));
    assert.equal(drawing(), null);
    assert.equal(view.queryByText(/页面渲染已取消|went wrong/), null);

    // Rows scrolled away stop the thumbnails they still wait for; leaving the project stops the rest.
    await ui.tl.waitFor(() => assert.ok(thumbnails.length >= 3));
    const asked = shell.argsOf('pdf_thumbnail').map((a) => a.view);
    const column = view.container.querySelector('.pdf-thumbnails');
    column.scrollTop = 168 * 30;
    ui.tl.fireEvent.scroll(column);
    await ui.tl.waitFor(() => assert.equal(column.querySelector('.pdf-thumbnail[data-page-index="0"]'), null));
    const stopped = shell.argsOf('pdf_cancel_renders').map((a) => a.view);
    for (const name of asked) assert.ok(stopped.includes(name), `${name} of ${JSON.stringify(stopped)}`);
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-back'));
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('pdf_cancel_renders').at(-1), { projectId: 'pdf_1-0' }));
    view.unmount();
  });

  it('puts a choice back when its save is refused', async () => {
    ui.tl.cleanup();
    const shell = pdfShell({
      projects: [project('pdf_1-0')],
      extra: { save_settings: () => { throw '设置记录过大'; } },
    });
    const view = await openProject(shell, 'pdf_1-0');
    const toggle = () => view.container.querySelector('.pdf-preprocess-toggle[data-option="contrast"] [role="switch"]');
    await ui.tl.waitFor(() => assert.equal(pageImage(view)?.dataset.variant, 'rendered'));
    await ui.tl.waitFor(() => assert.equal(toggle().disabled, false));
    ui.tl.fireEvent.click(toggle());
    await view.findByText(/^Could not save the preprocessing choices: /);
    await ui.tl.waitFor(() => assert.equal(toggle().getAttribute('aria-checked'), 'false'));
    view.unmount();
  });
});

describe('the PDF browse mode', () => {
  it('is the fifth tab, shows the PDF view, and lets the images go while another mode is shown', async () => {
    ui.tl.cleanup();
    const shell = pdfShell({ projects: [project('pdf_1-0', { title: 'Report' })] });
    const plain = (name) => () => ui.h('div', null, name);
    const views = {
      history: async () => ({ default: plain('history view') }),
      favorites: async () => ({ default: plain('favourites view') }),
      archive: async () => ({ default: plain('archive view') }),
      content: async () => ({ default: plain('content view') }),
      pdf: async () => ({ default: ui.lib.PdfWorkspace }),
    };
    const view = ui.render(shell, ui.h(ui.lib.BrowseModeSwitch, { views }));
    await view.findByText('history view');
    const tab = view.container.querySelector('[data-browse-mode="pdf"]');
    assert.equal(tab, view.getAllByRole('tab')[4]);
    assert.equal(tab.textContent, 'PDF');
    ui.tl.fireEvent.click(tab);
    await view.findByText('Report');

    // A project's images are let go while another mode is shown, and read again on return.
    ui.tl.fireEvent.click(view.container.querySelector('.pdf-project-open'));
    await ui.tl.waitFor(() => assert.ok(imageOf(view.container.querySelector('.pdf-page'))));
    await ui.tl.waitFor(() => assert.ok(imageOf(view.container.querySelector('.pdf-thumbnail[data-page-index="0"]'))));
    const shown = [...view.container.querySelectorAll('img')].map((img) => img.getAttribute('src'));
    ui.tl.fireEvent.click(view.container.querySelector('[data-browse-mode="history"]'));
    await ui.tl.waitFor(() => assert.equal(view.container.querySelectorAll('.pdf-project img').length, 0));
    for (const url of shown) assert.ok(urls.revoked.has(url), url);
    const reads = count(shell, 'read_image_file_binary');
    ui.tl.fireEvent.click(tab);
    await ui.tl.waitFor(() => assert.ok(imageOf(view.container.querySelector('.pdf-page'))));
    assert.ok(count(shell, 'read_image_file_binary') > reads);
    view.unmount();
  });
});
