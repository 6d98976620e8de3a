// Runs several test files of test/ in this one process, so that the page environment's packages are
// loaded once rather than once per file. Each file is a suite named after it (a failure names its
// file and its case), loaded synchronously while its suite is built so that its top-level hooks and
// tests stay its own, and run as if alone:
//   - the environment variables it sets while loading hold during its own tests only;
//   - the modules it bundles from src/ are its own copies (testing/load.mjs), never another file's;
//   - the testing library's `screen`, whose queries are bound to the document of the first page
//     environment the process set up, is bound to the file's own document;
//   - React's DOM renderer, which looks for a DOM once when first loaded, is loaded here inside a
//     page environment, as a component file loads it, never first by a file without one.
//
//   node --test-reporter=spec testing/run_files.mjs FILE...
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, beforeEach, describe } from 'node:test';
import { installDom } from './dom.mjs';
import { setLoadScope } from './load.mjs';

const require = createRequire(import.meta.url);

{
  const dom = installDom();
  await import('react-dom');
  await import('react-dom/client');
  await import('@testing-library/react');
  await dom.close();
}

function environmentChanges(from, to) {
  const changes = new Map();
  for (const name of new Set([...Object.keys(from), ...Object.keys(to)])) {
    if (from[name] !== to[name]) changes.set(name, to[name]);
  }
  return changes;
}

function applyEnvironment(changes) {
  for (const [name, value] of changes) {
    if (value === undefined) delete process.env[name];
    else process.env[name] = value;
  }
}

// `screen` keeps its object; its queries are bound again whenever the document has changed.
let screenBody = null;
function bindScreen() {
  const body = globalThis.document?.body;
  if (!body || body === screenBody) return;
  let dom;
  try {
    dom = require('@testing-library/dom');
  } catch {
    return;
  }
  Object.assign(dom.screen, dom.getQueriesForElement(body));
  screenBody = body;
}

const files = process.argv.slice(2);
files.forEach((file, index) => {
  const name = path.basename(file);
  describe(name, () => {
    const outside = { ...process.env };
    let own = new Map();
    let restore = new Map();
    before(() => {
      setLoadScope(String(index + 1));
      applyEnvironment(own);
    });
    setLoadScope(String(index + 1));
    require(path.resolve(file));
    own = environmentChanges(outside, process.env);
    restore = new Map([...own.keys()].map((key) => [key, outside[key]]));
    applyEnvironment(restore);
    // After the file's own hooks have set up its page environment.
    before(bindScreen);
    beforeEach(bindScreen);
    after(() => {
      applyEnvironment(restore);
      setLoadScope('');
    });
  });
});
