import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import * as PropertySymbol from 'happy-dom/lib/PropertySymbol.js';
import { componentSuite } from '../testing/component.mjs';
import { drawFirstPage, everyComputedStyle } from '../testing/computedStyles.mjs';
import { installRuleFilter } from '../testing/styleRules.mjs';

const ui = componentSuite('testing/mainWindowPageEntry.ts', {
  windowGlobals: ['HTMLBodyElement', 'HTMLHtmlElement', 'HTMLDivElement', 'HTMLAnchorElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

// Every property of every element's computed style, computed afresh with happy-dom's own rule loop
// (`filter` false) or with the test environment's (true).
function computedStyles(filter) {
  installRuleFilter(filter);
  try {
    return everyComputedStyle();
  } finally {
    installRuleFilter(true);
  }
}

function sameEitherWay() {
  const own = computedStyles(false);
  const filtered = computedStyles(true);
  assert.equal(filtered.length, own.length);
  for (let i = 0; i < own.length; i++) assert.deepEqual(filtered[i], own[i], own[i].element);
  return filtered;
}

const styleOf = (selector) => window.getComputedStyle(document.querySelector(selector));

// The element's style computed now, not kept by happy-dom from before (its own cache does not see
// a rule inserted into a sheet), so that only what the filter keeps could make it stale.
function freshStyle(element) {
  document[PropertySymbol.clearComputedStyleCache]();
  return window.getComputedStyle(element);
}

// One rule of each shape a selector's last compound can take (tag, id, classes, attribute,
// pseudo-class, pseudo-element; alone, combined, in a list, nested in a media or supports rule).
const SHEET = `
  * { margin-top: 1px; }
  div { padding-top: 2px; }
  DIV.upper { padding-left: 3px; }
  #only { color: rgb(1, 2, 3); }
  .a { color: rgb(10, 0, 0); }
  .a.b { border-top-width: 4px; }
  .missing, .b { font-weight: 700; }
  .a .c { text-decoration: underline; }
  .a > span.c { letter-spacing: 2px; }
  .c + .d { word-spacing: 3px; }
  .c ~ .e { text-indent: 5px; }
  :where(.scope).a { opacity: 0.5; }
  .a:not(.b) { cursor: pointer; }
  :not(.a) > .c { font-style: italic; }
  [data-kind="x"] { z-index: 7; }
  span[data-kind] { z-index: 8; }
  .c::before { content: "x"; display: none; }
  .a:first-child { line-height: 20px; }
  input:checked { outline-style: solid; }
  circle.ring { stroke-width: 2px; }
  svg circle { fill: rgb(0, 9, 0); }
  @media (min-width: 100px) { .d { visibility: hidden; } .nowhere { display: none; } }
  @media (max-width: 10px) { .d { display: none; } }
  @supports (display: grid) { .e { display: grid; } }
  .1bad { color: red; }
  .hidden { display: none; }
`;

const FIXTURE = `
  <div id="only" class="a scope">
    <span class="c" data-kind="x">one</span>
    <span class="d">two</span>
    <p class="e upper">three</p>
  </div>
  <div class="  b \t a\nupper">
    <b class="c">four</b>
    <input type="checkbox" checked>
  </div>
  <svg><circle class="ring"></circle></svg>
`;

describe('the computed styles of the test environment', () => {
  it('are those of happy-dom for every element, for each shape of selector', () => {
    ui.tl.cleanup();
    document.head.innerHTML = `<style>${SHEET}</style>`;
    document.body.innerHTML = FIXTURE;
    sameEitherWay();
    // And the rules do apply: the comparison is not between two empty styles.
    assert.equal(styleOf('#only').color, 'rgb(1, 2, 3)');
    assert.equal(styleOf('.b').borderTopWidth, '4px');
    assert.equal(styleOf('.b').fontWeight, '700');
    assert.equal(styleOf('.d').visibility, 'hidden');
    assert.equal(styleOf('.e').display, 'grid');
    assert.equal(styleOf('span.c').letterSpacing, '2px');
    assert.equal(styleOf('div.upper').paddingLeft, '3px');
    assert.equal(styleOf('circle').strokeWidth, '2px');
  });

  it('follow a change of a class, a style attribute, a sheet or a rule at once', () => {
    ui.tl.cleanup();
    document.head.innerHTML = `<style>${SHEET}</style>`;
    document.body.innerHTML = FIXTURE;
    const two = document.querySelector('.d');
    // happy-dom gives a span no display of its own.
    assert.equal(freshStyle(two).display, '');
    const changes = [
      ['a class added', () => two.classList.add('hidden'), 'none'],
      ['the class taken away', () => two.classList.remove('hidden'), ''],
      ['a style attribute', () => two.setAttribute('style', 'display: block'), 'block'],
      ['the style attribute taken away', () => two.removeAttribute('style'), ''],
      ['a sheet added', () => document.head.insertAdjacentHTML('beforeend', '<style>.d { display: flex; }</style>'), 'flex'],
      ['the sheet\'s text', () => { document.head.lastElementChild.textContent = '.d { display: table; }'; }, 'table'],
      ['a rule inserted', () => document.head.lastElementChild.sheet.insertRule('span.d { display: list-item; }', 1), 'list-item'],
      ['the sheet taken away', () => document.head.lastElementChild.remove(), ''],
      ['the element moved', () => document.querySelector('#only').before(two), ''],
      ['a rule of its new place', () => document.head.firstElementChild.sheet.insertRule('body > .d { display: inline-block; }', 0), 'inline-block'],
    ];
    for (const [what, change, display] of changes) {
      // Read before each change, so that a kept result would be seen.
      freshStyle(two).display;
      change();
      assert.equal(freshStyle(two).display, display, what);
      sameEitherWay();
    }
  });

  it('are those of happy-dom on the main window\'s first page, with the component library\'s styles', async () => {
    const view = await drawFirstPage(ui, 'dark');
    const styles = sameEitherWay();
    assert.ok(styles.length > 100);
    assert.ok(styles.some(({ properties }) => Object.keys(properties).some((name) => name.startsWith('--ant-'))));
    view.unmount();
  });
});
