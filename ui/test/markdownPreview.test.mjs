import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';

const ui = componentSuite('testing/markdownEntry.ts', { windowGlobals: ['HTMLAnchorElement'] });

const OPEN_URL = 'plugin:opener|open_url';

function openerShell(answer = () => null) {
  return scriptedShell({ [OPEN_URL]: answer });
}

// The rendered answer's element.
function preview(source, shell = openerShell()) {
  const view = ui.render(shell, ui.h(ui.lib.MarkdownPreview, { source }));
  const root = view.container.querySelector('.markdown-preview');
  assert.ok(root, 'the preview is drawn');
  return { view, root, shell };
}

// The rendered HTML of an answer, parsed into a detached element.
function parsed(source) {
  const holder = document.createElement('div');
  holder.innerHTML = ui.lib.renderMarkdown(source);
  return holder;
}

describe('Markdown of an answer', () => {
  it('renders headings, lists, emphasis, quotations, tables and code', () => {
    const cases = [
      ['# Title\n\ntext', 'h1', 'Title'],
      ['### Third', 'h3', 'Third'],
      ['- one\n- two', 'ul > li:nth-child(2)', 'two'],
      ['1. first\n2. second', 'ol > li:first-child', 'first'],
      ['some **bold** words', 'p > strong', 'bold'],
      ['> quoted', 'blockquote > p', 'quoted'],
      ['| a | b |\n|---|---|\n| 1 | 2 |', 'table td:last-child', '2'],
      ['call `f(x) < 3` now', 'p > code', 'f(x) < 3'],
      ['```js\nif (a < b && c) {}\n```', 'pre > code.language-js', 'if (a < b && c) {}\n'],
      ['    indented code', 'pre > code', 'indented code\n'],
    ];
    for (const [source, selector, text] of cases) {
      const found = parsed(source).querySelector(selector);
      assert.ok(found, `${JSON.stringify(source)}: ${selector}`);
      assert.equal(found.textContent, text, source);
    }
  });

  it('shows raw HTML as the text it is, never as elements', () => {
    const source = '<script>alert(1)</script>\n\nsee <b onclick="x()">this</b> <img src=x onerror=alert(2)>\n\n<iframe src="https://example.com"></iframe>';
    const { root } = preview(source);
    for (const tag of ['script', 'b', 'img', 'iframe']) assert.equal(root.querySelector(tag), null, tag);
    assert.match(root.textContent, /<script>alert\(1\)<\/script>/);
    assert.match(root.textContent, /see <b onclick="x\(\)">this<\/b> <img src=x onerror=alert\(2\)>/);
    assert.equal(root.querySelectorAll('[onclick], [onerror]').length, 0);
  });

  it('fetches no image: an image is left as a link to it', () => {
    const root = parsed('![chart](https://example.com/chart.png)');
    assert.equal(root.querySelector('img'), null);
    assert.equal(root.querySelector('a').getAttribute('href'), 'https://example.com/chart.png');
  });
});

describe('math in an answer', () => {
  it('typesets formulas between dollar signs and leaves prices as text', () => {
    // [source, inline formulas, display formulas, the TeX sources KaTeX annotates]
    const cases = [
      ['the area is $\\pi r^2$.', 1, 0, ['\\pi r^2']],
      ['$$\n\\frac{a}{b}\n$$', 0, 1, ['\\frac{a}{b}']],
      ['$$ e^{i\\pi} + 1 = 0 $$', 0, 1, ['e^{i\\pi} + 1 = 0']],
      ['before\n$$\nx = 1\n\ny = 2\n$$\nafter', 0, 1, ['x = 1\n\ny = 2']],
      ['so $$E = mc^2$$ holds', 0, 1, ['E = mc^2']],
      ['$a$ and $b$', 2, 0, ['a', 'b']],
      ['it costs $5 and $10 today', 0, 0, []],
      ['a lone $ sign', 0, 0, []],
      ['$ x $ has spaces inside', 0, 0, []],
      ['an escaped \\$x$ stays', 0, 0, []],
      ['`$x$` in code', 0, 0, []],
      ['```\n$$\nx\n$$\n```', 0, 0, []],
    ];
    for (const [source, inline, display, tex] of cases) {
      const root = parsed(source);
      const all = root.querySelectorAll('.katex');
      const shown = root.querySelectorAll('.katex-display');
      assert.equal(shown.length, display, `${JSON.stringify(source)}: display formulas`);
      assert.equal(all.length - shown.length, inline, `${JSON.stringify(source)}: inline formulas`);
      const annotated = [...root.querySelectorAll('annotation[encoding="application/x-tex"]')].map((a) => a.textContent);
      assert.deepEqual(annotated, tex, source);
    }
    // Text around a display formula stays in its paragraphs.
    const around = parsed('before\n$$\nx\n$$\nafter');
    assert.deepEqual([...around.querySelectorAll('p')].map((p) => p.textContent), ['before', 'after']);
  });

  it('shows a formula that does not parse as its source instead of failing', () => {
    const root = parsed('broken $\\frac{1}{$ here and $x^$');
    const errors = root.querySelectorAll('.katex-error');
    assert.equal(errors.length, 2);
    assert.equal(errors[0].textContent, '\\frac{1}{');
    assert.equal(errors[1].textContent, 'x^');
    assert.match(root.querySelector('p').textContent, /^broken .* here and /);
  });

  it('keeps formulas from making links or markup', () => {
    const root = parsed('$\\href{javascript:alert(1)}{x}$ and $\\htmlClass{evil}{y}$');
    assert.equal(root.querySelector('a'), null);
    assert.equal(root.querySelector('.evil'), null);
  });
});

describe('links of an answer', () => {
  it('opens web and mail links through the system opener without navigating', async () => {
    const cases = [
      ['[the site](https://example.com/a?b=1&c=2)', 'https://example.com/a?b=1&c=2'],
      ['plain http://example.org/path here', 'http://example.org/path'],
      ['<https://example.net/x>', 'https://example.net/x'],
      ['[write](mailto:someone@example.com)', 'mailto:someone@example.com'],
      ['[upper](HTTPS://EXAMPLE.COM/)', 'HTTPS://EXAMPLE.COM/'],
    ];
    for (const [source, url] of cases) {
      const { view, root, shell } = preview(source);
      const link = root.querySelector('a');
      assert.equal(link.getAttribute('target'), '_blank', source);
      const before = window.location.href;
      const notCancelled = ui.tl.fireEvent.click(link);
      assert.equal(notCancelled, false, `${source}: the click's own navigation is cancelled`);
      await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf(OPEN_URL), [{ url }], source));
      assert.equal(window.location.href, before);
      view.unmount();
    }
  });

  it('opens the link of a click on text inside it, once', async () => {
    const { root, shell } = preview('[**bold** link](https://example.com/)');
    ui.tl.fireEvent.click(root.querySelector('a strong'));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf(OPEN_URL).length, 1));
    assert.deepEqual(shell.argsOf(OPEN_URL), [{ url: 'https://example.com/' }]);
  });

  it('keeps other links inert', async () => {
    const cases = [
      '[run](javascript:alert(1))',
      '[run](JavaScript:alert(1))',
      '<javascript:alert(1)>',
      '[data](data:text/html;base64,PHNjcmlwdD4=)',
      '[vb](vbscript:msgbox)',
      '[file](file:///etc/passwd)',
      '[page](/index.html)',
      '[here](#top)',
      '[rel](other.html)',
      '[call](tel:123)',
    ];
    for (const source of cases) {
      const { view, root, shell } = preview(source);
      for (const a of root.querySelectorAll('a')) {
        const href = a.getAttribute('href');
        assert.ok(href === null, `${source}: no address on the link (${href})`);
        ui.tl.fireEvent.click(a);
      }
      assert.equal(root.querySelectorAll('[href]').length, 0, source);
      const before = window.location.href;
      // A click on the text itself either.
      ui.tl.fireEvent.click(root.querySelector('p'));
      await new Promise((resolve) => setTimeout(resolve, 0));
      assert.deepEqual(shell.argsOf(OPEN_URL), [], source);
      assert.equal(window.location.href, before, source);
      view.unmount();
    }
  });

  it('survives the opener refusing a link', async () => {
    const refusals = [];
    const onRejection = (reason) => refusals.push(reason);
    process.on('unhandledRejection', onRejection);
    try {
      const { root, shell } = preview('[x](https://example.com/)', openerShell(() => {
        throw 'not allowed';
      }));
      ui.tl.fireEvent.click(root.querySelector('a'));
      await ui.tl.waitFor(() => assert.equal(shell.argsOf(OPEN_URL).length, 1));
      await new Promise((resolve) => setTimeout(resolve, 0));
      assert.deepEqual(refusals, []);
      assert.ok(root.querySelector('a'));
    } finally {
      process.off('unhandledRejection', onRejection);
    }
  });
});

describe('an answer while the renderer loads', () => {
  const plainOf = (view) => view.container.querySelector('.assistant-markdown-plain');

  it('shows the plain text until the renderer is there, then the rendered answer', async () => {
    const pending = deferred();
    const load = () => pending.promise;
    const shell = openerShell();
    const view = ui.render(shell, ui.h(ui.lib.AssistantMarkdown, { source: '# Title\n\n<b>x</b>', load }));
    const plain = plainOf(view);
    assert.ok(plain);
    assert.equal(plain.textContent, '# Title\n\n<b>x</b>');
    assert.equal(plain.style.whiteSpace, 'pre-wrap');
    assert.equal(view.container.querySelector('h1, b'), null);
    // A streamed answer grows while the renderer is on its way.
    view.rerender(ui.inEnglish(ui.lib.createClient(shell), ui.h(ui.lib.AssistantMarkdown, { source: '# Title\n\n<b>x</b> more', load })));
    assert.equal(plainOf(view).textContent, '# Title\n\n<b>x</b> more');
    pending.resolve({ default: ui.lib.MarkdownPreview });
    await ui.tl.waitFor(() => assert.equal(view.container.querySelector('.markdown-preview h1')?.textContent, 'Title'));
    assert.equal(plainOf(view), null);
    assert.equal(view.container.querySelector('b'), null);
  });

  it('keeps the plain text when the renderer cannot be loaded', async () => {
    const failed = deferred();
    const view = ui.render(openerShell(), ui.h(ui.lib.AssistantMarkdown, { source: '- a\n- b', load: () => failed.promise }));
    failed.reject(new Error('chunk missing'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    assert.equal(plainOf(view).textContent, '- a\n- b');
    assert.equal(view.container.querySelector('ul'), null);
  });
});
