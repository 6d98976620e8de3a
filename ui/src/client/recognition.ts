// The commands the recognition of stored image records goes through: the record as it is stored
// now, the local engine's run on the record's own image, and the guarded write of the record.
import type { LocalOcrResult } from './capture';
import type { HistoryMutationResult, HistoryRecordDto } from './types';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

// The image of a record: its managed asset, or (without one) the file it names.
export type RecordImage = { assetFilePk: number } | { path: string };

export function recognitionCommands(call: Call) {
  return {
    // The record with its versions and `rowVersion`; null when no such record exists (any more).
    getHistoryRecord: (recordId: string) => call<HistoryRecordDto | null>('get_history_record', { recordId }),
    // Writes the whole record back; refused (with the native side's conflict text) when the stored
    // row moved on from the record's `rowVersion`.
    updateHistoryRecord: (record: HistoryRecordDto, moveToFront = false) =>
      call<HistoryMutationResult>('update_history_record', { record, moveToFront }),
    // Recognises a stored image with the local engine; `requestId` names the run for `cancelOcr`.
    recognizeRecordImage: (image: RecordImage, requestId: string) =>
      call<LocalOcrResult>('recognize_local_ocr_file', { request: { ...image, requestId } }),
  };
}
