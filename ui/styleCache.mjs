// The component library's styles, generated at build time: antdStyleCache() renders every
// component the main window uses (src/styles/styleSample.tsx) in several themes and returns the
// style cache entries the library made, keyed as its cache keys them. The window fills its style
// cache with them before its first render (src/styles/styleCache.ts), so that render does not
// generate them again.
//
// Only entries that come out the same in every theme rendered are kept: the library writes theme
// values as CSS variables, so a component's style does not depend on the theme; an entry that did
// is left to the window to generate.
//
// The rendering runs in a child process (this file with --render BUNDLE) with a DOM of its own, so
// the build's process and its tests keep their globals.
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdir, mkdtemp, readFile, rename, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { promisify } from 'node:util';
import * as esbuild from 'esbuild';

const UI_DIR = path.dirname(fileURLToPath(import.meta.url));
const SELF = fileURLToPath(import.meta.url);
// Inside ui/, beside the other caches of the packages.
const CACHE_DIR = path.join(UI_DIR, 'node_modules', '.cache', 'tovaline-styles');

// The sample with React, the library and the theme builder, for Node, as the window runs them.
const ENTRY = `
import { createElement } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { StyleProvider, createCache } from '@ant-design/cssinjs';
import StyleSample from './src/styles/styleSample.tsx';
import { buildTheme } from './src/shell/appearance.js';

// Both algorithms, both surfaces and three accents. A theme sets only colours and the algorithm,
// so these stand for every theme the settings allow.
export const variants = [
  { mode: 'dark', accent: 'emerald', surface: 'classic' },
  { mode: 'light', accent: 'emerald', surface: 'classic' },
  { mode: 'dark', accent: 'ocean', surface: 'glass' },
  { mode: 'light', accent: 'berry', surface: 'glass' },
];

// The style entries of the sample in the theme of \`variant\`, once its popups are open.
export async function render(variant, settle) {
  const cache = createCache();
  const host = document.createElement('div');
  document.body.appendChild(host);
  const root = createRoot(host);
  flushSync(() => root.render(createElement(StyleProvider, { cache }, createElement(StyleSample, { theme: buildTheme(variant) }))));
  await settle(() => cache.cache.size);
  const out = {};
  for (const [key, [, value]] of cache.cache) if (key.startsWith('style%')) out[key] = value;
  root.unmount();
  host.remove();
  return out;
}
`;

// The esbuild options of a bundle of the front end's sources run by Node (here and in the tests).
export const NODE_BUNDLE = Object.freeze({
  absWorkingDir: UI_DIR,
  bundle: true,
  format: 'esm',
  platform: 'node',
  target: 'node20',
  write: false,
  jsx: 'automatic',
  loader: { '.js': 'jsx', '.jsx': 'jsx', '.ts': 'ts', '.tsx': 'tsx', '.css': 'empty' },
  logLevel: 'silent',
  // CommonJS packages inside the bundle require what is left outside it through Node.
  banner: { js: "import { createRequire as __tovalineRequire } from 'node:module'; const require = __tovalineRequire(import.meta.url);" },
});

async function bundle() {
  const result = await esbuild.build({
    ...NODE_BUNDLE,
    stdin: { contents: ENTRY, resolveDir: UI_DIR, loader: 'js', sourcefile: 'style-sample-entry.js' },
    define: { 'process.env.NODE_ENV': '"production"' },
  });
  return result.outputFiles[0].text;
}

// The entries of the sample's bundle, rendered in a child process and compared across the themes.
async function generate(code) {
  const work = await mkdtemp(path.join(tmpdir(), 'tovaline-styles-'));
  try {
    const file = path.join(work, 'sample.mjs');
    await writeFile(file, code);
    const { stdout } = await promisify(execFile)(process.execPath, [SELF, '--render', file], {
      cwd: UI_DIR,
      maxBuffer: 64 * 1024 * 1024,
    });
    const [first, ...others] = JSON.parse(stdout);
    const kept = {};
    for (const key of Object.keys(first).sort()) {
      const text = JSON.stringify(first[key]);
      if (others.every((r) => JSON.stringify(r[key]) === text)) kept[key] = first[key];
    }
    return kept;
  } finally {
    await rm(work, { recursive: true, force: true });
  }
}

// The entries, sorted by key, that every theme gave alike. They follow from the sample's bundle
// (the library, the sample, the theme builder) and from this file alone, so they are kept under the
// hash of both and made again only when one of them changed.
export async function antdStyleCache() {
  const code = await bundle();
  const digest = createHash('sha256').update(code).update(await readFile(SELF)).digest('hex');
  const kept = path.join(CACHE_DIR, `${digest}.json`);
  try {
    return JSON.parse(await readFile(kept, 'utf8'));
  } catch {
    // Not made yet, or unreadable: made now.
  }
  const entries = await generate(code);
  await mkdir(CACHE_DIR, { recursive: true });
  // Written aside and renamed: builds run side by side and must never read a half-written file.
  const temporary = `${kept}.${process.pid}.tmp`;
  await writeFile(temporary, JSON.stringify(entries));
  await rename(temporary, kept);
  return entries;
}

// The components of the main window's first page (its title bar, the History list and its
// filters), by the part of their style keys that names them. Their entries go with the page's own
// chunk; the others are a chunk of their own that the window fetches after its first rows and
// before it draws any view, dialog or drawer (src/styles/laterStyles.ts), so the first page neither
// loads nor reads them.
export const FIRST_PAGE_COMPONENTS = Object.freeze([
  'ant-design-icons', 'Shared', 'Wave-Wave', 'Button-Button', 'Badge-Badge', 'Dropdown-Dropdown', 'Input-Shared',
  'Input-Component', 'Modal-Modal', 'Popover-Popover', 'Segmented-Segmented', 'Select-Select', 'Switch-Switch',
  'Tag-Tag', 'Tooltip-Tooltip',
]);

// `entries` as the first page's ({first}) and the others ({later}), each sorted by key.
export function splitStyleCache(entries) {
  const first = {};
  const later = {};
  for (const key of Object.keys(entries).sort()) {
    // "style%<theme hash>%<component>%<class prefix>%<icon prefix>"
    const component = key.split('%')[2];
    (FIRST_PAGE_COMPONENTS.includes(component) ? first : later)[key] = entries[key];
  }
  return { first, later };
}

// The child: a DOM as the window has one, then the sample in every theme, as JSON on stdout.
async function renderAll(file) {
  const { Window } = await import('happy-dom');
  const window = new Window({ url: 'http://localhost/', width: 1024, height: 768 });
  for (const name of ['window', 'document', 'navigator', 'location', 'getComputedStyle', 'matchMedia',
    'requestAnimationFrame', 'cancelAnimationFrame']) {
    const value = name === 'window' ? window : window[name];
    globalThis[name] = typeof value === 'function' ? value.bind(window) : value;
  }
  for (const name of Object.getOwnPropertyNames(window)) {
    if (/^[A-Z]/.test(name) && !(name in globalThis)) globalThis[name] = window[name];
  }
  const sample = await import(pathToFileURL(file).href);
  // Popups open on timers and animation frames: a render is complete once the count of its cache
  // entries has stayed the same for a while.
  const settle = async (size) => {
    for (let last = -1, same = 0; same < 4;) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      const now = size();
      same = now === last ? same + 1 : 0;
      last = now;
    }
  };
  const renders = [];
  for (const variant of sample.variants) renders.push(await sample.render(variant, settle));
  await new Promise((resolve) => process.stdout.write(JSON.stringify(renders), resolve));
  await window.happyDOM.abort();
  window.close();
}

if (process.argv[1] && path.resolve(process.argv[1]) === SELF && process.argv[2] === '--render') {
  // A promise chain, not a top-level wait: the tests' runner loads this module synchronously.
  renderAll(process.argv[3]).then(() => process.exit(0), (error) => {
    console.error(error?.stack ?? String(error));
    process.exit(1);
  });
}
