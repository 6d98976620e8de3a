import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const SCRIPT = readFileSync(new URL('../drag-region.js', import.meta.url), 'utf8');

function element(tagName, attributes = {}, children = [], extra = {}) {
  const node = {
    nodeType: 1,
    tagName,
    parentElement: null,
    isContentEditable: false,
    getAttribute: (name) => (Object.hasOwn(attributes, name) ? attributes[name] : null),
    ...extra,
  };
  for (const child of children) child.parentElement = node;
  return node;
}

// Runs the script in a fake page and returns a way to press on elements.
function page({ internals = { label: 'main', origin: 'tovaline://localhost' }, status = 200 } = {}) {
  const calls = [];
  let onMouseDown;
  const window = {
    __TOVALINE_INTERNALS__: internals,
    addEventListener: (type, listener, capture) => {
      assert.equal(type, 'mousedown');
      assert.equal(capture, true);
      onMouseDown = listener;
    },
  };
  const fetch = (url, init) => {
    calls.push([decodeURIComponent(url), JSON.parse(init.body)]);
    return Promise.resolve({ ok: status === 200, text: () => Promise.resolve('"refused"') });
  };
  vm.runInNewContext(SCRIPT, { window, fetch });
  const press = (target, { button = 0, detail = 1 } = {}) => {
    let prevented = false;
    onMouseDown({ target, button, detail, preventDefault: () => { prevented = true; } });
    return prevented;
  };
  return { calls, press, window };
}

describe('drag-region script', () => {
  // <header deep> <span/> <div plain><i/></div> <div false><button/><span/></div> <button/> <a deep><b/></a> </header>
  const inner = element('I');
  const strip = element('DIV', { 'data-drag-region': '' }, [inner]);
  const title = element('SPAN');
  const lockedButton = element('BUTTON');
  const lockedText = element('SPAN');
  const controls = element('DIV', { 'data-drag-region': 'false' }, [lockedButton, lockedText]);
  const bareButton = element('BUTTON');
  const roleButton = element('DIV', { role: 'Button' });
  const tabbable = element('DIV', { tabindex: '0' });
  const untabbable = element('DIV', { tabindex: '-1' });
  const editable = element('DIV', {}, [], { isContentEditable: true });
  const markedLinkChild = element('B');
  const markedLink = element('A', { 'data-drag-region': 'deep' }, [markedLinkChild]);
  const header = element('HEADER', { 'data-drag-region': 'deep' }, [strip, title, controls, bareButton, roleButton, tabbable, untabbable, editable, markedLink]);
  const plainChild = element('SPAN');
  const plainAlone = element('DIV', { 'data-drag-region': 'true' }, [plainChild]);
  const unmarked = element('DIV');

  const cases = [
    ['the deep region itself', header, true],
    ['text inside the deep region', title, true],
    ['the plain strip', strip, true],
    ['inside the plain strip (the deep header still counts)', inner, true],
    ['a "true" marker directly', plainAlone, true],
    ['inside a "true" marker without a deep ancestor', plainChild, false],
    ['a button under "false"', lockedButton, false],
    ['text under "false"', lockedText, false],
    ['a bare button', bareButton, false],
    ['a role=button element', roleButton, false],
    ['a tab-stop element', tabbable, false],
    ['tabindex -1', untabbable, true],
    ['an editable element', editable, false],
    ['a clickable element that is marked', markedLink, true],
    ['inside a marked clickable element', markedLinkChild, true],
    ['an unmarked element', unmarked, false],
  ];
  for (const [what, target, counts] of cases) {
    it(`${what}: ${counts ? 'drags' : 'does not drag'}`, () => {
      const { calls, press } = page();
      assert.equal(press(target), counts);
      assert.deepEqual(calls, counts ? [['tovaline://localhost/ipc/plugin:window|start_dragging', { label: 'main' }]] : []);
    });
  }

  it('toggles maximisation on a double press and ignores other buttons', () => {
    const { calls, press } = page({ internals: { label: 'screenshot-recording', origin: 'tovaline://localhost' } });
    press(header, { detail: 2 });
    press(header, { button: 2 });
    press(header, { detail: 3 });
    assert.deepEqual(calls, [['tovaline://localhost/ipc/plugin:window|internal_toggle_maximize', { label: 'screenshot-recording' }]]);
  });

  it('leaves a refused call to the unhandled-rejection listener', async () => {
    // The promise the script makes from the reply; nothing may handle its rejection.
    let chained;
    let handled = false;
    const window = { __TOVALINE_INTERNALS__: { label: 'main' }, addEventListener: (t, listener) => { window.listener = listener; } };
    const fetch = () => {
      const reply = Promise.resolve({ ok: false, text: () => Promise.resolve('"refused"') });
      reply.then = (...handlers) => {
        chained = Promise.prototype.then.apply(reply, handlers);
        chained.then = () => { handled = true; };
        return chained;
      };
      return reply;
    };
    vm.runInNewContext(SCRIPT, { window, fetch });
    window.listener({ target: header, button: 0, detail: 1, preventDefault: () => {} });
    await assert.rejects(Promise.prototype.then.call(chained), (reason) => reason === 'refused');
    assert.equal(handled, false);
  });

  it('installs itself once per page', () => {
    const { window } = page();
    let listeners = 0;
    window.addEventListener = () => { listeners += 1; };
    vm.runInNewContext(SCRIPT, { window, fetch: () => {} });
    assert.equal(listeners, 0);
  });
});
