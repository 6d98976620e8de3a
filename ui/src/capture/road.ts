// The road of one screenshot in the main window. The back end opens a capture session for every
// screenshot shortcut or button and tells the windows with "screenshot-shortcut-triggered"; this
// page, the one renderer that takes captures, carries each capture id from there to a record: the
// frozen selection or the system tool with its clipboard wait, the window hidden and brought back,
// the image saved, copied and recognised, the record made and shown. Every step is written to the
// capture log, and every capture id ends with exactly one final outcome.
//
// A capture is superseded by a newer trigger only until its image exists: from then on it still
// becomes a record (no screenshot is lost), without the copy, the editor or the window shown.
//
// While a screenshot recording runs, a capture may join it: the session hears its image, its
// record and its end, and the capture neither shows the window nor opens its record.
import { isOcrEngine, type CaptureLogEvent, type CaptureTrigger, type CopyMode, type CreatedHistoryRecord, type NewHistoryRecord, type OcrEngine, type SavedOcrImage, type WindowState } from '../client/captureRoad';
import type { ClientCommands } from '../client/client';
import type { AppSettings, HistoryRecordDto } from '../client/types';
import { CommandError } from '../client/errors';
import type { ViewFacts } from './viewFacts';
import type { CaptureJoin } from './recordingSession';
import { followScrollCapture } from './scrollStart';
import { modelOcrConfig, recogniseWithModel } from './modelRecognition';

export type FinalOutcome = 'completed' | 'preserved' | 'cancelled' | 'superseded' | 'timeout' | 'no_image' | 'failed';

// Where a capture in flight is, as the title bar shows it.
export type RoadStep = 'selecting' | 'waiting' | 'saving' | 'recognising' | 'creating';

// What the person is told when a capture does not end as asked, with the failure behind it.
export type RoadNoticeCode =
  | 'failed'
  | 'timeout'
  | 'no_image'
  | 'ocr_failed'
  | 'copy_failed';

export interface RoadNotice {
  serial: number;
  code: RoadNoticeCode;
  error?: unknown;
}

export interface RoadCapture {
  captureId: string;
  step: RoadStep;
  // Only the system tool's wait can be cancelled from the window; the frozen selection has its own.
  cancellable: boolean;
  // A small picture of the captured image while it is saved and recognised.
  preview?: string;
}

export interface RoadView {
  capture: RoadCapture | null;
  notice: RoadNotice | null;
}

// The commands the road calls, and the events it hears.
export type RoadClient = Pick<ClientCommands,
  | 'registerCaptureRenderer' | 'renewCaptureLeases' | 'logCaptureEvent' | 'completeCaptureSession'
  | 'awaitFrozenCaptureReady' | 'captureFrozenScreenshot' | 'triggerScreenshot' | 'waitForClipboardChange'
  | 'readClipboardImageBinary' | 'cancelScreenshotWait' | 'mainWindowState' | 'showMainWindow' | 'hideMainWindow'
  | 'setCaptureBackgroundVisibility' | 'saveOcrImageBinary' | 'saveImportedOcrImageBinary' | 'copyImageToClipboard' | 'writeClipboardText'
  | 'recognizeLocalOcrBinary' | 'stageOcrImage' | 'streamOcr' | 'finishOcrRequest' | 'createHistoryRecord'
  | 'startScrollCapture' | 'cancelScrollCapture' | 'readImageAsset'> & {
  events: Pick<ClientCommands['events'], 'on' | 'subscribed'>;
};

// What the road needs of the page around it.
export interface RoadHost {
  // The settings as last read; null before the first answer (the defaults then apply).
  settings(): AppSettings | null;
  viewFacts(): ViewFacts;
  // Shows the new record, in the annotation editor when asked.
  openRecord(record: HistoryRecordDto, annotate: boolean): void;
  // Plays the notification sound of a capture's end when that switch asks for it; whether it did.
  playSound(feature: 'notify_screenshot' | 'notify_ocr_done'): boolean;
  // Posts the feature's desktop notification when the settings ask for it; true when posted.
  postNotification?(feature: 'notify_screenshot' | 'notify_ocr_done'): boolean;
  // A capture was kept while the window stays hidden: the tray says so where no desktop
  // notification service answers.
  signKeptWhileHidden?(): void;
  // Holds a quit risk until the returned release is called.
  holdQuitRisk(): () => void;
  report(operation: string, error: unknown): void;
  // Resolves once the screen no longer shows the hidden window.
  waitFrames(): Promise<void>;
  // The address of a preview of the PNG, and its release.
  previewUrl(png: Uint8Array): string | null;
  revokePreview(url: string): void;
  // The running screenshot recording takes the capture; null when none does.
  joinRecording?(captureId: string): CaptureJoin | null;
  // Resolves once the page's local engine is ready, loading it first when it is cold (the title
  // bar shows the load); rejects with the load's failure.
  ensureLocalEngine(): Promise<unknown>;
}

export interface RoadClock {
  now(): number;
  monotonic(): number;
  setInterval(callback: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface RoadOptions {
  rendererInstanceId?: string;
  clock?: RoadClock;
  newRecordId?: () => string;
}

export const RENEW_INTERVAL_MS = 60_000;
// The tool's wait matches how long the back end keeps a capture pending for the clipboard.
export const CLIPBOARD_WAIT_MS = 120_000;
const NO_IMAGE_TEXT = 'clipboard contains no image';
// Trigger ids already taken, kept so a trigger delivered twice is taken once.
const TAKEN_LIMIT = 256;

const DEFAULT_CLOCK: RoadClock = {
  now: () => Date.now(),
  monotonic: () => performance.now(),
  setInterval: (callback, ms) => setInterval(callback, ms),
  clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
};

const COPY_MODES: ReadonlySet<string> = new Set(['none', 'image', 'image_path', 'ocr_markdown', 'ocr_plaintext']);
const CAPTURE_MODES: ReadonlySet<string> = new Set(['region', 'scroll_manual', 'scroll_auto']);

// A record id of the form the capture log keeps: 13 digits of milliseconds, "-", 1 to 10 digits.
export function newRecordId(now: number = Date.now()): string {
  return `${String(Math.trunc(now)).padStart(13, '0')}-${Math.floor(Math.random() * 1e9)}`;
}

export function isLoggableRecordId(id: string): boolean {
  return /^\d{13}-\d{1,10}$/.test(id);
}

// The trigger as the road works with it; anything it cannot work with is refused.
export function parseTrigger(value: unknown): CaptureTrigger | null {
  if (value === null || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.captureId !== 'string' || v.captureId === '' || typeof v.captureMode !== 'string' || !CAPTURE_MODES.has(v.captureMode)) return null;
  const trigger: CaptureTrigger = {
    captureId: v.captureId,
    shortcutAtMs: typeof v.shortcutAtMs === 'number' ? v.shortcutAtMs : 0,
    captureMode: v.captureMode as CaptureTrigger['captureMode'],
    annotate: v.annotate === true,
  };
  if (typeof v.copyMode === 'string' && COPY_MODES.has(v.copyMode)) trigger.copyMode = v.copyMode as CopyMode;
  if (isOcrEngine(v.ocrEngine)) trigger.ocrEngine = v.ocrEngine;
  const frozen = v.frozen as Record<string, unknown> | null | undefined;
  if (frozen !== null && typeof frozen === 'object') {
    trigger.frozen = { hideMain: frozen.hideMain === true, hideHud: frozen.hideHud === true, language: typeof frozen.language === 'string' ? frozen.language : '' };
  }
  return trigger;
}

// What a capture does, from its trigger and the settings.
export interface CapturePlan {
  copyMode: CopyMode;
  engine: OcrEngine;
  recognise: boolean;
  annotate: boolean;
  frozen: boolean;
  hideOnScreenshot: boolean;
  silent: boolean;
  openResult: boolean;
}

export function planCapture(trigger: CaptureTrigger, settings: AppSettings | null): CapturePlan {
  const s: Partial<AppSettings> = settings ?? {};
  const setting = <T>(key: string, fallback: T, accept: (v: unknown) => boolean): T =>
    (accept(s[key]) ? s[key] as T : fallback);
  const isBool = (v: unknown) => typeof v === 'boolean';
  const copyMode = trigger.copyMode ?? setting<CopyMode>('screenshot_copy_mode', 'image_path', (v) => typeof v === 'string' && COPY_MODES.has(v));
  const engine = trigger.ocrEngine ?? setting<OcrEngine>('ocr_engine', 'local', isOcrEngine);
  const wantsText = copyMode === 'ocr_plaintext' || copyMode === 'ocr_markdown';
  return {
    copyMode,
    engine,
    recognise: setting('ocr_enabled', true, isBool) || wantsText,
    annotate: trigger.annotate,
    frozen: trigger.frozen !== undefined,
    hideOnScreenshot: setting('hide_on_screenshot', true, isBool),
    silent: setting('silent_screenshot', true, isBool),
    openResult: setting('auto_switch_to_result', true, isBool),
  };
}

// The native side's text of a failed command, for comparing and logging; what the person reads
// goes through the client's error mapping.
export function errorText(error: unknown): string {
  if (error instanceof CommandError) return typeof error.value === 'string' ? error.value : JSON.stringify(error.value);
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

interface Recognised {
  text: string;
  engine: OcrEngine;
  model: string;
}

// A capture's end, as it is decided.
class CaptureEnd {
  constructor(readonly outcome: FinalOutcome, readonly errorKind?: string, readonly notice?: RoadNoticeCode, readonly error?: unknown) {}
}

interface Run {
  trigger: CaptureTrigger;
  plan: CapturePlan;
  startedAt: number;
  superseded: boolean;
  step: RoadStep;
  preview?: string;
  assetFilePk?: number;
  recordId?: string;
  // The clipboard wait runs now (the tool's path), so a cancel from the window can reach it.
  waiting: boolean;
  ended: boolean;
  // The recording session this capture joined.
  join: CaptureJoin | null;
  // A capture the window started itself (the title bar's scrolling capture): it has no capture id
  // of the log, whose stages the native side writes under its own, and its start's failure goes
  // back to the caller rather than to the road's notice.
  started?: { resolve(): void; reject(error: unknown): void };
}

export interface CaptureRoad {
  readonly rendererInstanceId: string;
  // Listens for triggers, then tells the back end this renderer takes captures (it repeats the
  // triggers missed meanwhile); renews the leases every minute.
  start(): Promise<void>;
  stop(): void;
  view(): RoadView;
  subscribe(listener: (view: RoadView) => void): () => void;
  // Ends the system tool's wait of the capture in flight.
  cancel(): Promise<void>;
  dismissNotice(): void;
  // The settings the road follows, as last read (the engine a picked image is recognised with).
  settings(): AppSettings | null;
  // Keeps an image the person picked and recognised as a record: the same tail as a capture's,
  // without capture id, copy or log. Resolves with the record; rejects with the failure.
  // `engine` is the one that recognised the text (the local one when not named).
  keepImage(bytes: Uint8Array, fileName: string, recognised: { text: string; model: string; engine?: OcrEngine }): Promise<HistoryRecordDto>;
  // A scrolling capture started in the window, carried like a shortcut's: the same plan (copy
  // mode, engine, recognition, record shown). Resolves once it has started; rejects with the
  // start's failure.
  startScroll(autoScroll: boolean): Promise<void>;
}

export function createCaptureRoad(client: RoadClient, host: RoadHost, options: RoadOptions = {}): CaptureRoad {
  const rendererInstanceId = options.rendererInstanceId ?? `main-${crypto.randomUUID()}`;
  const clock = options.clock ?? DEFAULT_CLOCK;
  const makeRecordId = options.newRecordId ?? (() => newRecordId(clock.now()));
  const runs = new Map<string, Run>();
  const taken: string[] = [];
  const takenSet = new Set<string>();
  const listeners = new Set<(view: RoadView) => void>();
  let notice: RoadNotice | null = null;
  let noticeSerial = 0;
  let current: string | null = null;
  let unlisten: (() => void) | null = null;
  let renewTimer: unknown = null;
  let stopped = false;
  // The capture that hid the main window and must bring it back; a newer capture takes the duty over.
  let hideOwner: string | null = null;
  // The log's lines go out one after another, so the log holds them in the order they happened.
  let logChain: Promise<unknown> = Promise.resolve();

  const snapshot = (): RoadView => {
    const run = current === null ? undefined : runs.get(current);
    return {
      capture: run === undefined ? null : {
        captureId: run.trigger.captureId,
        step: run.step,
        cancellable: run.waiting,
        ...(run.preview !== undefined ? { preview: run.preview } : {}),
      },
      notice,
    };
  };
  // The last state told, the same object until it changes (a view store compares by identity).
  let shown: RoadView = { capture: null, notice: null };
  const publish = () => {
    shown = snapshot();
    for (const listener of [...listeners]) listener(shown);
  };
  const tell = (code: RoadNoticeCode, about: { error?: unknown } = {}) => {
    noticeSerial += 1;
    notice = { serial: noticeSerial, code, ...about };
    publish();
  };
  const setStep = (run: Run, step: RoadStep) => {
    run.step = step;
    if (current === run.trigger.captureId) publish();
  };

  const log = (captureId: string, stage: string, fields: Omit<CaptureLogEvent, 'captureId' | 'stage'> = {}): Promise<{ written: boolean } | null> => {
    if (runs.get(captureId)?.started !== undefined) return Promise.resolve({ written: false });
    const event: CaptureLogEvent = { captureId, stage, ...fields };
    const sent = logChain.then(() => client.logCaptureEvent(event, rendererInstanceId)).catch(() => null);
    logChain = sent;
    return sent;
  };
  const since = (start: number) => Math.max(0, Math.round(clock.monotonic() - start));
  const elapsed = (run: Run) => since(run.startedAt);

  const inFlight = () => [...runs.values()].filter((r) => !r.ended).map((r) => r.trigger.captureId);

  const register = async () => {
    try {
      await client.registerCaptureRenderer(rendererInstanceId, inFlight());
    } catch (error) {
      host.report('frontend_error', error);
    }
  };
  const renew = async () => {
    if (stopped) return;
    try {
      const answer = await client.renewCaptureLeases(rendererInstanceId, inFlight());
      // Another renderer registered since (a reload of this page elsewhere): take captures again.
      if (answer.rendererRegistered !== true) await register();
    } catch (error) {
      host.report('frontend_error', error);
    }
  };

  // The main window's state; null when it cannot be read (nothing is then hidden or shown).
  const readWindow = async (): Promise<WindowState | null> => {
    try {
      return await client.mainWindowState();
    } catch {
      return null;
    }
  };

  // After a capture that ended with its image, a silent capture leaves the hidden window hidden,
  // as a scrolling capture's native side does: the notification and the history say where the
  // record went. A capture that ended without one brings the window back as it was.
  const bringWindowBack = async (run: Run, imageTaken: boolean) => {
    const id = run.trigger.captureId;
    if (hideOwner !== id) {
      void log(id, 'show_skipped', { outcome: 'skipped' });
      return;
    }
    hideOwner = null;
    if (imageTaken && run.plan.silent) {
      void log(id, 'show_skipped', { outcome: 'skipped' });
      return;
    }
    const now = await readWindow();
    if (now !== null && now.visible) {
      void log(id, 'show_skipped', { outcome: 'skipped' });
      return;
    }
    void log(id, 'window_restore_started', { outcome: 'started' });
    try {
      await client.showMainWindow();
      void log(id, 'window_restored', { outcome: 'success' });
    } catch (error) {
      void log(id, 'window_restored', { outcome: 'error', errorKind: 'window_show_failed' });
      host.report('frontend_error', error);
    }
  };

  // The capture id the commands are told: none for a capture the window started, which the log
  // and the clipboard's owner know under the native side's own id.
  const commandId = (run: Run): string | undefined => (run.started === undefined ? run.trigger.captureId : undefined);

  // The one final outcome of a capture, with the stage that closes it before.
  const finish = async (run: Run, end: CaptureEnd): Promise<void> => {
    if (run.ended) return;
    run.ended = true;
    run.waiting = false;
    // A recording waiting to finish learns the end before the log has it.
    run.join?.ended(end.outcome, end.errorKind);
    const id = run.trigger.captureId;
    const closing = end.outcome === 'completed' || end.outcome === 'preserved' ? 'capture_completed'
      : end.outcome === 'superseded' ? 'capture_superseded'
      : end.outcome === 'cancelled' ? null : 'capture_failed';
    if (closing !== null) {
      void log(id, closing, { outcome: end.outcome, elapsedMs: elapsed(run), ...(end.errorKind ? { errorKind: end.errorKind } : {}) });
    }
    const fields: Omit<CaptureLogEvent, 'captureId' | 'stage'> = { outcome: end.outcome, elapsedMs: elapsed(run) };
    if (end.errorKind !== undefined) fields.errorKind = end.errorKind;
    if (run.recordId !== undefined && isLoggableRecordId(run.recordId)) fields.recordId = run.recordId;
    if (run.assetFilePk !== undefined) fields.assetFilePk = run.assetFilePk;
    const answer = await log(id, 'final_outcome', fields);
    if (run.started === undefined && (answer === null || answer.written !== true)) {
      // Not written (the log is off, or it could not take the line): the session still ends here.
      await client.completeCaptureSession(id, rendererInstanceId).catch(() => {});
    }
    if (end.notice !== undefined) tell(end.notice, end.error === undefined ? {} : { error: end.error });
    if (end.outcome === 'failed' && end.error !== undefined) host.report(operationOf(end.errorKind), end.error);
    if (run.preview !== undefined) host.revokePreview(run.preview);
    runs.delete(id);
    if (current === id) current = null;
    publish();
  };

  const operationOf = (errorKind: string | undefined): string => {
    switch (errorKind) {
      case 'asset_save_failed': return 'file_write';
      case 'clipboard_read_failed': return 'clipboard_read';
      case 'copy_failed': return 'clipboard_write';
      case 'ocr_failed': return 'ocr_recognize';
      case 'history_create_failed': return 'history_write';
      default: return 'frontend_error';
    }
  };

  // Ends the capture as superseded when a newer trigger came before its image.
  const checkSuperseded = (run: Run) => {
    if (run.superseded) throw new CaptureEnd('superseded');
  };

  // The frozen selection: the back end froze the screen; its selector windows answer the region.
  const frozenImage = async (run: Run, before: WindowState | null): Promise<Uint8Array> => {
    const id = run.trigger.captureId;
    void log(id, 'wait_started', { outcome: 'started' });
    let ready: boolean;
    const waitStart = clock.monotonic();
    try {
      ready = await client.awaitFrozenCaptureReady(id);
    } catch (error) {
      void log(id, 'wait_finished', { outcome: 'error', errorKind: 'tool_invoke_failed', elapsedMs: since(waitStart) });
      throw new CaptureEnd('failed', 'tool_invoke_failed', 'failed', error);
    }
    void log(id, 'wait_finished', { outcome: ready ? 'ready' : 'superseded', elapsedMs: since(waitStart) });
    if (!ready) throw new CaptureEnd('superseded');
    checkSuperseded(run);
    // The selection hides a shown window itself when asked; bringing it back is this road's duty.
    // Whether it did is read again afterwards (a window still shown then was left alone).
    if (run.trigger.frozen?.hideMain === true && before !== null && before.visible) hideOwner = id;
    void log(id, 'tool_invoke_started', { outcome: 'started' });
    let answer: Uint8Array;
    try {
      answer = await client.captureFrozenScreenshot(id, rendererInstanceId, run.plan.silent);
    } catch (error) {
      void log(id, 'tool_invoke_failed', { outcome: 'error', errorKind: 'tool_invoke_failed' });
      throw new CaptureEnd('failed', 'tool_invoke_failed', 'failed', error);
    }
    const status = answer.length > 0 ? answer[0] : -1;
    if (status === 1 || status === 2) {
      void log(id, 'tool_invoked', { outcome: 'success', byteLength: answer.length - 1 });
      // Superseded after its image existed: it still becomes a record.
      if (status === 2) run.superseded = true;
      return answer.subarray(1);
    }
    void log(id, 'tool_invoked', { outcome: status === 0 ? 'cancelled' : 'superseded' });
    if (status === 0) throw new CaptureEnd('cancelled');
    throw new CaptureEnd('superseded');
  };

  // A scrolling capture: its own windows select, capture and store the tall image; the stored
  // image then takes the same tail as a region's.
  const scrollCapture = async (run: Run): Promise<CaptureEnd> => {
    const id = run.trigger.captureId;
    void log(id, 'tool_invoke_started', { outcome: 'started' });
    let followed;
    try {
      const autoScroll = run.trigger.captureMode === 'scroll_auto';
      followed = await followScrollCapture(client, run.started !== undefined ? { autoScroll } : {
        autoScroll,
        diagnosticCaptureId: id,
        rendererInstanceId,
      }, (state) => {
        if (state.phase !== 'selecting' && run.step === 'selecting') setStep(run, 'waiting');
      });
    } catch (error) {
      void log(id, 'tool_invoke_failed', { outcome: 'error', errorKind: 'tool_invoke_failed' });
      if (run.started !== undefined) {
        run.started.reject(error);
        return new CaptureEnd('failed', 'tool_invoke_failed');
      }
      return new CaptureEnd('failed', 'tool_invoke_failed', 'failed', error);
    }
    run.started?.resolve();
    void log(id, 'tool_invoked', { outcome: 'success' });
    const last = await followed.done;
    if (last.phase === 'cancelled') return new CaptureEnd('cancelled');
    if (last.result === null) {
      const detail = last.error?.detail ?? last.error?.kind ?? last.phase;
      return new CaptureEnd('failed', 'scroll_capture_failed', 'failed', new CommandError('start_scroll_capture', detail));
    }
    const stored: SavedOcrImage = { path: last.result.path, assetFilePk: last.result.assetFilePk };
    let png: Uint8Array | null = null;
    try {
      png = await client.readImageAsset(stored.assetFilePk);
    } catch (error) {
      host.report('file_read', error);
    }
    return tail(run, png, stored);
  };

  // The system tool: it puts its picture on the clipboard, where the wait finds it.
  const toolImage = async (run: Run, before: WindowState | null): Promise<Uint8Array> => {
    const id = run.trigger.captureId;
    if (run.plan.hideOnScreenshot && before !== null && before.visible && !before.minimized) {
      void log(id, 'window_hide_started', { outcome: 'started' });
      try {
        if (run.plan.silent) await client.setCaptureBackgroundVisibility(false);
        else await client.hideMainWindow();
        hideOwner = id;
        void log(id, 'window_hidden', { outcome: 'success' });
        const waitStart = clock.monotonic();
        void log(id, 'wait_started', { outcome: 'started' });
        await host.waitFrames();
        void log(id, 'wait_finished', { outcome: 'success', elapsedMs: since(waitStart) });
      } catch (error) {
        // The capture goes on with the window shown.
        void log(id, 'window_hidden', { outcome: 'error', errorKind: 'window_hide_failed' });
        host.report('frontend_error', error);
      }
    } else {
      void log(id, 'hide_skipped', { outcome: 'skipped' });
    }
    checkSuperseded(run);
    void log(id, 'tool_invoke_started', { outcome: 'started' });
    try {
      await client.triggerScreenshot(id, rendererInstanceId);
    } catch (error) {
      void log(id, 'tool_invoke_failed', { outcome: 'error', errorKind: 'tool_invoke_failed' });
      throw new CaptureEnd('failed', 'tool_invoke_failed', 'failed', error);
    }
    void log(id, 'tool_invoked', { outcome: 'success' });
    void log(id, 'clipboard_wait_started', { outcome: 'started', timeoutMs: CLIPBOARD_WAIT_MS });
    run.waiting = true;
    publish();
    let answer: string;
    try {
      answer = await client.waitForClipboardChange(CLIPBOARD_WAIT_MS, id);
    } catch (error) {
      throw new CaptureEnd('failed', 'clipboard_wait_failed', 'failed', error);
    } finally {
      run.waiting = false;
      publish();
    }
    if (answer === 'cancelled') throw new CaptureEnd(run.superseded ? 'superseded' : 'cancelled');
    if (answer === 'timeout') throw new CaptureEnd('timeout', undefined, 'timeout');
    if (answer !== 'changed') throw new CaptureEnd('failed', 'clipboard_wait_failed', 'failed', `unexpected answer ${String(answer)}`);
    try {
      return await client.readClipboardImageBinary(id);
    } catch (error) {
      if (errorText(error) === NO_IMAGE_TEXT) throw new CaptureEnd('no_image', 'clipboard_image_missing', 'no_image');
      throw new CaptureEnd('failed', 'clipboard_read_failed', 'failed', error);
    }
  };

  // The recognition of the saved image; null when the record keeps the image only.
  const recognise = async (run: Run, bytes: Uint8Array): Promise<Recognised | null> => {
    const id = run.trigger.captureId;
    const engine = run.plan.engine;
    void log(id, 'ocr_queued', { outcome: 'requested', ocrEngine: engine });
    const requestId = `ocr-${id}`;
    const started = clock.monotonic();
    try {
      let recognised: Recognised;
      if (engine === 'local') {
        // A cold engine is loaded first; loading fails like the run itself.
        await host.ensureLocalEngine();
        void log(id, 'ocr_started', { outcome: 'started', ocrEngine: engine });
        const result = await client.recognizeLocalOcrBinary(bytes, requestId, commandId(run));
        recognised = { text: result.text, engine, model: result.model };
      } else {
        // The model server's state is checked by the recognition itself, which refuses a model
        // that is not loaded.
        const config = modelOcrConfig(host.settings(), engine);
        void log(id, 'ocr_started', { outcome: 'started', ocrEngine: engine });
        const text = await recogniseWithModel(client, bytes, requestId, config, undefined, commandId(run));
        recognised = { text, engine, model: config.model };
      }
      void log(id, 'ocr_completed', { outcome: 'success', ocrEngine: engine, elapsedMs: since(started) });
      return recognised;
    } catch (error) {
      void log(id, 'ocr_failed', { outcome: 'error', errorKind: 'ocr_failed', ocrEngine: engine });
      void log(id, 'ocr_preserved', { outcome: 'preserved', ocrEngine: engine });
      host.report('ocr_recognize', error);
      tell('ocr_failed', { error });
      return null;
    } finally {
      client.finishOcrRequest(requestId).catch(() => {});
    }
  };

  const copy = async (run: Run, what: () => Promise<boolean>) => {
    const id = run.trigger.captureId;
    void log(id, 'copy_started', { outcome: 'started', copyMode: run.plan.copyMode });
    const started = clock.monotonic();
    try {
      const written = await what();
      // Refused: a newer capture owns the clipboard now, which is no failure of this one.
      void log(id, written ? 'copy_completed' : 'copy_skipped', { outcome: written ? 'success' : 'skipped', copyMode: run.plan.copyMode, elapsedMs: since(started) });
    } catch (error) {
      void log(id, 'copy_failed', { outcome: 'error', errorKind: 'copy_failed', copyMode: run.plan.copyMode });
      host.report('clipboard_write', error);
      tell('copy_failed', { error });
    }
  };

  const recordOf = (id: string, recognised: Recognised | null, saved: SavedOcrImage): NewHistoryRecord => ({
    id,
    timestamp: clock.now(),
    result: recognised?.text ?? '',
    imageAssetFilePk: saved.assetFilePk,
    ...(recognised !== null ? { engine: recognised.engine, model: recognised.model } : {}),
    versions: [],
    tagIds: [],
  });

  // From the image to the record: save, copy, recognise, create, copy the text, show. An image
  // the native side stored already (a scrolling capture's) comes as `stored`, and is not saved
  // again; without its bytes (they could not be read back) it is kept without text.
  const tail = async (run: Run, png: Uint8Array | null, stored?: SavedOcrImage): Promise<CaptureEnd> => {
    const id = run.trigger.captureId;
    const { plan } = run;
    if (png !== null) {
      run.join?.image(png);
      const preview = host.previewUrl(png);
      if (preview !== null) {
        run.preview = preview;
        void log(id, 'preview_updated', { outcome: 'success', byteLength: png.length });
      }
    }
    setStep(run, 'saving');
    let saved: SavedOcrImage;
    if (stored !== undefined || png === null) {
      saved = stored as SavedOcrImage;
    } else {
      void log(id, 'image_persist_started', { outcome: 'started', byteLength: png.length });
      const saveStart = clock.monotonic();
      try {
        saved = await client.saveOcrImageBinary(png, `screenshot-${stamp(clock.now())}`, id);
      } catch (error) {
        void log(id, 'image_persist_finished', { outcome: 'error', errorKind: 'asset_save_failed' });
        return new CaptureEnd('failed', 'asset_save_failed', 'failed', error);
      }
      void log(id, 'image_persist_finished', { outcome: 'success', assetFilePk: saved.assetFilePk, elapsedMs: since(saveStart) });
    }
    run.assetFilePk = saved.assetFilePk;
    if (!run.superseded && plan.copyMode === 'image') await copy(run, () => client.copyImageToClipboard(saved.path, saved.assetFilePk, commandId(run)));
    if (!run.superseded && plan.copyMode === 'image_path') await copy(run, () => client.writeClipboardText(saved.path, commandId(run)));

    let recognised: Recognised | null = null;
    if (plan.recognise && png !== null) {
      setStep(run, 'recognising');
      recognised = await recognise(run, png);
    }
    const text = recognised?.text ?? null;

    setStep(run, 'creating');
    const recordId = makeRecordId();
    void log(id, 'history_create_started', { outcome: 'started' });
    const createStart = clock.monotonic();
    let created: CreatedHistoryRecord;
    try {
      created = await client.createHistoryRecord(recordOf(recordId, recognised, saved), commandId(run));
    } catch (error) {
      void log(id, 'history_create_failed', { outcome: 'error', errorKind: 'history_create_failed' });
      return new CaptureEnd('failed', 'history_create_failed', 'failed', error);
    }
    // A capture of an image already kept lands on that record.
    run.recordId = created.savedRecord.id;
    void log(id, 'history_create_completed', { outcome: 'success', elapsedMs: since(createStart), ...(isLoggableRecordId(run.recordId) ? { recordId: run.recordId } : {}) });
    run.join?.recorded(run.recordId, text);

    if (!run.superseded && (plan.copyMode === 'ocr_plaintext' || plan.copyMode === 'ocr_markdown')) {
      if (text !== null && text.trim() !== '') await copy(run, () => client.writeClipboardText(text as string, commandId(run)));
      else void log(id, 'copy_skipped', { outcome: 'skipped', copyMode: plan.copyMode });
    }

    if (!run.superseded) {
      // A capture of a recording stays in the session's list: neither the window nor the record
      // is shown.
      const shows = run.join === null;
      if (shows && plan.annotate) {
        await client.showMainWindow().catch((error: unknown) => host.report('frontend_error', error));
        host.openRecord(created.savedRecord, true);
      } else if (shows && !plan.silent) {
        await client.showMainWindow().catch((error: unknown) => host.report('frontend_error', error));
        if (plan.openResult) host.openRecord(created.savedRecord, false);
      }
      // One sound per capture: the recognition's when it ran and asks for one, else the screenshot's.
      if (!(text !== null && host.playSound('notify_ocr_done'))) host.playSound('notify_screenshot');
      // And one desktop notification, chosen the same way by its own switches.
      if (!(text !== null && host.postNotification?.('notify_ocr_done'))) host.postNotification?.('notify_screenshot');
      if (shows && !plan.annotate && plan.silent) host.signKeptWhileHidden?.();
    }
    if (run.superseded) return new CaptureEnd('superseded');
    return new CaptureEnd(plan.recognise && text === null ? 'preserved' : 'completed');
  };

  const runCapture = async (trigger: CaptureTrigger, started?: Run['started']): Promise<void> => {
    const id = trigger.captureId;
    const settings = host.settings();
    const plan = planCapture(trigger, settings);
    const run: Run = { trigger, plan, startedAt: clock.monotonic(), superseded: false, step: plan.frozen || trigger.captureMode !== 'region' ? 'selecting' : 'waiting', waiting: false, ended: false, join: null, ...(started !== undefined ? { started } : {}) };
    runs.set(id, run);
    try {
      run.join = host.joinRecording?.(id) ?? null;
    } catch (error) {
      host.report('frontend_error', error);
    }
    current = id;
    publish();
    const release = host.holdQuitRisk();
    try {
      const window = await readWindow();
      // A window an earlier capture hid counts as shown: this capture brings it back.
      const before = window !== null && hideOwner !== null && !window.visible ? { ...window, visible: true, minimized: false } : window;
      if (hideOwner !== null) hideOwner = id;
      const facts = host.viewFacts();
      void log(id, 'listener_received', {
        outcome: 'received',
        shortcutToFrontendMs: Math.max(0, Math.round(clock.now() - trigger.shortcutAtMs)),
        ...(window !== null ? { windowVisible: window.visible, windowMinimized: window.minimized, windowFocused: window.focused } : {}),
        ...(typeof settings?.screenshot_shortcut_enabled === 'boolean' ? { screenshotShortcutEnabled: settings.screenshot_shortcut_enabled } : {}),
        mainView: facts.mainView,
        leftPaneMode: facts.leftPaneMode,
        viewingHistoryActive: facts.viewingHistoryActive,
        copyMode: plan.copyMode,
        ocrEngine: plan.engine,
      });
      void log(id, 'capture_flow_started', { outcome: 'started' });
      if (trigger.captureMode !== 'region') {
        // The native side hides and brings back the window around a scrolling capture itself.
        await finish(run, await scrollCapture(run));
        return;
      }
      let png: Uint8Array;
      try {
        png = plan.frozen ? await frozenImage(run, before) : await toolImage(run, before);
      } catch (error) {
        await bringWindowBack(run, false);
        throw error;
      }
      await bringWindowBack(run, true);
      await finish(run, await tail(run, png));
    } catch (error) {
      run.started?.reject(error);
      await finish(run, error instanceof CaptureEnd ? error : new CaptureEnd('failed', 'unknown', 'failed', error));
    } finally {
      release();
    }
  };
  let windowStarts = 0;

  const onTrigger = (payload: unknown) => {
    if (stopped) return;
    const trigger = parseTrigger(payload);
    if (trigger === null) {
      host.report('frontend_error', new Error('unreadable screenshot trigger'));
      return;
    }
    if (takenSet.has(trigger.captureId)) return;
    takenSet.add(trigger.captureId);
    taken.push(trigger.captureId);
    if (taken.length > TAKEN_LIMIT) takenSet.delete(taken.shift() as string);
    for (const run of runs.values()) if (!run.ended) run.superseded = true;
    void runCapture(trigger);
    void renew();
  };

  return {
    rendererInstanceId,
    async start() {
      if (unlisten !== null) return;
      stopped = false;
      unlisten = client.events.on('screenshot-shortcut-triggered', onTrigger);
      await client.events.subscribed('screenshot-shortcut-triggered');
      if (stopped) return;
      await register();
      renewTimer = clock.setInterval(() => void renew(), RENEW_INTERVAL_MS);
    },
    stop() {
      stopped = true;
      unlisten?.();
      unlisten = null;
      if (renewTimer !== null) clock.clearInterval(renewTimer);
      renewTimer = null;
    },
    view: () => shown,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    async cancel() {
      const run = current === null ? undefined : runs.get(current);
      if (run === undefined || !run.waiting) return;
      await client.cancelScreenshotWait(run.trigger.captureId);
    },
    dismissNotice() {
      notice = null;
      publish();
    },
    settings: () => host.settings(),
    async keepImage(bytes, fileName, recognised) {
      const saved = await client.saveImportedOcrImageBinary(bytes, fileName);
      const created = await client.createHistoryRecord(recordOf(makeRecordId(), { text: recognised.text, engine: recognised.engine ?? 'local', model: recognised.model }, saved));
      const settingsNow = planCapture({ captureId: '-', shortcutAtMs: 0, captureMode: 'region', annotate: false }, host.settings());
      if (settingsNow.openResult) host.openRecord(created.savedRecord, false);
      return created.savedRecord;
    },
    startScroll(autoScroll) {
      windowStarts += 1;
      const trigger: CaptureTrigger = {
        captureId: `window-scroll-${windowStarts}`,
        shortcutAtMs: clock.now(),
        captureMode: autoScroll ? 'scroll_auto' : 'scroll_manual',
        annotate: false,
      };
      return new Promise<void>((resolve, reject) => {
        void runCapture(trigger, { resolve, reject });
      });
    },
  };
}

// "20260314-093015" in local time, for the saved file's name.
function stamp(ms: number): string {
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;
}
