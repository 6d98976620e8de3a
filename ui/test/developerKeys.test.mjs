import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { blockDeveloperKeys, isDeveloperKey } from '../src/boot/developerKeys.js';

const key = (code, modifiers = '', extra = {}) => ({
  code,
  key: extra.key ?? code,
  ctrlKey: modifiers.includes('ctrl'),
  shiftKey: modifiers.includes('shift'),
  altKey: modifiers.includes('alt'),
  metaKey: modifiers.includes('meta'),
  isComposing: false,
  ...extra,
});

describe('developer keys', () => {
  const cases = [
    [key('F12'), true],
    [key('F12', 'ctrl shift alt meta'), true],
    [key('KeyI', 'ctrl shift'), true],
    [key('KeyJ', 'ctrl shift'), true],
    [key('KeyC', 'ctrl shift'), true],
    [key('KeyJ', 'meta alt'), true],
    [key('KeyI', 'meta alt'), true],
    [key('KeyI', 'ctrl alt shift'), false],
    [key('KeyC', 'meta shift'), false],
    [key('KeyI', 'ctrl'), false],
    [key('KeyK', 'ctrl shift'), false],
    [key('F11'), false],
    [key('F12', '', { isComposing: true }), false],
    [key('KeyI', 'ctrl shift', { isComposing: true }), false],
    [key('', 'ctrl shift', { key: 'I' }), true],
    [key(undefined, '', { key: 'F12' }), true],
  ];
  for (const [event, blocked] of cases) {
    it(`${event.code || event.key} ${['ctrl', 'shift', 'alt', 'meta'].filter((m) => event[`${m}Key`]).join('+')}${event.isComposing ? ' composing' : ''} -> ${blocked}`, () => {
      assert.equal(isDeveloperKey(event), blocked);
    });
  }

  it('cancels the default action in the capture phase and lets the event go on', () => {
    const target = new EventTarget();
    const release = blockDeveloperKeys(target);
    let pageSaw = 0;
    target.addEventListener('keydown', () => { pageSaw += 1; });
    const make = (fields) => Object.assign(new Event('keydown', { cancelable: true }), key('KeyI'), fields);
    const blocked = make({ ctrlKey: true, shiftKey: true });
    target.dispatchEvent(blocked);
    assert.equal(blocked.defaultPrevented, true);
    const allowed = make({ ctrlKey: true });
    target.dispatchEvent(allowed);
    assert.equal(allowed.defaultPrevented, false);
    assert.equal(pageSaw, 2);
    release();
    const after = make({ ctrlKey: true, shiftKey: true });
    target.dispatchEvent(after);
    assert.equal(after.defaultPrevented, false);
  });
});
