// The three record lists of the History view and the one row form the list draws for each record.
import type { Client, ClientCommands } from '../client/client';
import type {
  ActiveListQuery,
  HistoryRecordDto,
  PasteItemDto,
  PathReferenceDto,
  PathRefArchiveDto,
  RecordKind,
  RecordPage,
} from '../client/types';

export type ListRecord = HistoryRecordDto | PasteItemDto | PathReferenceDto | PathRefArchiveDto;

export interface Thumbnail {
  path: string;
  assetFilePk?: number;
  // The image carries a saved annotation: the thumbnail shows the annotated picture.
  annotated?: true;
}

export interface RowModel {
  id: string;
  kind: RecordKind;
  // The main line: recognised text, the snippet's preview or the file name; may be empty.
  text: string;
  // A second line: the file path of a file or image snippet.
  detail?: string;
  timestamp: number;
  favorite: boolean;
  archived: boolean;
  thumbnail?: Thumbnail;
  fileStatus?: 'changed' | 'missing';
  tagIds: readonly string[];
  // The record arrived over LAN sync.
  lanSyncReceived?: true;
  // The record is private by an automatic check that waits for the person's review.
  privacyReviewPending?: true;
}

export const PAGE_SIZE = 100;

// The lists a pane can show: the active history, the favourites, or the archive.
export type ListScope = 'active' | 'favorites' | 'archive';

export interface Filters {
  tagIds: string[];
  includeArchived: boolean;
  onlyFavorites: boolean;
  groupsOnly: boolean;
}

export const NO_FILTERS: Filters = { tagIds: [], includeArchived: false, onlyFavorites: false, groupsOnly: false };

export type ListQuery = ActiveListQuery & { month?: string };

// What a pane asks its pages with.
export function listQuery(scope: ListScope, search: string | undefined, filters: Filters, month: string | undefined): ListQuery {
  if (scope === 'active') return { ...(search !== undefined ? { search } : {}), ...filters, pinnedFirst: true };
  return {
    ...(search !== undefined ? { search } : {}),
    tagIds: filters.tagIds,
    pinnedFirst: true,
    ...(scope === 'archive' && month !== undefined ? { month } : {}),
  };
}

// The first page a pane of `scope` and `kind` asks for when it opens.
export function openingPage(client: ClientCommands, scope: ListScope, kind: RecordKind): Promise<RecordPage<ListRecord>> {
  return fetchPage(client, scope, kind, listQuery(scope, undefined, NO_FILTERS, undefined), null);
}

export function fetchPage(client: ClientCommands, scope: ListScope, kind: RecordKind, query: ActiveListQuery & { month?: string }, cursor: string | null): Promise<RecordPage<ListRecord>> {
  const page = { cursor, limit: PAGE_SIZE };
  if (scope === 'favorites') return fetchFavoritePage(client, kind, query, cursor);
  if (scope === 'archive') {
    const archive = {
      ...(query.month !== undefined ? { month: query.month } : {}),
      ...(query.search !== undefined ? { search: query.search } : {}),
      ...(query.tagIds ? { tagIds: query.tagIds } : {}),
      pinnedFirst: true,
    };
    switch (kind) {
      case 'ocr':
        return client.queryOcrArchive(archive, page);
      case 'paste':
        return client.queryPasteArchive(archive, page);
      case 'path_ref':
        return client.queryPathRefArchive(archive, page);
    }
  }
  switch (kind) {
    case 'ocr':
      return client.queryActiveHistory(query, page);
    case 'paste':
      return client.queryActivePasteSnippets(query, page);
    case 'path_ref':
      return client.queryActivePathReferences(query, page);
  }
}

async function fetchFavoritePage(client: ClientCommands, kind: RecordKind, query: ActiveListQuery, cursor: string | null): Promise<RecordPage<ListRecord>> {
  const page = { cursor, limit: PAGE_SIZE };
  const filters = { ...(query.search !== undefined ? { search: query.search } : {}), ...(query.tagIds ? { tagIds: query.tagIds } : {}) };
  switch (kind) {
    case 'ocr': {
      // Pinned image favourites leave the favourite pages; they head the first page, in pin order.
      if (cursor !== null) return client.queryFavoriteHistory(filters, page);
      const [pinned, first] = await Promise.all([client.queryPinnedFavoriteHistory(), client.queryFavoriteHistory(filters, page)]);
      const shown = pinned.filter((record) => matchesFilters(record, filters));
      return { ...first, items: [...shown, ...first.items], total: first.total + shown.length };
    }
    case 'paste':
      return client.queryFavoritePasteSnippets({ ...filters, pinnedFirst: true }, page);
    case 'path_ref':
      return client.queryFavoritePathReferences({ ...filters, pinnedFirst: true }, page);
  }
}

// Whether a pinned favourite passes the list's tag filter and search (the pinned list is read whole).
export function matchesFilters(record: HistoryRecordDto, filters: { search?: string; tagIds?: string[] }): boolean {
  if (filters.tagIds && filters.tagIds.length > 0 && !filters.tagIds.some((id) => record.tagIds.includes(id))) return false;
  const search = filters.search?.trim().toLowerCase();
  return !search || record.result.toLowerCase().includes(search);
}

// Files the image commands can make a thumbnail of, as the file preview names images.
const IMAGE_EXTENSIONS = new Set(['png', 'jpg', 'jpeg', 'gif', 'bmp', 'ico', 'tif', 'tiff', 'webp', 'svg', 'heic', 'avif']);

export function isImageFileName(name: string): boolean {
  const dot = name.lastIndexOf('.');
  return dot > 0 && IMAGE_EXTENSIONS.has(name.slice(dot + 1).toLowerCase());
}

// A snippet's line in a searched list. The list commands cut the search excerpt from the snippet's
// text and its file name joined by one space (so a search finds the name too); the row shows the
// text alone. The excerpt holds max(240, search length + 120) characters after its leading "…",
// so one that long may end inside the name.
export function snippetRowText(preview: string, filename: string, search: string | undefined): string {
  const query = search?.trim() ?? '';
  if (query === '' || filename === '') return preview;
  const tail = ` ${filename}`;
  if (preview.endsWith(tail)) return preview.slice(0, -tail.length);
  const body = preview.startsWith('…') ? preview.slice(1) : preview;
  if ([...body].length < Math.max(240, [...query].length + 120)) return preview;
  for (let cut = tail.length - 1; cut >= 1; cut -= 1) {
    if (preview.endsWith(tail.slice(0, cut))) return preview.slice(0, -cut);
  }
  return preview;
}

const receivedMark = (record: { lanSyncReceived?: boolean }) => (record.lanSyncReceived === true ? { lanSyncReceived: true as const } : {});
const reviewMark = (record: object) => ((record as { privacyReviewPending?: unknown }).privacyReviewPending === true ? { privacyReviewPending: true as const } : {});

// `search`: the search the list was asked with, whose excerpts the previews may be.
export function rowModel(kind: RecordKind, record: ListRecord, search?: string): RowModel {
  switch (kind) {
    case 'ocr': {
      const r = record as HistoryRecordDto;
      return {
        id: r.id,
        kind,
        text: r.result,
        timestamp: r.timestamp,
        favorite: r.favoritedAt != null,
        archived: r.archiveMonth !== undefined,
        ...(r.imagePath !== undefined
          ? { thumbnail: { path: r.imagePath, ...(r.imageAssetFilePk !== undefined ? { assetFilePk: r.imageAssetFilePk } : {}), ...(r.hasAnnotation === true ? { annotated: true as const } : {}) } }
          : {}),
        tagIds: r.tagIds,
        ...receivedMark(r),
        ...reviewMark(r),
      };
    }
    case 'paste': {
      const r = record as PasteItemDto;
      return {
        id: r.id,
        kind,
        text: r.kind === 'image' ? r.filename : snippetRowText(r.preview, r.filename, search),
        ...(r.kind === 'image' ? { detail: r.path } : {}),
        timestamp: r.createdAt ?? r.modified,
        favorite: r.favoritedAt != null,
        archived: r.archiveMonth !== undefined,
        ...(r.kind === 'image' && r.fileStatus !== 'missing' ? { thumbnail: { path: r.path } } : {}),
        ...(r.fileStatus !== 'ready' ? { fileStatus: r.fileStatus } : {}),
        tagIds: r.tagIds,
        ...receivedMark(r),
        ...reviewMark(r),
      };
    }
    case 'path_ref': {
      const r = record as PathReferenceDto | PathRefArchiveDto;
      const missing = 'exists' in r && !r.exists;
      // An image file shows its picture, from its backup once the file itself is gone.
      const picture = !isImageFileName(r.filename) ? null : missing ? r.backup_path : r.original_path;
      return {
        id: r.id,
        kind,
        text: r.filename,
        detail: r.original_path,
        timestamp: r.created_at,
        favorite: r.favoritedAt != null,
        ...(picture ? { thumbnail: { path: picture } } : {}),
        ...(missing ? { fileStatus: 'missing' as const } : {}),
        archived: r.archiveMonth !== undefined,
        tagIds: r.tagIds,
        ...receivedMark(r),
        ...reviewMark(r),
      };
    }
  }
}

// Sets a record's favourite state; resolves with the record as it is now.
export function setFavorite(client: Client, kind: RecordKind, id: string, favorite: boolean): Promise<ListRecord> {
  switch (kind) {
    case 'ocr':
      return client.setHistoryFavorite(id, favorite);
    case 'paste':
      return client.setPasteFavorite(id, favorite);
    case 'path_ref':
      return client.setPathReferenceFavorite(id, favorite);
  }
}
