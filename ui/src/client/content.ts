// The content browser's commands (records of every kind in one listing, content groups, favourites
// across kinds, the layout preferences) and the archive overview, as typed functions.
import type { ManualReview } from './tags';
import type {
  HistoryRecordDto,
  PasteItemDto,
  PathReferenceDto,
  RecordKind,
  RecordPin,
} from './types';

export type ContentScope = 'history' | 'archive' | 'favorites' | 'all';

// One record addressed across kinds.
export interface RecordRef {
  kind: RecordKind;
  id: string;
}

// The listing's query; every key may be left out. Times are milliseconds since the epoch, both
// bounds inclusive.
export interface ContentQuery {
  month?: string;
  startTimestamp?: number;
  endTimestamp?: number;
  kind?: RecordKind;
  scope?: ContentScope;
  search?: string;
  tagIds?: string[];
  groupsOnly?: boolean;
  ungroupedOnly?: boolean;
  onlyFavorites?: boolean;
  cursor?: string;
  limit?: number;
}

// A record's own view (as its kind's pages give it) with the excerpts a search adds.
export type ContentRecordView = (HistoryRecordDto | PasteItemDto | PathReferenceDto) & {
  searchExcerpt?: string;
  searchNoteExcerpt?: string;
};

export interface ContentItem {
  reference: RecordRef;
  record: ContentRecordView;
  createdAt: number;
  restoredAt: number | null;
  // "content:…" or "legacy:<kind>:<id>"; null when the record is in no group.
  groupId: string | null;
  // The scopes the record is pinned in.
  pins: Array<'history' | 'favorites' | 'archive'>;
}

// One display unit: a record, or the matching records of one group with the first as its face.
export interface ContentPageItem {
  key: string;
  groupId?: string | null;
  record: ContentItem;
  matchingMembers: RecordRef[];
  pinnedMembers: RecordRef[];
  pinned: boolean;
}

export interface ContentPage {
  items: ContentPageItem[];
  nextCursor: string | null;
  // Units of the whole listing, and the records in them.
  total: number;
  recordCount: number;
  pinnedCount: number;
  // The kinds that have records in the scope (whatever the other filters).
  availableKinds: RecordKind[];
  archivedCount: number;
  favoriteCount: number;
}

export interface ContentGroup {
  id: string;
  name: string;
  members: RecordRef[];
  createdAtMs: number | null;
  favoriteCount: number;
  // Guards an edit against a change made meanwhile.
  revision: string;
  legacyKind: RecordKind | null;
  legacyId: string | null;
}

export type ContentGroupMutation =
  | { action: 'create'; name: string; members: RecordRef[] }
  | { action: 'add'; groupId: string; members: RecordRef[]; revision?: string }
  | { action: 'rename'; groupId: string; name: string; revision?: string }
  | { action: 'remove'; groupId: string; member: RecordRef; revision?: string }
  | { action: 'reorder'; groupId: string; members: RecordRef[]; revision?: string }
  | { action: 'dissolve'; groupId: string; revision?: string }
  | { action: 'favorite'; groupId: string; favorite: boolean; revision?: string };

export interface ContentGroupMutationResult {
  groupId: string;
  groups: ContentGroup[];
}

export interface ContentGroupRecords {
  group: ContentGroup;
  records: ContentItem[];
}

export type ContentBrowseMode = 'separate' | 'combined';

export interface ContentPreferences {
  // The five workspace ids ("image", "paste", "path", "transfer", "ai") in the user's order.
  workspaceOrder: string[];
  browseMode: ContentBrowseMode;
}

// What one favourite call changed in one kind; handed back whole to undo it.
export interface FavoriteChange {
  kind: RecordKind;
  recordIds: string[];
  pins: RecordPin[];
  times: Array<[string, number]>;
}

export interface KindScopeSummary {
  archiveCount: number;
  activeFavorites: boolean;
  archivedFavorites: boolean;
}

// The records a favourite call changed, to hand back with its undo.
export function changedReferences(changes: readonly FavoriteChange[]): RecordRef[] {
  return changes.flatMap((change) => change.recordIds.map((id) => ({ kind: change.kind, id })));
}

export interface HistoryScopeSummary {
  ocr: KindScopeSummary;
  paste: KindScopeSummary;
  path_ref: KindScopeSummary;
}

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export function contentCommands(call: Call) {
  return {
    queryContentRecords: (query: ContentQuery) => call<ContentPage>('query_content_records', { query }),
    getContentRecord: (reference: RecordRef) => call<ContentItem | null>('get_content_record', { reference }),
    getContentRecords: (references: RecordRef[], summary = true) =>
      call<ContentItem[]>('get_content_records', { references, summary }),
    queryContentGroups: () => call<ContentGroup[]>('query_content_groups'),
    getContentGroupRecords: (groupId: string) => call<ContentGroupRecords>('get_content_group_records', { groupId }),
    mutateContentGroup: (mutation: ContentGroupMutation, aiReview?: ManualReview) =>
      call<ContentGroupMutationResult>('mutate_content_group', { mutation, ...(aiReview !== undefined ? { aiReview } : {}) }),
    // With `group`, the references are exactly the group's members as last read, in group order.
    // With `undo`, the answer of an earlier call, its records and the opposite `favorite`.
    setContentFavorite: (references: RecordRef[], favorite: boolean, options: { group?: { id: string; revision: string }; undo?: FavoriteChange[]; aiReview?: ManualReview } = {}) =>
      call<FavoriteChange[]>('set_content_favorite', { references, favorite, ...options }),
    getContentPreferences: () => call<ContentPreferences>('get_content_preferences'),
    saveContentPreferences: (change: { workspaceOrder?: string[]; browseMode?: ContentBrowseMode }) => {
      const args: Record<string, unknown> = {};
      if (change.workspaceOrder !== undefined) args['workspaceOrder'] = change.workspaceOrder;
      if (change.browseMode !== undefined) args['browseMode'] = change.browseMode;
      return call<ContentPreferences>('save_content_preferences', args);
    },
    // The archive overview: per kind the archived count and whether favourites exist in each scope.
    getHistoryScopeSummary: () => call<HistoryScopeSummary>('get_history_scope_summary'),
  };
}
