// The commands of the record drawer: the full image, the text editor and its versions, the note,
// annotations, related records, the source application, and the record's further actions.
import type { ContentItem, ContentQuery, RecordRef } from './content';
import type { HistoryMutationResult, HistoryRecordDto, RecordKind } from './types';
import type { ManualReview } from './tags';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
type Bytes = (command: string, args: Record<string, unknown>) => Promise<Uint8Array>;

export interface OcrTextEditSnapshot {
  record: HistoryRecordDto;
  storageRevision: number;
}

export interface SaveOcrTextRevision {
  recordId: string;
  expectedRowVersion: number;
  storageRevision: number;
  // The version the text was edited from; absent: the record's current text.
  baseVersionId?: string;
  requestId: string;
  text: string;
  // Pending AI changes of the record the person approved for this save.
  aiReview?: ManualReview;
}

export interface RecordNote {
  content: string;
  rowVersion: number;
  // Null while the record has no note.
  updatedAtMs: number | null;
  tagIds: string[];
  privacyReviewPending: boolean;
  storageRevision: number;
}

export interface AnnotationDocument {
  sourceAssetFilePk: number;
  renderedAssetFilePk: number;
  renderedPath: string;
  // The annotation editor's own document.
  documentJson: Record<string, unknown>;
  sourceWidth: number;
  sourceHeight: number;
  outputWidth: number;
  outputHeight: number;
  updatedAtMs: number;
}

export type RelatedReason = 'application' | 'file' | 'group' | 'tags';

export interface RelatedRecord {
  reason: RelatedReason;
  item: ContentItem;
}

// How an application was tied to a record; "foreground" is the one guess (the window in front).
export type SourceEvidence =
  | 'clipboard_owner'
  | 'application_declared'
  | 'application_history'
  | 'screenshot_region'
  | 'screenshot_foreground'
  | 'foreground';

export interface RecordSourceApplication {
  application: {
    id: string;
    name: string;
    path: string;
    platform: string;
    lastSeenAt?: number | null;
    excluded: boolean;
    tagIds: string[];
  };
  evidence: SourceEvidence;
}

export interface PathReferencePreview {
  kind: 'image' | 'text' | 'file' | 'missing';
  path: string | null;
  text: string | null;
  size: number | null;
  fromBackup: boolean;
  truncated: boolean;
  canRelocate: boolean;
  imageVersion?: string;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: Array<{ name: string; extensions: string[] }>;
}

export function drawerCommands(call: Call, bytes: Bytes) {
  return {
    // Images at full size.
    readImageAsset: (assetFilePk: number) => bytes('read_image_asset_binary', { assetFilePk }),
    readImageFile: (path: string) => bytes('read_image_file_binary', { path }),

    // The recognised text, its versions and its guarded edits.
    getOcrTextEditSnapshot: (recordId: string) => call<OcrTextEditSnapshot>('get_ocr_text_edit_snapshot', { recordId }),
    saveOcrTextRevision: (save: SaveOcrTextRevision) => call<HistoryRecordDto>('save_ocr_text_revision', {
      recordId: save.recordId,
      expectedRowVersion: save.expectedRowVersion,
      storageRevision: save.storageRevision,
      ...(save.baseVersionId !== undefined ? { baseVersionId: save.baseVersionId } : {}),
      requestId: save.requestId,
      text: save.text,
      ...(save.aiReview !== undefined ? { aiReview: save.aiReview } : {}),
    }),
    deleteHistoryVersion: (recordId: string, versionId: string) =>
      call<HistoryMutationResult>('delete_history_version', { recordId, versionId }),

    // The note of a record of any kind.
    getRecordNote: (kind: RecordKind, recordId: string) => call<RecordNote>('get_record_note', { kind, recordId }),
    saveRecordNote: (kind: RecordKind, recordId: string, expectedRowVersion: number, storageRevision: number, content: string) =>
      call<RecordNote>('save_record_note', { kind, recordId, expectedRowVersion, storageRevision, content }),

    // Annotations, related records (chosen among those `query` admits) and the source application.
    getImageAnnotationDocument: (sourceAssetFilePk: number) =>
      call<AnnotationDocument | null>('get_image_annotation_document', { sourceAssetFilePk }),
    queryRelatedRecords: (reference: RecordRef, query: ContentQuery = { scope: 'all' }) =>
      call<RelatedRecord[]>('query_related_records', { reference, query }),
    getRecordSourceApplication: (kind: RecordKind, recordId: string) =>
      call<RecordSourceApplication | null>('get_record_source_application', { kind, recordId }),

    // Snippets and file references.
    readTextSnippet: (path: string) => call<string>('read_text_snippet', { path }),
    readPathReferencePreview: (id: string) => call<PathReferencePreview>('read_path_reference_preview', { id }),

    // The record's further actions.
    // With a capture id: false when a newer capture owns the clipboard.
    writeClipboardText: (text: string, captureId?: string) =>
      call<boolean>('write_clipboard_text', captureId === undefined ? { text } : { text, captureId }),
    copyImageToClipboard: (path: string, assetFilePk?: number, captureId?: string) =>
      call<boolean>('copy_image_to_clipboard', {
        path,
        ...(assetFilePk !== undefined ? { assetFilePk } : {}),
        ...(captureId !== undefined ? { captureId } : {}),
      }),
    openFolder: (path: string) => call<null>('open_folder', { path }),
    // The save dialog: the chosen path, or null when the user cancelled.
    chooseSavePath: (options: SaveDialogOptions) => call<string | null>('plugin:dialog|save', { options }),
    writeFile: (path: string, contents: string) => call<null>('write_file', { path, contents }),
  };
}

export type DrawerCommands = ReturnType<typeof drawerCommands>;
