// The selection of a record list as pure data: which records are selected, the anchor that Shift
// extends from, and the focused row the keyboard moves. Every change takes the list's ids in the
// order shown (the loaded rows) and gives a new state, so the rules are tested without a DOM.

export interface SelectionState {
  selected: ReadonlySet<string>;
  // Where a Shift range starts: the last row clicked or moved to without Shift.
  anchor: string | null;
  // The row the keyboard is on; null before the first click or key.
  focus: string | null;
}

export interface Modifiers {
  shift?: boolean;
  // Ctrl, or Command on macOS.
  toggle?: boolean;
}

export const emptySelection: SelectionState = Object.freeze({ selected: new Set<string>(), anchor: null, focus: null });

// The ids between two rows, both included, in list order; only `to` when `from` is not in the list.
export function rangeBetween(ids: readonly string[], from: string | null, to: string): string[] {
  const end = ids.indexOf(to);
  if (end < 0) return [];
  const start = from === null ? -1 : ids.indexOf(from);
  if (start < 0) return [to];
  const [lo, hi] = start <= end ? [start, end] : [end, start];
  return ids.slice(lo, hi + 1);
}

// A click on row `id`: alone selects it; with Ctrl toggles it; with Shift selects the range from the
// anchor (added to the selection when Ctrl is held too).
export function clickRow(state: SelectionState, ids: readonly string[], id: string, mods: Modifiers = {}): SelectionState {
  if (!ids.includes(id)) return state;
  if (mods.shift) {
    const anchor = state.anchor !== null && ids.includes(state.anchor) ? state.anchor : state.focus;
    const range = rangeBetween(ids, anchor, id);
    const selected = mods.toggle ? new Set([...state.selected, ...range]) : new Set(range);
    return { selected, anchor: anchor ?? id, focus: id };
  }
  if (mods.toggle) {
    const selected = new Set(state.selected);
    if (selected.has(id)) selected.delete(id);
    else selected.add(id);
    return { selected, anchor: id, focus: id };
  }
  return { selected: new Set([id]), anchor: id, focus: id };
}

// The index the keyboard moves to from `current` (-1: no row yet) in a list of `count` rows.
export function keyTarget(key: string, current: number, count: number, pageRows: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case 'ArrowDown':
      return Math.min(count - 1, current + 1);
    case 'ArrowUp':
      return current < 0 ? 0 : Math.max(0, current - 1);
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    case 'PageDown':
      return Math.min(count - 1, Math.max(0, current) + pageRows);
    case 'PageUp':
      return Math.max(0, current - pageRows);
    default:
      return null;
  }
}

// What a key press in the list asks for.
export type KeyOutcome =
  | { type: 'select'; state: SelectionState; index: number }
  | { type: 'open'; id: string }
  | { type: 'delete'; withFiles: boolean }
  | { type: 'reorder'; id: string; step: -1 | 1 }
  | { type: 'none' };

export interface KeyInput extends Modifiers {
  key: string;
  alt?: boolean;
  pageRows: number;
}

// A key press on the list: moves and extends the selection, or names the action to run.
// Plain moves select the row moved to; Shift extends from the anchor; Ctrl moves only the focus,
// and Space (with or without Ctrl) then toggles the focused row. Alt+Up/Down moves a pinned row.
export function pressKey(state: SelectionState, ids: readonly string[], input: KeyInput): KeyOutcome {
  const { key } = input;
  const focusIndex = state.focus === null ? -1 : ids.indexOf(state.focus);
  if (key === 'Enter') return focusIndex >= 0 ? { type: 'open', id: ids[focusIndex]! } : { type: 'none' };
  if (key === 'Delete') return state.selected.size > 0 ? { type: 'delete', withFiles: input.shift === true } : { type: 'none' };
  if (input.toggle && !input.shift && (key === 'a' || key === 'A')) {
    if (ids.length === 0) return { type: 'none' };
    return { type: 'select', state: { selected: new Set(ids), anchor: state.anchor, focus: state.focus ?? ids[0]! }, index: Math.max(0, focusIndex) };
  }
  if (key === 'Escape') {
    if (state.selected.size === 0) return { type: 'none' };
    return { type: 'select', state: { selected: new Set(), anchor: state.anchor, focus: state.focus }, index: focusIndex };
  }
  if (key === ' ' || key === 'Spacebar') {
    if (focusIndex < 0) return { type: 'none' };
    return { type: 'select', state: clickRow(state, ids, ids[focusIndex]!, { toggle: true }), index: focusIndex };
  }
  if (input.alt && (key === 'ArrowUp' || key === 'ArrowDown')) {
    return focusIndex >= 0 ? { type: 'reorder', id: ids[focusIndex]!, step: key === 'ArrowUp' ? -1 : 1 } : { type: 'none' };
  }
  const target = keyTarget(key, focusIndex, ids.length, input.pageRows);
  if (target === null) return { type: 'none' };
  const id = ids[target]!;
  if (input.shift) {
    const anchor = state.anchor !== null && ids.includes(state.anchor) ? state.anchor : state.focus ?? id;
    const range = rangeBetween(ids, anchor, id);
    const selected = input.toggle ? new Set([...state.selected, ...range]) : new Set(range);
    return { type: 'select', state: { selected, anchor, focus: id }, index: target };
  }
  if (input.toggle) return { type: 'select', state: { ...state, focus: id }, index: target };
  return { type: 'select', state: { selected: new Set([id]), anchor: id, focus: id }, index: target };
}

// A rubber band from row `from` to row `to` (indices, either order): the rows it covers, added to
// `base` (the selection when the drag began) when Ctrl was held, else on their own.
export function dragSelect(base: SelectionState, ids: readonly string[], from: number, to: number, additive: boolean): SelectionState {
  if (ids.length === 0) return base;
  const clamp = (i: number) => Math.max(0, Math.min(ids.length - 1, i));
  const a = clamp(from);
  const b = clamp(to);
  const covered = ids.slice(Math.min(a, b), Math.max(a, b) + 1);
  const selected = additive ? new Set([...base.selected, ...covered]) : new Set(covered);
  return { selected, anchor: ids[a]!, focus: ids[b]! };
}

// The selection restricted to the ids still in the list (after a delete or a reload).
export function pruneSelection(state: SelectionState, ids: readonly string[]): SelectionState {
  const present = new Set(ids);
  let changed = false;
  const selected = new Set<string>();
  for (const id of state.selected) {
    if (present.has(id)) selected.add(id);
    else changed = true;
  }
  const anchor = state.anchor !== null && present.has(state.anchor) ? state.anchor : null;
  const focus = state.focus !== null && present.has(state.focus) ? state.focus : null;
  if (!changed && anchor === state.anchor && focus === state.focus) return state;
  return { selected, anchor, focus };
}

// The selected ids in list order.
export function selectedInOrder(state: SelectionState, ids: readonly string[]): string[] {
  return ids.filter((id) => state.selected.has(id));
}

// The wanted top-to-bottom order of the pinned rows after moving `id` to index `to` among them.
// Null when nothing moves or `id` is not pinned.
export function movePinned(pinned: readonly string[], id: string, to: number): string[] | null {
  const from = pinned.indexOf(id);
  if (from < 0) return null;
  const target = Math.max(0, Math.min(pinned.length - 1, to));
  if (target === from) return null;
  const order = pinned.filter((p) => p !== id);
  order.splice(target, 0, id);
  return order;
}

// The whole pin order with the rows of `visible` (a subset, in its new order) put into the places
// those rows held, the others staying where they are; for commands that take the complete set.
export function reorderWithin(full: readonly string[], visible: readonly string[]): string[] {
  const moved = new Set(visible);
  let next = 0;
  return full.map((id) => (moved.has(id) ? visible[next++]! : id));
}
