// The annotation document as the editor works on it: its shapes' geometry (bounds, hit tests, moves)
// and its editing history. The stored form itself, read and written by the command client, is
// re-exported from there, so the editor names one module for the document.
import type { AnnotationDocument, AnnotationShape, BoxGeometry, EllipseShape, TextShape } from '../client/annotationDocument';

export * from '../client/annotationDocument';

// An id no shape of the document has: "s" and the next number after the highest one in use.
export function nextShapeId(document: AnnotationDocument): string {
  let highest = 0;
  for (const shape of document.shapes) {
    const match = /^s(\d{1,15})$/.exec(shape.id);
    if (match) highest = Math.max(highest, Number(match[1]));
  }
  return `s${highest + 1}`;
}

// ---- Geometry -------------------------------------------------------------------------------

export interface Point {
  x: number;
  y: number;
}

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

// How text is measured: the editor passes the canvas's measurement; without one a width of 0.6 em
// per character stands in, enough for hit-testing.
export type MeasureText = (line: string, fontSize: number) => number;
const estimateText: MeasureText = (line, fontSize) => line.length * fontSize * 0.6;
export const TEXT_LINE_HEIGHT = 1.25;

// The size of an arrow's head; the drawer and the renderer draw the same head.
export function arrowHeadSize(strokeWidth: number): number {
  return Math.max(12, strokeWidth * 4);
}

export function textLines(text: string): string[] {
  return text.split(/\r\n|\r|\n/);
}

// A run of white space, one character of a script written without spaces (Chinese, Japanese,
// Korean and their punctuation), or a word of anything else: the pieces a line may break between.
const WRAP_PIECES = /\s+|[\u1100-\u11ff\u2e80-\u9fff\uac00-\ud7af\uf900-\ufaff\ufe30-\ufe4f\uff00-\uffef]|[^\s\u1100-\u11ff\u2e80-\u9fff\uac00-\ud7af\uf900-\ufaff\ufe30-\ufe4f\uff00-\uffef]+/gu;

// The lines a text is drawn in when no line may be wider than `maxWidth`: each of its own lines,
// broken between words (or between characters where the script has no spaces); a word wider than
// the room is broken inside, at least one character a line. White space at a break is dropped.
export function wrapTextLines(text: string, fontSize: number, maxWidth: number, measure: MeasureText): string[] {
  const fits = (line: string) => measure(line.trimEnd(), fontSize) <= maxWidth;
  const out: string[] = [];
  for (const own of textLines(text)) {
    if (!Number.isFinite(maxWidth) || fits(own)) {
      out.push(own);
      continue;
    }
    let line = '';
    const push = () => {
      out.push(line.trimEnd());
      line = '';
    };
    for (const piece of own.match(WRAP_PIECES) ?? []) {
      if (/^\s+$/u.test(piece)) {
        if (line !== '') line += piece;
        continue;
      }
      if (fits(line + piece)) {
        line += piece;
        continue;
      }
      if (line.trim() !== '') push();
      line = '';
      // A piece wider than the whole room goes character by character.
      for (const char of piece) {
        if (line !== '' && !fits(line + char)) push();
        line += char;
      }
    }
    if (line.trim() !== '' || out.length === 0) push();
  }
  return out;
}

// The lines of a text shape as drawn on an image `imageWidth` wide (unbounded when not given):
// they stop at the image's right edge.
export function textShapeLines(shape: TextShape, measure: MeasureText, imageWidth?: number): string[] {
  return imageWidth === undefined ? textLines(shape.text) : wrapTextLines(shape.text, shape.fontSize, imageWidth - shape.x, measure);
}

function textBox(shape: TextShape, measure: MeasureText, imageWidth?: number): Box {
  const lines = textShapeLines(shape, measure, imageWidth);
  const width = Math.max(0, ...lines.map((line) => measure(line, shape.fontSize)));
  // The first baseline sits at y; the ascent is taken as one font size above it.
  const top = shape.y - shape.fontSize;
  const height = shape.fontSize * (1 + (lines.length - 1) * TEXT_LINE_HEIGHT) + shape.fontSize * 0.25;
  return { x: shape.x, y: top, width, height };
}

function pointsBox(points: ReadonlyArray<readonly [number, number]>, pad: number): Box {
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const [x, y] of points) {
    minX = Math.min(minX, x);
    minY = Math.min(minY, y);
    maxX = Math.max(maxX, x);
    maxY = Math.max(maxY, y);
  }
  return { x: minX - pad, y: minY - pad, width: maxX - minX + 2 * pad, height: maxY - minY + 2 * pad };
}

// The area a shape covers on the image, its stroke included; a text's on an image `imageWidth`
// wide is that of its lines as drawn there.
export function shapeBounds(shape: AnnotationShape, measure: MeasureText = estimateText, imageWidth?: number): Box {
  switch (shape.type) {
    case 'rect':
    case 'ellipse': {
      const pad = shape.strokeWidth / 2;
      return { x: shape.x - pad, y: shape.y - pad, width: shape.width + 2 * pad, height: shape.height + 2 * pad };
    }
    case 'highlight':
    case 'pixelate':
      return { x: shape.x, y: shape.y, width: shape.width, height: shape.height };
    case 'line':
      return pointsBox([[shape.x1, shape.y1], [shape.x2, shape.y2]], shape.strokeWidth / 2);
    case 'arrow':
      return pointsBox([[shape.x1, shape.y1], [shape.x2, shape.y2]], Math.max(shape.strokeWidth / 2, arrowHeadSize(shape.strokeWidth) / 2));
    case 'pen':
      return pointsBox(shape.points, shape.strokeWidth / 2);
    case 'text':
      return textBox(shape, measure, imageWidth);
  }
}

function distanceToSegment(p: Point, ax: number, ay: number, bx: number, by: number): number {
  const dx = bx - ax;
  const dy = by - ay;
  const lengthSquared = dx * dx + dy * dy;
  const t = lengthSquared === 0 ? 0 : Math.max(0, Math.min(1, ((p.x - ax) * dx + (p.y - ay) * dy) / lengthSquared));
  return Math.hypot(p.x - (ax + t * dx), p.y - (ay + t * dy));
}

function insideBox(p: Point, b: Box, tolerance: number): boolean {
  return p.x >= b.x - tolerance && p.x <= b.x + b.width + tolerance && p.y >= b.y - tolerance && p.y <= b.y + b.height + tolerance;
}

// Distance from a point to an ellipse's outline, measured along the ray from its centre: exact on
// the axes and close enough elsewhere for picking.
function distanceToEllipse(p: Point, shape: EllipseShape): number {
  const a = shape.width / 2;
  const b = shape.height / 2;
  const cx = shape.x + a;
  const cy = shape.y + b;
  if (a === 0 || b === 0) return distanceToSegment(p, shape.x, shape.y, shape.x + shape.width, shape.y + shape.height);
  const dx = p.x - cx;
  const dy = p.y - cy;
  const r = Math.hypot(dx / a, dy / b);
  if (r === 0) return Math.min(a, b);
  return Math.hypot(dx, dy) * Math.abs(1 - 1 / r);
}

// Whether a point (image pixels) touches a shape. Outlines (rectangle, ellipse, line, arrow, pen)
// are hit on their stroke; regions and text anywhere inside. `tolerance` widens every test.
export function hitShape(shape: AnnotationShape, p: Point, tolerance: number, measure: MeasureText = estimateText, imageWidth?: number): boolean {
  switch (shape.type) {
    case 'rect': {
      const reach = tolerance + shape.strokeWidth / 2;
      const { x, y, width: w, height: h } = shape;
      return Math.min(
        distanceToSegment(p, x, y, x + w, y),
        distanceToSegment(p, x + w, y, x + w, y + h),
        distanceToSegment(p, x + w, y + h, x, y + h),
        distanceToSegment(p, x, y + h, x, y),
      ) <= reach;
    }
    case 'ellipse':
      return distanceToEllipse(p, shape) <= tolerance + shape.strokeWidth / 2;
    case 'line':
      return distanceToSegment(p, shape.x1, shape.y1, shape.x2, shape.y2) <= tolerance + shape.strokeWidth / 2;
    case 'arrow': {
      const reach = tolerance + shape.strokeWidth / 2;
      if (distanceToSegment(p, shape.x1, shape.y1, shape.x2, shape.y2) <= reach) return true;
      // The head is wider than the shaft.
      return Math.hypot(p.x - shape.x2, p.y - shape.y2) <= tolerance + arrowHeadSize(shape.strokeWidth) / 2;
    }
    case 'pen': {
      const reach = tolerance + shape.strokeWidth / 2;
      const pts = shape.points;
      if (pts.length === 1) return Math.hypot(p.x - pts[0]![0], p.y - pts[0]![1]) <= reach;
      for (let i = 1; i < pts.length; i += 1) {
        if (distanceToSegment(p, pts[i - 1]![0], pts[i - 1]![1], pts[i]![0], pts[i]![1]) <= reach) return true;
      }
      return false;
    }
    case 'text':
      return insideBox(p, textBox(shape, measure, imageWidth), tolerance);
    case 'highlight':
    case 'pixelate':
      return insideBox(p, shape, tolerance);
  }
}

// The id of the topmost shape under the point (the last drawn), or null.
export function hitTest(document: AnnotationDocument, p: Point, tolerance: number, measure: MeasureText = estimateText): string | null {
  for (let i = document.shapes.length - 1; i >= 0; i -= 1) {
    const shape = document.shapes[i]!;
    if (hitShape(shape, p, tolerance, measure, document.image.width)) return shape.id;
  }
  return null;
}

export function moveShape<S extends AnnotationShape>(shape: S, dx: number, dy: number): S {
  switch (shape.type) {
    case 'line':
    case 'arrow':
      return { ...shape, x1: shape.x1 + dx, y1: shape.y1 + dy, x2: shape.x2 + dx, y2: shape.y2 + dy };
    case 'pen':
      return { ...shape, points: shape.points.map(([x, y]) => [x + dx, y + dy] as [number, number]) };
    default:
      return { ...shape, x: (shape as BoxGeometry).x + dx, y: (shape as BoxGeometry).y + dy };
  }
}

// The box between two corners dragged in any direction, with a width and height that are never
// negative (the document refuses negative extents).
export function boxFromCorners(a: Point, b: Point): BoxGeometry {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(b.x - a.x), height: Math.abs(b.y - a.y) };
}

// ---- Editing history --------------------------------------------------------------------------

export const HISTORY_LIMIT = 200;

export interface EditorState {
  document: AnnotationDocument;
  selectedId: string | null;
  // Earlier documents, the most recent last; documents are never changed in place.
  past: AnnotationDocument[];
  future: AnnotationDocument[];
  // The document as last saved (or opened): the editor has unsaved changes while it differs.
  saved: AnnotationDocument;
}

export type EditorAction =
  | { type: 'add'; shape: AnnotationShape }
  | { type: 'move'; id: string; dx: number; dy: number }
  | { type: 'update'; shape: AnnotationShape }
  | { type: 'delete'; id: string }
  | { type: 'select'; id: string | null }
  | { type: 'undo' }
  | { type: 'redo' }
  | { type: 'saved'; document: AnnotationDocument }
  | { type: 'clear' };

export function createEditorState(document: AnnotationDocument): EditorState {
  return { document, selectedId: null, past: [], future: [], saved: document };
}

function edit(state: EditorState, shapes: AnnotationShape[], selectedId: string | null): EditorState {
  const past = [...state.past, state.document];
  if (past.length > HISTORY_LIMIT) past.splice(0, past.length - HISTORY_LIMIT);
  return { ...state, document: { ...state.document, shapes }, selectedId, past, future: [] };
}

function keepSelection(document: AnnotationDocument, id: string | null): string | null {
  return id !== null && document.shapes.some((s) => s.id === id) ? id : null;
}

// The editor's changes as a pure reducer: each edit is one undo step and drops what could be redone.
export function editorReducer(state: EditorState, action: EditorAction): EditorState {
  const shapes = state.document.shapes;
  switch (action.type) {
    case 'add':
      if (shapes.some((s) => s.id === action.shape.id)) return state;
      return edit(state, [...shapes, action.shape], action.shape.id);
    case 'move': {
      if ((action.dx === 0 && action.dy === 0) || !Number.isFinite(action.dx) || !Number.isFinite(action.dy)) return state;
      const index = shapes.findIndex((s) => s.id === action.id);
      if (index < 0) return state;
      const next = shapes.slice();
      next[index] = moveShape(shapes[index]!, action.dx, action.dy);
      return edit(state, next, action.id);
    }
    case 'update': {
      const index = shapes.findIndex((s) => s.id === action.shape.id);
      if (index < 0) return state;
      const next = shapes.slice();
      next[index] = action.shape;
      return edit(state, next, action.shape.id);
    }
    case 'delete': {
      if (!shapes.some((s) => s.id === action.id)) return state;
      return edit(state, shapes.filter((s) => s.id !== action.id), null);
    }
    case 'clear':
      if (shapes.length === 0) return state;
      return edit(state, [], null);
    case 'select':
      return { ...state, selectedId: keepSelection(state.document, action.id) };
    case 'undo': {
      const previous = state.past[state.past.length - 1];
      if (previous === undefined) return state;
      return {
        ...state,
        document: previous,
        past: state.past.slice(0, -1),
        future: [state.document, ...state.future],
        selectedId: keepSelection(previous, state.selectedId),
      };
    }
    case 'redo': {
      const next = state.future[0];
      if (next === undefined) return state;
      return {
        ...state,
        document: next,
        past: [...state.past, state.document],
        future: state.future.slice(1),
        selectedId: keepSelection(next, state.selectedId),
      };
    }
    case 'saved':
      return { ...state, saved: action.document };
  }
}

export const canUndo = (state: EditorState): boolean => state.past.length > 0;
export const canRedo = (state: EditorState): boolean => state.future.length > 0;
// Undoing back to the saved document counts as no change.
export const isDirty = (state: EditorState): boolean => state.document !== state.saved;
