// Chart data of the statistics drawer: the `get_storage_stats` reply turned into one point per
// bucket of the chosen period (the command leaves out buckets without records, a bar chart needs
// them as zeros), the period's totals, the range presets, and the archive overview. Pure: the clock
// and the time-zone offset come in as arguments, so the results are the same wherever they run.
//
// Calendar arithmetic works on day numbers (days since 1970-01-01) rather than on Date, which
// reads years below 100 as 19xx and applies the machine's time zone; the command's keys span the
// years 0000–9999 that its date functions can format.
import type {
  ArchiveMonths,
  HistoryScopeSummary,
  StatsGranularity,
  StorageStats,
  StorageStatsBucket,
  StorageStatsRequest,
  StorageStatsTotals,
} from '../client/stats';

// A reply or request the drawer cannot draw. The message names what is wrong.
export class StorageStatsError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'StorageStatsError';
  }
}

export const GRANULARITIES: readonly StatsGranularity[] = Object.freeze(['day', 'week', 'month']);
export const MAX_TIMEZONE_OFFSET_MINUTES = 1440;
const MAX_RANGE_DAYS = 0xffffffff;
const MS_PER_DAY = 86_400_000;
const MS_PER_MINUTE = 60_000;
// A period of every record, counted by day, could reach back decades; past this many bars the
// oldest buckets are left out of the chart (the totals still count them).
export const DEFAULT_MAX_POINTS = 4000;

export interface RangePreset {
  rangeDays: number;
  granularity: StatsGranularity;
}

// The periods the drawer offers, each with the bucket size it opens with.
export const RANGE_PRESETS: readonly RangePreset[] = Object.freeze([
  { rangeDays: 7, granularity: 'day' },
  { rangeDays: 30, granularity: 'day' },
  { rangeDays: 90, granularity: 'week' },
  { rangeDays: 365, granularity: 'month' },
  { rangeDays: 1095, granularity: 'month' },
] as const);

export const DEFAULT_PRESET: RangePreset = RANGE_PRESETS[1]!;

// The bucket sizes worth offering for a period: no month bars for a week, no day bars beyond a year
// (over 366 bars stop being readable). 0 is every record.
export function granularityChoices(rangeDays: number): StatsGranularity[] {
  const all = rangeDays === 0;
  const choices: StatsGranularity[] = [];
  if (!all && rangeDays <= 366) choices.push('day');
  if (all || rangeDays >= 14) choices.push('week');
  if (all || rangeDays >= 60) choices.push('month');
  return choices;
}

// The bucket size a period opens with: its preset's, else the finest one offered.
export function defaultGranularity(rangeDays: number): StatsGranularity {
  const preset = RANGE_PRESETS.find((p) => p.rangeDays === rangeDays);
  if (preset) return preset.granularity;
  return granularityChoices(rangeDays)[0] ?? 'month';
}

// The request for a period as seen from `nowMs` on this machine. The offset is the one in force
// now; whole minutes, because the command refuses a fractional one (old zones had odd offsets).
export function statsRequest(rangeDays: number, granularity: StatsGranularity, nowMs: number): StorageStatsRequest {
  const request = { granularity, rangeDays, timezoneOffsetMinutes: Math.round(new Date(nowMs).getTimezoneOffset()) || 0 };
  checkRequest(request);
  return request;
}

export function checkRequest(request: StorageStatsRequest): void {
  if (!GRANULARITIES.includes(request.granularity)) {
    throw new StorageStatsError(`unsupported granularity ${JSON.stringify(request.granularity)} (expected day, week or month)`);
  }
  if (!Number.isInteger(request.rangeDays) || request.rangeDays < 0 || request.rangeDays > MAX_RANGE_DAYS) {
    throw new StorageStatsError(`rangeDays must be a whole number of days from 0, not ${String(request.rangeDays)}`);
  }
  const offset = request.timezoneOffsetMinutes;
  if (!Number.isInteger(offset) || Math.abs(offset) > MAX_TIMEZONE_OFFSET_MINUTES) {
    throw new StorageStatsError(`timezoneOffsetMinutes must be a whole number from -1440 to 1440, not ${String(offset)}`);
  }
}

// ---- Calendar ----

// Days since 1970-01-01 of a proleptic Gregorian date (any year; month 1–12).
export function dayNumber(year: number, month: number, day: number): number {
  const y = month <= 2 ? year - 1 : year;
  const era = Math.floor(y / 400);
  const yoe = y - era * 400;
  const mp = (month + 9) % 12;
  const doy = Math.floor((153 * mp + 2) / 5) + day - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return era * 146097 + doe - 719468;
}

export interface CivilDate {
  year: number;
  month: number;
  day: number;
}

export function civilDate(days: number): CivilDate {
  const z = days + 719468;
  const era = Math.floor(z / 146097);
  const doe = z - era * 146097;
  const yoe = Math.floor((doe - Math.floor(doe / 1460) + Math.floor(doe / 36524) - Math.floor(doe / 146096)) / 365);
  const doy = doe - (365 * yoe + Math.floor(yoe / 4) - Math.floor(yoe / 100));
  const mp = Math.floor((5 * doy + 2) / 153);
  const day = doy - Math.floor((153 * mp + 2) / 5) + 1;
  const month = mp < 10 ? mp + 3 : mp - 9;
  return { year: yoe + era * 400 + (month <= 2 ? 1 : 0), month, day };
}

function daysInMonth(year: number, month: number): number {
  return month === 12 ? 31 : dayNumber(year, month + 1, 1) - dayNumber(year, month, 1);
}

// Monday 0 … Sunday 6 (1970-01-01 was a Thursday).
function weekday(days: number): number {
  return (((days + 3) % 7) + 7) % 7;
}

// The ISO 8601 week of a day: the week-numbering year is that of the week's Thursday.
export function isoWeek(days: number): { year: number; week: number } {
  const thursday = days - weekday(days) + 3;
  const year = civilDate(thursday).year;
  return { year, week: Math.floor((thursday - dayNumber(year, 1, 1)) / 7) + 1 };
}

// Monday of week 1: the week that holds 4 January.
function isoWeekOneMonday(year: number): number {
  const jan4 = dayNumber(year, 1, 4);
  return jan4 - weekday(jan4);
}

export function isoWeeksInYear(year: number): number {
  return isoWeek(dayNumber(year, 12, 28)).week;
}

// The local calendar day of an instant, `offsetMinutes` being what is added to local time to get UTC.
export function localDay(instantMs: number, offsetMinutes: number): number {
  return Math.floor((instantMs - offsetMinutes * MS_PER_MINUTE) / MS_PER_DAY);
}

const pad2 = (n: number) => String(n).padStart(2, '0');
const pad4 = (n: number) => String(n).padStart(4, '0');

export function dayKey(days: number): string {
  const d = civilDate(days);
  return `${pad4(d.year)}-${pad2(d.month)}-${pad2(d.day)}`;
}

// ---- Buckets ----

// The first day of the bucket that holds `days`.
export function bucketStart(days: number, granularity: StatsGranularity): number {
  switch (granularity) {
    case 'day':
      return days;
    case 'week':
      return days - weekday(days);
    case 'month': {
      const d = civilDate(days);
      return dayNumber(d.year, d.month, 1);
    }
  }
}

function nextBucketStart(start: number, granularity: StatsGranularity): number {
  switch (granularity) {
    case 'day':
      return start + 1;
    case 'week':
      return start + 7;
    case 'month': {
      const d = civilDate(start);
      return d.month === 12 ? dayNumber(d.year + 1, 1, 1) : dayNumber(d.year, d.month + 1, 1);
    }
  }
}

// Buckets counted from a fixed origin, so the number of buckets between two starts is a subtraction.
function bucketIndex(start: number, granularity: StatsGranularity): number {
  switch (granularity) {
    case 'day':
      return start;
    case 'week':
      // Monday 1969-12-29 is day -3.
      return Math.floor((start + 3) / 7);
    case 'month': {
      const d = civilDate(start);
      return d.year * 12 + d.month - 1;
    }
  }
}

function startOfIndex(index: number, granularity: StatsGranularity): number {
  switch (granularity) {
    case 'day':
      return index;
    case 'week':
      return index * 7 - 3;
    case 'month':
      return dayNumber(Math.floor(index / 12), (((index % 12) + 12) % 12) + 1, 1);
  }
}

// The command's key of the bucket that starts on `start`.
export function bucketKey(start: number, granularity: StatsGranularity): string {
  switch (granularity) {
    case 'day':
      return dayKey(start);
    case 'week': {
      const w = isoWeek(start);
      return `${pad4(w.year)}-W${pad2(w.week)}`;
    }
    case 'month': {
      const d = civilDate(start);
      return `${pad4(d.year)}-${pad2(d.month)}`;
    }
  }
}

const KEY_FORMS: Readonly<Record<StatsGranularity, { pattern: RegExp; form: string }>> = {
  day: { pattern: /^(\d{4})-(\d{2})-(\d{2})$/, form: 'YYYY-MM-DD' },
  week: { pattern: /^(\d{4})-W(\d{2})$/, form: 'YYYY-Www' },
  month: { pattern: /^(\d{4})-(\d{2})$/, form: 'YYYY-MM' },
};

// The first day of the bucket a key names; a key of another form, or a date that does not exist
// (2023-02-29, week 53 of a 52-week year), is refused.
export function parseBucketKey(key: unknown, granularity: StatsGranularity): number {
  const { pattern, form } = KEY_FORMS[granularity];
  const match = typeof key === 'string' ? pattern.exec(key) : null;
  const bad = () => new StorageStatsError(`bucket key ${JSON.stringify(key) ?? String(key)} is not a ${granularity} key (${form})`);
  if (match === null) throw bad();
  const year = Number(match[1]);
  const second = Number(match[2]);
  switch (granularity) {
    case 'day': {
      const day = Number(match[3]);
      if (second < 1 || second > 12 || day < 1 || day > daysInMonth(year, second)) throw bad();
      return dayNumber(year, second, day);
    }
    case 'week':
      if (second < 1 || second > isoWeeksInYear(year)) throw bad();
      return isoWeekOneMonday(year) + (second - 1) * 7;
    case 'month':
      if (second < 1 || second > 12) throw bad();
      return dayNumber(year, second, 1);
  }
}

// ---- The reply ----

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function count(value: unknown, where: string): number {
  if (typeof value !== 'number' || !Number.isSafeInteger(value) || value < 0) {
    throw new StorageStatsError(`${where} is not a count: ${JSON.stringify(value) ?? String(value)}`);
  }
  return value;
}

// Checks a reply against the request's granularity and returns it in key order, a key repeated
// being merged. The totals must be the sums of the buckets: a reply where they differ is refused
// rather than drawn with numbers that disagree.
export function checkStorageStats(reply: unknown, granularity: StatsGranularity): StorageStats {
  if (!GRANULARITIES.includes(granularity)) {
    throw new StorageStatsError(`unsupported granularity ${JSON.stringify(granularity)} (expected day, week or month)`);
  }
  if (!isObject(reply)) throw new StorageStatsError('the statistics reply is not an object');
  if (!Array.isArray(reply['buckets'])) throw new StorageStatsError('the statistics reply has no bucket list');
  if (!isObject(reply['totals'])) throw new StorageStatsError('the statistics reply has no totals');
  const byStart = new Map<number, StorageStatsBucket>();
  const sums = { ocr: 0, paste: 0, pathRef: 0 };
  for (const item of reply['buckets'] as unknown[]) {
    if (!isObject(item)) throw new StorageStatsError('a bucket of the statistics reply is not an object');
    const start = parseBucketKey(item['key'], granularity);
    const key = item['key'] as string;
    const bucket = {
      key,
      ocr: count(item['ocr'], `the OCR count of ${key}`),
      paste: count(item['paste'], `the paste count of ${key}`),
      pathRef: count(item['pathRef'], `the file reference count of ${key}`),
    };
    const seen = byStart.get(start);
    if (seen) {
      seen.ocr += bucket.ocr;
      seen.paste += bucket.paste;
      seen.pathRef += bucket.pathRef;
    } else {
      byStart.set(start, bucket);
    }
    sums.ocr += bucket.ocr;
    sums.paste += bucket.paste;
    sums.pathRef += bucket.pathRef;
  }
  const t = reply['totals'] as Record<string, unknown>;
  const totals: StorageStatsTotals = {
    ocr: count(t['ocr'], 'the OCR total'),
    paste: count(t['paste'], 'the paste total'),
    pathRef: count(t['pathRef'], 'the file reference total'),
  };
  for (const kind of ['ocr', 'paste', 'pathRef'] as const) {
    if (totals[kind] !== sums[kind]) {
      throw new StorageStatsError(`the ${kind} total ${totals[kind]} is not the sum of its buckets (${sums[kind]})`);
    }
  }
  const buckets = [...byStart.entries()].sort((a, b) => a[0] - b[0]).map((entry) => entry[1]);
  return { buckets, totals };
}

// ---- Chart series ----

export interface StatsPoint {
  key: string;
  // Axis text: "MM-DD" for a day, the key for a week ("2020-W53") or a month ("2026-03").
  label: string;
  // The local calendar days the bucket covers, "YYYY-MM-DD" (the period's first bucket may be partial).
  firstDay: string;
  lastDay: string;
  ocr: number;
  paste: number;
  pathRef: number;
  total: number;
}

export interface StatsTotals extends StorageStatsTotals {
  total: number;
}

export interface StatsSeries {
  granularity: StatsGranularity;
  rangeDays: number;
  // Every bucket from the period's first to its last, oldest first, empty ones as zeros.
  points: StatsPoint[];
  // The period's totals, as the command counted them.
  totals: StatsTotals;
  // The largest bar, for the axis; 0 when there is nothing.
  peak: number;
  // Buckets left out before the first point because the period had more than the points allowed,
  // and how many records they hold (the totals count them).
  leftOut: number;
  leftOutRecords: number;
}

function pointLabel(key: string, granularity: StatsGranularity): string {
  return granularity === 'day' ? key.slice(5) : key;
}

// The chart series of a reply to `request`, asked at `nowMs`. The period runs from the bucket of
// the local day `rangeDays` before now to the bucket of today (for every record: from the oldest
// bucket of the reply); a reply bucket outside it, as after a clock change, widens it, so no
// counted record goes undrawn.
export function shapeStorageStats(
  reply: unknown,
  request: StorageStatsRequest,
  nowMs: number,
  maxPoints: number = DEFAULT_MAX_POINTS,
): StatsSeries {
  checkRequest(request);
  if (!Number.isFinite(nowMs)) throw new StorageStatsError('the time of the request is not a time');
  const { granularity, rangeDays, timezoneOffsetMinutes: offset } = request;
  const stats = checkStorageStats(reply, granularity);
  const starts = stats.buckets.map((b) => parseBucketKey(b.key, granularity));
  let last = bucketStart(localDay(nowMs, offset), granularity);
  let first = rangeDays === 0 ? (starts[0] ?? last) : bucketStart(localDay(nowMs - rangeDays * MS_PER_DAY, offset), granularity);
  if (starts.length > 0) {
    first = Math.min(first, starts[0]!);
    last = Math.max(last, starts[starts.length - 1]!);
  }
  // Past the limit the oldest buckets are skipped before any point is made.
  const limit = Math.max(1, Math.floor(maxPoints));
  const leftOut = Math.max(0, bucketIndex(last, granularity) - bucketIndex(first, granularity) + 1 - limit);
  if (leftOut > 0) first = startOfIndex(bucketIndex(first, granularity) + leftOut, granularity);
  const points: StatsPoint[] = [];
  let next = 0;
  let leftOutRecords = 0;
  for (; next < starts.length && starts[next]! < first; next++) {
    const skipped = stats.buckets[next]!;
    leftOutRecords += skipped.ocr + skipped.paste + skipped.pathRef;
  }
  for (let start = first; start <= last; start = nextBucketStart(start, granularity)) {
    const end = nextBucketStart(start, granularity) - 1;
    let bucket: StorageStatsBucket | undefined;
    if (next < starts.length && starts[next] === start) bucket = stats.buckets[next++];
    const key = bucketKey(start, granularity);
    const ocr = bucket?.ocr ?? 0;
    const paste = bucket?.paste ?? 0;
    const pathRef = bucket?.pathRef ?? 0;
    points.push({ key, label: pointLabel(key, granularity), firstDay: dayKey(start), lastDay: dayKey(end), ocr, paste, pathRef, total: ocr + paste + pathRef });
  }
  const { ocr, paste, pathRef } = stats.totals;
  return {
    granularity,
    rangeDays,
    points,
    totals: { ocr, paste, pathRef, total: ocr + paste + pathRef },
    peak: points.reduce((max, p) => Math.max(max, p.total), 0),
    leftOut,
    leftOutRecords,
  };
}

// ---- Texts of a bucket ----

function utcDate(days: number): Date {
  const d = civilDate(days);
  const date = new Date(0);
  date.setUTCFullYear(d.year, d.month - 1, d.day);
  return date;
}

function locale(language: string): string {
  return language.replace('_', '-');
}

// The bucket as the tooltip names it, in the window's language: a day with its weekday, a week as
// its span of days, a month by name.
export function bucketTitle(point: Pick<StatsPoint, 'firstDay' | 'lastDay'>, granularity: StatsGranularity, language: string): string {
  const first = utcDate(parseBucketKey(point.firstDay, 'day'));
  const lang = locale(language);
  switch (granularity) {
    case 'day':
      return new Intl.DateTimeFormat(lang, { year: 'numeric', month: 'short', day: 'numeric', weekday: 'short', timeZone: 'UTC' }).format(first);
    case 'week': {
      const last = utcDate(parseBucketKey(point.lastDay, 'day'));
      return new Intl.DateTimeFormat(lang, { year: 'numeric', month: 'short', day: 'numeric', timeZone: 'UTC' }).formatRange(first, last);
    }
    case 'month':
      return new Intl.DateTimeFormat(lang, { year: 'numeric', month: 'long', timeZone: 'UTC' }).format(first);
  }
}

// ---- Archive overview ----

export interface ArchiveMonthRow {
  month: string;
  ocr: number;
  paste: number;
  pathRef: number;
  total: number;
}

export interface ArchiveOverview {
  // Archived records per kind and in all; from the scope summary when there is one (it counts the
  // live archived records), else the sum of the months.
  archived: StatsTotals;
  // Months newest first, with each kind's count; a kind without records in a month has 0.
  months: ArchiveMonthRow[];
}

export function archiveOverview(months: ArchiveMonths, summary: HistoryScopeSummary | null): ArchiveOverview {
  if (!isObject(months)) throw new StorageStatsError('the archive months reply is not an object');
  const rows = new Map<string, ArchiveMonthRow>();
  const sums = { ocr: 0, paste: 0, pathRef: 0 };
  for (const kind of ['ocr', 'paste', 'pathRef'] as const) {
    const list: unknown = months[kind];
    if (!Array.isArray(list)) throw new StorageStatsError(`the archive months reply has no ${kind} list`);
    for (const item of list as unknown[]) {
      if (!isObject(item) || typeof item['month'] !== 'string') throw new StorageStatsError(`an archive month of ${kind} has no month`);
      const month = item['month'];
      const n = count(item['count'], `the ${kind} count of archive month ${month}`);
      const row = rows.get(month) ?? { month, ocr: 0, paste: 0, pathRef: 0, total: 0 };
      row[kind] += n;
      row.total += n;
      rows.set(month, row);
      sums[kind] += n;
    }
  }
  const archived = summary
    ? {
        ocr: count(summary.ocr?.archiveCount, 'the archived OCR count'),
        paste: count(summary.paste?.archiveCount, 'the archived paste count'),
        pathRef: count(summary.path_ref?.archiveCount, 'the archived file reference count'),
      }
    : sums;
  return {
    archived: { ...archived, total: archived.ocr + archived.paste + archived.pathRef },
    months: [...rows.values()].sort((a, b) => (a.month < b.month ? 1 : a.month > b.month ? -1 : 0)),
  };
}
