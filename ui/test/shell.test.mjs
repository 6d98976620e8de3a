import { afterEach, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { channel, currentWindowLabel, getCurrentWindow, invoke, listen } from '../src/shell/core.js';

// A fake native side: answers POSTs to /ipc/<command> through `reply(command, args)`.
function fakeShell(reply) {
  const calls = [];
  globalThis.__TOVALINE_INTERNALS__ = { label: 'main', origin: 'tovaline://localhost' };
  globalThis.fetch = async (url, init) => {
    const command = decodeURIComponent(url.slice('tovaline://localhost/ipc/'.length));
    const args = JSON.parse(init.body);
    calls.push({ url, command, args, method: init.method, type: init.headers['Content-Type'] });
    const [status, body, type = 'application/json'] = await reply(command, args);
    return new Response(body, { status, headers: { 'Content-Type': type } });
  };
  return calls;
}

describe('script interface', () => {
  const savedFetch = globalThis.fetch;
  beforeEach(() => { delete globalThis.__TOVALINE_INTERNALS__; });
  afterEach(() => {
    globalThis.fetch = savedFetch;
    delete globalThis.__TOVALINE_INTERNALS__;
  });

  it('posts the arguments as JSON to the percent-encoded command path', async () => {
    const calls = fakeShell(() => [200, '{"ok":true}']);
    assert.deepEqual(await invoke('plugin:window|is_maximized', { label: 'main' }), { ok: true });
    assert.deepEqual(calls, [{
      url: 'tovaline://localhost/ipc/plugin%3Awindow%7Cis_maximized',
      command: 'plugin:window|is_maximized',
      args: { label: 'main' },
      method: 'POST',
      type: 'application/json',
    }]);
  });

  it('rejects with the error value and resolves bytes replies as bytes', async () => {
    fakeShell((command) => (command === 'bad' ? [400, '"FROZEN_CAPTURE_EXPIRED"'] : [200, new Uint8Array([137, 80]), 'application/octet-stream']));
    await assert.rejects(invoke('bad'), (error) => error === 'FROZEN_CAPTURE_EXPIRED');
    assert.deepEqual(await invoke('read_frozen_capture_preview'), new Uint8Array([137, 80]));
  });

  it('rejects every call outside the shell and calls the window "main"', async () => {
    await assert.rejects(invoke('hide_main_window'), /outside the Tovaline shell/);
    assert.equal(currentWindowLabel(), 'main');
    globalThis.__TOVALINE_INTERNALS__ = { label: 7 };
    assert.equal(currentWindowLabel(), 'main');
    globalThis.__TOVALINE_INTERNALS__ = { get label() { throw new Error('no'); } };
    assert.equal(currentWindowLabel(), 'main');
    globalThis.__TOVALINE_INTERNALS__ = { label: 'scroll-capture-hud' };
    assert.equal(currentWindowLabel(), 'scroll-capture-hud');
  });

  it('subscribes, delivers events by handler id and unsubscribes', async () => {
    const calls = fakeShell((command) => [200, command === 'plugin:event|listen' ? '41' : 'null']);
    const seen = [];
    const unlisten = await listen('application-quit-requested', (message) => seen.push(message));
    const { handler } = calls[0].args;
    assert.deepEqual(calls[0].args, { event: 'application-quit-requested', target: { kind: 'Any' }, handler });
    globalThis.__TOVALINE_INTERNALS__.event(handler, { event: 'application-quit-requested', id: 41, payload: 3 });
    globalThis.__TOVALINE_INTERNALS__.event(handler + 1000, { event: 'other', id: 1, payload: null });
    assert.deepEqual(seen, [{ event: 'application-quit-requested', id: 41, payload: 3 }]);
    await unlisten();
    await unlisten();
    assert.deepEqual(calls.slice(1).map((c) => [c.command, c.args]), [['plugin:event|unlisten', { event: 'application-quit-requested', eventId: 41 }]]);
    globalThis.__TOVALINE_INTERNALS__.event(handler, { event: 'application-quit-requested', id: 41, payload: 4 });
    assert.equal(seen.length, 1);
  });

  it('delivers channel messages by channel id until the channel is closed', () => {
    globalThis.__TOVALINE_INTERNALS__ = { label: 'main', origin: 'tovaline://localhost' };
    const seen = [];
    const first = channel((message) => seen.push(['first', message]));
    const second = channel((message) => seen.push(['second', message]));
    assert.equal(typeof first.id, 'number');
    assert.notEqual(first.id, second.id);
    // What the native side evaluates for each message.
    globalThis.__TOVALINE_INTERNALS__.channel(second.id, { current: 1, total: 3 });
    globalThis.__TOVALINE_INTERNALS__.channel(first.id, { current: 0, total: 2 });
    globalThis.__TOVALINE_INTERNALS__.channel(second.id + 1000, { current: 9, total: 9 });
    first.close();
    globalThis.__TOVALINE_INTERNALS__.channel(first.id, { current: 2, total: 2 });
    assert.deepEqual(seen, [['second', { current: 1, total: 3 }], ['first', { current: 0, total: 2 }]]);
    second.close();
  });

  it('drops the handler when the subscription is refused', async () => {
    fakeShell(() => [400, '"not allowed"']);
    await assert.rejects(listen('window-resized', () => assert.fail('delivered')), (e) => e === 'not allowed');
  });

  it('addresses window operations and the resize event to its own label', async () => {
    const calls = fakeShell((command) => [200, command === 'plugin:event|listen' ? '9' : 'true']);
    globalThis.__TOVALINE_INTERNALS__.label = 'main';
    const win = getCurrentWindow();
    assert.equal(await win.isMaximized(), true);
    await win.minimize();
    await win.toggleMaximize();
    await win.onResized(() => {});
    assert.deepEqual(calls.map((c) => [c.command, c.args.label ?? c.args.target]), [
      ['plugin:window|is_maximized', 'main'],
      ['plugin:window|minimize', 'main'],
      ['plugin:window|toggle_maximize', 'main'],
      ['plugin:event|listen', 'main'],
    ]);
    assert.equal(calls[3].args.event, 'window-resized');
  });
});
