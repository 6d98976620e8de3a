// Test support for test/devTimeline.test.mjs, run as a process of its own: draws the main window's
// first page in a page environment, chooses a row, renders a list React warns of, and prints, as
// JSON, the document, the console's warnings and errors, and how often React used the
// developer-tool timeline. `kept` puts the console's `timeStamp` and `createTask` back before React
// loads (the page environment as it was without testing/devTimeline.mjs); `hidden` leaves the
// environment as the tests have it.
const mode = process.argv[2];
const own = { timeStamp: console.timeStamp, createTask: console.createTask };
const { installDom } = await import('./dom.mjs');
const { loadSource } = await import('./load.mjs');
const { drawFirstPage } = await import('./computedStyles.mjs');

const calls = { timeStamp: 0, createTask: 0, measure: 0 };
if (mode === 'kept') {
  for (const name of ['timeStamp', 'createTask']) {
    console[name] = (...args) => {
      calls[name] += 1;
      return own[name].apply(console, args);
    };
  }
}
const measure = performance.measure;
performance.measure = (...args) => {
  calls.measure += 1;
  return measure.apply(performance, args);
};
const messages = [];
for (const level of ['error', 'warn']) console[level] = (...args) => messages.push([level, ...args.map(String)]);

const dom = installDom();
for (const name of ['HTMLBodyElement', 'HTMLHtmlElement', 'HTMLDivElement', 'HTMLAnchorElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent']) {
  globalThis[name] = dom.window[name];
}
const lib = await loadSource('testing/mainWindowPageEntry.ts');
const React = (await import('react')).default;
const tl = await import('@testing-library/react');
const ui = { lib, React, tl, h: (...args) => React.createElement(...args) };
await drawFirstPage(ui, 'light');
// An update of what is drawn: the second row chosen.
tl.fireEvent.click(document.querySelectorAll('[data-record-id]')[1]);
await new Promise((resolve) => setTimeout(resolve, 50));
// A warning of React's own: list items without keys.
function Items() {
  return React.createElement('ul', null, ['a', 'b'].map((text) => React.createElement('li', null, text)));
}
tl.render(React.createElement(Items));
const html = document.documentElement.outerHTML;
tl.cleanup();
await dom.close();
// Its last timers are not waited for: the output is complete once written.
process.stdout.write(JSON.stringify({ html, messages, calls }), () => process.exit(0));
