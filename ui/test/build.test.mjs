import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { build, VIEW_NAMES } from '../build.mjs';

const PRELOADS = ['runtime', 'react-runtime', 'core', 'registry', 'UniqueProvider', 'dayjs.min', 'zh_CN', 'theme', 'appearance'];
const base = (file) => file.replace(/-[A-Z0-9]{8}\.(js|css|woff2|woff|ttf)$/, '');
const FONT = /\.(woff2|woff|ttf)$/;
const KATEX_FONTS = path.join(path.dirname(path.dirname(fileURLToPath(import.meta.url))), 'node_modules', 'katex', 'dist', 'fonts');
const MATH_FACES = [
  'AMS-Regular', 'Caligraphic-Bold', 'Caligraphic-Regular', 'Fraktur-Bold', 'Fraktur-Regular', 'Main-Bold', 'Main-BoldItalic',
  'Main-Italic', 'Main-Regular', 'Math-BoldItalic', 'Math-Italic', 'SansSerif-Bold', 'SansSerif-Italic', 'SansSerif-Regular',
  'Script-Regular', 'Size1-Regular', 'Size2-Regular', 'Size3-Regular', 'Size4-Regular', 'Typewriter-Regular',
].map((face) => `KaTeX_${face}`);

// The main window's page module and the chunks it imports, as the entry's page table names them.
function mainPage(files) {
  const entry = [...files.keys()].find((f) => /^assets\/index-[A-Z2-7]{8}\.js$/.test(f));
  const m = files.get(entry).toString('utf8').match(/"?App"?:\{file:"([^"]+)",deps:\[([^\]]*)\]/);
  assert.ok(m);
  return { file: m[1], deps: m[2].split(',').map((f) => JSON.parse(f)) };
}

async function snapshot(dir) {
  const files = new Map();
  const walk = async (sub) => {
    for (const entry of await readdir(path.join(dir, sub), { withFileTypes: true })) {
      const name = path.posix.join(sub, entry.name);
      if (entry.isDirectory()) await walk(name);
      else files.set(name, await readFile(path.join(dir, name)));
    }
  };
  await walk('');
  return files;
}

describe('front-end build', () => {
  let work;
  let first;
  let second;
  const favicon = Buffer.from([0, 0, 1, 0, 1, 0, 16, 16]);

  before(async () => {
    work = await mkdtemp(path.join(tmpdir(), 'tovaline-ui-build-'));
    await writeFile(path.join(work, 'icon.ico'), favicon);
    // A stale asset of an earlier build must not survive.
    await mkdir(path.join(work, 'a', 'assets'), { recursive: true });
    await writeFile(path.join(work, 'a', 'assets', 'old-AAAAAAAA.js'), 'stale');
    await build({ out: path.join(work, 'a'), favicon: path.join(work, 'icon.ico') });
    first = await snapshot(path.join(work, 'a'));
    // The build tree's own bundle, made by another process from the same sources, is the second
    // build when the test runner names it; else a second one is made here.
    const other = process.env.TOVALINE_UI_DIST;
    if (other) {
      second = await snapshot(other);
      // The build tree adds the real icon and the sound files beside the bundle.
      second.set('favicon.ico', favicon);
      for (const name of [...second.keys()]) if (name.startsWith('sounds/')) second.delete(name);
    } else {
      await build({ out: path.join(work, 'b'), favicon: path.join(work, 'icon.ico') });
      second = await snapshot(path.join(work, 'b'));
    }
  });
  after(() => rm(work, { recursive: true, force: true }));

  it('gives the same names and bytes for the same sources', () => {
    assert.deepEqual([...first.keys()].sort(), [...second.keys()].sort());
    for (const [name, bytes] of first) assert.ok(bytes.equals(second.get(name)), name);
  });

  it('writes only named, content-hashed assets', () => {
    const all = [...first.keys()].filter((f) => f.startsWith('assets/')).map((f) => f.slice(7)).sort();
    for (const file of all) assert.match(file, /^[A-Za-z][\w.-]*-[A-Z2-7]{8}\.(js|css|woff2|woff|ttf)$/, file);
    // The math fonts are checked below.
    const assets = all.filter((f) => !FONT.test(f));
    assert.deepEqual([...new Set(assets.map(base))].sort(), [
      'App', 'FrozenCaptureWindow', 'MainWindowFailure', 'ScreenshotRecordingWindow', 'ScrollCaptureSelector', 'ScrollCaptureWindow',
      'UniqueProvider', 'appearance', 'components', 'core', 'dayjs.min', 'frozenCapture', 'i18n', 'index',
      'react-runtime', 'registry', 'runtime', 'screenshot-recording', 'theme', 'zh_CN', 'laterStyles', 'drawer',
      'ArchiveBrowser', 'BrowseModeSwitch', 'ContentBrowser', 'FavoritesBrowser', 'InlineNotice', 'card', 'tag',
      'FullscreenDrawer', 'RecordMoreActions', 'TagManagerDrawer', 'CleanupExportDrawer', 'AiReviewDialog',
      'NotificationSoundSelect', 'sounds',
      'SettingTitleWithHelp', 'SettingsPopover', 'SettingsDialog', 'settingsShared', 'ModelServerControls', 'PrivacyModelControls', 'PrivacyManagementControls', 'TestConnectionRow',
      'StatsDrawer', 'storageStats',
      'recharts', 'AiRecordChart',
      'MarkdownPreview',
      'LanSyncDrawer',
      'PrivacyManagementDrawer',
      'AiHistoryDrawer',
      'PdfWorkspace',
      'AiAssistantView', 'PromptTemplateDrawer', 'viewLoader', 'assistantNavigation',
      'useSettings', 'useQuitRisk',
      'useRecordDragSelection', 'useStableHistoryToolbar',
      'lanSyncReceived',
    ].sort());
    assert.deepEqual(assets.filter((f) => f.endsWith('.css')).map(base).sort(), ['AiAssistantView', 'App', 'LanSyncDrawer', 'MarkdownPreview', 'index', 'screenshot-recording']);
    assert.deepEqual([...first.keys()].filter((f) => !f.startsWith('assets/')).sort(), ['favicon.ico', 'index.html', 'tovaline-build.json']);
    assert.ok(first.get('favicon.ico').equals(favicon));
  });

  it('writes the build-information document', () => {
    const text = first.get('tovaline-build.json').toString('utf8');
    const react = [...first.keys()].find((f) => /^assets\/react-runtime-[A-Z2-7]{8}\.js$/.test(f));
    assert.equal(text, `{"schema":1,"releaseGuards":true,"minified":true,"sourcemap":false,"shortcuts":true,"reactChunk":"${react}"}`);
  });

  it('writes the boot page head in order, citing existing files', () => {
    const html = first.get('index.html').toString('utf8');
    const head = html.slice(html.indexOf('<head>'), html.indexOf('</head>'));
    const tags = [...head.matchAll(/<(meta|title|script|style|link)\b[^>]*>/g)].map((m) => m[0]);
    assert.equal(tags.length, 16);
    assert.equal(tags[0], '<meta charset="UTF-8" />');
    assert.equal(tags[1], '<meta name="viewport" content="width=device-width, initial-scale=1.0" />');
    assert.equal(tags[2], '<title>');
    assert.equal(tags[3], '<script>');
    assert.equal(tags[4], '<style>');
    assert.match(tags[5], /^<script type="module" crossorigin src="\/assets\/index-[A-Z2-7]{8}\.js">$/);
    const preloads = tags.slice(6, 15);
    assert.deepEqual(preloads.map((t) => base(t.match(/href="\/assets\/([^"]+)"/)[1])), PRELOADS);
    for (const t of preloads) assert.match(t, /^<link rel="modulepreload" crossorigin href="\/assets\/[^"]+">$/);
    assert.match(tags[15], /^<link rel="stylesheet" crossorigin href="\/assets\/index-[A-Z2-7]{8}\.css">$/);
    for (const m of html.matchAll(/"\/assets\/([^"]+)"/g)) assert.ok(first.has(`assets/${m[1]}`), m[1]);
    assert.match(html, /<div id="root"><div class="boot-splash"><div class="boot-card" role="status" aria-busy="true"><span class="boot-spinner" aria-hidden="true"><\/span>Tovaline<\/div><\/div><\/div>/);
  });

  it('has the entry import exactly the nine preloaded chunks', () => {
    const entry = [...first.keys()].find((f) => /^assets\/index-[A-Z2-7]{8}\.js$/.test(f));
    const text = first.get(entry).toString('utf8');
    const imported = new Set([...text.matchAll(/(?:^|[;}\s])import\s*(?:[\w$*{}\s,]+?\s*from\s*)?"\.\/([^"]+)"/g)].map((m) => m[1]));
    assert.deepEqual([...imported].map(base).sort(), [...PRELOADS].sort());
    // Pages are loaded on demand through the build's page table, never imported statically.
    assert.ok(!/import\s*[^(]*"\.\/(App|MainWindowFailure)-/.test(text));
    assert.match(text, /App-[A-Z2-7]{8}\.js/);
    assert.match(text, /MainWindowFailure-[A-Z2-7]{8}\.js/);
  });

  it('gives each capture page its module, its chunks and its stylesheets in the page table', () => {
    const entry = [...first.keys()].find((f) => /^assets\/index-[A-Z2-7]{8}\.js$/.test(f));
    const text = first.get(entry).toString('utf8');
    const pageOf = (name) => {
      const m = text.match(new RegExp(`"?${name}"?:\\{file:"([^"]+)",deps:\\[([^\\]]*)\\],css:\\[([^\\]]*)\\]\\}`));
      assert.ok(m, name);
      const list = (s) => (s === '' ? [] : s.split(',').map((f) => JSON.parse(f)));
      return { file: m[1], deps: list(m[2]).map(base).sort(), css: list(m[3]).map(base) };
    };
    for (const [name, deps, css] of [
      // The frozen selector says what to do in the window's language: it takes the texts.
      ['FrozenCaptureWindow', ['ScrollCaptureSelector', 'frozenCapture', 'i18n'], []],
      // The scroll-capture windows fetch nothing of the main window's page.
      ['ScrollCaptureWindow', ['ScrollCaptureSelector', 'components', 'i18n'], []],
      ['ScreenshotRecordingWindow', ['components', 'screenshot-recording'], ['screenshot-recording']],
    ]) {
      const page = pageOf(name);
      assert.ok(first.has(`assets/${page.file}`), page.file);
      assert.equal(base(page.file), name);
      assert.deepEqual(page.deps, deps, name);
      assert.deepEqual(page.css, css, name);
    }
  });

  it('starts the main window without the chunks of the views, dialogs and drawers it opens on demand', () => {
    const deps = mainPage(first).deps.map(base);
    for (const view of [...VIEW_NAMES, 'SettingsPopover', 'SettingTitleWithHelp']) assert.ok(!deps.includes(view), view);
    assert.ok(VIEW_NAMES.includes('SettingsDialog') && VIEW_NAMES.includes('StatsDrawer'));
  });

  it('links every page chunk with the chunks it imports', async () => {
    // Loading a page module links its whole import graph: a binding missing between chunks fails here.
    for (const page of ['App', 'MainWindowFailure', 'FrozenCaptureWindow', 'ScreenshotRecordingWindow', 'ScrollCaptureWindow', 'FavoritesBrowser', 'ArchiveBrowser', 'ContentBrowser', 'PdfWorkspace', 'FullscreenDrawer', 'NotificationSoundSelect', 'ModelServerControls', 'PrivacyModelControls', 'PrivacyManagementControls', 'AiRecordChart', 'LanSyncDrawer', 'PrivacyManagementDrawer', 'AiHistoryDrawer', 'AiAssistantView', 'MarkdownPreview', 'SettingsDialog', 'TagManagerDrawer', 'CleanupExportDrawer']) {
      const file = [...first.keys()].find((f) => new RegExp(`^assets/${page}-[A-Z2-7]{8}\\.js$`).test(f));
      const module = await import(pathToFileURL(path.join(work, 'a', file)).href);
      assert.equal(typeof module.default, 'function', page);
    }
  });

  it('gives the main window a table of its on-demand views, none of them imported statically', () => {
    const app = [...first.keys()].find((f) => /^assets\/App-[A-Z2-7]{8}\.js$/.test(f));
    // The entry puts the table on the page for the view loader's own chunk.
    const entry = [...first.keys()].find((f) => /^assets\/index-[A-Z2-7]{8}\.js$/.test(f));
    const text = first.get(entry).toString('utf8');
    const appText = first.get(app).toString('utf8');
    for (const view of ['FavoritesBrowser', 'ArchiveBrowser', 'ContentBrowser', 'PdfWorkspace', 'FullscreenDrawer', 'NotificationSoundSelect', 'ModelServerControls', 'PrivacyModelControls', 'PrivacyManagementControls', 'AiRecordChart', 'LanSyncDrawer', 'PrivacyManagementDrawer', 'AiHistoryDrawer', 'AiAssistantView', 'MarkdownPreview', 'TagManagerDrawer', 'CleanupExportDrawer']) {
      const m = text.match(new RegExp(`"?${view}"?:\\{file:"([^"]+)",deps:\\[([^\\]]*)\\]`));
      assert.ok(m, view);
      assert.ok(first.has(`assets/${m[1]}`), m[1]);
      assert.equal(base(m[1]), view);
      for (const dep of m[2] === '' ? [] : m[2].split(',').map((f) => JSON.parse(f))) assert.ok(first.has(`assets/${dep}`), dep);
      assert.ok(!new RegExp(`import\\s*[^(]*"\\./${view}-`).test(text), view);
      assert.ok(!new RegExp(`import\\s*[^(]*"\\./${view}-`).test(appText), view);
    }
  });

  it('puts the component styles of the first page in its chunk and the others in a chunk fetched as a view', () => {
    const text = (name) => {
      const file = [...first.keys()].find((f) => new RegExp(`^assets/${name}-[A-Z2-7]{8}\\.js$`).test(f));
      assert.ok(file, name);
      return first.get(file).toString('utf8');
    };
    const app = text('App');
    const later = text('laterStyles');
    // The title bar's buttons and the list's filters are drawn with the first page; the date picker,
    // the menu and the tabs only by what opens later.
    for (const key of ['%Button-Button%ant-btn%', '%Segmented-Segmented%ant-segmented%', '%Input-Component%ant-input%']) {
      assert.ok(app.includes(key) && !later.includes(key), key);
    }
    for (const key of ['%DatePicker-DatePicker%ant-picker%', '%Menu-Menu%ant-menu%', '%Tabs-Tabs%ant-tabs%']) {
      assert.ok(later.includes(key) && !app.includes(key), key);
    }
    // Fetched through the views' table, never imported by a chunk.
    const entry = text('index');
    const m = entry.match(/"?laterStyles"?:\{file:"([^"]+)",deps:\[([^\]]*)\]/);
    assert.ok(m);
    assert.equal(m[2], '');
    for (const [name, bytes] of first) {
      if (name.endsWith('.js')) assert.ok(!/(?:import|from)\s*"\.\/laterStyles-/.test(bytes.toString('utf8')), name);
    }
  });

  it('keeps the entry and its preloads within 1.5 MB', () => {
    const html = first.get('index.html').toString('utf8');
    const cited = [...html.matchAll(/(?:src|href)="\/assets\/([^"]+\.js)"/g)].map((m) => `assets/${m[1]}`);
    assert.equal(cited.length, 10);
    const bytes = cited.reduce((sum, f) => sum + first.get(f).length, 0);
    assert.ok(bytes <= 1.5 * 1024 * 1024, `${bytes} bytes`);
  });

  it('writes the chunks the main window runs at start in ASCII alone', () => {
    // One character beyond Latin-1 makes the engine keep a chunk's whole text at 16 bits a character.
    const html = first.get('index.html').toString('utf8');
    const page = mainPage(first);
    const start = [...[...html.matchAll(/(?:src|href)="\/assets\/([^"]+\.js)"/g)].map((c) => c[1]), page.file, ...page.deps];
    assert.ok(start.length > 20, start.join(' '));
    for (const file of start) {
      const text = first.get(`assets/${file}`).toString('latin1');
      const at = text.search(/[^\x00-\x7f]/);
      assert.equal(at, -1, `${file}: ${text.slice(Math.max(0, at - 40), at + 10)}`);
    }
  });

  it('makes every chunk import only chunks of the build', () => {
    for (const [name, bytes] of first) {
      if (!name.endsWith('.js')) continue;
      for (const m of bytes.toString('utf8').matchAll(/(?:import|from)\s*"(\.\/[^"]+)"/g)) {
        assert.ok(first.has(`assets/${m[1].slice(2)}`), `${name} imports ${m[1]}`);
      }
    }
  });

  it('keeps the chart library in a chunk of its own, which only the AI-access chart imports', () => {
    // The chart library's own class names mark the chunk that holds it.
    const holders = [...first.keys()].filter((f) => f.endsWith('.js') && first.get(f).toString('utf8').includes('recharts-bar-rectangle'));
    assert.deepEqual(holders.map((f) => base(f.slice(7))), ['recharts']);
    const importers = [...first].filter(([name, bytes]) => name.endsWith('.js') && /(?:import|from)\s*"\.\/recharts-/.test(bytes.toString('utf8')));
    // The statistics drawer draws its chart itself, so its first opening fetches no chart library.
    assert.deepEqual(importers.map(([name]) => base(name.slice(7))).sort(), ['AiRecordChart']);
    for (const [name, bytes] of first) {
      if (name.endsWith('.js')) assert.ok(!/(?:import|from)\s*"\.\/(StatsDrawer|AiRecordChart)-/.test(bytes.toString('utf8')), name);
    }
  });

  it('puts only the chart parts the views draw in the chart chunk, not the whole library', () => {
    const chunk = [...first.keys()].find((f) => /^assets\/recharts-[A-Z2-7]{8}\.js$/.test(f));
    const text = first.get(chunk).toString('utf8');
    assert.ok(text.includes('recharts-bar-rectangle'));
    for (const unused of ['recharts-pie', 'recharts-area', 'recharts-line', 'recharts-scatter', 'recharts-funnel']) {
      assert.ok(!text.includes(unused), unused);
    }
  });

  it('puts the views\' table on the page from the entry, for views that load other views', () => {
    const entry = [...first.keys()].find((f) => /^assets\/index-[A-Z2-7]{8}\.js$/.test(f));
    const text = first.get(entry).toString('utf8');
    assert.match(text, /__tovalineViews=/);
    for (const view of ['FullscreenDrawer', 'AiRecordChart', 'MarkdownPreview']) {
      const m = text.match(new RegExp(`"?${view}"?:\\{file:"([^"]+)",deps:\\[[^\\]]*\\],css:\\[([^\\]]*)\\]`));
      assert.ok(m, view);
      assert.equal(base(m[1]), view);
      assert.ok(first.has(`assets/${m[1]}`), m[1]);
      // The preview brings its style sheet, and with it the math fonts.
      if (view === 'MarkdownPreview') assert.deepEqual(JSON.parse(`[${m[2]}]`).map(base), ['MarkdownPreview']);
    }
  });

  it('gives the math fonts files of their own, cited by the preview\'s style sheet, one face inlined', async () => {
    const fonts = [...first.keys()].filter((f) => f.startsWith('assets/') && FONT.test(f)).map((f) => f.slice(7));
    const expected = MATH_FACES.flatMap((face) => ['ttf', 'woff', 'woff2'].map((ext) => `${face}.${ext}`))
      .filter((name) => name !== 'KaTeX_Size3-Regular.woff2').sort();
    assert.equal(expected.length, 59);
    assert.deepEqual(fonts.map((f) => `${base(f)}.${f.split('.').pop()}`).sort(), expected);
    // Each file is the package's font, byte for byte.
    for (const file of fonts) {
      const original = await readFile(path.join(KATEX_FONTS, `${base(file)}.${file.split('.').pop()}`));
      assert.ok(first.get(`assets/${file}`).equals(original), file);
    }

    const sheet = [...first.keys()].find((f) => /^assets\/MarkdownPreview-[A-Z2-7]{8}\.css$/.test(f));
    const css = first.get(sheet).toString('utf8');
    const faces = [...css.matchAll(/@font-face\{([^}]*)\}/g)].map((m) => m[1]);
    assert.equal(faces.length, 20);
    const cited = new Set();
    const declared = [];
    for (const face of faces) {
      assert.match(face, /(^|;)font-display:block(;|$)/, face.slice(0, 80));
      const family = face.match(/font-family:([^;]+)/)[1];
      const sources = [...face.matchAll(/url\(([^)]*)\) format\("([^"]+)"\)/g)].map((m) => ({ url: m[1].replace(/^"|"$/g, ''), format: m[2] }));
      assert.deepEqual(sources.map((s) => s.format), ['woff2', 'woff', 'truetype'], family);
      const files = sources.filter((s) => !s.url.startsWith('data:')).map((s) => s.url);
      for (const url of files) {
        assert.match(url, /^\.\/KaTeX_[\w-]+-[A-Z2-7]{8}\.(woff2|woff|ttf)$/, url);
        assert.ok(fonts.includes(url.slice(2)), url);
        cited.add(url.slice(2));
      }
      const names = new Set(files.map((url) => base(url.slice(2))));
      assert.equal(names.size, 1, family);
      const [name] = names;
      assert.ok(name.startsWith(`${family}-`), `${family}: ${name}`);
      declared.push(name);
      const inlined = sources.filter((s) => s.url.startsWith('data:'));
      if (name === 'KaTeX_Size3-Regular') {
        assert.equal(inlined.length, 1);
        assert.equal(sources[0], inlined[0]);
        const m = inlined[0].url.match(/^data:font\/woff2;base64,([A-Za-z0-9+/=]+)$/);
        assert.ok(m, inlined[0].url.slice(0, 40));
        assert.ok(Buffer.from(m[1], 'base64').equals(await readFile(path.join(KATEX_FONTS, 'KaTeX_Size3-Regular.woff2'))));
      } else {
        assert.equal(inlined.length, 0, name);
      }
    }
    assert.deepEqual(declared.sort(), [...MATH_FACES].sort());
    assert.deepEqual([...cited].sort(), [...fonts].sort());
  });
});
