// What the PDF workspace's view reads from the settings record and from a project, without React.
import { PDF_PREPROCESS_KEYS, type PdfPreprocessOptions } from '../client/pdf';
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
