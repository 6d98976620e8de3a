// The commands behind cleanup and export: managed files nothing uses any more (list, preview,
// delete, and entries whose file has gone), the cleanup of clipboard-collected records in its two
// steps (preview, then the confirmed plan by its token), and the history export to a ZIP file.
type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export type CleanupFileKind = 'image' | 'text' | 'file';

// A listed file; `id` and `token` go back to the preview and delete commands unchanged.
export interface CleanupFileItem {
  id: number;
  token: string;
  name: string;
  path: string;
  kind: CleanupFileKind;
  size: number;
  modifiedAt: number;
  retained: boolean;
  retry: boolean;
}

export type CleanupSkipReason = 'missing' | 'changed' | 'unreadable' | 'identity_missing' | 'unsafe';

// An entry that failed its check. Only a missing file with a `token` can be cleared from the store.
export interface CleanupSkippedEntry {
  id: number;
  name: string | null;
  path: string | null;
  reason: CleanupSkipReason;
  token: string | null;
  clearBlockedReason?: 'linked';
}

export interface CleanupFilesQuery {
  search?: string;
  kind?: 'all' | CleanupFileKind;
  cursor?: number | null;
  limit?: number;
}

export interface CleanupFilesPage {
  items: CleanupFileItem[];
  total: number;
  totalBytes: number;
  nextCursor: number | null;
  unavailable: number;
  skipped: CleanupSkippedEntry[];
}

export interface CleanupSelection {
  id: number;
  token: string;
}

export interface CleanupFilePreview {
  kind: CleanupFileKind;
  text: string | null;
  imageUrl: string | null;
  truncated: boolean;
}

export interface CleanupItemFailure {
  id: number;
  message: string;
}

export interface DeleteCleanupFilesResult {
  deletedIds: number[];
  deletedBytes: number;
  failures: CleanupItemFailure[];
}

export interface ClearMissingEntriesResult {
  clearedIds: number[];
  failures: CleanupItemFailure[];
}

export type CleanupRecordKind = 'ocr' | 'paste' | 'path_ref';

export interface KindCounts {
  ocr: number;
  paste: number;
  pathRef: number;
}

export interface ClipboardCollectedCounts {
  total: number;
  favorites: number;
  pinned: number;
  archived: number;
}

export interface ClipboardCleanupAvailability {
  ocr: ClipboardCollectedCounts;
  paste: ClipboardCollectedCounts;
  pathRef: ClipboardCollectedCounts;
}

export interface ClipboardCleanupRequest {
  kinds: CleanupRecordKind[];
  fromTimestamp?: number | null;
  beforeTimestamp?: number | null;
  includeFavorites?: boolean;
  includePinned?: boolean;
  includeArchived?: boolean;
}

export interface ClipboardCleanupPreview {
  token: string;
  expiresAt: number;
  counts: KindCounts;
  protectedCount: number;
  included: { favorites: number; pinned: number; archived: number };
  recordIds: { ocr: string[]; paste: string[]; pathRef: string[] };
  files: { deleteCount: number; keepCount: number };
}

export interface ClipboardCleanupOutcome {
  counts: KindCounts;
  removedIds: { ocr: string[]; paste: string[]; pathRef: string[] };
  skippedCount: number;
  deletedFiles: number;
  keptFiles: number;
  fileErrors: string[];
}

export type ExportScope = 'history' | 'favorites' | 'archive';

export interface ExportFilter {
  kinds: CleanupRecordKind[];
  scopes: ExportScope[];
  tagIds?: string[];
  startTimestamp?: number | null;
  endTimestamp?: number | null;
}

export interface ExportScopeCounts {
  history: number;
  favorites: number;
  archive: number;
}

export interface ExportAvailability {
  ocr: ExportScopeCounts;
  paste: ExportScopeCounts;
  pathRef: ExportScopeCounts;
}

export interface ExportCounts extends KindCounts {
  total: number;
}

// The preview of an export: its counts and how many of the records it takes are private.
export interface ExportPreview extends ExportCounts {
  privateRecords: number;
}

// One exported record as the collection describes it; only the fields the export view reads.
export interface ExportEntry {
  kind: CleanupRecordKind;
  id: string;
  byteSize: number | null;
  imagePath: string | null;
  filePath: string | null;
  backupPath: string | null;
  editedImagePath: string | null;
}

export interface ExportSnapshot {
  exportedAt: number;
  filter: ExportFilter;
  counts: ExportCounts;
  records: ExportEntry[];
}

export interface ExportSummary {
  records: number;
  files: number;
  missingFiles: number;
  // Private records' files left out as the window does not show them; absent when none were.
  withheldFiles?: number;
}

// The filter exactly as the export commands accept it: only the five keys, absent bounds left out.
function filterArg(filter: ExportFilter): Record<string, unknown> {
  const out: Record<string, unknown> = { kinds: filter.kinds, scopes: filter.scopes };
  if (filter.tagIds && filter.tagIds.length > 0) out.tagIds = filter.tagIds;
  if (filter.startTimestamp != null) out.startTimestamp = filter.startTimestamp;
  if (filter.endTimestamp != null) out.endTimestamp = filter.endTimestamp;
  return out;
}

function requestArg(request: ClipboardCleanupRequest): Record<string, unknown> {
  const out: Record<string, unknown> = { kinds: request.kinds };
  if (request.fromTimestamp != null) out.fromTimestamp = request.fromTimestamp;
  if (request.beforeTimestamp != null) out.beforeTimestamp = request.beforeTimestamp;
  if (request.includeFavorites !== undefined) out.includeFavorites = request.includeFavorites;
  if (request.includePinned !== undefined) out.includePinned = request.includePinned;
  if (request.includeArchived !== undefined) out.includeArchived = request.includeArchived;
  return out;
}

const selectionsArg = (selections: readonly CleanupSelection[]) => selections.map(({ id, token }) => ({ id, token }));

export function cleanupCommands(call: Call) {
  return {
    queryCleanupFiles: (query: CleanupFilesQuery = {}) => {
      const args: Record<string, unknown> = {};
      const search = query.search?.trim();
      if (search) args.search = search;
      if (query.kind !== undefined && query.kind !== 'all') args.kind = query.kind;
      if (query.cursor != null) args.cursor = query.cursor;
      if (query.limit !== undefined) args.limit = query.limit;
      return call<CleanupFilesPage>('query_cleanup_files', { query: args });
    },
    previewCleanupFile: (selection: CleanupSelection) =>
      call<CleanupFilePreview>('preview_cleanup_file', { selection: { id: selection.id, token: selection.token } }),
    deleteCleanupFiles: (selections: readonly CleanupSelection[]) =>
      call<DeleteCleanupFilesResult>('delete_cleanup_files', { selections: selectionsArg(selections) }),
    clearMissingCleanupEntries: (selections: readonly CleanupSelection[]) =>
      call<ClearMissingEntriesResult>('clear_missing_cleanup_entries', { selections: selectionsArg(selections) }),

    getClipboardCollectionCleanupAvailability: () =>
      call<ClipboardCleanupAvailability>('get_clipboard_collection_cleanup_availability'),
    previewClipboardCollectionCleanup: (request: ClipboardCleanupRequest) =>
      call<ClipboardCleanupPreview>('preview_clipboard_collection_cleanup', { request: requestArg(request) }),
    executeClipboardCollectionCleanup: (token: string) =>
      call<ClipboardCleanupOutcome>('execute_clipboard_collection_cleanup', { token }),

    getHistoryExportAvailability: (filter: ExportFilter) =>
      call<ExportAvailability>('get_history_export_availability', { filter: filterArg(filter) }),
    previewHistoryExport: (filter: ExportFilter) =>
      call<ExportPreview>('preview_history_export', { filter: filterArg(filter) }),
    // The entries as the archive would write them: private ones as the window shows them unless
    // `includePrivate`, their concealed line in `lang`.
    collectHistoryExport: (filter: ExportFilter, includePrivate = false, lang?: string) =>
      call<ExportSnapshot>('collect_history_export', { filter: filterArg(filter), includePrivate, ...(lang !== undefined ? { lang } : {}) }),
    // `lang` is the language of the texts written into the archive; private records' texts go in
    // as the window shows them unless `includePrivate`.
    exportHistoryZip: (filter: ExportFilter, path: string, lang: string, includePrivate = false) =>
      call<ExportSummary>('export_history_zip', { filter: filterArg(filter), path, lang, includePrivate }),
  };
}

export type CleanupCommands = ReturnType<typeof cleanupCommands>;
