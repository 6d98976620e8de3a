// Test support: bundles a TypeScript module of src/ for Node (esbuild, as the build does) and
// imports it. React, the testing library and happy-dom stay external, so the module and the test
// share one React.
import { createHash } from 'node:crypto';
import { mkdir, readdir, readFile, rename, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import * as esbuild from 'esbuild';
import { NODE_BUNDLE } from '../styleCache.mjs';

const UI_DIR = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
// Inside ui/ so that the bundle's bare imports resolve to ui/node_modules.
const OUT_DIR = path.join(UI_DIR, 'node_modules', '.cache', 'tovaline-tests');

const sha256 = (data) => createHash('sha256').update(data).digest('hex');

// Written aside and renamed: test files run in parallel and must never read a half-written file.
async function writeWhole(file, data) {
  const temporary = `${file}.${process.pid}.tmp`;
  await writeFile(temporary, data);
  await rename(temporary, file);
}

// Most test files bundle an entry another file (often in another process) has bundled already, and
// each bundle takes esbuild most of a second of processor time. A bundle is kept with what it was
// made from: the size and modification time of every file esbuild read and of the package manifests
// (`package.json`) of every folder from those files' up to ui/, and the names in each of those
// folders (a file added, removed or renamed there could change what an import resolves to). It is
// used again only while all of these are as they were. A file's time has the resolution of the
// system's clock tick, so a file written again in the tick of its last writing, after esbuild read
// it, could keep its size and time; only a file last written shortly before the bundling began can
// be, so a bundle made from such a file is not kept (Git checks its index the same way). The
// options, the esbuild version, the packages' lock file and the type-script settings are part of
// the bundle's name.
const RACY_MS = 60_000;
const namesIn = async (relative) => sha256((await readdir(path.join(UI_DIR, relative))).sort().join('\n'));

async function same(record) {
  const [files, folders] = await Promise.all([
    Promise.all(record.inputs.map(([relative]) => stat(path.join(UI_DIR, relative)))),
    Promise.all(record.folders.map(([relative]) => namesIn(relative))),
  ]);
  return files.every((now, i) => now.size === record.inputs[i][1] && now.mtimeMs === record.inputs[i][2])
    && folders.every((hash, i) => hash === record.folders[i][1]);
}

// What a bundle was made from; null when a file of it was written too shortly before the bundling.
async function describeInputs(metafile, racyFrom) {
  const names = new Set(Object.keys(metafile.inputs));
  const folders = new Set();
  for (const relative of names) {
    for (let folder = path.dirname(relative); !folders.has(folder); folder = path.dirname(folder)) {
      folders.add(folder);
      if (folder === '.' || folder === '..' || folder.endsWith(`${path.sep}..`)) break;
    }
  }
  for (const folder of folders) {
    const manifest = path.join(folder, 'package.json');
    if (!names.has(manifest)) {
      try {
        await stat(path.join(UI_DIR, manifest));
        names.add(manifest);
      } catch {
        // No manifest there.
      }
    }
  }
  const [inputs, described] = await Promise.all([
    Promise.all([...names].map(async (relative) => {
      const now = await stat(path.join(UI_DIR, relative));
      return [relative, now.size, now.mtimeMs];
    })),
    Promise.all([...folders].map(async (folder) => [folder, await namesIn(folder)])),
  ]);
  if (inputs.some(([, , mtimeMs]) => mtimeMs >= racyFrom)) return null;
  return { inputs, folders: described };
}

// The bundle's file, made now or kept from an earlier run with the same inputs.
async function bundleFile(relativePath, options) {
  const settings = await Promise.all(['package-lock.json', 'tsconfig.json'].map((name) => readFile(path.join(UI_DIR, name)).catch(() => '')));
  const key = sha256(JSON.stringify({ esbuild: esbuild.version, entry: relativePath, options, settings: settings.map(String) }));
  const recordFile = path.join(OUT_DIR, `${path.basename(relativePath).replace(/\W/g, '_')}-${key.slice(0, 16)}.json`);
  try {
    const record = JSON.parse(await readFile(recordFile, 'utf8'));
    const file = path.join(OUT_DIR, record.bundle);
    await stat(file);
    if (await same(record)) return file;
  } catch {
    // No record, an unreadable one or a file of it gone: bundle again.
  }
  const racyFrom = Date.now() - RACY_MS;
  const result = await esbuild.build({ ...options, entryPoints: [path.join(UI_DIR, relativePath)], metafile: true });
  const code = result.outputFiles[0].text;
  const name = `${path.basename(relativePath).replace(/\W/g, '_')}-${sha256(code).slice(0, 12)}.mjs`;
  const file = path.join(OUT_DIR, name);
  await writeWhole(file, code);
  try {
    const inputs = await describeInputs(result.metafile, racyFrom);
    if (inputs !== null) await writeWhole(recordFile, JSON.stringify({ bundle: name, ...inputs }));
  } catch {
    // An input that cannot be described (gone while bundling): the bundle is used, never kept.
  }
  return file;
}

// `production`: the module's packages built as the application builds them (the component library
// names its style classes and cache keys differently outside production).
export async function loadSource(relativePath, { production = false } = {}) {
  await mkdir(OUT_DIR, { recursive: true });
  const file = await bundleFile(relativePath, {
    ...NODE_BUNDLE,
    external: ['react', 'react/*', 'react-dom', 'react-dom/*', '@testing-library/*', 'happy-dom'],
    define: { 'process.env.NODE_ENV': production ? '"production"' : '"test"', __TOVALINE_VIEWS__: 'undefined' },
  });
  return import(pathToFileURL(file).href + (loadScope ? `?scope=${loadScope}` : ''));
}

// Set by testing/run_files.mjs for the file whose suite runs: the same entry bundled for two files
// of one process is two modules, as it is when each file has a process of its own.
let loadScope = '';
export function setLoadScope(scope) {
  loadScope = scope;
}
