import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import * as PropertySymbol from 'happy-dom/lib/PropertySymbol.js';
import { componentSuite } from '../testing/component.mjs';
import { drawFirstPage, everyComputedStyle } from '../testing/computedStyles.mjs';
import { installRuleFilter } from '../testing/styleRules.mjs';
import { installValueMemo } from '../testing/styleValues.mjs';

const ui = componentSuite('testing/mainWindowPageEntry.ts', {
  windowGlobals: ['HTMLBodyElement', 'HTMLHtmlElement', 'HTMLDivElement', 'HTMLAnchorElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

function setShortcuts(on) {
  installRuleFilter(on);
  installValueMemo(on);
}

// Every element's computed style with happy-dom's own steps only (`shortcuts` false) or with every
// shortcut of the test environment (see everyComputedStyle for `alone`).
function computedStyles(shortcuts, alone) {
  setShortcuts(shortcuts);
  try {
    return everyComputedStyle({ alone });
  } finally {
    setShortcuts(true);
  }
}

// Happy-dom's own styles, then the test environment's `passes` times each way: a second pass reads
// every declaration from the memo the first has filled.
function sameEitherWay(passes = 2) {
  let own;
  for (const alone of [true, false]) {
    own = computedStyles(false, alone);
    for (let pass = 1; pass <= passes; pass++) {
      const fast = computedStyles(true, alone);
      assert.equal(fast.length, own.length);
      for (let i = 0; i < own.length; i++) assert.deepEqual(fast[i], own[i], `${own[i].element} (${alone ? 'alone' : 'below kept ancestors'}, pass ${pass})`);
    }
  }
  return own;
}

const styleOf = (selector) => {
  document[PropertySymbol.clearComputedStyleCache]();
  return window.getComputedStyle(document.querySelector(selector));
};

// The same declarations under parents of different font sizes (lengths in em are turned into pixels
// in place), shorthands, priorities, variables with fallbacks and nesting, inherited values, and the
// selector shapes the rule filter judges by more than their last compound.
const SHEET = `
  :root { --gap: 3px; --tone: rgb(1, 2, 3); --edge: 1px solid var(--tone); }
  .small { font-size: 10px; }
  .large { font-size: 20px; }
  .pad { padding: 2em 1em; margin: 0.5em auto; border: var(--edge); }
  .pad.strong { padding-left: 7px !important; }
  .pad > .strong { padding-left: 9px; }
  .mix { font: italic 700 1.5em/2 serif; background: rgb(9, 9, 9) url("x.png") no-repeat; color: var(--missing, var(--tone)); }
  .mix { gap: var(--gap); text-indent: calc(var(--gap) + 1em); }
  :where(.scope).target { letter-spacing: 1px; }
  :where(.scope).target:not(.off) { word-spacing: 2px; }
  :is(.one, .two).target { margin-top: 30px; }
  :where(.elsewhere).target { z-index: 3; }
  .frame > * { outline-width: 2px; }
  .frame [class^="ta"] { opacity: 0.5; }
  .frame .target { cursor: pointer; }
  .nowhere > * { visibility: hidden; }
  .nowhere [class^="ta"] { display: none; }
  :where(.nowhere) .target { display: none; }
`;

const FIXTURE = `
  <div class="small frame"><p class="pad mix strong">a</p><span class="scope target one">b<i class="target two">c</i></span></div>
  <div class="large"><p class="pad mix" data-n="d">d</p><p class="pad"><b class="strong" style="margin: 1em; color: var(--tone)">e</b></p></div>
  <section class="frame"><div><em class="target scope off">f</em></div></section>
`;

describe('the computed styles of the test environment with every shortcut', () => {
  it('are those of happy-dom for every element, for lengths, shorthands, variables and selector shapes', () => {
    ui.tl.cleanup();
    document.head.innerHTML = `<style>${SHEET}</style>`;
    document.body.innerHTML = FIXTURE;
    sameEitherWay();
    // And the rules do apply: the comparison is not between two empty styles.
    assert.equal(styleOf('.small .pad').paddingTop, '20px');
    assert.equal(styleOf('.large .pad').paddingTop, '40px');
    assert.equal(styleOf('.small .pad').paddingLeft, '7px');
    assert.equal(styleOf('.large .pad.mix').paddingLeft, '20px');
    assert.equal(styleOf('b.strong').paddingLeft, '9px');
    assert.equal(styleOf('.mix').gap, '3px');
    assert.equal(styleOf('span.target').letterSpacing, '1px');
    assert.equal(styleOf('span.target').wordSpacing, '2px');
    assert.equal(styleOf('em.target').wordSpacing, '');
    assert.equal(styleOf('i.target').marginTop, '30px');
    assert.equal(styleOf('span.target').zIndex, '');
    assert.equal(styleOf('.frame > p').outlineWidth, '2px');
    assert.equal(styleOf('em.target').outlineWidth, '');
    assert.equal(styleOf('em.target').opacity, '0.5');
    assert.equal(styleOf('em.target').cursor, 'pointer');
    assert.equal(styleOf('em.target').display, '');
  });

  it('follow a change of a class, a style attribute or a sheet', () => {
    ui.tl.cleanup();
    document.head.innerHTML = `<style>${SHEET}</style>`;
    document.body.innerHTML = FIXTURE;
    const first = document.querySelector('.small');
    const changes = [
      ['a parent\'s font size', () => { first.className = 'large frame'; }],
      ['an ancestor\'s class the filter reads', () => first.classList.add('nowhere')],
      ['a scope class the filter reads', () => document.querySelector('em.target').classList.remove('scope')],
      ['a style attribute', () => document.querySelector('b.strong').setAttribute('style', 'padding: 3em; color: var(--nothing, rgb(4, 5, 6))')],
      ['a sheet added', () => document.head.insertAdjacentHTML('beforeend', '<style>.pad { padding: 1.25em; } :root { --tone: rgb(7, 7, 7); }</style>')],
      ['the element moved', () => document.querySelector('section.frame').append(document.querySelector('[data-n="d"]'))],
    ];
    for (const [what, change] of changes) {
      change();
      try {
        sameEitherWay();
      } catch (error) {
        error.message = `${what}: ${error.message}`;
        throw error;
      }
    }
    assert.equal(styleOf('.nowhere > p').visibility, 'hidden');
    assert.equal(styleOf('.nowhere span.target').display, 'none');
    assert.equal(styleOf('[data-n="d"]').paddingTop, '30px');
    assert.equal(styleOf('b.strong').color, 'rgb(4, 5, 6)');
  });

  it('are those of happy-dom on the main window\'s first page, with the component library\'s styles', async () => {
    const view = await drawFirstPage(ui, 'light');
    // One pass each way: the page's many elements share most of their declarations already.
    const styles = sameEitherWay(1);
    assert.ok(styles.length > 100);
    assert.ok(styles.some(({ properties }) => Object.keys(properties).some((name) => name.startsWith('--ant-'))));
    assert.ok(styles.some(({ properties }) => Object.values(properties).some((value) => /^\d+(\.\d+)?px$/.test(value))));
    view.unmount();
  });
});
