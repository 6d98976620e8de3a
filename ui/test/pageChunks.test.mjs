import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';

const ui = componentSuite('src/chunks/runtime.js');

// The links the loader put into the document head, as "rel file".
const links = () => [...document.head.querySelectorAll('link')].map((l) => `${l.rel} ${l.href.split('/').pop()}`);

// Fires `type` on the head's links whose file is one of `files`.
function answer(type, files) {
  for (const link of document.head.querySelectorAll('link')) {
    if (files.includes(link.href.split('/').pop())) link.dispatchEvent(new Event(type));
  }
}

describe('page chunks fetched ahead', () => {
  it('fetches every chunk and stylesheet of a page without running it, and settles once each has come or failed', async () => {
    document.head.replaceChildren();
    const page = { file: 'View-AAAA1111.js', deps: ['shared-BBBB2222.js'], css: ['View-CCCC3333.css'] };
    let settled = false;
    const fetched = ui.lib.fetchPage(page).then(() => {
      settled = true;
    });
    assert.deepEqual(links().sort(), ['modulepreload View-AAAA1111.js', 'modulepreload shared-BBBB2222.js', 'stylesheet View-CCCC3333.css']);
    // A module preload fetches and parses a module; only an import runs it.
    assert.ok(document.head.querySelectorAll('script').length === 0);
    answer('load', ['shared-BBBB2222.js', 'View-CCCC3333.css']);
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(settled, false, 'the page module has not come yet');
    // A failed fetch does not hold the queue: the opening that runs the page reports it.
    answer('error', ['View-AAAA1111.js']);
    await fetched;
    assert.equal(settled, true);
    // Asked again, nothing is fetched twice and it settles at once.
    await ui.lib.fetchPage(page);
    assert.equal(links().length, 3);
  });

  it('settles at once for a build without the page', async () => {
    document.head.replaceChildren();
    await ui.lib.fetchPage(null);
    assert.deepEqual(links(), []);
  });
});
