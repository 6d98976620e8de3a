import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, rm, utimes, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadSource } from '../testing/load.mjs';

const UI_DIR = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
// A folder of its own for each run, so that parallel runs never share it.
const FIXTURE = path.join('node_modules', '.cache', 'tovaline-tests', `load-fixture-${process.pid}-${Date.now()}`);
// Each file written an hour ago, a second later than the one before: older than the bundling, as
// sources mostly are (a bundle made from a file written just before it is not kept), with a time
// of its own for each writing.
let written = Date.now() - 3_600_000;
async function write(relative, text) {
  const file = path.join(UI_DIR, FIXTURE, relative);
  await writeFile(file, text);
  written += 1000;
  await utimes(file, new Date(written), new Date(written));
}

describe('a module loaded for the tests', () => {
  after(() => rm(path.join(UI_DIR, FIXTURE), { recursive: true, force: true }));

  it('is bundled again whenever what it was made from changes', async () => {
    await mkdir(path.join(UI_DIR, FIXTURE, 'node_modules', 'pkg'), { recursive: true });
    await write('entry.ts', "import { part } from './part';\nimport { other } from './other';\nimport { pkg } from 'pkg';\nexport const value = `${part} ${other} ${pkg}`;\n");
    await write('part.ts', "export const part = 'part-1';\n");
    await mkdir(path.join(UI_DIR, FIXTURE, 'other'));
    await write('other/index.js', "export const other = 'other-folder';\n");
    await write('node_modules/pkg/package.json', JSON.stringify({ name: 'pkg', main: 'a.js' }));
    await write('node_modules/pkg/a.js', "exports.pkg = 'pkg-a';\n");
    await write('node_modules/pkg/b.js', "exports.pkg = 'pkg-b';\n");
    const entry = path.join(FIXTURE, 'entry.ts');
    const steps = [
      ['the first load', null, 'part-1 other-folder pkg-a'],
      ['a load with nothing changed', null, 'part-1 other-folder pkg-a'],
      ['a source it imports', () => write('part.ts', "export const part = 'part-2';\n"), 'part-2 other-folder pkg-a'],
      ['a source rewritten as it was', () => write('part.ts', "export const part = 'part-2';\n"), 'part-2 other-folder pkg-a'],
      ['a file added that an import now resolves to', () => write('other.js', "export const other = 'other-file';\n"), 'part-2 other-file pkg-a'],
      ['a package manifest', () => write('node_modules/pkg/package.json', JSON.stringify({ name: 'pkg', main: 'b.js' })), 'part-2 other-file pkg-b'],
      ['a package file', () => write('node_modules/pkg/b.js', "exports.pkg = 'pkg-b2';\n"), 'part-2 other-file pkg-b2'],
      ['the file an import resolved to removed', () => rm(path.join(UI_DIR, FIXTURE, 'other.js')), 'part-2 other-folder pkg-b2'],
    ];
    for (const [what, change, expected] of steps) {
      await change?.();
      const { value } = await loadSource(entry);
      assert.equal(value, expected, what);
    }
  });
});
