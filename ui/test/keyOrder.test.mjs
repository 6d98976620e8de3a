import { describe, it, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';

const ui = componentSuite('testing/typedTextEntry.ts', { windowGlobals: ['PointerEvent', 'FocusEvent', 'KeyboardEvent', 'MouseEvent', 'HTMLInputElement', 'HTMLButtonElement'] });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Events as the engine hands them over: trusted, stamped with the time they were made (the time a
// key was typed, however late it reaches the page).
function made(event, time) {
  Object.defineProperty(event, 'isTrusted', { value: true });
  Object.defineProperty(event, 'timeStamp', { value: time });
  return event;
}
// A key typed at `time`: it lands in the field holding the focus when the page gets it.
function key(ch, time) {
  const target = document.activeElement ?? document.body;
  const down = made(new KeyboardEvent('keydown', { key: ch, bubbles: true, cancelable: true }), time);
  target.dispatchEvent(down);
  const now = document.activeElement;
  if (!down.defaultPrevented && now?.tagName === 'INPUT') now.value += ch;
}
// The press of the left button on `el` at `time`; the engine moves the focus unless the press is
// cancelled.
function press(el, time) {
  const init = { bubbles: true, cancelable: true, button: 0, buttons: 1, clientX: 5, clientY: 5 };
  el.dispatchEvent(made(new PointerEvent('pointerdown', { ...init, pointerType: 'mouse', isPrimary: true }), time));
  const down = made(new MouseEvent('mousedown', init), time);
  el.dispatchEvent(down);
  if (!down.defaultPrevented) el.closest('input, button')?.focus();
}
function lift(el, time) {
  const init = { bubbles: true, cancelable: true, button: 0, clientX: 5, clientY: 5 };
  el.dispatchEvent(made(new PointerEvent('pointerup', { ...init, pointerType: 'mouse', isPrimary: true }), time));
  el.dispatchEvent(made(new MouseEvent('mouseup', init), time));
  el.dispatchEvent(made(new MouseEvent('click', init), time));
}

describe('keys typed before a click', () => {
  let remove = null;
  let a; let b; let save; let clicks;
  beforeEach(() => {
    document.body.innerHTML = '<input id="a"><input id="b"><button id="save"><span>Save</span></button>';
    [a, b, save] = ['a', 'b', 'save'].map((id) => document.getElementById(id));
    clicks = [];
    save.addEventListener('click', () => clicks.push(a.value));
    remove = ui.lib.installKeyOrder(window);
    a.focus();
  });
  afterEach(() => remove?.());

  it('land in the field they were typed into when the next field was clicked before they came', async () => {
    key('I', 100);
    key('n', 110);
    // The click at 125 reaches the page before the keys typed at 120 and 130.
    press(b, 125);
    lift(b, 135);
    key('v', 120);
    key('e', 124);
    assert.equal(document.activeElement, a);
    await sleep(ui.lib.QUIET_MS + 50);
    assert.equal(a.value, 'Inve');
    assert.equal(document.activeElement, b);
    // Typed after the click: into the field clicked.
    key('x', 400);
    assert.equal(b.value, 'x');
    assert.equal(a.value, 'Inve');
  });

  it('click a button once, after the keys typed before the click have landed', async () => {
    key('I', 100);
    press(save.firstChild, 115);
    lift(save.firstChild, 118);
    key('n', 105);
    key('v', 110);
    assert.deepEqual(clicks, []);
    await sleep(ui.lib.QUIET_MS + 50);
    assert.deepEqual(clicks, ['Inv']);
    assert.equal(document.activeElement, save);
  });

  it('let the press go at once when a key typed after it comes', async () => {
    key('I', 100);
    press(b, 120);
    key('n', 110);
    // Typed after the press (the button still held down): the press is given first, so the key
    // goes to the field pressed.
    key('q', 130);
    assert.equal(document.activeElement, b);
    assert.equal(a.value, 'In');
    assert.equal(b.value, 'q');
    lift(b, 140);
    await sleep(ui.lib.QUIET_MS + 50);
    assert.equal(document.activeElement, b);
  });

  it('leave a press alone long after the last key, inside the field, or with nothing typed', async () => {
    const seen = [];
    b.addEventListener('pointerdown', () => seen.push('b'));
    a.addEventListener('pointerdown', () => seen.push('a'));
    key('I', 100);
    press(b, 100 + ui.lib.RECENT_KEY_MS + 1);
    assert.equal(document.activeElement, b);
    b.blur();
    a.focus();
    key('n', 1000);
    press(a, 1010);
    assert.equal(document.activeElement, a);
    save.focus();
    key('Enter', 2000);
    press(b, 2005);
    assert.equal(document.activeElement, b);
    assert.deepEqual(seen, ['b', 'a', 'b']);
  });
});
