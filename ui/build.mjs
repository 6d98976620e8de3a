// Builds the web front end: node ui/build.mjs --out DIR --favicon FILE
//
// DIR receives index.html, favicon.ico, tovaline-build.json and assets/<base>-<hash>.<ext>. The same
// sources give the same bytes and names, and nothing is fetched.
//
// The output is split into named chunks, each an esbuild bundle of its own ("layer"). Layers are
// built in a fixed order, and every source file belongs to the first layer that reaches it. When a
// later layer imports a file that an earlier layer owns, the import is bound to that layer's chunk:
// the owner exports the file's bindings under prefixed names, and the later layer imports them
// from the owner's hashed file. So shared code lives in exactly one named chunk, the chunks import
// each other only backwards, and the entry statically imports the nine preloaded chunks alone.
import { createHash } from 'node:crypto';
import { copyFile, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { antdStyleCache, splitStyleCache } from './styleCache.mjs';

const UI_DIR = path.dirname(fileURLToPath(import.meta.url));
const SRC = path.join(UI_DIR, 'src');

// In build order. `preload`: fetched with the entry (the page's module preloads, in this order).
// `page`: a page module the entry loads on demand (its exports are the chunk's own). `view`: a
// page module that the main window loads on demand; the layers after it find it in the table
// __TOVALINE_VIEWS__.
const LAYERS = [
  { name: 'runtime', entry: 'src/chunks/runtime.js', preload: 1 },
  { name: 'react-runtime', entry: 'src/chunks/react-runtime.js', preload: 2 },
  { name: 'dayjs.min', entry: 'src/chunks/dayjs.js', preload: 6 },
  { name: 'core', entry: 'src/layers/core.js', preload: 3 },
  { name: 'registry', entry: 'src/layers/registry.js', preload: 4 },
  { name: 'theme', entry: 'src/chunks/theme.js', preload: 8 },
  { name: 'appearance', entry: 'src/layers/appearance.js', preload: 9 },
  { name: 'UniqueProvider', entry: 'src/chunks/UniqueProvider.js', preload: 5 },
  { name: 'zh_CN', entry: 'src/chunks/zh_CN.js', preload: 7 },
  { name: 'i18n', entry: 'src/layers/i18n.js' },
  { name: 'components', entry: 'src/chunks/components.js' },
  { name: 'ScrollCaptureSelector', entry: 'src/capture/ScrollCaptureSelector.jsx' },
  { name: 'frozenCapture', entry: 'src/capture/frozenCapture.js' },
  { name: 'screenshot-recording', entry: 'src/capture/RecordingHud.jsx' },
  { name: 'useSettings', entry: 'src/settings/useSettings.ts' },
  { name: 'InlineNotice', entry: 'src/views/InlineNotice.tsx' },
  { name: 'useQuitRisk', entry: 'src/quit/useQuitRisk.ts' },
  { name: 'drawer', entry: 'src/chunks/drawer.js' },
  { name: 'tag', entry: 'src/layers/tag.ts' },
  { name: 'useRecordDragSelection', entry: 'src/history/useRecordDragSelection.ts' },
  { name: 'useStableHistoryToolbar', entry: 'src/history/useStableHistoryToolbar.tsx' },
  { name: 'card', entry: 'src/history/card.ts' },
  { name: 'lanSyncReceived', entry: 'src/history/lanSyncReceived.tsx' },
  // The sounds are played by the main page itself (captures, shortcuts) and chosen in the settings.
  { name: 'sounds', entry: 'src/settings/sounds.ts' },
  // The component styles the main window's first page does not draw, fetched after its first rows.
  { name: 'laterStyles', entry: 'src/styles/laterStyles.ts', page: true, view: true },
  { name: 'NotificationSoundSelect', entry: 'src/settings/NotificationSoundSelect.tsx', page: true, view: true },
  { name: 'storageStats', entry: 'src/stats/storageStats.ts' },
  { name: 'settingsShared', entry: 'src/layers/settingsShared.ts' },
  { name: 'SettingTitleWithHelp', entry: 'src/settings/SettingTitleWithHelp.tsx' },
  { name: 'SettingsPopover', entry: 'src/settings/SettingsPopover.tsx' },
  // The model server's controls of the text recognition settings, fetched once that group shows a
  // model engine.
  { name: 'ModelServerControls', entry: 'src/settings/ModelServerControls.tsx', page: true, view: true },
  { name: 'FavoritesBrowser', entry: 'src/screens/FavoritesBrowser.tsx', page: true, view: true },
  { name: 'ArchiveBrowser', entry: 'src/screens/ArchiveBrowser.tsx', page: true, view: true },
  { name: 'ContentBrowser', entry: 'src/screens/ContentBrowser.tsx', page: true, view: true },
  { name: 'RecordMoreActions', entry: 'src/drawer/RecordMoreActions.tsx' },
  // The try of a connection, shared by the assistant's settings in the dialog and the privacy
  // model's controls, so that neither chunk imports the other.
  { name: 'TestConnectionRow', entry: 'src/settings/TestConnectionRow.tsx' },
  // The privacy model's controls of the privacy settings, fetched once that group shows; after the
  // record actions, whose chunk the main window loads anyway and which holds the byte sizes and the
  // progress bar these use too.
  { name: 'PrivacyModelControls', entry: 'src/settings/PrivacyModelControls.tsx', page: true, view: true },
  // Privacy management's own settings (modes, categories, rules and their try), beside them.
  { name: 'PrivacyManagementControls', entry: 'src/settings/PrivacyManagementControls.tsx', page: true, view: true },
  { name: 'FullscreenDrawer', entry: 'src/drawer/FullscreenDrawer.tsx', page: true, view: true },
  { name: 'recharts', entry: 'src/chunks/recharts.js' },
  { name: 'StatsDrawer', entry: 'src/stats/StatsDrawer.tsx', page: true, view: true },
  { name: 'AiRecordChart', entry: 'src/settings/AiRecordChart.tsx', page: true, view: true },
  // Assistant answers as Markdown with typeset math; its style sheet carries the math fonts.
  { name: 'MarkdownPreview', entry: 'src/markdown/MarkdownPreview.tsx', page: true, view: true },
  { name: 'LanSyncDrawer', entry: 'src/lan/LanSyncDrawer.tsx', page: true, view: true },
  { name: 'PrivacyManagementDrawer', entry: 'src/privacy/PrivacyManagementDrawer.tsx', page: true, view: true },
  { name: 'AiHistoryDrawer', entry: 'src/aiHistory/AiHistoryDrawer.tsx', page: true, view: true },
  { name: 'PdfWorkspace', entry: 'src/screens/PdfWorkspace.tsx', page: true, view: true },
  // The view loader is shared by the page and by views that load other views (the assistant's
  // answers and templates): a chunk of its own before them, so that the page never imports a
  // view's chunk for it; it reads the views' table that the entry puts on the page.
  { name: 'viewLoader', entry: 'src/views/viewLoader.ts' },
  // What the assistant's answers open, through the main window: the page provides it, the mode uses it.
  { name: 'assistantNavigation', entry: 'src/assistant/navigation.ts' },
  // The assistant mode; the template drawer it opens comes after it, so the shared files are its own.
  { name: 'AiAssistantView', entry: 'src/assistant/AiAssistantView.tsx', page: true, view: true },
  { name: 'PromptTemplateDrawer', entry: 'src/assistant/PromptTemplateDrawer.tsx', page: true, view: true },
  // The settings dialog with every group's sections, fetched by the gear.
  { name: 'SettingsDialog', entry: 'src/settings/SettingsDialog.tsx', page: true, view: true },
  { name: 'BrowseModeSwitch', entry: 'src/screens/BrowseModeSwitch.tsx' },
  { name: 'MainWindowFailure', entry: 'src/pages/MainWindowFailure.jsx', page: true },
  { name: 'App', entry: 'src/pages/App.tsx', page: true },
  // After the page, so that what they share with it (the component library's drawer, dialog and
  // their parts) stays the page's own: the title bar's tag manager and its cleanup and export,
  // fetched by their buttons, and the question put before an edit that runs into pending AI
  // changes, fetched when one is asked.
  { name: 'TagManagerDrawer', entry: 'src/tags/TagManager.tsx', page: true, view: true },
  { name: 'CleanupExportDrawer', entry: 'src/cleanup/CleanupExport.tsx', page: true, view: true },
  { name: 'AiReviewDialog', entry: 'src/aiHistory/AiReviewDialog.tsx', page: true, view: true },
  { name: 'FrozenCaptureWindow', entry: 'src/pages/FrozenCaptureWindow.jsx', page: true },
  { name: 'ScrollCaptureWindow', entry: 'src/pages/ScrollCaptureWindow.tsx', page: true },
  { name: 'ScreenshotRecordingWindow', entry: 'src/pages/ScreenshotRecordingWindow.jsx', page: true },
  { name: 'index', entry: 'src/index.jsx', isEntry: true },
];
// Pages the entry can mount; those without a module in this build fail to load at run time.
const PAGE_NAMES = ['App', 'MainWindowFailure', 'FrozenCaptureWindow', 'ScrollCaptureWindow', 'ScreenshotRecordingWindow'];
const VIEW_NAMES = LAYERS.filter((l) => l.view).map((l) => l.name);

const ESBUILD_OPTIONS = {
  absWorkingDir: UI_DIR,
  bundle: true,
  format: 'esm',
  splitting: false,
  minify: true,
  sourcemap: false,
  target: ['es2022', 'safari16'],
  platform: 'browser',
  // Characters beyond ASCII as escapes: the engine keeps a script's whole text in 16 bits a character
  // once a single one lies beyond Latin-1 (a "…" in a library), so such a chunk took twice its size.
  // The bundler leaves regular expressions as written: those the main window runs at start spell
  // such characters as \u escapes.
  charset: 'ascii',
  jsx: 'automatic',
  // The math fonts the Markdown preview's style sheet cites are files of their own under assets/.
  loader: { '.js': 'jsx', '.jsx': 'jsx', '.ts': 'ts', '.tsx': 'tsx', '.woff2': 'file', '.woff': 'file', '.ttf': 'file' },
  define: { 'process.env.NODE_ENV': '"production"' },
  logLevel: 'silent',
  write: false,
  metafile: true,
  outdir: path.join(UI_DIR, '.build-out'),
  entryNames: '[name]-[hash]',
  assetNames: '[name]-[hash]',
  legalComments: 'eof',
};

// The one math face whose woff2 form is part of the style sheet itself, as a data URL, rather than
// a file beside it.
const INLINED_FONTS = /[\\/]KaTeX_Size3-Regular\.woff2$/;
const FONT_ASSET = /^KaTeX_[A-Za-z0-9]+-[A-Za-z]+-[A-Z0-9]{8}\.(woff2|woff|ttf)$/;

const inlineFontsPlugin = {
  name: 'tovaline-inline-fonts',
  setup(build) {
    build.onLoad({ filter: INLINED_FONTS }, async (args) => ({ contents: await readFile(args.path), loader: 'dataurl' }));
  },
};

const rel = (abs) => path.relative(UI_DIR, abs).split(path.sep).join('/');
const CHUNK_PREFIX = 'tovaline-chunk:';

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 1) {
    const key = argv[i];
    if (key !== '--out' && key !== '--favicon') throw new Error(`unknown argument ${key}`);
    if (i + 1 >= argv.length) throw new Error(`${key} needs a value`);
    args[key.slice(2)] = argv[i + 1];
    i += 1;
  }
  if (!args.out || !args.favicon) throw new Error('usage: node ui/build.mjs --out DIR --favicon FILE');
  return args;
}

function describeErrors(error) {
  if (Array.isArray(error?.errors) && error.errors.length > 0) {
    return error.errors
      .map((e) => `${e.location ? `${e.location.file}:${e.location.line}: ` : ''}${e.text}`)
      .join('\n');
  }
  return String(error?.message ?? error);
}

// The entry source of a layer: its root file, plus the bindings that later layers take from it.
function layerEntrySource(layer, exportsOf) {
  const root = JSON.stringify(path.join(UI_DIR, layer.entry));
  const lines = [`import ${root};`];
  if (layer.page) lines.push(`export * from ${root};`, `export { default } from ${root};`);
  for (const item of exportsOf ?? []) {
    const from = JSON.stringify(item.abs);
    if (item.cjs) {
      lines.push(`const ${item.id} = require(${from});`, `export { ${item.id} };`);
    } else if (item.names.length > 0) {
      const specs = item.names.map((n) => `${n} as ${item.id}$${n}`);
      lines.push(`export { ${specs.join(', ')} } from ${from};`);
    }
  }
  return lines.join('\n');
}

// Resolves every import normally, except files owned by an earlier layer: those are bound to the
// owner's chunk. Only the import paths that reach such a file somewhere in the layer (`bound`) are
// looked at here; the bundler resolves all others by itself without asking.
function ownershipPlugin({ layerIndex, owner, bound, link }) {
  return {
    name: 'tovaline-layers',
    setup(build) {
      build.onResolve({ filter: /^tovaline-layer:/ }, (args) => ({ path: args.path.slice('tovaline-layer:'.length), namespace: 'tovaline-layer' }));
      build.onLoad({ filter: /.*/, namespace: 'tovaline-layer' }, () => ({ contents: link.entrySource, resolveDir: UI_DIR, loader: 'js' }));
      build.onResolve({ filter: new RegExp(`^${CHUNK_PREFIX}`) }, (args) => {
        const file = link.chunkFiles.get(args.path.slice(CHUNK_PREFIX.length));
        if (!file) throw new Error(`no chunk for ${args.path}`);
        return { path: `./${file}`, external: true };
      });
      build.onResolve({ filter: /^tovaline-inject:/ }, () => ({ path: 'inject', namespace: 'tovaline-inject' }));
      build.onLoad({ filter: /.*/, namespace: 'tovaline-inject' }, () => ({ contents: link.injectSource, resolveDir: UI_DIR, loader: 'js' }));
      build.onLoad({ filter: /.*/, namespace: 'tovaline-facade' }, (args) => ({ contents: link.facades.get(args.path), resolveDir: UI_DIR, loader: 'js' }));
      const bindToOwner = async (args) => {
        if (args.pluginData?.tovalineInner || args.namespace === 'tovaline-facade') return undefined;
        if (/^tovaline-(chunk|layer|inject):/.test(args.path)) return undefined;
        const resolved = await build.resolve(args.path, {
          importer: args.importer, namespace: args.namespace === 'tovaline-layer' || args.namespace === 'tovaline-inject' ? 'file' : args.namespace,
          resolveDir: args.resolveDir, kind: args.kind, pluginData: { tovalineInner: true },
        });
        if (resolved.errors.length > 0) return { errors: resolved.errors };
        if (resolved.external || resolved.namespace !== 'file') return resolved;
        const ownerIndex = owner.get(resolved.path);
        if (ownerIndex === undefined || ownerIndex >= layerIndex) {
          return { path: resolved.path, sideEffects: resolved.sideEffects };
        }
        return { path: rel(resolved.path), namespace: 'tovaline-facade' };
      };
      // The layer's own entry module is resolved here in full, as its imports come from no file.
      build.onResolve({ filter: /.*/, namespace: 'tovaline-layer' }, bindToOwner);
      build.onResolve({ filter: /.*/, namespace: 'tovaline-inject' }, bindToOwner);
      // Our own sources' relative imports too: a file this hook resolves is not given the module format
      // of its package.json ("type": "module"), so the bundles' CommonJS interop stays as it was.
      build.onResolve({ filter: /^\.\.?\// }, (args) => (args.importer.startsWith(SRC) ? bindToOwner(args) : undefined));
      if (bound.size === 0) return;
      const escape = (text) => text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
      build.onResolve({ filter: new RegExp(`^(?:${[...bound].sort().map(escape).join('|')})$`) }, bindToOwner);
    },
  };
}

// The names each ES module exports, found by bundling it alone with every import external; the
// names of `export * from` targets are followed.
async function exportNames(files) {
  const names = new Map();
  let pending = [...files];
  while (pending.length > 0) {
    const stars = new Map();
    const result = await esbuild.build({
      ...ESBUILD_OPTIONS,
      minify: false,
      entryPoints: pending,
      outbase: '/',
      entryNames: '[dir]/[name]',
      plugins: [{
        name: 'tovaline-exports',
        setup(build) {
          build.onResolve({ filter: /.*/ }, async (args) => {
            if (args.kind === 'entry-point' || args.pluginData?.tovalineInner) return undefined;
            const resolved = await build.resolve(args.path, { importer: args.importer, resolveDir: args.resolveDir, kind: args.kind, pluginData: { tovalineInner: true } });
            if (resolved.errors.length > 0) return { errors: resolved.errors };
            return { path: resolved.path, external: true };
          });
        },
      }],
    });
    for (const [out, meta] of Object.entries(result.metafile.outputs)) {
      if (!meta.entryPoint) continue;
      const file = path.resolve(UI_DIR, meta.entryPoint);
      // A CommonJS module has no static names to pass on.
      if (result.metafile.inputs[meta.entryPoint]?.format !== 'esm') {
        throw new Error(`${rel(file)} is not an ES module; its exports cannot be shared between chunks`);
      }
      const text = result.outputFiles.find((f) => f.path === path.resolve(UI_DIR, out)).text;
      const own = meta.exports.filter((n) => n !== '');
      const targets = [...text.matchAll(/^export \* from ("[^"\n]*");$/gm)].map((m) => JSON.parse(m[1]));
      names.set(file, { own, stars: targets });
      for (const t of targets) if (!names.has(t)) stars.set(t, true);
    }
    pending = [...stars.keys()].filter((f) => !names.has(f));
  }
  const flat = new Map();
  const collect = (file, seen = new Set()) => {
    if (flat.has(file)) return flat.get(file);
    if (seen.has(file)) return new Set();
    seen.add(file);
    const entry = names.get(file);
    const all = new Set(entry.own);
    for (const t of entry.stars) for (const n of collect(t, seen)) if (n !== 'default') all.add(n);
    flat.set(file, all);
    return all;
  };
  const answer = new Map();
  for (const f of files) {
    const all = [...collect(f)].sort();
    for (const n of all) {
      if (!/^[A-Za-z_$][\w$]*$/.test(n)) throw new Error(`export name ${JSON.stringify(n)} of ${rel(f)} is not an identifier`);
    }
    answer.set(f, all);
  }
  return answer;
}

// Every source file that the layers' roots reach, with its module format and the files it imports
// (any kind of import, resolved as the layer bundles resolve them, with the path as written).
async function importGraph() {
  let result;
  try {
    result = await esbuild.build({
      ...ESBUILD_OPTIONS,
      minify: false,
      entryPoints: LAYERS.map((layer) => ({ in: path.join(UI_DIR, layer.entry), out: layer.name })),
    });
  } catch (error) {
    throw new Error(`import graph: ${describeErrors(error)}`);
  }
  const graph = new Map();
  for (const [key, meta] of Object.entries(result.metafile.inputs)) {
    const imports = meta.imports
      .filter((i) => !i.external && !/^[a-z-]+:/.test(i.path))
      .map((i) => ({ file: path.resolve(UI_DIR, i.path), original: i.original }));
    graph.set(path.resolve(UI_DIR, key), { format: meta.format, imports });
  }
  return graph;
}

function chunkImports(text) {
  // Static imports of the minified chunk: `import ... from "./x.js"` and `import "./x.js"`.
  const found = new Set();
  for (const m of text.matchAll(/(?:^|[;}\s])import\s*(?:[\w$*{}\s,]+?\s*from\s*)?"(\.\/[^"]+)"/g)) found.add(m[1].slice(2));
  for (const m of text.matchAll(/(?:^|[;}\s])export\s*(?:\*|\{[^}]*\})\s*from\s*"(\.\/[^"]+)"/g)) found.add(m[1].slice(2));
  return [...found].sort();
}

async function build({ out, favicon }) {
  const owner = new Map(); // absolute source path -> layer index
  const formats = new Map(); // absolute source path -> "esm" | "cjs" | undefined
  const needsOf = []; // per layer: files of earlier layers it imports

  // Analysis: which files each layer owns and which earlier files it needs. One bundle of every
  // layer's root gives the import graph; walking it layer by layer, without passing through files
  // that an earlier layer owns, finds what each layer's own bundle would reach.
  const graph = await importGraph();
  const boundOf = []; // per layer: the import paths, as written, that reach a file of an earlier layer
  for (const [index, layer] of LAYERS.entries()) {
    const needs = new Set();
    const bound = new Set();
    const reached = new Set();
    const root = path.join(UI_DIR, layer.entry);
    const pending = [{ file: root, original: root }];
    while (pending.length > 0) {
      const { file, original } = pending.pop();
      const ownerIndex = owner.get(file);
      if (ownerIndex !== undefined && ownerIndex < index) {
        needs.add(file);
        bound.add(original);
        continue;
      }
      if (reached.has(file)) continue;
      reached.add(file);
      if (!graph.has(file)) throw new Error(`${layer.name}: ${rel(file)} is missing from the import graph`);
      pending.push(...graph.get(file).imports);
    }
    for (const file of reached) {
      owner.set(file, index);
      formats.set(file, graph.get(file).format);
    }
    needsOf.push([...needs].sort());
    boundOf.push(bound);
  }

  // The bindings each owner exports for its dependants.
  const needed = [...new Set(needsOf.flat())].sort((a, b) => (rel(a) < rel(b) ? -1 : rel(a) > rel(b) ? 1 : 0));
  const ids = new Map(needed.map((file, i) => [file, `m${i}`]));
  const esmNeeded = needed.filter((f) => formats.get(f) === 'esm');
  const names = await exportNames(esmNeeded);
  const exportsOf = LAYERS.map(() => []);
  for (const file of needed) {
    const cjs = formats.get(file) !== 'esm';
    exportsOf[owner.get(file)].push({ abs: file, id: ids.get(file), cjs, names: cjs ? [] : names.get(file) });
  }

  // The component library's styles, generated once here for the main window's style cache: those of
  // its first page for the page's chunk, the others for a chunk of their own.
  const styleParts = splitStyleCache(await antdStyleCache());
  const styles = JSON.stringify(styleParts.first);
  const laterStyles = JSON.stringify(styleParts.later);

  // Final builds; each later layer names the files of the earlier ones it imports, so a layer starts
  // once those are written, and layers that do not wait on each other are bundled at once.
  const chunkFiles = new Map(); // layer name -> "name-HASH.js"
  const cssFiles = new Map(); // layer name -> ["name-HASH.css"]
  const outputs = new Map(); // asset file name -> contents
  const importsOf = new Map(); // layer name -> chunk files it imports statically
  const lastView = LAYERS.findLastIndex((l) => l.view);
  const buildLayer = async (index) => {
    const layer = LAYERS[index];
    const facades = new Map();
    const inject = [];
    for (const file of needsOf[index]) {
      const ownerName = LAYERS[owner.get(file)].name;
      const id = ids.get(file);
      const from = JSON.stringify(`${CHUNK_PREFIX}${ownerName}`);
      if (formats.get(file) !== 'esm') {
        facades.set(rel(file), `module.exports = __tovaline_${id};`);
        inject.push(`import { ${id} } from ${from};`, `export { ${id} as __tovaline_${id} };`);
      } else {
        const list = names.get(file);
        facades.set(rel(file), list.length > 0
          ? `export { ${list.map((n) => `${id}$${n} as ${n}`).join(', ')} } from ${from};`
          : `import ${from};`);
      }
    }
    let entrySource = layerEntrySource(layer, exportsOf[index]);
    const define = { ...ESBUILD_OPTIONS.define, __TOVALINE_STYLE_CACHE__: styles, __TOVALINE_LATER_STYLES__: laterStyles };
    if (lastView >= 0 && index > lastView) {
      define.__TOVALINE_VIEWS__ = JSON.stringify(pageManifest(VIEW_NAMES, chunkFiles, cssFiles, importsOf));
    }
    if (layer.isEntry) {
      const preloads = LAYERS.filter((l) => l.preload).sort((a, b) => a.preload - b.preload);
      entrySource = `${preloads.map((l) => `import ${JSON.stringify(CHUNK_PREFIX + l.name)};`).join('\n')}\n${entrySource}`;
      define.__TOVALINE_PAGES__ = JSON.stringify(pageManifest(PAGE_NAMES, chunkFiles, cssFiles, importsOf));
    }
    const link = { entrySource, chunkFiles, facades, injectSource: inject.join('\n') };
    let result;
    try {
      result = await esbuild.build({
        ...ESBUILD_OPTIONS,
        define,
        entryPoints: [{ in: `tovaline-layer:${layer.name}`, out: layer.name }],
        // Each chunk's evaluation, marked at its start and end for the benchmarks (see src/boot/marks.js).
        banner: { js: `performance.mark(${JSON.stringify(`tovaline:chunk:${layer.name}`)});` },
        footer: { js: `performance.mark(${JSON.stringify(`tovaline:chunk-end:${layer.name}`)});` },
        inject: inject.length > 0 ? ['tovaline-inject:layer'] : [],
        plugins: [ownershipPlugin({ layerIndex: index, owner, bound: boundOf[index], link }), inlineFontsPlugin],
      });
    } catch (error) {
      throw new Error(`${layer.name}: ${describeErrors(error)}`);
    }
    for (const file of result.outputFiles) {
      const base = path.basename(file.path);
      if (FONT_ASSET.test(base)) {
        outputs.set(base, Buffer.from(file.contents));
        continue;
      }
      if (!new RegExp(`^${layer.name.replace(/[.]/g, '\\.')}-[A-Z0-9]{8}\\.(js|css)$`).test(base)) {
        throw new Error(`unexpected output ${base} of ${layer.name}`);
      }
      outputs.set(base, Buffer.from(file.contents));
      if (base.endsWith('.js')) {
        chunkFiles.set(layer.name, base);
        importsOf.set(layer.name, chunkImports(file.text));
      } else {
        cssFiles.set(layer.name, [...(cssFiles.get(layer.name) ?? []), base]);
      }
    }
  };
  const done = [];
  for (const [index, layer] of LAYERS.entries()) {
    const waits = new Set(needsOf[index].map((file) => owner.get(file)));
    // The views' table and the entry's page table name the chunks of every view and page.
    if (lastView >= 0 && index > lastView) LAYERS.forEach((l, i) => { if (l.view) waits.add(i); });
    if (layer.isEntry) for (let i = 0; i < index; i += 1) waits.add(i);
    done.push(Promise.all([...waits].map((i) => done[i])).then(() => buildLayer(index)));
  }
  await Promise.all(done);

  const preloads = LAYERS.filter((l) => l.preload).sort((a, b) => a.preload - b.preload).map((l) => chunkFiles.get(l.name));
  const entryImports = importsOf.get('index');
  if (JSON.stringify([...entryImports].sort()) !== JSON.stringify([...preloads].sort())) {
    throw new Error(`the entry imports ${entryImports.join(', ')} instead of the nine preloaded chunks`);
  }

  // index.html from the template.
  const template = await readFile(path.join(UI_DIR, 'index.html'), 'utf8');
  const marker = '<!-- tovaline:entry -->';
  if (!template.includes(marker)) throw new Error(`ui/index.html lacks ${marker}`);
  const indent = template.slice(template.lastIndexOf('\n', template.indexOf(marker)) + 1, template.indexOf(marker));
  const headTags = [
    `<script type="module" crossorigin src="/assets/${chunkFiles.get('index')}"></script>`,
    ...preloads.map((f) => `<link rel="modulepreload" crossorigin href="/assets/${f}">`),
    ...(cssFiles.get('index') ?? []).map((f) => `<link rel="stylesheet" crossorigin href="/assets/${f}">`),
  ];
  const html = template.replace(marker, headTags.join(`\n${indent}`));

  const buildInfo = `{"schema":1,"releaseGuards":true,"minified":true,"sourcemap":false,"shortcuts":true,"reactChunk":${JSON.stringify(`assets/${chunkFiles.get('react-runtime')}`)}}`;

  // Replace the previous output of this build; other files of DIR are left alone.
  const outDir = path.resolve(out);
  await mkdir(outDir, { recursive: true });
  await rm(path.join(outDir, 'assets'), { recursive: true, force: true });
  await mkdir(path.join(outDir, 'assets'), { recursive: true });
  for (const name of [...outputs.keys()].sort()) await writeFile(path.join(outDir, 'assets', name), outputs.get(name));
  await writeFile(path.join(outDir, 'index.html'), html);
  await writeFile(path.join(outDir, 'tovaline-build.json'), buildInfo);
  await copyFile(favicon, path.join(outDir, 'favicon.ico'));
  return { outDir, files: ['index.html', 'favicon.ico', 'tovaline-build.json', ...[...outputs.keys()].sort().map((n) => `assets/${n}`)] };
}

// For each named page module of the build: its file, the chunks it needs beyond the preloaded ones
// (to fetch in parallel) and the stylesheets to add before it runs.
function pageManifest(names, chunkFiles, cssFiles, importsOf) {
  const byFile = new Map([...chunkFiles].map(([name, file]) => [file, name]));
  const preloaded = new Set(LAYERS.filter((l) => l.preload).map((l) => l.name));
  const manifest = {};
  for (const page of names) {
    if (!chunkFiles.has(page)) {
      manifest[page] = null;
      continue;
    }
    const seen = new Set();
    const visit = (name) => {
      if (seen.has(name)) return;
      seen.add(name);
      for (const file of importsOf.get(name) ?? []) visit(byFile.get(file));
    };
    visit(page);
    const chunks = [...seen].filter((n) => !preloaded.has(n)).sort();
    manifest[page] = {
      file: chunkFiles.get(page),
      deps: chunks.filter((n) => n !== page).map((n) => chunkFiles.get(n)),
      css: chunks.flatMap((n) => cssFiles.get(n) ?? []),
    };
  }
  return manifest;
}

const isMain = process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url);
if (isMain) {
  try {
    const args = parseArgs(process.argv.slice(2));
    const { outDir, files } = await build(args);
    const digest = createHash('sha256');
    for (const f of files) digest.update(`${f}\n`).update(await readFile(path.join(outDir, f)));
    console.log(`front end: ${files.length} files in ${outDir} (${digest.digest('hex').slice(0, 12)})`);
  } catch (error) {
    console.error(`ui/build.mjs: ${describeErrors(error)}`);
    process.exit(1);
  }
}

export { build, LAYERS, PAGE_NAMES, VIEW_NAMES };
