import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadSource } from '../testing/load.mjs';

let m;
before(async () => {
  m = await loadSource('src/settings/shortcutText.ts');
});

const press = (code, key, mods = '') => ({
  code,
  key,
  ctrlKey: mods.includes('c'),
  altKey: mods.includes('a'),
  shiftKey: mods.includes('s'),
  metaKey: mods.includes('m'),
});

describe('shortcut display', () => {
  it('shows stored and canonical texts as Linux key caps, modifiers in a fixed order', () => {
    const cases = [
      ['Super+Alt+C', 'Super + Alt + C'],
      ['Super+Alt+Shift+C', 'Super + Alt + Shift + C'],
      ['CommandOrControl+Shift+A', 'Ctrl + Shift + A'],
      ['CmdOrCtrl+Q', 'Ctrl + Q'],
      ['Ctrl+Alt+0', 'Ctrl + Alt + 0'],
      // The canonical text the native side reports, in its own order.
      ['shift+control+alt+KeyC', 'Ctrl + Alt + Shift + C'],
      ['super+Digit0', 'Super + 0'],
      [' alt + shift + super + p ', 'Super + Alt + Shift + P'],
      ['PrintScreen', 'Print Screen'],
      ['Shift+Print', 'Shift + Print Screen'],
      ['Ctrl+Up', 'Ctrl + ↑'],
      ['Ctrl+ArrowLeft', 'Ctrl + ←'],
      ['Meta+PageDown', 'Super + Page Down'],
      ['Option+Esc', 'Alt + Esc'],
      ['Ctrl+Return', 'Ctrl + Enter'],
      ['Alt+F12', 'Alt + F12'],
      ['Ctrl+Numpad7', 'Ctrl + Num 7'],
      ['Ctrl+Slash', 'Ctrl + /'],
      ['AudioVolumeUp', 'Volume Up'],
    ];
    for (const [stored, shown] of cases) assert.equal(m.shortcutDisplay(stored), shown, stored);
  });

  it('refuses what the native parser refuses, naming the token, and shows such a text as it is', () => {
    const cases = [
      ['Super+Alt', /no key/],
      ['Ctrl++C', /empty token/],
      ['', /empty token/],
      ['Ctrl+Ctrl+C', /modifier "Ctrl" repeated/],
      ['Ctrl+Control+C', /modifier "Control" repeated/],
      ['Ctrl+C+D', /second key "D"/],
      ['Ctrl+Hyper', /unknown key "Hyper"/],
      ['Ctrl+F25', /unknown key "F25"/],
    ];
    for (const [text, error] of cases) {
      const parsed = m.parseShortcut(text);
      assert.equal(parsed.ok, false, text);
      assert.match(parsed.error, error, text);
      assert.equal(m.shortcutCaps(text), null, text);
    }
    assert.equal(m.shortcutDisplay('Super+Alt'), 'Super+Alt');
  });
});

describe('recording a key press', () => {
  it('turns a key press into the text the native side stores', () => {
    const cases = [
      [press('KeyC', 'c', 'ma'), 'Super+Alt+C'],
      [press('KeyC', 'C', 'mas'), 'Super+Alt+Shift+C'],
      [press('KeyA', 'a', 'sc'), 'Ctrl+Shift+A'],
      [press('KeyQ', 'q', 'scam'), 'Ctrl+Super+Alt+Shift+Q'],
      // The physical key counts, not the character it types under Shift or another layout.
      [press('Digit1', '!', 'cs'), 'Ctrl+Shift+1'],
      [press('KeyZ', 'y', 'c'), 'Ctrl+Z'],
      [press('PrintScreen', 'PrintScreen'), 'PrintScreen'],
      [press('PrintScreen', 'PrintScreen', 's'), 'Shift+PrintScreen'],
      [press('F5', 'F5'), 'F5'],
      [press('ArrowUp', 'ArrowUp', 'm'), 'Super+ArrowUp'],
      [press('Space', ' ', 'c'), 'Ctrl+Space'],
      [press('Numpad3', '3', 'a'), 'Alt+Numpad3'],
      [press('Escape', 'Escape', 'c'), 'Ctrl+Escape'],
      // No code (some input methods): the key's meaning names it.
      [press('', 'k', 'c'), 'Ctrl+K'],
      [press('', 'Home', 'a'), 'Alt+Home'],
    ];
    for (const [event, accelerator] of cases) {
      const recorded = m.recordKeyPress(event);
      assert.equal(recorded.kind, 'shortcut', JSON.stringify(event));
      assert.equal(recorded.accelerator, accelerator);
      // What is stored reads back as the same combination.
      assert.equal(m.parseShortcut(accelerator).ok, true, accelerator);
    }
    assert.deepEqual(m.recordKeyPress(press('KeyC', 'c', 'ma')).caps, ['Super', 'Alt', 'C']);
  });

  it('waits while only modifiers are down, whether or not the event already flags the one pressed', () => {
    assert.deepEqual(m.recordKeyPress(press('ControlLeft', 'Control')), { kind: 'modifiers', caps: ['Ctrl'] });
    assert.deepEqual(m.recordKeyPress(press('AltRight', 'Alt', 'c')), { kind: 'modifiers', caps: ['Ctrl', 'Alt'] });
    assert.deepEqual(m.recordKeyPress(press('MetaLeft', 'Meta', 'm')), { kind: 'modifiers', caps: ['Super'] });
    assert.deepEqual(m.recordKeyPress(press('ShiftLeft', 'Shift', 'as')), { kind: 'modifiers', caps: ['Alt', 'Shift'] });
    assert.equal(m.recordKeyPress(press('CapsLock', 'CapsLock')).kind, 'modifiers');
  });

  it('refuses a key that types text without Ctrl, Alt or Super, and keys the native side cannot bind', () => {
    const needsModifier = [
      press('KeyA', 'a'),
      press('KeyA', 'A', 's'),
      press('Digit5', '5'),
      press('Space', ' '),
      press('Enter', 'Enter'),
      press('ArrowDown', 'ArrowDown', 's'),
      press('Slash', '/'),
    ];
    for (const event of needsModifier) {
      const recorded = m.recordKeyPress(event);
      assert.equal(recorded.kind, 'refused', JSON.stringify(event));
      assert.equal(recorded.reason, 'needs-modifier');
    }
    assert.deepEqual(m.recordKeyPress(press('KeyA', 'A', 's')).caps, ['Shift', 'A']);
    const unknown = m.recordKeyPress(press('LaunchApp1', 'LaunchApplication1', 'c'));
    assert.equal(unknown.kind, 'refused');
    assert.equal(unknown.reason, 'unknown-key');
    assert.deepEqual(unknown.caps, ['Ctrl', 'LaunchApplication1']);
  });

  it('holds a shortcut the native side reports to the same rules', () => {
    const reported = (text) => m.checkRecorded(m.parseShortcut(text).shortcut);
    assert.equal(reported('shift+control+alt+KeyC').accelerator, 'Ctrl+Alt+Shift+C');
    assert.equal(reported('PrintScreen').accelerator, 'PrintScreen');
    assert.equal(reported('KeyA').kind, 'refused');
  });
});
