// The JSON records the commands exchange, with the exact keys the native side writes.

export type RecordKind = 'ocr' | 'paste' | 'path_ref';
export type PinScope = 'history' | 'favorites' | 'archive';
export type TagFilterScope = 'active' | 'all' | 'favorites' | 'active_favorites' | 'archive';

export interface HistoryVersionDto {
  id: string;
  result: string;
  promptName?: string;
  promptText?: string;
  timestamp: number;
  engine?: string;
  model?: string;
  ocrStatus?: 'incomplete';
}

// An image record.
export interface HistoryRecordDto {
  restoredAt?: number;
  id: string;
  clipboardManuallySaved: boolean;
  clipboardCollected: boolean;
  clipboardCollectedAt?: number;
  lanSyncReceived: boolean;
  lanTransferReceived: boolean;
  privacyReviewPending: boolean;
  timestamp: number;
  result: string;
  imagePath?: string;
  imageAssetFilePk?: number;
  hasAnnotation: boolean;
  ocrStatus?: string;
  promptName?: string;
  promptText?: string;
  versions: HistoryVersionDto[];
  versionCount?: number;
  latestVersionId?: string;
  engine?: string;
  model?: string;
  sortKey?: number;
  rowVersion?: number;
  archiveMonth?: string;
  favoritedAt?: number;
  tagIds: string[];
  searchNoteExcerpt?: string;
}

// A paste snippet (text or image).
export interface PasteItemDto {
  createdAt?: number;
  restoredAt?: number;
  lastEditedAt: number | null;
  versionCount: number;
  selectedVersionId: string | null;
  id: string;
  clipboardCollected: boolean;
  lanSyncReceived: boolean;
  lanTransferReceived: boolean;
  privacyReviewPending: boolean;
  path: string;
  filename: string;
  kind: 'text' | 'image';
  preview: string;
  size: number;
  line_count: number;
  modified: number;
  // Left out when not a favourite; the archive pages write null instead.
  favoritedAt?: number | null;
  archiveMonth?: string;
  fileStatus: 'ready' | 'changed' | 'missing';
  tagIds: string[];
  searchNoteExcerpt?: string;
}

// A file path reference.
export interface PathReferenceDto {
  restoredAt?: number;
  id: string;
  clipboardCollected: boolean;
  lanSyncReceived: boolean;
  lanTransferReceived: boolean;
  privacyReviewPending: boolean;
  original_path: string;
  backup_path: string | null;
  filename: string;
  size: number;
  created_at: number;
  tagIds: string[];
  favoritedAt: number | null;
  archiveMonth?: string;
  searchNoteExcerpt?: string;
}

// One page of a list; `nextCursor` is null on the last page. Pinned-first pages carry the display
// indices of their items (absent when empty; archive pages always carry them, {} in keyset mode).
export interface RecordPage<T> {
  items: T[];
  nextCursor: string | null;
  total: number;
  displayIndices?: Record<string, number>;
}

// The filters the three active lists share.
export interface ActiveListQuery {
  search?: string;
  tagIds?: string[];
  pinnedFirst?: boolean;
  includeArchived?: boolean;
  onlyFavorites?: boolean;
  groupsOnly?: boolean;
}

export interface PageRequest {
  cursor?: string | null;
  limit?: number;
}

export interface ActiveHistoryQuery extends ActiveListQuery {
  includeVersions?: boolean;
}

export interface FavoriteHistoryQuery {
  search?: string;
  tagIds?: string[];
  // Milliseconds since the epoch.
  startTimestamp?: number;
  endTimestamp?: number;
  includeVersions?: boolean;
}

export interface DisplayIndicesQuery {
  recordIds: string[];
  search?: string;
  tagIds?: string[];
  includeArchived?: boolean;
  onlyFavorites?: boolean;
  groupsOnly?: boolean;
}

// A path reference as the archive pages give it.
export interface PathRefArchiveDto {
  restoredAt?: number;
  id: string;
  clipboardManuallySaved: boolean;
  clipboardCollected: boolean;
  clipboardCollectedAt?: number;
  lanSyncReceived: boolean;
  lanTransferReceived: boolean;
  privacyReviewPending: boolean;
  original_path: string;
  backup_path: string | null;
  filename: string;
  size: number;
  created_at: number;
  timestamp: number;
  exists: boolean;
  archiveMonth: string;
  tagIds: string[];
  favoritedAt: number | null;
  searchNoteExcerpt?: string;
}

export interface ArchiveQuery {
  // "YYYY-MM" as the months list gives it; absent: every month.
  month?: string;
  search?: string;
  tagIds?: string[];
  pinnedFirst?: boolean;
}

export interface ArchiveMonthCount {
  month: string;
  count: number;
}

export interface ArchiveMonths {
  ocr: ArchiveMonthCount[];
  paste: ArchiveMonthCount[];
  pathRef: ArchiveMonthCount[];
}

export interface RecordPin {
  id: string;
  position: number;
}

export interface HistoryUnpinResult {
  pins: RecordPin[];
  previousPins: RecordPin[];
  recordIds: string[];
  undoToken: string | null;
  archivedCount: number;
}

export interface HistoryMutationResult {
  upserted: HistoryRecordDto[];
  removedIds: string[];
  undoToken?: string;
}

export interface TagUsage {
  id: string;
  name: string;
  rowVersion: number;
  usageCount: number;
}

// The part of the settings record the main window reads; the record has many more keys.
export interface AppSettings {
  theme: string;
  accent_color: string;
  surface_style: string;
  language: string;
  [key: string]: unknown;
}

// Event payloads.
export type WorkspaceName = 'image' | 'paste' | 'path' | 'transfer';
export interface WorkspaceContentAdded {
  workspace: WorkspaceName;
  source: string;
}
export interface ClipboardCollectionSaved {
  eventId: string;
  savedAt: number;
  kind: RecordKind;
  count: number;
  // The records that hold what was saved; absent from payloads of older builds.
  recordIds?: string[];
}
