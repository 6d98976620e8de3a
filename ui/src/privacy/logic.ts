// What the privacy drawer works out from the native answers: the list range of a timeline day,
// the masked text of a preview, the progress of a batch job and the newer of two job snapshots.
import type { PrivacyBatchJob, PrivacyTimeline } from '../client/privacy';

export { maskedText, REDACTION_MARK } from '../client/privacy';

// The built-in detectors by the name they carry (a rule's name, a category, the id after
// "builtin:"), and the categories of the privacy model: each has a text of its own.
export const BUILTIN_DETECTOR_NAMES: ReadonlySet<string> = new Set(['private_email', 'private_phone', 'identity_number', 'account_number', 'secret']);
const MODEL_CATEGORIES: ReadonlySet<string> = new Set([
  'private_email', 'private_phone', 'account', 'payment_card', 'ip_address', 'url', 'secret', 'private_address', 'private_date', 'private_person',
]);
const BUILTIN_PREFIX = 'builtin:';

type Texts = (key: string) => string;

// A matched rule as a person knows it: a built-in detector by its name in the rules list, a rule
// of the person's own by the name they gave it.
export function privacyRuleLabel(rule: { id: string; name?: string | null }, t: Texts): string {
  const name = rule.name ?? '';
  if (BUILTIN_DETECTOR_NAMES.has(name)) return t(`privacy_builtin_${name}`);
  if (rule.id.startsWith(BUILTIN_PREFIX) && BUILTIN_DETECTOR_NAMES.has(rule.id.slice(BUILTIN_PREFIX.length)))
    return t(`privacy_builtin_${rule.id.slice(BUILTIN_PREFIX.length)}`);
  if (name.trim() !== '') return name;
  return t('privacy_rule_unnamed');
}

// A category of a private record as a sentence word: the detector's or the model's name for it.
export function privacyCategoryLabel(code: string, t: Texts): string {
  if (code === 'custom_regex') return t('privacy_category_custom_rules');
  if (BUILTIN_DETECTOR_NAMES.has(code)) return t(`privacy_builtin_${code}`);
  if (MODEL_CATEGORIES.has(code)) return t(`privacy_model_category_${code}`);
  return t('privacy_category_other');
}

// Which private records the list shows: all, those of one local day, or the undated ones.
export type TimelineSelection = { type: 'all' } | { type: 'day'; key: string } | { type: 'undated' };

export interface ListRange {
  startMs?: number;
  endMs?: number;
  undatedOnly?: boolean;
}

const DAY_KEY = /^(\d{4})-(\d{2})-(\d{2})$/;

// The local day of a timeline key, from its first millisecond to the first of the next day.
// Null for a key that is not a date.
export function dayRange(key: string): { startMs: number; endMs: number } | null {
  const m = DAY_KEY.exec(key);
  if (m === null) return null;
  const year = Number(m[1]);
  const month = Number(m[2]) - 1;
  const day = Number(m[3]);
  const start = new Date(0);
  start.setFullYear(year, month, day);
  start.setHours(0, 0, 0, 0);
  if (start.getFullYear() !== year || start.getMonth() !== month || start.getDate() !== day) return null;
  const end = new Date(start.getTime());
  end.setFullYear(year, month, day + 1);
  end.setHours(0, 0, 0, 0);
  return { startMs: start.getTime(), endMs: end.getTime() };
}

export function listRange(selection: TimelineSelection): ListRange | null {
  if (selection.type === 'all') return {};
  if (selection.type === 'undated') return { undatedOnly: true };
  return dayRange(selection.key);
}

export function bucketTotal(bucket: { ocr: number; paste: number; pathRef: number }): number {
  return bucket.ocr + bucket.paste + bucket.pathRef;
}

// Every record the timeline counts: the dated ones of all days and the undated ones.
export function timelineTotal(timeline: PrivacyTimeline): number {
  return timeline.buckets.reduce((sum, b) => sum + bucketTotal(b), timeline.undated_count);
}

// Percent of the job's records handled so far; 0 while the total is not known.
export function batchPercent(job: PrivacyBatchJob): number {
  if (job.total <= 0) return job.phase === 'completed' ? 100 : 0;
  return Math.min(100, Math.floor((job.processed * 100) / job.total));
}

// The snapshot to keep when `next` arrives: snapshots of one job are ordered by revision, and a
// new job replaces an older one.
export function newerJob(current: PrivacyBatchJob | null, next: PrivacyBatchJob | null): PrivacyBatchJob | null {
  if (next === null) return current;
  if (current === null || current.job_id !== next.job_id) return next;
  return next.revision >= current.revision ? next : current;
}
