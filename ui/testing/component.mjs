// Test support: the set-up every component test file shares. `componentSuite` registers the
// file's before/after hooks and returns an object whose fields are filled in `before`: the DOM,
// the bundled entry (`lib`), React and the testing library (`tl`).
import { after, before } from 'node:test';
import { installDom } from './dom.mjs';
import { loadSource } from './load.mjs';

// `windowGlobals`: DOM classes that some components read as globals (popups, canvases) beyond the
// shared set-up's, put on globalThis for the file's tests and taken away after them.
export function componentSuite(entry, { setup, teardown, windowGlobals = [], production = false } = {}) {
  const added = [];
  const ui = {
    dom: null,
    lib: null,
    React: null,
    tl: null,
    h: (...args) => ui.React.createElement(...args),
    // The element inside the English texts and the given client, as the views expect them.
    inEnglish: (client, element) => ui.h(ui.lib.LanguageContext.Provider, { value: 'en_US' },
      ui.h(ui.lib.ClientContext.Provider, { value: client }, element)),
    // Renders the element with a client over the given shell.
    render: (shell, element) => ui.tl.render(ui.inEnglish(ui.lib.createClient(shell), element)),
    // A button whose text ends with `name`, once it is no longer busy: a busy button has its
    // spinner's label first and ignores clicks until the spinner is gone, even when enabled again.
    idleButton: (name) => ui.tl.waitFor(() => {
      const found = ui.tl.screen.getByRole('button', { name: new RegExp(`${name}$`) });
      if (found.classList.contains('ant-btn-loading') || found.disabled) throw new Error(`${name} is busy`);
      return found;
    }),
  };
  before(async () => {
    ui.dom = installDom();
    for (const name of windowGlobals) if (!(name in globalThis)) {
      globalThis[name] = ui.dom.window[name];
      added.push(name);
    }
    await setup?.(ui.dom);
    ui.lib = await loadSource(entry, { production });
    ui.React = (await import('react')).default;
    ui.tl = await import('@testing-library/react');
  });
  after(async () => {
    ui.tl.cleanup();
    await ui.dom.close();
    await teardown?.();
    for (const name of added) delete globalThis[name];
  });
  return ui;
}
