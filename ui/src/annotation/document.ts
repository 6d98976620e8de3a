// The annotation document: the marks a person draws over an image, kept as this front end's own
// versioned JSON object (ui/ANNOTATIONS.md describes it). The native side stores it without reading
// it, so everything about its shape is decided and checked here.
//
// Reading never throws: a document that is not exactly a version this code knows is refused with a
// reason, and the caller keeps the stored document untouched instead of rewriting it half-read.

export const ANNOTATION_DOCUMENT_VERSION = 1;

// Bounds that keep a stored document from making the editor unusable; far beyond hand drawing.
export const LIMITS = Object.freeze({
  maxShapes: 10_000,
  maxPenPoints: 100_000,
  maxTextLength: 10_000,
  maxIdLength: 64,
  maxCoordinate: 10_000_000,
  maxStrokeWidth: 1_000,
  maxFontSize: 2_000,
  minBlockSize: 2,
  maxBlockSize: 512,
  maxImageSide: 4_294_967_295,
});

export type Color = string;

interface ShapeBase {
  // Stable within its document: selection and undo follow a shape by it.
  id: string;
}

export interface BoxGeometry {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface RectShape extends ShapeBase, BoxGeometry {
  type: 'rect';
  color: Color;
  strokeWidth: number;
}

export interface EllipseShape extends ShapeBase, BoxGeometry {
  type: 'ellipse';
  color: Color;
  strokeWidth: number;
}

export interface LineShape extends ShapeBase {
  type: 'line' | 'arrow';
  x1: number;
  y1: number;
  x2: number;
  y2: number;
  color: Color;
  strokeWidth: number;
}

export interface PenShape extends ShapeBase {
  type: 'pen';
  points: Array<[number, number]>;
  color: Color;
  strokeWidth: number;
}

export interface TextShape extends ShapeBase {
  type: 'text';
  // The left end of the first line's baseline.
  x: number;
  y: number;
  text: string;
  color: Color;
  fontSize: number;
}

export interface HighlightShape extends ShapeBase, BoxGeometry {
  type: 'highlight';
  color: Color;
  opacity: number;
}

export interface PixelateShape extends ShapeBase, BoxGeometry {
  type: 'pixelate';
  blockSize: number;
}

export type AnnotationShape = RectShape | EllipseShape | LineShape | PenShape | TextShape | HighlightShape | PixelateShape;
export type ShapeType = AnnotationShape['type'];
export const SHAPE_TYPES: readonly ShapeType[] = Object.freeze(['rect', 'ellipse', 'arrow', 'line', 'pen', 'text', 'highlight', 'pixelate']);

export interface AnnotationDocument {
  version: 1;
  // The size in pixels of the image the shapes were drawn on; every coordinate is in its pixels.
  image: { width: number; height: number };
  // In drawing order: later shapes are drawn over earlier ones.
  shapes: AnnotationShape[];
}

export type AnnotationErrorCode =
  | 'not_json'
  | 'not_object'
  | 'unsupported_version'
  | 'missing_field'
  | 'unknown_field'
  | 'bad_value'
  | 'unknown_shape_type'
  | 'duplicate_id'
  | 'too_large';

export interface AnnotationError {
  code: AnnotationErrorCode;
  // Where in the document, e.g. "shapes[3].x"; empty for the whole document.
  path: string;
  message: string;
}

export type ParseResult = { ok: true; document: AnnotationDocument } | { ok: false; error: AnnotationError };

class Refusal {
  constructor(readonly error: AnnotationError) {}
}

function refuse(code: AnnotationErrorCode, path: string, message: string): never {
  throw new Refusal({ code, path, message: path === '' ? message : `${path}: ${message}` });
}

const COLOR = /^#[0-9a-fA-F]{6}(?:[0-9a-fA-F]{2})?$/;

export function isColor(value: unknown): value is Color {
  return typeof value === 'string' && COLOR.test(value);
}

type Raw = Record<string, unknown>;

function isPlainObject(value: unknown): value is Raw {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Refuses any key other than those listed: a field this version does not know would be lost on the
// next save, so such a document is treated as another version.
function onlyKeys(raw: Raw, keys: readonly string[], path: string): void {
  for (const key of Object.keys(raw)) {
    if (!keys.includes(key)) refuse('unknown_field', join(path, key), 'field not known in version 1');
  }
}

const join = (path: string, key: string): string => (path === '' ? key : `${path}.${key}`);

function field(raw: Raw, key: string, path: string): unknown {
  if (!Object.prototype.hasOwnProperty.call(raw, key)) refuse('missing_field', join(path, key), 'missing');
  return raw[key];
}

function finite(raw: Raw, key: string, path: string, min: number, max: number): number {
  const value = field(raw, key, path);
  if (typeof value !== 'number' || !Number.isFinite(value)) refuse('bad_value', join(path, key), 'not a finite number');
  if (value < min || value > max) refuse('bad_value', join(path, key), `out of range [${min}, ${max}]`);
  return value;
}

function coordinate(raw: Raw, key: string, path: string): number {
  return finite(raw, key, path, -LIMITS.maxCoordinate, LIMITS.maxCoordinate);
}

function extent(raw: Raw, key: string, path: string): number {
  return finite(raw, key, path, 0, LIMITS.maxCoordinate);
}

function positive(raw: Raw, key: string, path: string, max: number): number {
  const value = finite(raw, key, path, 0, max);
  if (value <= 0) refuse('bad_value', `${path}.${key}`, 'must be greater than 0');
  return value;
}

function integer(raw: Raw, key: string, path: string, min: number, max: number): number {
  const value = finite(raw, key, path, min, max);
  if (!Number.isInteger(value)) refuse('bad_value', `${path}.${key}`, 'not a whole number');
  return value;
}

function colorField(raw: Raw, path: string): Color {
  const value = field(raw, 'color', path);
  if (!isColor(value)) refuse('bad_value', `${path}.color`, 'not a colour of the form #rrggbb or #rrggbbaa');
  return value;
}

function box(raw: Raw, path: string): BoxGeometry {
  return { x: coordinate(raw, 'x', path), y: coordinate(raw, 'y', path), width: extent(raw, 'width', path), height: extent(raw, 'height', path) };
}

const KEYS: Readonly<Record<ShapeType, readonly string[]>> = Object.freeze({
  rect: ['id', 'type', 'x', 'y', 'width', 'height', 'color', 'strokeWidth'],
  ellipse: ['id', 'type', 'x', 'y', 'width', 'height', 'color', 'strokeWidth'],
  arrow: ['id', 'type', 'x1', 'y1', 'x2', 'y2', 'color', 'strokeWidth'],
  line: ['id', 'type', 'x1', 'y1', 'x2', 'y2', 'color', 'strokeWidth'],
  pen: ['id', 'type', 'points', 'color', 'strokeWidth'],
  text: ['id', 'type', 'x', 'y', 'text', 'color', 'fontSize'],
  highlight: ['id', 'type', 'x', 'y', 'width', 'height', 'color', 'opacity'],
  pixelate: ['id', 'type', 'x', 'y', 'width', 'height', 'blockSize'],
});

function readShape(raw: unknown, path: string): AnnotationShape {
  if (!isPlainObject(raw)) refuse('bad_value', path, 'a shape must be an object');
  const type = field(raw, 'type', path);
  if (typeof type !== 'string' || !(SHAPE_TYPES as readonly string[]).includes(type)) {
    refuse('unknown_shape_type', `${path}.type`, `unknown shape type ${JSON.stringify(type)}`);
  }
  const shapeType = type as ShapeType;
  const id = field(raw, 'id', path);
  if (typeof id !== 'string' || id === '' || id.length > LIMITS.maxIdLength) {
    refuse('bad_value', `${path}.id`, `must be text of 1 to ${LIMITS.maxIdLength} characters`);
  }
  onlyKeys(raw, KEYS[shapeType], path);
  const stroke = () => positive(raw, 'strokeWidth', path, LIMITS.maxStrokeWidth);
  switch (shapeType) {
    case 'rect':
    case 'ellipse':
      return { id, type: shapeType, ...box(raw, path), color: colorField(raw, path), strokeWidth: stroke() };
    case 'arrow':
    case 'line':
      return {
        id, type: shapeType,
        x1: coordinate(raw, 'x1', path), y1: coordinate(raw, 'y1', path),
        x2: coordinate(raw, 'x2', path), y2: coordinate(raw, 'y2', path),
        color: colorField(raw, path), strokeWidth: stroke(),
      };
    case 'pen': {
      const list = field(raw, 'points', path);
      if (!Array.isArray(list) || list.length === 0) refuse('bad_value', `${path}.points`, 'must be a list of at least one point');
      if (list.length > LIMITS.maxPenPoints) refuse('too_large', `${path}.points`, `more than ${LIMITS.maxPenPoints} points`);
      const points = list.map((p, i): [number, number] => {
        const at = `${path}.points[${i}]`;
        if (!Array.isArray(p) || p.length !== 2) refuse('bad_value', at, 'a point must be [x, y]');
        const pair = { x: p[0], y: p[1] };
        return [coordinate(pair, 'x', at), coordinate(pair, 'y', at)];
      });
      return { id, type: 'pen', points, color: colorField(raw, path), strokeWidth: stroke() };
    }
    case 'text': {
      const x = coordinate(raw, 'x', path);
      const y = coordinate(raw, 'y', path);
      const text = field(raw, 'text', path);
      if (typeof text !== 'string' || text === '') refuse('bad_value', `${path}.text`, 'must be text that is not empty');
      if (text.length > LIMITS.maxTextLength) refuse('too_large', `${path}.text`, `longer than ${LIMITS.maxTextLength} characters`);
      return { id, type: 'text', x, y, text, color: colorField(raw, path), fontSize: positive(raw, 'fontSize', path, LIMITS.maxFontSize) };
    }
    case 'highlight':
      return { id, type: 'highlight', ...box(raw, path), color: colorField(raw, path), opacity: positive(raw, 'opacity', path, 1) };
    case 'pixelate':
      return { id, type: 'pixelate', ...box(raw, path), blockSize: integer(raw, 'blockSize', path, LIMITS.minBlockSize, LIMITS.maxBlockSize) };
  }
}

function readDocument(value: unknown): AnnotationDocument {
  if (!isPlainObject(value)) refuse('not_object', '', 'an annotation document must be a JSON object');
  if (!Object.prototype.hasOwnProperty.call(value, 'version')) refuse('missing_field', 'version', 'missing');
  if (value.version !== ANNOTATION_DOCUMENT_VERSION) {
    refuse('unsupported_version', 'version', `version ${JSON.stringify(value.version)} is not supported (this editor reads version ${ANNOTATION_DOCUMENT_VERSION})`);
  }
  onlyKeys(value, ['version', 'image', 'shapes'], '');
  const image = field(value, 'image', '');
  if (!isPlainObject(image)) refuse('bad_value', 'image', 'must be an object');
  onlyKeys(image, ['width', 'height'], 'image');
  const width = integer(image, 'width', 'image', 1, LIMITS.maxImageSide);
  const height = integer(image, 'height', 'image', 1, LIMITS.maxImageSide);
  const list = field(value, 'shapes', '');
  if (!Array.isArray(list)) refuse('bad_value', 'shapes', 'must be a list');
  if (list.length > LIMITS.maxShapes) refuse('too_large', 'shapes', `more than ${LIMITS.maxShapes} shapes`);
  const seen = new Set<string>();
  const shapes = list.map((raw, i) => {
    const shape = readShape(raw, `shapes[${i}]`);
    if (seen.has(shape.id)) refuse('duplicate_id', `shapes[${i}].id`, `id ${JSON.stringify(shape.id)} is used twice`);
    seen.add(shape.id);
    return shape;
  });
  return { version: 1, image: { width, height }, shapes };
}

// Reads a document from its JSON text or from an already decoded value (the native side replies
// with the value). Never throws for bad input.
export function parseAnnotationDocument(input: unknown): ParseResult {
  let value = input;
  if (typeof input === 'string') {
    try {
      value = JSON.parse(input);
    } catch (error) {
      return { ok: false, error: { code: 'not_json', path: '', message: `not JSON: ${error instanceof Error ? error.message : String(error)}` } };
    }
  }
  try {
    return { ok: true, document: readDocument(value) };
  } catch (error) {
    if (error instanceof Refusal) return { ok: false, error: error.error };
    // Anything else (a hostile getter, a stack overflow) is still a refusal, never a crash.
    return { ok: false, error: { code: 'bad_value', path: '', message: error instanceof Error ? error.message : String(error) } };
  }
}

// The document as a plain value with its keys in one fixed order, so that reading a document and
// writing it back unchanged gives the same text.
export function annotationDocumentValue(document: AnnotationDocument): Record<string, unknown> {
  return {
    version: document.version,
    image: { width: document.image.width, height: document.image.height },
    shapes: document.shapes.map((shape) => {
      const out: Record<string, unknown> = {};
      const source = shape as unknown as Raw;
      for (const key of KEYS[shape.type]) {
        out[key] = key === 'points' ? (shape as PenShape).points.map(([x, y]) => [x, y]) : source[key];
      }
      return out;
    }),
  };
}

export function serializeAnnotationDocument(document: AnnotationDocument): string {
  return JSON.stringify(annotationDocumentValue(document));
}

export function emptyAnnotationDocument(width: number, height: number): AnnotationDocument {
  return { version: 1, image: { width, height }, shapes: [] };
}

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
