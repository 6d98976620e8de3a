// The editor's drawing tools as pure functions: what a drag makes, and what a key does.
import { boxFromCorners, type AnnotationShape, type EditorAction, type EditorState, type Point, type ShapeType } from './document';

export type Tool = 'select' | ShapeType;
export const TOOLS: readonly Tool[] = Object.freeze(['select', 'rect', 'ellipse', 'arrow', 'line', 'pen', 'text', 'highlight', 'pixelate']);

export interface ToolStyle {
  color: string;
  strokeWidth: number;
  fontSize: number;
  highlightColor: string;
  opacity: number;
  blockSize: number;
}

export const DEFAULT_STYLE: ToolStyle = Object.freeze({
  color: '#f5222d',
  strokeWidth: 4,
  fontSize: 24,
  highlightColor: '#fadb14',
  opacity: 0.4,
  blockSize: 12,
});

export const PALETTE: readonly string[] = Object.freeze(['#f5222d', '#fa8c16', '#fadb14', '#52c41a', '#1677ff', '#722ed1', '#000000', '#ffffff']);

// Pointer positions come in fractions of a pixel; two decimals are more than a hand can place and
// keep stored documents short.
export function roundCoord(value: number): number {
  return Math.round(value * 100) / 100;
}

const roundPoint = (p: Point): Point => ({ x: roundCoord(p.x), y: roundCoord(p.y) });

// Shorter than this (image pixels) a drag is taken as a click, not as a shape.
export const MIN_DRAG = 2;

// The shape a drag from `start` to `end` makes with the tool, or null when the drag is too short to
// mean one. The pen and text tools are made by `extendStroke` and `textShape`.
export function dragShape(tool: Tool, id: string, start: Point, end: Point, style: ToolStyle): AnnotationShape | null {
  const a = roundPoint(start);
  const b = roundPoint(end);
  switch (tool) {
    case 'rect':
    case 'ellipse':
    case 'highlight':
    case 'pixelate': {
      const box = boxFromCorners(a, b);
      if (box.width < MIN_DRAG || box.height < MIN_DRAG) return null;
      if (tool === 'highlight') return { id, type: 'highlight', ...box, color: style.highlightColor, opacity: style.opacity };
      if (tool === 'pixelate') return { id, type: 'pixelate', ...box, blockSize: style.blockSize };
      return { id, type: tool, ...box, color: style.color, strokeWidth: style.strokeWidth };
    }
    case 'line':
    case 'arrow':
      if (Math.hypot(b.x - a.x, b.y - a.y) < MIN_DRAG) return null;
      return { id, type: tool, x1: a.x, y1: a.y, x2: b.x, y2: b.y, color: style.color, strokeWidth: style.strokeWidth };
    default:
      return null;
  }
}

// Adds a pointer position to a free-hand stroke, skipping one that is hardly a move away.
export function extendStroke(points: ReadonlyArray<[number, number]>, p: Point): Array<[number, number]> {
  const q = roundPoint(p);
  const last = points[points.length - 1];
  if (last !== undefined && Math.hypot(q.x - last[0], q.y - last[1]) < 1) return points.slice();
  return [...points, [q.x, q.y]];
}

export function penShape(id: string, points: ReadonlyArray<[number, number]>, style: ToolStyle): AnnotationShape | null {
  if (points.length === 0) return null;
  return { id, type: 'pen', points: points.map(([x, y]) => [x, y] as [number, number]), color: style.color, strokeWidth: style.strokeWidth };
}

// A text mark placed with its first baseline at `at`; nothing for text that is only blank.
export function textShape(id: string, at: Point, text: string, style: ToolStyle): AnnotationShape | null {
  const trimmed = text.replace(/\s+$/, '');
  if (trimmed.trim() === '') return null;
  const p = roundPoint(at);
  return { id, type: 'text', x: p.x, y: p.y, text: trimmed, color: style.color, fontSize: style.fontSize };
}

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

// What a key pressed over the editor does: undo and redo, removing the selected shape, nudging it.
export function keyAction(key: KeyLike, state: EditorState): EditorAction | null {
  const command = key.ctrlKey || key.metaKey;
  const lower = key.key.toLowerCase();
  if (command && lower === 'z') return { type: key.shiftKey ? 'redo' : 'undo' };
  if (command && lower === 'y') return { type: 'redo' };
  if (command) return null;
  const id = state.selectedId;
  if (id === null) return null;
  if (key.key === 'Delete' || key.key === 'Backspace') return { type: 'delete', id };
  if (key.key === 'Escape') return { type: 'select', id: null };
  const step = key.shiftKey ? 10 : 1;
  const nudge: Record<string, [number, number]> = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
  const delta = nudge[key.key];
  return delta === undefined ? null : { type: 'move', id, dx: delta[0], dy: delta[1] };
}
