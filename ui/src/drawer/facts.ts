// What the drawer needs of a record of any kind, read from the record as its list gives it.
import type { HistoryRecordDto, PasteItemDto, PathReferenceDto, PathRefArchiveDto, RecordKind } from '../client/types';
import type { ListRecord } from '../records/sources';

export interface RecordFacts {
  kind: RecordKind;
  id: string;
  timestamp: number;
  tagIds: readonly string[];
  // The text the record carries in its list (recognised text, snippet preview, file name).
  text: string;
  // An image to show: a managed asset, or a file read by its path.
  image?: { assetFilePk?: number; path: string };
  // The file the record stands for, when it has one.
  path?: string;
  // For snippets: a text snippet whose whole text can be read.
  textSnippet?: boolean;
  hasAnnotation: boolean;
  fileStatus?: 'ready' | 'changed' | 'missing';
}

export function recordFacts(kind: RecordKind, record: ListRecord): RecordFacts {
  switch (kind) {
    case 'ocr': {
      const r = record as HistoryRecordDto;
      return {
        kind,
        id: r.id,
        timestamp: r.timestamp,
        tagIds: r.tagIds,
        text: r.result,
        ...(r.imagePath !== undefined
          ? { image: { path: r.imagePath, ...(r.imageAssetFilePk !== undefined ? { assetFilePk: r.imageAssetFilePk } : {}) }, path: r.imagePath }
          : {}),
        hasAnnotation: r.hasAnnotation,
      };
    }
    case 'paste': {
      const r = record as PasteItemDto;
      return {
        kind,
        id: r.id,
        timestamp: r.createdAt ?? r.modified,
        tagIds: r.tagIds,
        text: r.kind === 'image' ? r.filename : r.preview,
        ...(r.kind === 'image' && r.fileStatus !== 'missing' ? { image: { path: r.path } } : {}),
        path: r.path,
        textSnippet: r.kind === 'text',
        hasAnnotation: false,
        fileStatus: r.fileStatus,
      };
    }
    case 'path_ref': {
      const r = record as PathReferenceDto | PathRefArchiveDto;
      return {
        kind,
        id: r.id,
        timestamp: r.created_at,
        tagIds: r.tagIds,
        text: r.filename,
        path: r.original_path,
        hasAnnotation: false,
      };
    }
  }
}
