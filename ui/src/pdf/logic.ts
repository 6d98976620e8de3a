// What the PDF workspace's view reads from the settings record and from a project, without React.
import { CommandError } from '../client/errors';
import { PDF_EXPORT_FORMATS, PDF_PREPROCESS_KEYS, PDF_RENDER_STOPPED, type PdfExportFormat, type PdfPreprocessOptions } from '../client/pdf';
import type { AppSettings } from '../client/types';

export const NO_PREPROCESSING: PdfPreprocessOptions = Object.freeze({
  grayscale: false, binarize: false, adaptive_threshold: false, denoise: false, contrast: false,
});

// The stored choices; a missing record or key, or a value that is not a boolean, is off.
export function preprocessOptionsOf(settings: AppSettings | null): PdfPreprocessOptions {
  const stored = settings?.pdf_preprocess;
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return NO_PREPROCESSING;
  const record = stored as Record<string, unknown>;
  const out = { ...NO_PREPROCESSING };
  for (const key of PDF_PREPROCESS_KEYS) out[key] = record[key] === true;
  return out;
}

// A page whose image has not come after this long is said to be still drawing.
export const PDF_STILL_DRAWING_MS = 3000;

// Whether a failure is the stop of a page image's drawing (a newer request of its view, or the
// window left the project): nothing to report.
export function isRenderStopped(error: unknown): boolean {
  return error instanceof CommandError && typeof error.value === 'string' && error.value.trim() === PDF_RENDER_STOPPED;
}

export function anyPreprocessing(options: PdfPreprocessOptions): boolean {
  return PDF_PREPROCESS_KEYS.some((key) => options[key]);
}

// One text per set of choices, to tell two sets apart in effect dependencies.
export function preprocessKey(options: PdfPreprocessOptions): string {
  return PDF_PREPROCESS_KEYS.map((key) => (options[key] ? '1' : '0')).join('');
}

// The resolution pages are rendered at; undefined (the native default) without a usable setting.
export function defaultDpiOf(settings: AppSettings | null): number | undefined {
  const dpi = settings?.pdf_default_dpi;
  return typeof dpi === 'number' && Number.isFinite(dpi) && dpi > 0 ? dpi : undefined;
}

// What a project is called in the window: its document title, else its file's name; null when
// neither says anything.
export function projectName(project: { title: string | null; source_path?: string }): string | null {
  const title = project.title?.trim();
  if (title) return title;
  const file = project.source_path?.split(/[\\/]/).pop()?.trim();
  return file ? file : null;
}

// The export choices kept in the settings between exports; the keys are the settings record's.
export interface PdfExportPreset {
  format: PdfExportFormat;
  range: string;
  page_number: string;
  page_start: number;
  roman_prefix: number;
  bookmarks: boolean;
  image_dpi: number;
}

export const DEFAULT_EXPORT_PRESET: PdfExportPreset = Object.freeze({
  format: 'pdf_text', range: 'all', page_number: 'visible', page_start: 1, roman_prefix: 0, bookmarks: true, image_dpi: 200,
});

const U32_MAX = 4294967295;
const isU32 = (value: unknown): value is number => typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= U32_MAX;

// The stored preset; a missing record, or a key missing or of the wrong kind, takes its default.
export function exportPresetOf(settings: AppSettings | null): PdfExportPreset {
  const stored = settings?.pdf_export_preset;
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return DEFAULT_EXPORT_PRESET;
  const r = stored as Record<string, unknown>;
  const d = DEFAULT_EXPORT_PRESET;
  return {
    format: PDF_EXPORT_FORMATS.includes(r.format as PdfExportFormat) ? r.format as PdfExportFormat : d.format,
    range: typeof r.range === 'string' ? r.range : d.range,
    page_number: typeof r.page_number === 'string' ? r.page_number : d.page_number,
    page_start: isU32(r.page_start) ? r.page_start : d.page_start,
    roman_prefix: isU32(r.roman_prefix) ? r.roman_prefix : d.roman_prefix,
    bookmarks: typeof r.bookmarks === 'boolean' ? r.bookmarks : d.bookmarks,
    image_dpi: isU32(r.image_dpi) && r.image_dpi > 0 ? r.image_dpi : d.image_dpi,
  };
}

// A whole number typed into a field, or null when the text is not one from `min` to 2^32 - 1.
export function wholeNumberOf(text: string, min = 0): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return value >= min && value <= U32_MAX ? value : null;
}

// Pages typed as the person counts them ("1-3, 7"; full-width commas and semicolons too): the
// zero-based indices, ascending and once each, or null when a part is not a page or a span of
// pages of the document.
export function pageListOf(text: string, pageCount: number): number[] | null {
  const parts = text.split(/[,\uFF0C;\uFF1B\s]+/).filter((part) => part !== '');
  if (parts.length === 0) return null;
  const pages = new Set<number>();
  for (const part of parts) {
    const span = /^(\d+)(?:[-\u2013~](\d+))?$/.exec(part);
    if (span === null) return null;
    const first = Number(span[1]);
    const last = span[2] === undefined ? first : Number(span[2]);
    if (first < 1 || last < first || last > pageCount) return null;
    for (let page = first; page <= last; page += 1) pages.add(page - 1);
  }
  return [...pages].sort((a, b) => a - b);
}

const EXTENSION: Readonly<Record<PdfExportFormat, string>> = Object.freeze({ txt: 'txt', md: 'md', pdf_text: 'pdf', pdf_searchable: 'pdf' });

export function exportExtension(format: PdfExportFormat): string {
  return EXTENSION[format];
}

// The path with the format's extension; a path that ends in it already (any case) is kept.
export function withExportExtension(path: string, format: PdfExportFormat): string {
  const trimmed = path.trim();
  if (trimmed === '') return '';
  const extension = `.${EXTENSION[format]}`;
  return trimmed.toLowerCase().endsWith(extension) ? trimmed : `${trimmed}${extension}`;
}

// A file name for the export of a project: its name without characters that file systems refuse.
export function defaultExportName(name: string, format: PdfExportFormat): string {
  const base = name.replace(/\.pdf$/i, '').replace(/[\\/:*?"<>|\u0000-\u001f]+/g, '_').trim() || 'export';
  return `${base}.${EXTENSION[format]}`;
}

// A line cut into the parts outside and inside the found ranges, in order. Ranges are UTF-16
// offsets, as string indices are; a range that is empty, out of order or beyond the line is left
// out rather than trusted.
export function markedParts(text: string, ranges: ReadonlyArray<readonly [number, number]>): Array<{ text: string; marked: boolean }> {
  const parts: Array<{ text: string; marked: boolean }> = [];
  let at = 0;
  for (const [start, end] of ranges) {
    if (!Number.isInteger(start) || !Number.isInteger(end) || start < at || end <= start || end > text.length) continue;
    if (start > at) parts.push({ text: text.slice(at, start), marked: false });
    parts.push({ text: text.slice(start, end), marked: true });
    at = end;
  }
  if (at < text.length || parts.length === 0) parts.push({ text: text.slice(at), marked: false });
  return parts;
}
