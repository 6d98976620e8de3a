// Test support: bundles a TypeScript module of src/ for Node (esbuild, as the build does) and
// imports it. React, the testing library and happy-dom stay external, so the module and the test
// share one React.
import { createHash } from 'node:crypto';
import { mkdir, rename, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import * as esbuild from 'esbuild';
import { NODE_BUNDLE } from '../styleCache.mjs';

const UI_DIR = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
// Inside ui/ so that the bundle's bare imports resolve to ui/node_modules.
const OUT_DIR = path.join(UI_DIR, 'node_modules', '.cache', 'tovaline-tests');

// `production`: the module's packages built as the application builds them (the component library
// names its style classes and cache keys differently outside production).
export async function loadSource(relativePath, { production = false } = {}) {
  const entry = path.join(UI_DIR, relativePath);
  const result = await esbuild.build({
    ...NODE_BUNDLE,
    entryPoints: [entry],
    external: ['react', 'react/*', 'react-dom', 'react-dom/*', '@testing-library/*', 'happy-dom'],
    define: { 'process.env.NODE_ENV': production ? '"production"' : '"test"', __TOVALINE_VIEWS__: 'undefined' },
  });
  const code = result.outputFiles[0].text;
  const name = `${path.basename(relativePath).replace(/\W/g, '_')}-${createHash('sha256').update(code).digest('hex').slice(0, 12)}.mjs`;
  await mkdir(OUT_DIR, { recursive: true });
  const file = path.join(OUT_DIR, name);
  // Written aside and renamed: test files run in parallel and must never import a half-written file.
  const temporary = `${file}.${process.pid}.tmp`;
  await writeFile(temporary, code);
  await rename(temporary, file);
  return import(pathToFileURL(file).href + (loadScope ? `?scope=${loadScope}` : ''));
}

// Set by testing/run_files.mjs for the file whose suite runs: the same entry bundled for two files
// of one process is two modules, as it is when each file has a process of its own.
let loadScope = '';
export function setLoadScope(scope) {
  loadScope = scope;
}
