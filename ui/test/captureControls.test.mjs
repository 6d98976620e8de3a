import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/captureEntry.ts');

const status = (extra = {}) => ({ enabled: true, state: 'watching', savedCount: 12, countAvailable: true, ...extra });

// A shell whose collector and engine follow the commands; `overrides` replaces answers.
function fakeShell({ clipboard = status(), ocr = { phase: 'ready', model: 'ppocr' }, overrides = {} } = {}) {
  const state = { clipboard, ocr };
  return Object.assign(scriptedShell({
    get_clipboard_collection_status: () => state.clipboard,
    set_clipboard_collection_enabled: ({ enabled }) => {
      state.clipboard = enabled ? status() : status({ enabled: false, state: 'off', savedCount: 0 });
      return null;
    },
    retry_clipboard_collection: () => (state.clipboard = status()),
    local_ocr_status: () => state.ocr,
    initialize_local_ocr: () => (state.ocr = { phase: 'ready', model: 'ppocr' }),
    request_screenshot_capture: () => null,
    ...overrides,
  }), { state });
}

const render = (shell) => ui.render(shell, ui.h(ui.lib.CaptureControls));
const statuses = () => ui.tl.screen.getAllByRole('status').map((s) => s.textContent);

describe('capture controls', () => {
  it('switches clipboard collection and follows its status events', async () => {
    ui.tl.cleanup();
    const shell = fakeShell();
    render(shell);
    await ui.tl.waitFor(() => assert.deepEqual(statuses(), ['Collecting · 12 today', 'Text recognition ready']));
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('switch', { name: 'Turn clipboard collection off' }));
    await ui.tl.waitFor(() => assert.equal(statuses()[0], 'Off'));
    assert.deepEqual(shell.argsOf('set_clipboard_collection_enabled'), [{ enabled: false }]);
    assert.equal(ui.tl.screen.getByRole('switch').getAttribute('aria-checked'), 'false');

    // The collector blocked by itself: the event shows why, and the retry reads the new state.
    ui.tl.act(() => shell.emit('clipboard-collection-status', status({ state: 'blocked', errorCode: 'CLIPBOARD_OWNER_BUSY' })));
    await ui.tl.waitFor(() => assert.equal(statuses()[0], 'Collection blocked: CLIPBOARD_OWNER_BUSY · 12 today'));
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Retry collection' }));
    await ui.tl.waitFor(() => assert.equal(statuses()[0], 'Collecting · 12 today'));
    assert.equal(shell.argsOf('retry_clipboard_collection').length, 1);
    assert.equal(ui.tl.screen.queryByRole('button', { name: 'Retry collection' }), null);
  });

  it('shows failures beside the controls and loads the engine again', async () => {
    ui.tl.cleanup();
    const shell = fakeShell({
      clipboard: status({ countAvailable: false }),
      ocr: { phase: 'error', model: 'ppocr', message: 'model file missing' },
      overrides: {
        set_clipboard_collection_enabled: () => { throw 'clipboard collection toggle failed: no display'; },
        request_screenshot_capture: () => { throw 'capture already running'; },
      },
    });
    render(shell);
    await ui.tl.waitFor(() => assert.deepEqual(statuses(), ['Collecting', 'Text recognition failed: model file missing']));
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('switch'));
    const alert = await ui.tl.screen.findByRole('alert');
    assert.equal(alert.textContent, 'clipboard collection toggle failed: no display');
    // The switch stays as the collector is.
    await ui.tl.waitFor(() => assert.equal(ui.tl.screen.getByRole('switch').getAttribute('aria-checked'), 'true'));

    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Take a screenshot' }));
    await ui.tl.waitFor(() => assert.equal(ui.tl.screen.getByRole('alert').textContent, 'The screenshot could not start: capture already running'));

    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Load text recognition again' }));
    await ui.tl.waitFor(() => assert.equal(statuses()[1], 'Text recognition ready'));
    assert.equal(shell.argsOf('initialize_local_ocr').length, 1);
    assert.equal(ui.tl.screen.queryByRole('alert'), null);
  });
});
