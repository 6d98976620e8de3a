// The AI operation history's plain rules: the filter the choices make, how a value reads, which
// later operation blocks an undo. No React here: the drawer's chunk and the main bundle both use it.
import type { AiChange, AiOperation, AiOperationStatus, HistoryFilter } from '../client/aiHistory';

export const HISTORY_PAGE_SIZE = 20;

export type TimeChoice = 'all' | 'day' | 'week' | 'month';
export const TIME_CHOICES: readonly TimeChoice[] = ['all', 'day', 'week', 'month'];
const DAY_MS = 86_400_000;
const SPANS: Readonly<Record<Exclude<TimeChoice, 'all'>, number>> = { day: DAY_MS, week: 7 * DAY_MS, month: 30 * DAY_MS };

// The list's filter for the choices, at `now`.
export function historyFilter(time: TimeChoice, statuses: readonly AiOperationStatus[], offset: number, now: number): HistoryFilter {
  return {
    ...(time === 'all' ? {} : { fromMs: Math.max(0, now - SPANS[time]) }),
    statuses: [...statuses],
    offset,
    limit: HISTORY_PAGE_SIZE,
  };
}

// The cleanup's filter for the same choices: pending operations are never cleaned up, so the
// status "pending" is left out; null when nothing else was chosen (the cleanup would take every
// status otherwise).
export function cleanupFilter(time: TimeChoice, statuses: readonly AiOperationStatus[], now: number): HistoryFilter | null {
  const settled = statuses.filter((status) => status !== 'pending');
  if (statuses.length > 0 && settled.length === 0) return null;
  return {
    ...(time === 'all' ? {} : { fromMs: Math.max(0, now - SPANS[time]) }),
    statuses: settled,
  };
}

// A change's value as one short line: texts as they are, anything else as compact JSON.
export function valueText(value: unknown): string | null {
  if (value === null || value === undefined) return null;
  if (typeof value === 'string') return value;
  // A paste's text is stored with its file facts; the person reads the text.
  if (typeof value === 'object' && !Array.isArray(value) && typeof (value as { text?: unknown }).text === 'string')
    return (value as { text: string }).text;
  return JSON.stringify(value);
}

// The newer operation on the page that holds what an undo of `change` would restore: one created
// after `operation` with an undoable change of the same record and field; of several, the newest,
// which nothing blocks in turn. Null when the page does not show it.
export function laterBlocker(operation: AiOperation, change: AiChange, page: readonly AiOperation[]): AiOperation | null {
  let found: AiOperation | null = null;
  for (const other of page) {
    if (other.id === operation.id) continue;
    if (other.createdAtMs < operation.createdAtMs) continue;
    if (!other.changes.some((c) => c.canUndo && c.kind === change.kind && c.recordId === change.recordId && c.field === change.field)) continue;
    if (found === null || other.createdAtMs > found.createdAtMs) found = other;
  }
  return found;
}

// Whether the reader can open the record a change is on.
export function hasRecord(change: Pick<AiChange, 'kind'>): boolean {
  return change.kind === 'ocr' || change.kind === 'paste' || change.kind === 'path_ref';
}

// A hidden change: private and sent without its values.
export function isConcealed(change: Pick<AiChange, 'isPrivate' | 'label' | 'before' | 'after' | 'recordLabel'>): boolean {
  return change.isPrivate && change.before === null && change.after === null && change.recordLabel === '';
}
