import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { folderCycles, folderGraph, importSpecifiers, ruleBreaks } from '../testing/sourceFolders.mjs';

const SRC = path.join(path.dirname(path.dirname(fileURLToPath(import.meta.url))), 'src');

// What the folders at the bottom may lean on. Every text is in i18n, which imports no other
// folder; the command client speaks to the shell and names its errors, and knows no feature; the
// shared widgets (views) and the record basics every list shares (records) know no feature and no
// screen; the library and loader chunks import nothing of ours. The layer roots and the pages
// compose everything and are composed by nothing but the entry.
const RULES = {
  mayImport: {
    shell: [],
    i18n: [],
    chunks: [],
    client: ['shell', 'i18n'],
    views: ['shell', 'i18n', 'chunks', 'client', 'quit'],
    records: ['shell', 'i18n', 'chunks', 'client', 'quit', 'views'],
    quit: ['i18n'],
  },
  importedBy: {
    layers: ['.'],
    pages: ['.'],
    screens: ['pages', 'layers', '.'],
  },
};

describe('imports between the source folders', () => {
  it('form no cycle', () => {
    const cycles = folderCycles(folderGraph(SRC));
    assert.deepEqual(cycles.map((c) => `${c.folders.join(', ')}:\n  ${c.round.join('\n  ')}`), []);
  });

  it('keep the client, the texts, the shared widgets and the record basics below the features', () => {
    assert.deepEqual(ruleBreaks(folderGraph(SRC), RULES), []);
  });
});

describe('the import reader', () => {
  let root;
  const write = async (file, text) => {
    await mkdir(path.dirname(path.join(root, file)), { recursive: true });
    await writeFile(path.join(root, file), text);
  };
  before(async () => {
    root = await mkdtemp(path.join(tmpdir(), 'tovaline-folders-'));
  });
  after(async () => {
    await rm(root, { recursive: true, force: true });
  });

  it('reads every kind of import and nothing in comments or strings', () => {
    const text = [
      "import a from './a';",
      'import {',
      '  b,',
      '  type C,',
      "} from '../b/c';",
      "import type { D } from '../d';",
      "export * from '../e';",
      "export { f } from \"../f\";",
      "import '../g/style.css';",
      "const h = () => import('../h/view');",
      "// import x from '../comment';",
      "const s = 'import y from \"../string\"';",
      "export const from = '../not-an-import';",
    ].join('\n');
    assert.deepEqual(importSpecifiers(text).map((i) => `${i.line} ${i.spec}`).sort(), [
      '1 ./a', '2 ../b/c', '6 ../d', '7 ../e', '8 ../f', '9 ../g/style.css', '10 ../h/view',
    ].sort());
  });

  it('finds a cycle through several folders and the imports that make it', async () => {
    await write('src/a/one.ts', "import { two } from '../b/two';\n");
    await write('src/b/two.ts', "import type { Three } from '../c/three';\nexport const two = 2;\n");
    await write('src/c/three.tsx', "import '../a/style.css';\nexport type Three = 3;\n");
    await write('src/a/style.css', '');
    await write('src/d/four.ts', "import { two } from '../b/two';\n");
    await write('src/index.ts', "import { two } from './b/two';\n");
    const cycles = folderCycles(folderGraph(path.join(root, 'src')));
    assert.deepEqual(cycles, [{
      folders: ['a', 'b', 'c'],
      round: [
        'a → b (a/one.ts:1 → ../b/two)',
        'b → c (b/two.ts:1 → ../c/three)',
        'c → a (c/three.tsx:1 → ../a/style.css)',
      ],
    }]);
  });

  it('names each import that a rule forbids', async () => {
    await write('src2/client/x.ts', "import { y } from '../feature/y';\nimport { t } from '../i18n/t';\n");
    await write('src2/feature/y.ts', "import { s } from '../screens/s';\nexport const y = 1;\n");
    await write('src2/i18n/t.ts', 'export const t = 1;\n');
    await write('src2/screens/s.ts', 'export const s = 1;\n');
    const graph = folderGraph(path.join(root, 'src2'));
    assert.deepEqual(folderCycles(graph), []);
    assert.deepEqual(ruleBreaks(graph, RULES), [
      'client may not import feature: client/x.ts:1 → ../feature/y',
      'screens is not for feature: feature/y.ts:1 → ../screens/s',
    ]);
  });
});
