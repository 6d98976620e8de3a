// Selection of a virtualised record list by mouse and keyboard: click, Shift and Ctrl clicks, a
// rubber band dragged over the rows (rows are found by position, so rows not drawn yet are covered
// too), the list keys, and dragging a pinned row by its handle to a new place among the pins.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import {
  clickRow,
  dragSelect,
  emptySelection,
  movePinned,
  pressKey,
  pruneSelection,
  selectedInOrder,
  type SelectionState,
} from './selectionModel';
import { useMainWindowRestoring } from '../views/mainWindowRestoring';

// How far the mouse moves before a press becomes a drag.
const DRAG_THRESHOLD = 4;
// Near the top or bottom edge of the list by this much, a drag scrolls the list.
const EDGE = 28;
const EDGE_SPEED = 18;

export interface DragSelectionOptions {
  // The ids of the loaded rows, in list order.
  ids: readonly string[];
  // The ids of the pinned rows at the head of the list, in their order.
  pinnedIds: readonly string[];
  rowHeight: number;
  scrollRef: { readonly current: HTMLDivElement | null };
  onOpen(id: string): void;
  // The selected ids in list order, as they are at the key press (the list may not be drawn again yet).
  onDelete(withFiles: boolean, selectedIds: string[]): void;
  // The wanted order of the pinned rows shown, top first.
  onReorderPins(order: string[]): void;
}

// The rubber band, or the place a dragged pin would land, in the list's content coordinates.
export type DragFeedback =
  | { type: 'band'; top: number; height: number }
  | { type: 'pin'; id: string; index: number };

export interface DragSelection {
  selection: SelectionState;
  setSelection(state: SelectionState): void;
  feedback: DragFeedback | null;
  onRowClick(event: MouseEvent, id: string): void;
  onRowDoubleClick(id: string): void;
  // Mouse down anywhere in the list: starts a rubber band, or a pin drag on a row's handle.
  onListMouseDown(event: MouseEvent<HTMLElement>): void;
  // Returns the index of the row to bring into view, or null.
  onListKeyDown(event: KeyboardEvent<HTMLElement>): number | null;
}

interface Press {
  type: 'band' | 'pin';
  startY: number;
  startIndex: number;
  lastClientY: number;
  additive: boolean;
  base: SelectionState;
  dragging: boolean;
  pinId: string | null;
}

export function useRecordDragSelection(options: DragSelectionOptions): DragSelection {
  const [selection, setSelectionState] = useState<SelectionState>(emptySelection);
  const [feedback, setFeedback] = useState<DragFeedback | null>(null);
  const selectionRef = useRef(selection);
  const opts = useRef(options);
  opts.current = options;
  const press = useRef<Press | null>(null);
  // A click that ends a drag must not reset what the drag selected.
  const swallowClick = useRef(false);

  const setSelection = useCallback((state: SelectionState) => {
    selectionRef.current = state;
    setSelectionState(state);
  }, []);

  // Rows that leave the list leave the selection.
  const { ids } = options;
  useEffect(() => {
    const pruned = pruneSelection(selectionRef.current, ids);
    if (pruned !== selectionRef.current) setSelection(pruned);
  }, [ids, setSelection]);

  const onRowClick = useCallback((event: MouseEvent, id: string) => {
    if (swallowClick.current) {
      swallowClick.current = false;
      return;
    }
    setSelection(clickRow(selectionRef.current, opts.current.ids, id, { shift: event.shiftKey, toggle: event.ctrlKey || event.metaKey }));
  }, [setSelection]);

  const onRowDoubleClick = useCallback((id: string) => opts.current.onOpen(id), []);

  const contentY = (clientY: number): number => {
    const element = opts.current.scrollRef.current;
    if (!element) return clientY;
    return clientY - element.getBoundingClientRect().top + element.scrollTop;
  };
  const indexAt = (y: number): number => Math.floor(y / opts.current.rowHeight);

  // Applies the mouse's current place to the drag under way.
  const follow = useCallback((clientY: number) => {
    const p = press.current;
    if (p === null) return;
    p.lastClientY = clientY;
    const y = contentY(clientY);
    if (!p.dragging) {
      if (Math.abs(y - p.startY) < DRAG_THRESHOLD) return;
      p.dragging = true;
    }
    const { ids: rows, pinnedIds } = opts.current;
    if (p.type === 'band') {
      setSelection(dragSelect(p.base, rows, p.startIndex, indexAt(y), p.additive));
      setFeedback({ type: 'band', top: Math.max(0, Math.min(p.startY, y)), height: Math.abs(y - p.startY) });
    } else if (p.pinId !== null) {
      const index = Math.max(0, Math.min(pinnedIds.length - 1, indexAt(y)));
      setFeedback({ type: 'pin', id: p.pinId, index });
    }
  }, [setSelection]);

  // While the mouse is held near an edge, the list scrolls and the drag follows it.
  useEffect(() => {
    if (feedback === null) return undefined;
    let frame = 0;
    const tick = () => {
      const p = press.current;
      const element = opts.current.scrollRef.current;
      if (p !== null && p.dragging && element) {
        const rect = element.getBoundingClientRect();
        const step = p.lastClientY < rect.top + EDGE ? -EDGE_SPEED : p.lastClientY > rect.bottom - EDGE ? EDGE_SPEED : 0;
        if (step !== 0 && rect.height > 2 * EDGE) {
          const before = element.scrollTop;
          element.scrollTop = before + step;
          if (element.scrollTop !== before) follow(p.lastClientY);
        }
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [feedback !== null, follow]);

  const finish = useCallback(() => {
    const p = press.current;
    press.current = null;
    setFeedback(null);
    if (p === null || !p.dragging) return;
    swallowClick.current = true;
    // The click that follows mouse up comes at once; a drag that ends outside the list gets none.
    setTimeout(() => {
      swallowClick.current = false;
    }, 0);
    if (p.type === 'pin' && p.pinId !== null) {
      const { pinnedIds } = opts.current;
      const target = Math.max(0, Math.min(pinnedIds.length - 1, indexAt(contentY(p.lastClientY))));
      const order = movePinned(pinnedIds, p.pinId, target);
      if (order !== null) opts.current.onReorderPins(order);
    }
  }, []);

  // A window hidden with the mouse held never sees the release: coming back ends the drag as it
  // was drawn, and a pin being moved stays where it is.
  useMainWindowRestoring(useCallback(() => {
    press.current = null;
    swallowClick.current = false;
    setFeedback(null);
  }, []));

  useEffect(() => {
    const move = (event: globalThis.MouseEvent) => follow(event.clientY);
    const up = () => finish();
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
    return () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
  }, [follow, finish]);

  const onListMouseDown = useCallback((event: MouseEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    const target = event.target as Element | null;
    const handle = target?.closest?.('[data-pin-handle]') ?? null;
    if (handle === null && target?.closest?.('button, a, input, textarea, select') != null) return;
    const y = contentY(event.clientY);
    const startIndex = indexAt(y);
    const rows = opts.current.ids;
    if (handle !== null) {
      const id = handle.getAttribute('data-pin-handle');
      if (id === null || !opts.current.pinnedIds.includes(id)) return;
      event.preventDefault();
      press.current = { type: 'pin', startY: y, startIndex, lastClientY: event.clientY, additive: false, base: selectionRef.current, dragging: false, pinId: id };
      return;
    }
    // Shift extends by click alone; a band starts only from a row.
    if (event.shiftKey || startIndex < 0 || startIndex >= rows.length) return;
    // Keeps the browser from selecting text while the band is drawn.
    event.preventDefault();
    (event.currentTarget as HTMLElement).focus?.({ preventScroll: true });
    press.current = {
      type: 'band', startY: y, startIndex, lastClientY: event.clientY, additive: event.ctrlKey || event.metaKey,
      base: selectionRef.current, dragging: false, pinId: null,
    };
  }, []);

  const onListKeyDown = useCallback((event: KeyboardEvent<HTMLElement>): number | null => {
    const element = opts.current.scrollRef.current;
    const pageRows = Math.max(1, Math.floor((element?.clientHeight ?? opts.current.rowHeight * 8) / opts.current.rowHeight) - 1);
    const outcome = pressKey(selectionRef.current, opts.current.ids, {
      key: event.key, shift: event.shiftKey, toggle: event.ctrlKey || event.metaKey, alt: event.altKey, pageRows,
    });
    switch (outcome.type) {
      case 'none':
        return null;
      case 'open':
        event.preventDefault();
        opts.current.onOpen(outcome.id);
        return null;
      case 'delete':
        event.preventDefault();
        opts.current.onDelete(outcome.withFiles, selectedInOrder(selectionRef.current, opts.current.ids));
        return null;
      case 'reorder': {
        const { pinnedIds } = opts.current;
        const at = pinnedIds.indexOf(outcome.id);
        if (at < 0) return null;
        event.preventDefault();
        const order = movePinned(pinnedIds, outcome.id, at + outcome.step);
        if (order !== null) opts.current.onReorderPins(order);
        return null;
      }
      case 'select':
        event.preventDefault();
        setSelection(outcome.state);
        return outcome.index >= 0 ? outcome.index : null;
    }
  }, [setSelection]);

  return { selection, setSelection, feedback, onRowClick, onRowDoubleClick, onListMouseDown, onListKeyDown };
}

// What the record list takes of a drag selection: the selection, the drag's feedback and its handlers.
export function listDragProps({ selection, feedback, onRowClick, onRowDoubleClick, onListMouseDown, onListKeyDown }: DragSelection) {
  return { selection, feedback, onRowClick, onRowDoubleClick, onListMouseDown, onListKeyDown };
}

export default useRecordDragSelection;
