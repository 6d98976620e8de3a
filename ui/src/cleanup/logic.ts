// The pure parts of the cleanup and export views: sizes as people read them, the time windows the
// views offer, the export's destination name and what a collected export holds on disk.
import type { ExportSnapshot } from '../client/cleanup';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// 1,536 → "1.5 KB": binary steps, one decimal below 10 of a unit, none above.
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '—';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${value} B`;
  const shown = value < 10 ? (Math.round(value * 10) / 10).toFixed(1) : String(Math.round(value));
  return `${shown} ${UNITS[unit]}`;
}

// The windows the views offer: every record, or those of the last N days.
export const PERIOD_DAYS = [0, 7, 30, 90, 365] as const;
export type PeriodDays = (typeof PERIOD_DAYS)[number];
const DAY_MS = 86_400_000;

// The start of a "last N days" window; null for every record.
export function periodStart(days: PeriodDays, now: number): number | null {
  return days === 0 ? null : now - days * DAY_MS;
}

// The clipboard cleanup removes older records: "older than N days" is everything before that moment.
export function olderThan(days: PeriodDays, now: number): number | null {
  return periodStart(days, now);
}

// "tovaline-history-20261218-0830.zip" in local time, so two exports of one day do not collide.
export function defaultExportName(now: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `tovaline-history-${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}-${two(now.getHours())}${two(now.getMinutes())}.zip`;
}

// The archive is only written to a name ending in ".zip"; a name typed without it gets it.
export function withZipExtension(path: string): string {
  const trimmed = path.trim();
  if (trimmed === '') return trimmed;
  const name = trimmed.split(/[\\/]/).pop() ?? '';
  return /^[^.].*\.zip$/i.test(name) ? trimmed : `${trimmed}.zip`;
}

// What a collected export would copy: the distinct file paths its entries name, and the size the
// records know of, once per file (images and annotations carry no size, so this is a lower bound).
export function exportFileFacts(snapshot: ExportSnapshot): { files: number; knownBytes: number } {
  const paths = new Set<string>();
  let knownBytes = 0;
  for (const entry of snapshot.records) {
    const sized = entry.filePath;
    if (typeof sized === 'string' && sized !== '' && !paths.has(sized) && typeof entry.byteSize === 'number' && entry.byteSize > 0) {
      knownBytes += entry.byteSize;
    }
    for (const path of [entry.imagePath, entry.filePath, entry.backupPath, entry.editedImagePath]) {
      if (typeof path === 'string' && path !== '') paths.add(path);
    }
  }
  return { files: paths.size, knownBytes };
}

// The export's steps as the progress bar shows them. The archive command reports nothing while it
// writes, so the bar moves by step, not by byte.
export type ExportPhase = 'idle' | 'checking' | 'writing' | 'done' | 'failed';

export function exportPercent(phase: ExportPhase): number {
  switch (phase) {
    case 'checking':
      return 10;
    case 'writing':
      return 50;
    case 'done':
      return 100;
    default:
      return 0;
  }
}
