import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { settingsView } from '../testing/aiAccessFixtures.mjs';

const ui = componentSuite('testing/aiAccessEntry.ts', {
  setup: (dom) => {
    globalThis.ShadowRoot ??= dom.window.ShadowRoot;
  },
  windowGlobals: ['HTMLBodyElement', 'HTMLHtmlElement', 'HTMLDivElement', 'HTMLAnchorElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

// The AI-access page over a stored view, nothing else answered but what it reads on opening.
function render(view, language = 'en_US') {
  const shell = scriptedShell({
    get_device_transfer_settings: () => structuredClone(view),
    get_device_transfer_ai_record_counts: () => ({ images: 0, paste: 0, references: 0, timeline: { images: [], paste: [], references: [] }, referenceFolders: [] }),
    list_tags: () => [],
  });
  const element = ui.h(ui.lib.AiAccessSection, { load: () => new Promise(() => {}) });
  return ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
    ui.h(ui.lib.ClientContext.Provider, { value: ui.lib.createClient(shell) }, element)));
}

const ENFORCED = 'With this on, AI clients reach other files only inside the allowed folders; library files always follow the record filter, and Tovaline’s own folders are never open to them.';
const UNRESTRICTED = /^File access is not restricted: AI clients can read and send any file on this computer/;
const warning = (view) => view.container.querySelector('.ai-access-files-unrestricted');

describe('the AI-access page’s file access', () => {
  it('says under the switch what is enforced, and warns while the restriction is off', async () => {
    ui.tl.cleanup();
    const view = render(settingsView({ restrictFileAccess: true }));
    const restrict = await view.findByRole('switch', { name: 'Only the folders below' });
    const note = view.getByText(ENFORCED);
    assert.equal(restrict.getAttribute('aria-describedby'), note.id, 'the sentence describes the switch');
    assert.ok(warning(view) === null, 'no warning while restricted');

    // Switched off in the draft: the warning shows before the save, and goes when switched back.
    ui.tl.fireEvent.click(restrict);
    await ui.tl.waitFor(() => assert.ok(warning(view) !== null));
    assert.match(warning(view).textContent, UNRESTRICTED);
    assert.ok(view.getByText(ENFORCED));
    ui.tl.fireEvent.click(restrict);
    await ui.tl.waitFor(() => assert.ok(warning(view) === null));
    view.unmount();
  });

  it('warns from the start when the stored settings leave files open, in Chinese too', async () => {
    ui.tl.cleanup();
    const view = render(settingsView({ restrictFileAccess: false }), 'zh_CN');
    await view.findByRole('switch', { name: '只允许访问下列文件夹' });
    assert.ok(view.getByText(/^打开后，AI 客户端只能访问允许的文件夹中的其他文件/));
    assert.match(warning(view).textContent, /^文件访问未受限制/);
    view.unmount();
  });
});
