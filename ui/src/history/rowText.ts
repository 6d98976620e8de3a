// What a record row shows as text: its time, its main line, its badges and which tags it names. The
// History list's rows and the window's first frame (drawn before the list's module is loaded) show
// them alike.
import dayjs from 'dayjs';
import type { RowModel } from '../records/sources';

// Every row is this high, so that the list knows where any row is without drawing it.
export const ROW_HEIGHT = 64;

// A record's time as the row shows it, formatted once per timestamp (dayjs, the user's zone).
export interface RowTime {
  iso: string;
  text: string;
}
const rowTimes = new Map<number, RowTime>();
const ROW_TIMES_KEPT = 20_000;
export function rowTime(timestamp: number): RowTime {
  let time = rowTimes.get(timestamp);
  if (time === undefined) {
    if (rowTimes.size >= ROW_TIMES_KEPT) rowTimes.clear();
    time = { iso: new Date(timestamp).toISOString(), text: dayjs(timestamp).format('YYYY-MM-DD HH:mm') };
    rowTimes.set(timestamp, time);
  }
  return time;
}

// The badges of a row's meta line ahead of its marks and tags, in their order: a text and classes each.
export type RowBadgeText = 'privacy_badge_review' | 'file_missing' | 'file_changed' | 'archived';
export function rowBadges(row: RowModel): Array<{ text: RowBadgeText; className: string }> {
  const badges: Array<{ text: RowBadgeText; className: string }> = [];
  if (row.privacyReviewPending === true) badges.push({ text: 'privacy_badge_review', className: 'record-badge record-badge-warn record-badge-privacy' });
  if (row.fileStatus === 'missing') badges.push({ text: 'file_missing', className: 'record-badge record-badge-warn' });
  if (row.fileStatus === 'changed') badges.push({ text: 'file_changed', className: 'record-badge' });
  if (row.archived) badges.push({ text: 'archived', className: 'record-badge' });
  return badges;
}

// The tags a row names: the archive badge already says what the derived archive tag would.
export const shownTagIds = (row: RowModel) => row.tagIds.filter((id) => id !== 'system:archive');

// The row's main line: a private row's masked text (`privateText`; null: nothing of it is shown,
// undefined: the row is not private), else its text, or what an image without text says.
export function rowMainText(row: RowModel, privateText: string | null | undefined, t: (key: 'privacy_concealed_line' | 'image_without_text') => string): string {
  if (privateText !== undefined) return privateText ?? t('privacy_concealed_line');
  return row.text.trim() === '' && row.kind === 'ocr' ? t('image_without_text') : row.text;
}
