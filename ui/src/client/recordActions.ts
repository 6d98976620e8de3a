// The commands of acting on a selection of records: archiving with its undo, the archive month's
// removals, pinning a whole selection, and the deletes of snippets, path references and of records
// together with their files.
import type { HistoryRecordDto, RecordKind, RecordPin } from './types';
import type { ManualReview } from './tags';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export interface RecordRef {
  kind: RecordKind;
  id: string;
}

export interface DeferredLimit {
  kind: RecordKind;
  count: number;
  limit: number;
}

export interface ContentArchiveResult {
  // The references this call changed, in request order; those already as asked are left out.
  changed: RecordRef[];
  // Records the retention rules moved into the archive after a restore.
  autoArchived: RecordRef[];
  deferred: DeferredLimit[];
  // Null or absent when nothing changed.
  undoToken?: string | null;
}

export interface HistoryArchiveRemoved {
  // The records taken out of the month, as they were: what `restoreRecords` brings back.
  removed: HistoryRecordDto[];
}

export interface PinChange {
  pins: RecordPin[];
  previousPins: RecordPin[];
  recordIds: string[];
}

// The kind names of `delete_records_with_files`, which differ from `RecordKind` for files.
export type HistoryKind = 'ocr' | 'paste' | 'path';
export const historyKindOf = (kind: RecordKind): HistoryKind => (kind === 'path_ref' ? 'path' : kind);

export interface DeleteWithFilesResult {
  removedIds: string[];
  deletedFiles: number;
  keptFiles: number;
  fileErrors: string[];
}

export function recordActionCommands(call: Call) {
  return {
    setContentArchive: (references: RecordRef[], archived: boolean, aiReview?: ManualReview) =>
      call<ContentArchiveResult>('set_content_archive', { references, archived, ...(aiReview !== undefined ? { aiReview } : {}) }),
    undoContentArchive: (undoToken: string) => call<null>('undo_content_archive', { undoToken }),
    // One archive month of image records: takes `removeIds` out, brings `restoreRecords` back.
    mutateHistoryArchive: (month: string, removeIds: string[], restoreRecords: HistoryRecordDto[] = [], upsertRecords: HistoryRecordDto[] = []) =>
      call<HistoryArchiveRemoved>('mutate_history_archive', { month, removeIds, restoreRecords, upsertRecords }),
    setRecordSelectionPins: (kind: RecordKind, scope: string, recordIds: string[], pinned: boolean) =>
      call<PinChange>('set_record_selection_pins', { kind, scope, recordIds, pinned }),
    // A snippet is found by the path of its file.
    deletePasteSnippet: (path: string) => call<null>('delete_paste_snippet', { path }),
    deletePathReference: (id: string, deleteBackup: boolean) => call<null>('delete_path_reference', { id, deleteBackup }),
    deleteRecordsWithFiles: (kind: RecordKind, ids: string[]) =>
      call<DeleteWithFilesResult>('delete_records_with_files', { kind: historyKindOf(kind), ids }),
  };
}
