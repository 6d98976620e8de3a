// The content browser's filters as the user sets them, and the query the listing command receives.
import type { ContentQuery, ContentScope, ContentPageItem } from '../client/content';
import type { RecordKind } from '../client/types';
import { normaliseSearch } from '../records/search';
import { rowModel, type RowModel } from '../records/sources';

export type Grouping = 'any' | 'groups' | 'ungrouped';

export interface ContentFilters {
  scope: ContentScope;
  // null: every kind.
  kind: RecordKind | null;
  search: string;
  tagIds: readonly string[];
  grouping: Grouping;
  onlyFavorites: boolean;
  // Milliseconds, both inclusive; null: no bound.
  from: number | null;
  to: number | null;
}

export const DEFAULT_FILTERS: ContentFilters = Object.freeze({
  scope: 'history',
  kind: null,
  search: '',
  tagIds: [],
  grouping: 'any',
  onlyFavorites: false,
  from: null,
  to: null,
});

// The listing takes at most this many tag ids.
export const MAX_TAG_FILTER = 64;
export const CONTENT_PAGE_SIZE = 100;

// The query of one page. Filters left at their neutral value are left out, so the query (and the
// cursor bound to it) stays the same whichever way a filter came back to neutral.
export function contentQuery(filters: ContentFilters, cursor: string | null = null, limit = CONTENT_PAGE_SIZE): ContentQuery {
  const query: ContentQuery = { scope: filters.scope, limit };
  if (filters.kind !== null) query.kind = filters.kind;
  const search = normaliseSearch(filters.search);
  if (search !== undefined) query.search = search;
  if (filters.tagIds.length > 0) query.tagIds = filters.tagIds.slice(0, MAX_TAG_FILTER);
  if (filters.grouping === 'groups') query.groupsOnly = true;
  if (filters.grouping === 'ungrouped') query.ungroupedOnly = true;
  // Every record of the favourites scope is a favourite already.
  if (filters.onlyFavorites && filters.scope !== 'favorites') query.onlyFavorites = true;
  if (filters.from !== null) query.startTimestamp = Math.trunc(filters.from);
  if (filters.to !== null) query.endTimestamp = Math.trunc(filters.to);
  if (cursor !== null) query.cursor = cursor;
  return query;
}

// The pin scope whose pins a listing scope shows.
export function pinScopeOf(scope: ContentScope): 'history' | 'favorites' | 'archive' {
  return scope === 'all' ? 'history' : scope;
}

// The tag filter's scope for the tags offered with a listing scope.
export function tagScopeOf(scope: ContentScope, onlyFavorites: boolean): 'active' | 'all' | 'favorites' | 'active_favorites' | 'archive' {
  switch (scope) {
    case 'history':
      return onlyFavorites ? 'active_favorites' : 'active';
    case 'archive':
      return 'archive';
    case 'favorites':
      return 'favorites';
    case 'all':
      return onlyFavorites ? 'favorites' : 'all';
  }
}

// The record kinds in the order of the user's workspaces (image, paste and path workspaces; the
// others hold no records of the listing).
const WORKSPACE_KIND: Readonly<Record<string, RecordKind>> = Object.freeze({ image: 'ocr', paste: 'paste', path: 'path_ref' });
const KIND_WORKSPACE: Readonly<Record<RecordKind, string>> = Object.freeze({ ocr: 'image', paste: 'paste', path_ref: 'path' });

export function kindOrder(workspaceOrder: readonly string[]): RecordKind[] {
  const kinds: RecordKind[] = [];
  for (const id of workspaceOrder) {
    const kind = WORKSPACE_KIND[id];
    if (kind !== undefined && !kinds.includes(kind)) kinds.push(kind);
  }
  for (const kind of ['ocr', 'paste', 'path_ref'] as const) if (!kinds.includes(kind)) kinds.push(kind);
  return kinds;
}

// The workspace order with `kind` moved one place among the record kinds (delta -1 or 1); the
// other workspaces keep their places.
export function moveKind(workspaceOrder: readonly string[], kind: RecordKind, delta: -1 | 1): string[] {
  const order = [...workspaceOrder];
  for (const id of Object.values(KIND_WORKSPACE)) if (!order.includes(id)) order.push(id);
  const slots = order.map((id, index) => (WORKSPACE_KIND[id] !== undefined ? index : -1)).filter((i) => i >= 0);
  const at = slots.findIndex((slot) => order[slot] === KIND_WORKSPACE[kind]);
  const to = at + delta;
  if (at < 0 || to < 0 || to >= slots.length) return order;
  const a = slots[at]!;
  const b = slots[to]!;
  [order[a], order[b]] = [order[b]!, order[a]!];
  return order;
}

// The row the list draws for a unit. Its id is the unit key, unique across kinds; a group unit
// says so in its second line.
export function contentRow(item: ContentPageItem, groupLabel: (item: ContentPageItem) => string | undefined): RowModel {
  const kind = item.record.reference.kind;
  const row = rowModel(kind, item.record.record as never);
  const group = item.groupId ? groupLabel(item) : undefined;
  return {
    ...row,
    id: item.key,
    ...(group !== undefined ? { detail: group } : {}),
    timestamp: item.record.restoredAt ?? item.record.createdAt ?? row.timestamp,
  };
}
