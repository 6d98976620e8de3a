// The record drawer's pure rules: zoom and pan of the image, the version list, the answers of the
// guarded saves, and the shapes of an annotation document this window can draw.
import { CommandError } from '../client/errors';
import type { HistoryVersionDto } from '../client/types';

export interface Size {
  width: number;
  height: number;
}

export interface View {
  // Scale of the image: 1 is its natural size.
  zoom: number;
  // Offset of the image's centre from the viewport's centre, in screen pixels.
  x: number;
  y: number;
}

export const MAX_ZOOM = 8;
export const ZOOM_STEP = 1.25;

// The zoom that shows the whole image in the viewport, never enlarged past its natural size.
export function fitZoom(image: Size, viewport: Size): number {
  if (image.width <= 0 || image.height <= 0 || viewport.width <= 0 || viewport.height <= 0) return 1;
  return Math.min(1, viewport.width / image.width, viewport.height / image.height);
}

export function clampZoom(zoom: number, image: Size, viewport: Size): number {
  const low = Math.min(fitZoom(image, viewport), 1);
  if (!Number.isFinite(zoom)) return low;
  return Math.min(MAX_ZOOM, Math.max(low, zoom));
}

// An image smaller than the viewport stays centred on that axis; a larger one may move only until
// its edge meets the viewport's edge, so it never leaves empty space on a side it could cover.
export function clampPan(view: View, image: Size, viewport: Size): View {
  const limit = (imageLength: number, viewportLength: number) => Math.max(0, (imageLength * view.zoom - viewportLength) / 2);
  const lx = limit(image.width, viewport.width);
  const ly = limit(image.height, viewport.height);
  const clamp = (value: number, bound: number) => (bound === 0 ? 0 : Math.min(bound, Math.max(-bound, value)));
  return { zoom: view.zoom, x: clamp(view.x, lx), y: clamp(view.y, ly) };
}

// Zooms to `zoom` keeping the image point under `focus` (viewport coordinates from its centre) in
// place.
export function zoomAt(view: View, zoom: number, focus: { x: number; y: number }, image: Size, viewport: Size): View {
  const next = clampZoom(zoom, image, viewport);
  const ratio = next / view.zoom;
  return clampPan({ zoom: next, x: focus.x - (focus.x - view.x) * ratio, y: focus.y - (focus.y - view.y) * ratio }, image, viewport);
}

// An image more than this many times as tall for its width as the viewport is tall: fitted whole
// it would be a hairline (a scroll capture of a long page), so it opens fitted to the width.
export const TALL_IMAGE_RATIO = 3;

export function isTallImage(image: Size, viewport: Size): boolean {
  if (image.width <= 0 || image.height <= 0 || viewport.width <= 0 || viewport.height <= 0) return false;
  return image.height / image.width > TALL_IMAGE_RATIO * (viewport.height / viewport.width);
}

// The whole image, centred; a tall one fitted to the viewport's width (never enlarged) with its
// top at the viewport's top, to be read downwards. Zooming out still reaches the whole image.
export function fitView(image: Size, viewport: Size): View {
  if (isTallImage(image, viewport)) {
    const zoom = Math.min(1, viewport.width / image.width);
    return clampPan({ zoom, x: 0, y: (image.height * zoom - viewport.height) / 2 }, image, viewport);
  }
  return { zoom: fitZoom(image, viewport), x: 0, y: 0 };
}

// One row of the version list.
export interface VersionRow {
  id: string;
  text: string;
  timestamp: number;
  // 'manual': an edit made in this window; 'original': the text kept when the first edit was made;
  // 'recognised': a recognition result.
  origin: 'manual' | 'original' | 'recognised';
  // The engine, model and prompt that produced it, when known.
  source: string;
  current: boolean;
  incomplete: boolean;
}

export function versionOrigin(version: HistoryVersionDto): VersionRow['origin'] {
  if (version.id.startsWith('manual-edit:')) return 'manual';
  if (version.id.startsWith('manual-base:')) return 'original';
  return 'recognised';
}

// The versions newest first. The current one is the record's latest version, or, without that, the
// newest whose text is the record's text. `engineName` words the engine a version names (the
// stored names are words for programs: "local", "llama_cpp").
export function versionRows(versions: readonly HistoryVersionDto[], currentText: string, latestVersionId?: string,
  engineName: (engine: string) => string = (engine) => engine): VersionRow[] {
  const newestFirst = [...versions].reverse();
  let currentId = latestVersionId !== undefined && versions.some((v) => v.id === latestVersionId) ? latestVersionId : undefined;
  currentId ??= newestFirst.find((v) => v.result === currentText)?.id;
  return newestFirst.map((v) => ({
    id: v.id,
    text: v.result,
    timestamp: v.timestamp,
    origin: versionOrigin(v),
    source: [v.engine ? engineName(v.engine) : undefined, v.model, v.promptName && !v.promptName.startsWith('manual-') && v.promptName !== 'Manual edit' ? v.promptName : undefined]
      .filter((part): part is string => typeof part === 'string' && part !== '')
      .join(' · '),
    current: v.id === currentId,
    incomplete: v.ocrStatus === 'incomplete',
  }));
}

// The bare answers of the text and note saves that mean "what you edited is no longer what is
// stored": the window then offers to load the stored state again.
const STALE_CODES = new Set(['ocr_text_conflict', 'ocr_text_storage_changed', 'ocr_text_missing', 'note_conflict', 'note_storage_changed', 'note_missing']);

export function staleAnswer(error: unknown): string | undefined {
  if (!(error instanceof CommandError) || typeof error.value !== 'string') return undefined;
  const code = error.value.trim();
  return STALE_CODES.has(code) ? code : undefined;
}

// A request id for one save: the same text sent again (after a lost answer) reuses it, so the save
// is not made twice; another text gets a new one.
export class SaveRequest {
  #id = '';
  #text: string | undefined;
  readonly #make: () => string;

  constructor(make: () => string = () => crypto.randomUUID()) {
    this.#make = make;
  }

  idFor(text: string): string {
    if (this.#text !== text || this.#id === '') {
      this.#id = this.#make();
      this.#text = text;
    }
    return this.#id;
  }

  // After a save was stored: the next save is a new request.
  done(): void {
    this.#id = '';
    this.#text = undefined;
  }
}

// Shapes of an annotation document this window draws, in the source image's pixels.
export type Shape =
  | { type: 'rect'; x: number; y: number; width: number; height: number; color: string; strokeWidth: number }
  | { type: 'ellipse'; x: number; y: number; width: number; height: number; color: string; strokeWidth: number }
  | { type: 'line' | 'arrow'; x1: number; y1: number; x2: number; y2: number; color: string; strokeWidth: number }
  | { type: 'pen'; points: ReadonlyArray<readonly [number, number]>; color: string; strokeWidth: number }
  | { type: 'text'; x: number; y: number; text: string; color: string; fontSize: number };

const num = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
// Only plain colour notations: the value becomes an attribute, never markup or a URL.
const COLOR = /^(#[0-9a-fA-F]{3,8}|[a-zA-Z]{3,20}|rgba?\([\d\s.,%]+\))$/;

function color(value: unknown): string {
  return typeof value === 'string' && COLOR.test(value) ? value : '#f5222d';
}

function readShape(raw: unknown): Shape | undefined {
  if (raw === null || typeof raw !== 'object') return undefined;
  const s = raw as Record<string, unknown>;
  const strokeWidth = num(s.strokeWidth) && s.strokeWidth > 0 ? s.strokeWidth : 3;
  switch (s.type) {
    case 'rect':
    case 'ellipse':
      if (!num(s.x) || !num(s.y) || !num(s.width) || !num(s.height)) return undefined;
      return { type: s.type, x: s.x, y: s.y, width: s.width, height: s.height, color: color(s.color), strokeWidth };
    case 'line':
    case 'arrow':
      if (!num(s.x1) || !num(s.y1) || !num(s.x2) || !num(s.y2)) return undefined;
      return { type: s.type, x1: s.x1, y1: s.y1, x2: s.x2, y2: s.y2, color: color(s.color), strokeWidth };
    case 'pen': {
      if (!Array.isArray(s.points)) return undefined;
      const points = s.points.filter((p): p is [number, number] => Array.isArray(p) && p.length === 2 && num(p[0]) && num(p[1]));
      if (points.length < 2 || points.length !== s.points.length) return undefined;
      return { type: 'pen', points, color: color(s.color), strokeWidth };
    }
    case 'text':
      if (!num(s.x) || !num(s.y) || typeof s.text !== 'string') return undefined;
      return { type: 'text', x: s.x, y: s.y, text: s.text, color: color(s.color), fontSize: num(s.fontSize) && s.fontSize > 0 ? s.fontSize : 16 };
    default:
      return undefined;
  }
}

// The shapes of the document, or undefined when the document is not one this window can read
// whole (another editor's format, or a shape it does not know): then only the fact that an
// annotated image exists is shown.
export function readAnnotationShapes(document: unknown): Shape[] | undefined {
  if (document === null || typeof document !== 'object' || Array.isArray(document)) return undefined;
  const shapes = (document as { shapes?: unknown }).shapes;
  if (!Array.isArray(shapes)) return undefined;
  const read: Shape[] = [];
  for (const raw of shapes) {
    const shape = readShape(raw);
    if (shape === undefined) return undefined;
    read.push(shape);
  }
  return read;
}

// Where the drawer moves from `index` in a list of `count` records; null when there is nowhere to go.
export function step(index: number, count: number, delta: -1 | 1): number | null {
  const next = index + delta;
  return next >= 0 && next < count ? next : null;
}

// A file name for "save a copy": the record's first words, without characters that file systems
// refuse, and a fallback when nothing is left.
export function copyFileName(text: string, fallback: string): string {
  const firstLine = text.split(/\r?\n/).find((line) => line.trim() !== '') ?? '';
  const cleaned = firstLine.replace(/[\\/:*?"<>|\u0000-\u001f]/g, ' ').replace(/\s+/g, ' ').trim().slice(0, 40).trim();
  return `${cleaned === '' || cleaned.startsWith('.') ? fallback : cleaned}.txt`;
}

// The machine-readable form of a time for a <time> element; nothing for a time that is not one,
// so a record with a missing or odd time still shows.
export function isoTime(ms: number | null | undefined): string | undefined {
  if (typeof ms !== 'number') return undefined;
  const date = new Date(ms);
  return Number.isNaN(date.getTime()) ? undefined : date.toISOString();
}
