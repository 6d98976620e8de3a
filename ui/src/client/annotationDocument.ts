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
