// The recognition of image records that were stored without text: images the clipboard collector
// or the pasted-content shortcut kept, images that arrived over LAN sync, and any image record the
// person asks to recognise. The
// records are recognised one at a time, in the order they were asked for, with the engine the
// settings name; the text is written to the record through the guarded update, so a record the
// person changed meanwhile keeps what the person made of it. A failure leaves the record as it
// is; the images collected together are reported once, when their batch is done.
import { OCR_CANCELLED } from '../client/capture';
import { isOcrEngine, type OcrEngine } from '../client/captureRoad';
import type { TextPasteShortcutResult } from '../client/clipboardFlows';
import type { ClientCommands } from '../client/client';
import type { RecordImage } from '../client/recognition';
import type { AppSettings, ClipboardCollectionSaved, HistoryRecordDto } from '../client/types';
import type { LanHistoryChangeSummary } from '../client/lan';
import { CommandError } from '../client/errors';
import type { LocalEngine } from './localEngine';
import { modelOcrConfig, recogniseWithModel } from './modelRecognition';
import type { ModelEngine } from '../client/modelOcr';

export type RecognitionClient = Pick<ClientCommands, 'getHistoryRecord' | 'updateHistoryRecord' | 'recognizeRecordImage' | 'cancelOcr' | 'finishOcrRequest'
  | 'readImageAsset' | 'readImageFile' | 'stageOcrImage' | 'streamOcr'>;
export type RecognitionEngine = Pick<LocalEngine, 'ensureReady'>;

export interface RecognitionHost {
  // The settings as last read; null before the first answer (the defaults then apply).
  settings(): AppSettings | null;
  report(operation: string, error: unknown): void;
}

export interface RecognitionOptions {
  newRequestId?: () => string;
  // How many finished records keep their outcome for the drawer.
  outcomesKept?: number;
}

// Who asked: the collection (and the shortcut) on its own, a LAN receive on its own, or the person
// for one record.
export type RecognitionOrigin = 'collected' | 'received' | 'person';

// Where a record in the queue is.
export type RecognitionPhase = 'queued' | 'running' | 'cancelling';

// How the last run of a record ended when it stored nothing, for the drawer to say.
export type RecognitionOutcome =
  | { kind: 'failed'; error: unknown }
  // The image holds no text the engine could read.
  | { kind: 'empty' };

// The one notice of a batch of collected images of which some could not be recognised.
export interface RecognitionNotice {
  serial: number;
  // How many images of the batch kept no text.
  count: number;
  // The first failure.
  error: unknown;
  // Some of them arrived from another device.
  received: boolean;
}

export interface RecognitionView {
  // The records queued or running, in the order they run.
  jobs: ReadonlyMap<string, RecognitionPhase>;
  outcomes: ReadonlyMap<string, RecognitionOutcome>;
  notice: RecognitionNotice | null;
}

export interface RecognitionQueue {
  // Queues the records not queued yet, after those already waiting.
  enqueue(recordIds: readonly string[], origin?: RecognitionOrigin): void;
  // Takes a waiting record out, or stops the running one. Rejects when the engine refused to stop:
  // the run then goes on.
  cancel(recordId: string): Promise<void>;
  view(): RecognitionView;
  subscribe(listener: () => void): () => void;
  // Called with each record whose recognised text was stored, as stored.
  onRecognised(listener: (record: HistoryRecordDto) => void): () => void;
  dismissNotice(): void;
  // Resolves once nothing is queued or running.
  idle(): Promise<void>;
  // The page is going: nothing more runs, and a running recognition is stopped.
  stop(): void;
}

// The engine the settings name, as the capture road reads it.
export function settingsEngine(settings: AppSettings | null): OcrEngine {
  const engine = settings?.ocr_engine;
  return isOcrEngine(engine) ? engine : 'local';
}

// Whether collected images are recognised on their own (on unless switched off).
export function recognisesCollected(settings: AppSettings | null): boolean {
  return settings?.auto_ocr_on_paste !== false;
}

// Whether images received over LAN sync are recognised on their own (on unless switched off).
export function recognisesReceived(settings: AppSettings | null): boolean {
  return settings?.auto_ocr_on_receive !== false;
}

// The records of a LAN receive that are recognised: the image records it created. One changed by
// the receive is not: it was here before, and what it holds is the device's or a person's.
export function receivedImageIds(summary: LanHistoryChangeSummary): string[] {
  if (!Array.isArray(summary?.createdImageIds)) return [];
  return summary.createdImageIds.filter((id): id is string => typeof id === 'string' && id !== '');
}

// The records of a saved event that are recognised: the new image records it names.
export function collectedImageIds(saved: ClipboardCollectionSaved): string[] {
  if (saved.kind !== 'ocr' || !(saved.count > 0) || !Array.isArray(saved.recordIds)) return [];
  return saved.recordIds.filter((id): id is string => typeof id === 'string' && id !== '');
}

// The image record the pasted-content shortcut answered with, when it kept one.
export function shortcutImageIds(result: TextPasteShortcutResult): string[] {
  if (result.kind !== 'image' || result.history_kind !== 'ocr') return [];
  if (typeof result.ocr_record_id === 'string' && result.ocr_record_id !== '') return [result.ocr_record_id];
  return (result.record_ids ?? []).filter((id): id is string => typeof id === 'string' && id !== '');
}

const hasText = (record: HistoryRecordDto) => record.result.trim() !== '';

function imageOf(record: HistoryRecordDto): RecordImage | null {
  if (typeof record.imageAssetFilePk === 'number') return { assetFilePk: record.imageAssetFilePk };
  if (typeof record.imagePath === 'string' && record.imagePath !== '') return { path: record.imagePath };
  return null;
}

const isCancelled = (error: unknown) => error instanceof CommandError && error.value === OCR_CANCELLED;

interface Job {
  recordId: string;
  origin: RecognitionOrigin;
  cancelled: boolean;
  // Once the text is being written a cancel comes too late.
  storing: boolean;
  // The running recognition, which `cancelOcr` reaches.
  requestId: string | null;
}

interface Batch {
  failed: number;
  error?: unknown;
  received?: boolean;
  // The engine failed to load: the batch's other records fail with it rather than load again.
  loadError?: { error: unknown };
}

// The text of one run, with the engine and model that gave it.
interface Recognised {
  text: string;
  engine: OcrEngine;
  model: string;
}

// How one run ended.
type RunEnd = { kind: 'stored'; record: HistoryRecordDto } | { kind: 'left' } | RecognitionOutcome;

export function createRecognitionQueue(client: RecognitionClient, engine: RecognitionEngine, host: RecognitionHost, options: RecognitionOptions = {}): RecognitionQueue {
  const newRequestId = options.newRequestId ?? (() => `record-ocr-${crypto.randomUUID()}`);
  const outcomesKept = options.outcomesKept ?? 200;
  const waiting: Job[] = [];
  let current: Job | null = null;
  let batch: Batch | null = null;
  let draining = false;
  let stopped = false;
  let noticeSerial = 0;
  let notice: RecognitionNotice | null = null;
  const outcomes = new Map<string, RecognitionOutcome>();
  const listeners = new Set<() => void>();
  const recognisedListeners = new Set<(record: HistoryRecordDto) => void>();
  let idleWaiters: Array<() => void> = [];

  const snapshot = (): RecognitionView => {
    const jobs = new Map<string, RecognitionPhase>();
    if (current !== null) jobs.set(current.recordId, current.cancelled ? 'cancelling' : 'running');
    for (const job of waiting) jobs.set(job.recordId, 'queued');
    return { jobs, outcomes: new Map(outcomes), notice };
  };
  // The same object until something changes (a view store compares by identity).
  let shown: RecognitionView = snapshot();
  const publish = () => {
    shown = snapshot();
    for (const listener of [...listeners]) listener();
  };

  const remember = (recordId: string, outcome: RecognitionOutcome) => {
    outcomes.delete(recordId);
    outcomes.set(recordId, outcome);
    while (outcomes.size > outcomesKept) outcomes.delete(outcomes.keys().next().value as string);
  };

  const announce = (record: HistoryRecordDto) => {
    for (const listener of [...recognisedListeners]) {
      try {
        listener(record);
      } catch (error) {
        host.report('frontend_error', error);
      }
    }
  };

  // Writes the text unless the record has text by now. A refused write is read again: a record
  // that has text meanwhile keeps it; one still without text that moved on (a note, a tag) is
  // written once more against its new version.
  const store = async (job: Job, read: HistoryRecordDto, recognised: Recognised): Promise<RunEnd> => {
    const { text, engine: engineName, model } = recognised;
    let record = read;
    for (let attempt = 0; ; attempt += 1) {
      try {
        const result = await client.updateHistoryRecord({ ...record, result: text, engine: engineName, model }, false);
        const stored = result.upserted.find((r) => r.id === job.recordId) ?? await client.getHistoryRecord(job.recordId).catch(() => null);
        return stored === null ? { kind: 'left' } : { kind: 'stored', record: stored };
      } catch (error) {
        const now = await client.getHistoryRecord(job.recordId).catch(() => undefined);
        if (now === null) return { kind: 'left' };
        if (now !== undefined && hasText(now)) return { kind: 'left' };
        const movedOn = now !== undefined && now.rowVersion !== record.rowVersion;
        if (!movedOn || attempt > 0) return { kind: 'failed', error };
        record = now;
      }
    }
  };

  const failed = (error: unknown): RunEnd => {
    host.report('ocr_recognize', error);
    return { kind: 'failed', error };
  };

  const recognise = async (job: Job): Promise<RunEnd> => {
    let record: HistoryRecordDto | null;
    try {
      record = await client.getHistoryRecord(job.recordId);
    } catch (error) {
      return failed(error);
    }
    // Gone, already with text, or without an image: nothing to recognise.
    if (record === null || hasText(record) || job.cancelled || stopped) return { kind: 'left' };
    const image = imageOf(record);
    if (image === null) return { kind: 'left' };
    const engineName = settingsEngine(host.settings());
    if (engineName !== 'local') return recogniseWithServer(job, record, image, engineName);
    // The engine failed to load for this batch already: its other images are not made to wait
    // for another load. The person asking for one record loads it again.
    if (job.origin !== 'person' && batch?.loadError !== undefined) return { kind: 'failed', error: batch.loadError.error };
    try {
      await engine.ensureReady();
    } catch (error) {
      if (batch !== null) batch.loadError = { error };
      return failed(error);
    }
    if (job.cancelled || stopped) return { kind: 'left' };

    return run(job, record, async (requestId) => {
      const result = await client.recognizeRecordImage(image, requestId);
      return { text: result.text, engine: 'local', model: result.model };
    });
  };

  // The record's image through the model server the settings name: its bytes are read here and
  // staged, then streamed; the server checks its model itself.
  const recogniseWithServer = (job: Job, record: HistoryRecordDto, image: RecordImage, engineName: ModelEngine): Promise<RunEnd> => {
    const config = modelOcrConfig(host.settings(), engineName);
    return run(job, record, async (requestId) => {
      const bytes = 'assetFilePk' in image ? await client.readImageAsset(image.assetFilePk) : await client.readImageFile(image.path);
      if (job.cancelled || stopped) throw new CommandError('stream_ocr', OCR_CANCELLED);
      const text = await recogniseWithModel(client, bytes, requestId, config);
      return { text, engine: engineName, model: config.model };
    });
  };

  // One run under a fresh request id, which a cancel reaches, then the text stored.
  const run = async (job: Job, record: HistoryRecordDto, recognition: (requestId: string) => Promise<Recognised>): Promise<RunEnd> => {
    const requestId = newRequestId();
    job.requestId = requestId;
    let recognised: Recognised;
    try {
      recognised = await recognition(requestId);
    } catch (error) {
      if (isCancelled(error) || job.cancelled || stopped) return { kind: 'left' };
      return failed(error);
    } finally {
      job.requestId = null;
      client.finishOcrRequest(requestId).catch(() => {});
    }
    // Cancelled after the engine had answered: the answer is not kept.
    if (job.cancelled || stopped) return { kind: 'left' };
    if (recognised.text.trim() === '') return { kind: 'empty' };
    job.storing = true;
    const end = await store(job, record, recognised);
    if (end.kind === 'failed') host.report('ocr_recognize', end.error);
    return end;
  };

  const runJob = async (job: Job) => {
    let end: RunEnd;
    try {
      end = await recognise(job);
    } catch (error) {
      end = failed(error);
    }
    if (stopped) return;
    if (end.kind === 'stored') {
      outcomes.delete(job.recordId);
      announce(end.record);
      return;
    }
    if (end.kind === 'left') return;
    remember(job.recordId, end);
    // The person who asked sees the outcome where they asked; collected and received images are
    // told of per batch.
    if (job.origin === 'person' || batch === null || end.kind === 'empty') return;
    batch.failed += 1;
    if (job.origin === 'received') batch.received = true;
    if (batch.error === undefined) batch.error = end.error;
  };

  const finishBatch = () => {
    const done = batch;
    batch = null;
    if (done !== null && done.failed > 0) {
      noticeSerial += 1;
      notice = { serial: noticeSerial, count: done.failed, error: done.error, received: done.received === true };
    }
    publish();
    const waiters = idleWaiters;
    idleWaiters = [];
    for (const resolve of waiters) resolve();
  };

  const drain = async () => {
    if (draining) return;
    draining = true;
    try {
      while (!stopped && waiting.length > 0) {
        const job = waiting.shift() as Job;
        current = job;
        publish();
        await runJob(job);
        current = null;
      }
    } finally {
      draining = false;
      current = null;
    }
    finishBatch();
  };

  return {
    enqueue(recordIds, origin = 'collected') {
      if (stopped) return;
      let added = false;
      for (const recordId of recordIds) {
        if (typeof recordId !== 'string' || recordId === '') continue;
        if (current?.recordId === recordId || waiting.some((job) => job.recordId === recordId)) continue;
        outcomes.delete(recordId);
        waiting.push({ recordId, origin, cancelled: false, storing: false, requestId: null });
        added = true;
      }
      if (!added) return;
      batch ??= { failed: 0 };
      publish();
      void drain();
    },
    async cancel(recordId) {
      const at = waiting.findIndex((job) => job.recordId === recordId);
      if (at >= 0) {
        waiting.splice(at, 1);
        publish();
        return;
      }
      const job = current;
      if (job === null || job.recordId !== recordId || job.cancelled || job.storing) return;
      job.cancelled = true;
      publish();
      if (job.requestId === null) return;
      try {
        await client.cancelOcr(job.requestId);
      } catch (error) {
        // Not stopped: the run goes on and its text is stored after all.
        if (current === job) {
          job.cancelled = false;
          publish();
        }
        throw error;
      }
    },
    view: () => shown,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    onRecognised(listener) {
      recognisedListeners.add(listener);
      return () => recognisedListeners.delete(listener);
    },
    dismissNotice() {
      if (notice === null) return;
      notice = null;
      publish();
    },
    idle() {
      if (!draining && waiting.length === 0) return Promise.resolve();
      return new Promise((resolve) => idleWaiters.push(resolve));
    },
    stop() {
      if (stopped) return;
      stopped = true;
      waiting.length = 0;
      const job = current;
      if (job !== null && job.requestId !== null) client.cancelOcr(job.requestId).catch(() => {});
      publish();
    },
  };
}
