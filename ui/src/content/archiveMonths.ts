// The archive's months as the month chooser offers them: newest first, grouped by year, each with
// its record count, the month named in the window's language.
import type { ArchiveMonthCount } from '../client/types';

export interface MonthOption {
  value: string;
  label: string;
}

export interface YearGroup {
  label: string;
  options: MonthOption[];
}

const MONTH = /^(\d{4})-(\d{2})$/;

// "2026-03" as the language writes a month ("2026年3月", "March 2026"); a stored month of another
// form is shown as it is.
export function monthName(month: string, language: string): string {
  const match = MONTH.exec(month);
  if (match === null) return month;
  const index = Number(match[2]) - 1;
  if (index < 0 || index > 11) return month;
  const date = new Date(Date.UTC(Number(match[1]), index, 1));
  return new Intl.DateTimeFormat(language.replace('_', '-'), { year: 'numeric', month: 'long', timeZone: 'UTC' }).format(date);
}

// `count` formats one option's text from the month's name and its count. Months of the same year
// share a group; months the command repeats are merged (their counts added).
export function groupMonths(
  months: readonly ArchiveMonthCount[],
  language: string,
  count: (name: string, count: number) => string,
): YearGroup[] {
  const totals = new Map<string, number>();
  for (const m of months) totals.set(m.month, (totals.get(m.month) ?? 0) + m.count);
  // Months of the expected form newest first; any other stored text after them.
  const rank = (m: string) => (MONTH.test(m) ? 0 : 1);
  const sorted = [...totals.keys()].sort((a, b) => rank(a) - rank(b) || (a < b ? 1 : a > b ? -1 : 0));
  const groups: YearGroup[] = [];
  for (const month of sorted) {
    const year = MONTH.exec(month)?.[1] ?? month;
    let group = groups[groups.length - 1];
    if (group === undefined || group.label !== year) {
      group = { label: year, options: [] };
      groups.push(group);
    }
    group.options.push({ value: month, label: count(monthName(month, language), totals.get(month)!) });
  }
  return groups;
}

export const monthsTotal = (months: readonly ArchiveMonthCount[]): number => months.reduce((sum, m) => sum + m.count, 0);
