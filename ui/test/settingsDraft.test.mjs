import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/settingsDraftEntry.ts', {
  setup: (dom) => {
    globalThis.ShadowRoot ??= dom.window.ShadowRoot;
  },
  windowGlobals: ['HTMLBodyElement', 'HTMLHtmlElement', 'HTMLTextAreaElement', 'sessionStorage'],
});

const KEY = 'tovaline.settings-draft';
const stored = () => ({ language: 'en_US', theme: 'light', show_tooltips: true, enable_max_history_count: true, max_history_count: 50 });

// A store of one text per key, as session storage holds them.
function memoryStore(initial = {}) {
  const items = new Map(Object.entries(initial));
  return { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, String(v)), removeItem: (k) => void items.delete(k), items };
}

describe('settings kept through an unasked reload', () => {
  it('reads back only a draft it can trust, once', () => {
    const { keepSettingsDraft, takeSettingsDraft, hasSettingsDraft } = ui.lib;
    const store = memoryStore();
    keepSettingsDraft('history', { max_history_count: 80, enable_max_history_count: true }, store);
    assert.equal(hasSettingsDraft(store), 'history');
    assert.deepEqual(takeSettingsDraft(store), { kind: 'kept', draft: { group: 'history', edits: { max_history_count: 80, enable_max_history_count: true } } });
    assert.deepEqual(takeSettingsDraft(store), { kind: 'none' }, 'taken once');
    keepSettingsDraft('general', { show_tooltips: false }, store);
    keepSettingsDraft('general', {}, store);
    assert.equal(store.items.size, 0, 'no edits: nothing kept');
    for (const text of ['{', '[]', JSON.stringify({ group: 'general', edits: { not_a_setting: 1 } }), JSON.stringify({ group: 'nowhere', edits: { show_tooltips: false } }),
      JSON.stringify({ group: 'general', edits: { show_tooltips: { nested: true } } }), JSON.stringify({ group: 'general', edits: {} })]) {
      const bad = memoryStore({ [KEY]: text });
      assert.deepEqual(takeSettingsDraft(bad), { kind: 'lost' }, text);
      assert.equal(bad.items.size, 0, `${text} is dropped`);
    }
    // A store the engine refuses keeps nothing and breaks nothing.
    const refusing = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('full'); }, removeItem: () => { throw new Error('denied'); } };
    keepSettingsDraft('general', { show_tooltips: false }, refusing);
    assert.deepEqual(takeSettingsDraft(refusing), { kind: 'none' });
  });

  it('puts the unsaved edits back at their group and says so, keeps them while edited, and drops them when closed', async () => {
    ui.tl.cleanup();
    sessionStorage.clear();
    sessionStorage.setItem(KEY, JSON.stringify({ group: 'history', edits: { max_history_count: 80 } }));
    const shell = scriptedShell({ load_settings: () => stored() });
    let closed = 0;
    const view = ui.render(shell, ui.h(ui.lib.SettingsPanel, { onClose: () => { closed += 1; } }));
    const count = await ui.tl.waitFor(() => {
      const field = document.querySelector('.settings-field[data-setting="max_history_count"] input');
      assert.ok(field, 'the History group is not shown');
      return field;
    });
    assert.equal(count.value, '80');
    assert.ok(view.getByText('The window was loaded again; your unsaved settings were kept.'));
    assert.ok(view.getByText('1 unsaved change'));
    // Still unsaved: kept for another reload.
    assert.deepEqual(JSON.parse(sessionStorage.getItem(KEY)), { group: 'history', edits: { max_history_count: 80 } });
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Cancel' }));
    assert.equal(closed, 1);
    assert.equal(sessionStorage.getItem(KEY), null, 'dropped edits are not kept');
    view.unmount();

    // An unreadable draft: the person is told the edits are gone.
    sessionStorage.setItem(KEY, '{"group":"history","edits":{"max_history_count":"a lot","unknown_key":1}}');
    const again = ui.render(shell, ui.h(ui.lib.SettingsPanel, { onClose() {} }));
    assert.ok(await again.findByText('The window was loaded again; your unsaved settings could not be kept.'));
    assert.equal(sessionStorage.getItem(KEY), null);
    again.unmount();
    assert.equal(sessionStorage.getItem(KEY), null, 'closed: nothing kept');
  });
});
