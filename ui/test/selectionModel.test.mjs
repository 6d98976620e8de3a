import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadSource } from '../testing/load.mjs';

let m;
before(async () => {
  m = await loadSource('src/history/selectionModel.ts');
});

const IDS = ['a', 'b', 'c', 'd', 'e'];
const state = (selected, anchor = null, focus = anchor) => ({ selected: new Set(selected), anchor, focus });
const plain = (s) => ({ selected: [...s.selected].sort(), anchor: s.anchor, focus: s.focus });

describe('selection model: clicks', () => {
  const cases = [
    // [name, before, clicked id, modifiers, selected after, anchor after, focus after]
    ['a click selects only that row', state(['a', 'b'], 'a'), 'd', {}, ['d'], 'd', 'd'],
    ['Ctrl adds a row', state(['b'], 'b'), 'd', { toggle: true }, ['b', 'd'], 'd', 'd'],
    ['Ctrl removes a selected row', state(['b', 'd'], 'd'), 'b', { toggle: true }, ['d'], 'b', 'b'],
    ['Shift selects from the anchor down', state(['b'], 'b'), 'd', { shift: true }, ['b', 'c', 'd'], 'b', 'd'],
    ['Shift selects from the anchor up', state(['d'], 'd'), 'b', { shift: true }, ['b', 'c', 'd'], 'd', 'b'],
    ['a second Shift click replaces the range, same anchor', state(['b', 'c', 'd'], 'b', 'd'), 'a', { shift: true }, ['a', 'b'], 'b', 'a'],
    ['Ctrl+Shift adds the range to the selection', state(['e', 'b'], 'b'), 'c', { shift: true, toggle: true }, ['b', 'c', 'e'], 'b', 'c'],
    ['Shift without an anchor selects the row', state([]), 'c', { shift: true }, ['c'], 'c', 'c'],
    ['an anchor that left the list falls back to the focus', state(['x'], 'x', 'b'), 'd', { shift: true }, ['b', 'c', 'd'], 'b', 'd'],
  ];
  for (const [name, from, id, mods, selected, anchor, focus] of cases) {
    it(name, () => {
      assert.deepEqual(plain(m.clickRow(from, IDS, id, mods)), { selected, anchor, focus });
    });
  }

  it('ignores a click on a row that is not in the list', () => {
    const from = state(['a'], 'a');
    assert.equal(m.clickRow(from, IDS, 'zz', {}), from);
  });
});

describe('selection model: keys', () => {
  const key = (from, k, extra = {}) => m.pressKey(from, IDS, { key: k, pageRows: 2, ...extra });
  const selects = [
    // [name, before, key, modifiers, selected after, focus after, index to reveal]
    ['ArrowDown with nothing focused selects the first row', state([]), 'ArrowDown', {}, ['a'], 'a', 0],
    ['ArrowDown moves and selects the next row', state(['b'], 'b'), 'ArrowDown', {}, ['c'], 'c', 2],
    ['ArrowUp stops at the first row', state(['a'], 'a'), 'ArrowUp', {}, ['a'], 'a', 0],
    ['ArrowDown stops at the last row', state(['e'], 'e'), 'ArrowDown', {}, ['e'], 'e', 4],
    ['Home goes to the first row', state(['d'], 'd'), 'Home', {}, ['a'], 'a', 0],
    ['End goes to the last row', state(['b'], 'b'), 'End', {}, ['e'], 'e', 4],
    ['PageDown moves by a page', state(['a'], 'a'), 'PageDown', {}, ['c'], 'c', 2],
    ['Shift+ArrowDown extends from the anchor', state(['b'], 'b'), 'ArrowDown', { shift: true }, ['b', 'c'], 'c', 2],
    ['Shift+ArrowUp after extending down shrinks the range', state(['b', 'c', 'd'], 'b', 'd'), 'ArrowUp', { shift: true }, ['b', 'c'], 'c', 2],
    ['Shift+End selects to the end', state(['c'], 'c'), 'End', { shift: true }, ['c', 'd', 'e'], 'e', 4],
    ['Shift+Home selects to the start', state(['c'], 'c'), 'Home', { shift: true }, ['a', 'b', 'c'], 'a', 0],
    ['Ctrl+ArrowDown moves the focus only', state(['b'], 'b'), 'ArrowDown', { toggle: true }, ['b'], 'c', 2],
    ['Space toggles the focused row on', state(['b'], 'b', 'd'), ' ', {}, ['b', 'd'], 'd', 3],
    ['Space toggles the focused row off', state(['b', 'd'], 'b', 'd'), ' ', { toggle: true }, ['b'], 'd', 3],
    ['Ctrl+A selects every loaded row', state(['b'], 'b'), 'a', { toggle: true }, ['a', 'b', 'c', 'd', 'e'], 'b', 1],
    ['Escape clears the selection and keeps the focus', state(['b', 'c'], 'b', 'c'), 'Escape', {}, [], 'c', 2],
  ];
  for (const [name, from, k, mods, selected, focus, index] of selects) {
    it(name, () => {
      const out = key(from, k, mods);
      assert.equal(out.type, 'select');
      assert.deepEqual([...out.state.selected].sort(), selected);
      assert.equal(out.state.focus, focus);
      assert.equal(out.index, index);
    });
  }

  it('Enter opens the focused row, Delete asks to delete the selection', () => {
    assert.deepEqual(key(state(['b'], 'b', 'c'), 'Enter'), { type: 'open', id: 'c' });
    assert.deepEqual(key(state([]), 'Enter'), { type: 'none' });
    assert.deepEqual(key(state(['b'], 'b'), 'Delete'), { type: 'delete', withFiles: false });
    assert.deepEqual(key(state(['b'], 'b'), 'Delete', { shift: true }), { type: 'delete', withFiles: true });
    assert.deepEqual(key(state([], 'b'), 'Delete'), { type: 'none' });
  });

  it('Alt+Up and Alt+Down ask to move the focused row; other keys do nothing', () => {
    assert.deepEqual(key(state(['b'], 'b'), 'ArrowUp', { alt: true }), { type: 'reorder', id: 'b', step: -1 });
    assert.deepEqual(key(state(['b'], 'b'), 'ArrowDown', { alt: true }), { type: 'reorder', id: 'b', step: 1 });
    assert.deepEqual(key(state(['b'], 'b'), 'x'), { type: 'none' });
    assert.deepEqual(m.pressKey(state([]), [], { key: 'ArrowDown', pageRows: 2 }), { type: 'none' });
    assert.deepEqual(m.pressKey(state([]), [], { key: 'a', toggle: true, pageRows: 2 }), { type: 'none' });
  });
});

describe('selection model: drag, pruning and pin order', () => {
  it('selects the rows a band covers, in either direction, clamped to the list', () => {
    assert.deepEqual([...m.dragSelect(state(['e'], 'e'), IDS, 1, 3, false).selected], ['b', 'c', 'd']);
    assert.deepEqual([...m.dragSelect(state(['e'], 'e'), IDS, 3, 1, false).selected].sort(), ['b', 'c', 'd']);
    assert.deepEqual([...m.dragSelect(state([]), IDS, 3, 99, false).selected], ['d', 'e']);
    const band = m.dragSelect(state([]), IDS, 3, 1, false);
    assert.equal(band.anchor, 'd');
    assert.equal(band.focus, 'b');
  });

  it('adds the band to the selection it started from with Ctrl', () => {
    assert.deepEqual([...m.dragSelect(state(['a']), IDS, 3, 4, true).selected].sort(), ['a', 'd', 'e']);
  });

  it('drops rows that left the list and keeps the same state when none did', () => {
    const from = state(['a', 'c', 'x'], 'x', 'c');
    assert.deepEqual(plain(m.pruneSelection(from, IDS)), { selected: ['a', 'c'], anchor: null, focus: 'c' });
    const kept = state(['a', 'c'], 'a');
    assert.equal(m.pruneSelection(kept, IDS), kept);
    assert.deepEqual(m.selectedInOrder(state(['d', 'a']), IDS), ['a', 'd']);
  });

  it('moves a pinned row to a new place among the pins', () => {
    assert.deepEqual(m.movePinned(['p', 'q', 'r'], 'p', 2), ['q', 'r', 'p']);
    assert.deepEqual(m.movePinned(['p', 'q', 'r'], 'r', 0), ['r', 'p', 'q']);
    assert.deepEqual(m.movePinned(['p', 'q', 'r'], 'q', -5), ['q', 'p', 'r']);
    assert.equal(m.movePinned(['p', 'q', 'r'], 'q', 1), null);
    assert.equal(m.movePinned(['p', 'q'], 'z', 0), null);
  });

  it('puts a reordered subset back into the places of the whole pin order', () => {
    assert.deepEqual(m.reorderWithin(['p', 'h', 'q', 'r'], ['r', 'p', 'q']), ['r', 'h', 'p', 'q']);
    assert.deepEqual(m.reorderWithin(['p', 'q'], ['q', 'p']), ['q', 'p']);
  });
});
