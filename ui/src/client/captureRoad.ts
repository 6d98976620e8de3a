// The commands one screenshot goes through in the main window, from the shortcut's trigger to the
// record: the renderer's leases, the frozen selection or the system tool with its clipboard wait,
// the window around the capture, the image save, the copy, the recognition, the record, and the
// capture log with its one final outcome.
import type { BytesCall } from './bytes';
import type { LocalOcrResult } from './capture';
import type { HistoryMutationResult, HistoryRecordDto } from './types';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export type CaptureMode = 'region' | 'scroll_manual' | 'scroll_auto';
export type CopyMode = 'none' | 'image' | 'image_path' | 'ocr_markdown' | 'ocr_plaintext';
export type OcrEngine = 'local' | 'ollama' | 'llama_cpp';

const OCR_ENGINES: ReadonlySet<string> = new Set<OcrEngine>(['local', 'ollama', 'llama_cpp']);
export const isOcrEngine = (value: unknown): value is OcrEngine => typeof value === 'string' && OCR_ENGINES.has(value);

// An engine's name as the person knows it; an unknown one as it is named.
const OCR_ENGINE_NAMES: Readonly<Record<OcrEngine, string>> = { ollama: 'Ollama', llama_cpp: 'llama.cpp', local: 'local' };
export const ocrEngineName = (engine: string | undefined): string => (isOcrEngine(engine) ? OCR_ENGINE_NAMES[engine] : engine ?? '');

// The payload of "screenshot-shortcut-triggered".
export interface CaptureTrigger {
  captureId: string;
  shortcutAtMs: number;
  captureMode: CaptureMode;
  copyMode?: CopyMode;
  ocrEngine?: OcrEngine;
  annotate: boolean;
  frozen?: { hideMain: boolean; hideHud: boolean; language: string };
}

// One event of the capture log as the front end reports it; the keys are the log's own.
export interface CaptureLogEvent {
  captureId: string;
  stage: string;
  outcome?: string;
  elapsedMs?: number;
  shortcutToFrontendMs?: number;
  timeoutMs?: number;
  byteLength?: number;
  assetFilePk?: number;
  errorKind?: string;
  mainView?: string;
  leftPaneMode?: string;
  historySearchActive?: boolean;
  viewingHistoryActive?: boolean;
  windowVisible?: boolean;
  windowMinimized?: boolean;
  windowFocused?: boolean;
  screenshotShortcutEnabled?: boolean;
  recordId?: string;
  ocrEngine?: string;
  copyMode?: string;
}

export interface WindowState {
  visible: boolean;
  minimized: boolean;
  focused: boolean;
}

export interface SavedOcrImage {
  path: string;
  assetFilePk: number;
}

export type CreatedHistoryRecord = HistoryMutationResult & { savedRecord: HistoryRecordDto };

// What `wait_for_clipboard_change` answers.
export type ClipboardWait = 'changed' | 'timeout' | 'cancelled';

// The new record as `create_history_record` reads it.
export interface NewHistoryRecord {
  id: string;
  timestamp: number;
  result: string;
  imageAssetFilePk?: number;
  engine?: string;
  model?: string;
  versions: never[];
  tagIds: never[];
}

// The header carries visible ASCII only, and the native side takes only the stem of the name; the
// image is stored as PNG whatever it was.
export function captureFileName(name: string): string {
  const stem = name.replace(/\.[A-Za-z0-9]{1,5}$/, '').replace(/[^A-Za-z0-9._-]+/g, '_').replace(/^[._]+/, '').slice(0, 80);
  return `${stem === '' ? 'screenshot' : stem}.png`;
}

const withCapture = (headers: Record<string, string>, captureId: string | undefined) =>
  (captureId === undefined ? headers : { ...headers, 'x-capture-id': captureId });

export function captureRoadCommands(call: Call, sendBytes: BytesCall) {
  const windowQuery = (operation: string) => call<unknown>(`plugin:window|${operation}`, { label: 'main' }).then((v) => v === true);
  return {
    registerCaptureRenderer: (rendererInstanceId: string, captureIds: string[]) =>
      call<{ releasedCaptureCount: number }>('register_capture_diagnostics_renderer', { rendererInstanceId, captureIds }),
    renewCaptureLeases: (rendererInstanceId: string, captureIds: string[]) =>
      call<{ renewedCaptureCount: number; rendererRegistered: boolean }>('renew_capture_diagnostics_leases', { rendererInstanceId, captureIds }),
    logCaptureEvent: (event: CaptureLogEvent, rendererInstanceId: string) =>
      call<{ written: boolean }>('log_capture_event', { event, rendererInstanceId }),
    completeCaptureSession: (captureId: string, rendererInstanceId: string) =>
      call<null>('complete_capture_session', { captureId, rendererInstanceId }),

    // The frozen path: true once the frozen frames are ready, false when the capture was superseded.
    awaitFrozenCaptureReady: (captureId: string) => call<boolean>('await_frozen_capture_ready', { captureId }),
    // A status byte, then the PNG when there is one.
    captureFrozenScreenshot: (captureId: string, rendererInstanceId: string, backgroundMain: boolean) =>
      call<Uint8Array>('capture_frozen_screenshot', { captureId, rendererInstanceId, backgroundMain }),

    // The system tool's path.
    triggerScreenshot: (captureId: string, rendererInstanceId: string) =>
      call<null>('trigger_screenshot', { captureId, rendererInstanceId }),
    waitForClipboardChange: (timeoutMs: number, captureId: string) =>
      call<ClipboardWait>('wait_for_clipboard_change', { timeoutMs, captureId }),
    readClipboardImageBinary: (captureId: string) => call<Uint8Array>('read_clipboard_image_binary', { captureId }),
    cancelScreenshotWait: (captureId: string) => call<null>('cancel_screenshot_wait', { captureId }),

    // The main window around a capture.
    mainWindowState: async (): Promise<WindowState> => {
      const [visible, minimized, focused] = await Promise.all([windowQuery('is_visible'), windowQuery('is_minimized'), windowQuery('is_focused')]);
      return { visible, minimized, focused };
    },
    showMainWindow: () => call<null>('show_main_window'),
    hideMainWindow: () => call<null>('hide_main_window'),
    // The tray's sign of a capture kept while the window stays hidden; true when it shows.
    signCaptureKept: () => call<boolean>('sign_capture_kept'),
    // Hidden, or shown behind the other windows without taking the focus.
    setCaptureBackgroundVisibility: (visible: boolean) => call<null>('set_capture_background_visibility', { visible }),

    // The image and what is made of it.
    saveOcrImageBinary: (png: Uint8Array, fileName: string, captureId?: string) =>
      sendBytes<SavedOcrImage>('save_ocr_image_binary', png, withCapture({ 'x-ocr-filename': captureFileName(fileName) }, captureId)),
    // An image the person picked: any of the import formats, stored as PNG.
    saveImportedOcrImageBinary: (bytes: Uint8Array, fileName: string) =>
      sendBytes<SavedOcrImage>('save_imported_ocr_image_binary', bytes, { 'x-ocr-filename': captureFileName(fileName) }),
    recognizeLocalOcrBinary: (bytes: Uint8Array, requestId: string, captureId?: string) =>
      sendBytes<LocalOcrResult>('recognize_local_ocr_binary', bytes, withCapture({ 'x-ocr-request-id': requestId }, captureId)),
    createHistoryRecord: (record: NewHistoryRecord, captureId?: string) =>
      call<CreatedHistoryRecord>('create_history_record', captureId === undefined ? { record } : { record, captureId }),
  };
}
