// A list loaded page by page with the cursors the list commands hand out, and the merge of a fresh
// first page when records arrive while the user is somewhere down the list.
import type { RecordPage } from '../client/types';

export interface Identified {
  id: string;
}

export interface PagedList<T extends Identified> {
  items: readonly T[];
  // The cursor of the page after the loaded ones; null when the last page is loaded.
  nextCursor: string | null;
  // Whether any page has been loaded yet.
  started: boolean;
  total: number;
  displayIndices: Readonly<Record<string, number>>;
}

export function emptyList<T extends Identified>(): PagedList<T> {
  return { items: [], nextCursor: null, started: false, total: 0, displayIndices: {} };
}

export const hasMore = (list: PagedList<Identified>): boolean => !list.started || list.nextCursor !== null;

// The display indices after a page arrived. The page's numbers are those of the list as it is now;
// the loaded records it does not hold keep theirs only while that numbering still holds: when a
// record in both changed its number, records came or went below it, the other loaded numbers are
// stale (two rows could read the same), and they are dropped until those records are read again.
export function mergeIndices(loaded: Readonly<Record<string, number>>, page: Readonly<Record<string, number>> | undefined): Record<string, number> {
  const fresh = page ?? {};
  const shifted = Object.entries(fresh).some(([id, index]) => loaded[id] !== undefined && loaded[id] !== index);
  return shifted ? { ...fresh } : { ...loaded, ...fresh };
}

// The list after the page that followed its cursor. A record already loaded (the order can shift
// between two requests) keeps its place and takes the fresher data.
export function appendPage<T extends Identified>(list: PagedList<T>, page: RecordPage<T>): PagedList<T> {
  const fresh = new Map(page.items.map((item) => [item.id, item]));
  const items = list.items.map((item) => fresh.get(item.id) ?? item);
  const known = new Set(list.items.map((item) => item.id));
  for (const item of page.items) {
    if (!known.has(item.id)) {
      known.add(item.id);
      items.push(item);
    }
  }
  return {
    items,
    nextCursor: page.nextCursor,
    started: true,
    total: page.total,
    displayIndices: mergeIndices(list.displayIndices, page.displayIndices),
  };
}

export interface HeadMerge<T extends Identified> {
  list: PagedList<T>;
  // Records put in front of the ones that were loaded.
  added: number;
  // True when the fresh page did not reach the loaded records: the list starts over from it.
  replaced: boolean;
}

// Merges a freshly read first page into a loaded list. The page is the head of the list as it is
// now (pinned records first, then the newest), so its records come first in its order, followed by
// the loaded records it does not hold, in their order; the cursor of the loaded pages stays valid.
// When not one record of the page was loaded before and more pages follow it (more new records
// than a page holds), the gap cannot be filled and the list becomes the page.
export function mergeHead<T extends Identified>(list: PagedList<T>, page: RecordPage<T>): HeadMerge<T> {
  if (!list.started) return { list: appendPage(list, page), added: page.items.length, replaced: true };
  const loaded = new Set(list.items.map((item) => item.id));
  const overlap = page.items.some((item) => loaded.has(item.id));
  if (!overlap && list.items.length > 0 && page.nextCursor !== null) {
    return { list: appendPage(emptyList<T>(), page), added: page.items.length, replaced: true };
  }
  const head = new Set(page.items.map((item) => item.id));
  const items = [...page.items, ...list.items.filter((item) => !head.has(item.id))];
  return {
    list: {
      items,
      nextCursor: list.nextCursor,
      started: true,
      total: page.total,
      displayIndices: mergeIndices(list.displayIndices, page.displayIndices),
    },
    added: page.items.filter((item) => !loaded.has(item.id)).length,
    replaced: false,
  };
}

// How many rows the record `anchorId` moved down between two versions of the list (negative when
// it moved up); 0 when it is in neither. The view scrolls by as much so the rows on screen stay put.
export function anchorShift(before: readonly Identified[], after: readonly Identified[], anchorId: string | null): number {
  if (anchorId === null) return 0;
  const from = before.findIndex((item) => item.id === anchorId);
  const to = after.findIndex((item) => item.id === anchorId);
  return from < 0 || to < 0 ? 0 : to - from;
}

// The list with the given records replaced (after a change) or removed.
export function updateItems<T extends Identified>(list: PagedList<T>, changed: readonly T[], removedIds: readonly string[] = []): PagedList<T> {
  const fresh = new Map(changed.map((item) => [item.id, item]));
  const removed = new Set(removedIds);
  const items = list.items.filter((item) => !removed.has(item.id)).map((item) => fresh.get(item.id) ?? item);
  const gone = list.items.length - items.length;
  return { ...list, items, total: Math.max(0, list.total - gone) };
}
