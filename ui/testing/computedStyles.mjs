// Test support for the tests of the style shortcuts (testing/styleRules.mjs, styleValues.mjs): every
// element's computed style read in full, and the main window's first page drawn with the component
// library's styles, as the page to compare them on.
import assert from 'node:assert/strict';
import * as PropertySymbol from 'happy-dom/lib/PropertySymbol.js';
import { scriptedShell } from './shell.mjs';

// Every property of every element's computed style, in document order. `alone`: each element
// computed with its ancestors (nothing kept from another reading); otherwise once the ancestors are
// kept, so that each computation has the element alone to match the rules against.
export function everyComputedStyle({ alone = false } = {}) {
  const out = [];
  document[PropertySymbol.clearComputedStyleCache]();
  for (const element of document.querySelectorAll('*')) {
    if (alone) document[PropertySymbol.clearComputedStyleCache]();
    const style = window.getComputedStyle(element);
    const properties = {};
    for (let i = 0; i < style.length; i++) {
      const name = style.item(i);
      properties[name] = `${style.getPropertyValue(name)}${style.getPropertyPriority(name) ? ' !important' : ''}`;
    }
    out.push({ element: element.outerHTML.slice(0, 120), properties, order: Object.keys(properties).join() });
  }
  return out;
}

// The main window's first page with three records in `theme`, once its rows are drawn, with the
// library's rules on the page; returns the rendered view.
export async function drawFirstPage(ui, theme) {
  ui.tl.cleanup();
  document.head.innerHTML = '';
  document.body.innerHTML = '';
  const records = Array.from({ length: 3 }, (_, n) => ({
    id: `img-${n}`, result: `recognised text ${n}`, timestamp: 1_700_000_000_000 - n * 1000, clipboardManuallySaved: true,
    clipboardCollected: false, lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false,
    hasAnnotation: false, versions: [], tagIds: [],
  }));
  const shell = scriptedShell({
    load_settings: () => ({ language: 'en_US', theme, accent_color: 'emerald', surface_style: 'classic' }),
    query_active_history: () => ({ items: records, nextCursor: null, total: records.length }),
    query_record_pins: () => [],
    get_available_filter_tags: () => [],
    list_tags: () => [],
  });
  const view = ui.tl.render(ui.h(ui.lib.ClientContext.Provider, { value: ui.lib.createClient(shell) }, ui.h(ui.lib.App)));
  await ui.tl.waitFor(() => assert.equal(document.querySelectorAll('[data-record-id]').length, records.length));
  const sheets = [...document.querySelectorAll('style')].map((style) => style.sheet?.cssRules.length ?? 0);
  assert.ok(sheets.reduce((a, b) => a + b, 0) > 500, `the library's rules are on the page (${sheets})`);
  return view;
}
