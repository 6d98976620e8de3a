// The commands behind the main window's capture controls: the screenshot, clipboard collection,
// the local text recognition engine with the recognition of a picked image, and the state of the
// screenshot-recording HUD.
type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export type ClipboardCollectionState = 'off' | 'watching' | 'blocked';

// The collector's state, as answered and as sent with "clipboard-collection-status".
export interface ClipboardCollectionStatus {
  enabled: boolean;
  state: ClipboardCollectionState;
  // Why the state is "blocked".
  errorCode?: string;
  // Records saved today; meaningful only when `countAvailable`.
  savedCount: number;
  countAvailable: boolean;
  lastSavedAt?: number;
}

export type LocalOcrPhase = 'cold' | 'loading' | 'ready' | 'error';

export interface LocalOcrStatus {
  phase: LocalOcrPhase;
  model: string;
  message?: string;
}

// The answer of a local recognition: the text (the blocks' lines joined). The blocks with their
// boxes are left out of the type: nothing here reads them.
export interface LocalOcrResult {
  text: string;
  model: string;
  elapsed_ms: number;
}

// What a run ends with when `cancelOcr` stopped it (the native side's text).
export const OCR_CANCELLED = 'cancelled';

// Image formats the engine decodes, offered by the open dialog.
export const OCR_IMAGE_EXTENSIONS: readonly string[] = ['png', 'jpg', 'jpeg', 'webp', 'bmp', 'gif', 'tif', 'tiff'];

// One collected item of a screenshot-recording session.
export interface RecordingItem {
  id: string;
  kind: string;
  status: string;
  preview: string;
  text?: string | null;
  format: string;
}

// The recording HUD's state, as answered and as sent with "screenshot-recording-state".
export interface RecordingHudSnapshot {
  epoch: number;
  revision: number;
  sessionId?: string | null;
  sources: { screenshot: boolean; paste: boolean; path_reference: boolean; clipboard: boolean };
  items: RecordingItem[];
  // "idle" when no session runs; "recording" while one does; "finishing" while it waits for the
  // items still pending before it ends.
  phase: string;
  mode?: string | null;
  count: number;
  readyCount: number;
  pendingCount: number;
  capturePending: boolean;
  hudVisible: boolean;
  hudExpanded: boolean;
  hideOnCapture: boolean;
  showTooltips: boolean;
  language: string;
  shortcut: string;
  theme: string;
}

// An action of the HUD window, sent to the main window as "screenshot-recording-action".
export interface RecordingHudAction {
  action: 'clear' | 'finish' | 'expand' | 'collapse' | 'dismiss' | 'settings';
  sessionId: string;
}

export function captureCommands(call: Call) {
  return {
    // Starts the region screenshot; the capture windows take over and the record arrives by event.
    requestScreenshotCapture: () => call<null>('request_screenshot_capture'),
    getClipboardCollectionStatus: () => call<ClipboardCollectionStatus>('get_clipboard_collection_status'),
    setClipboardCollectionEnabled: (enabled: boolean) => call<null>('set_clipboard_collection_enabled', { enabled }),
    retryClipboardCollection: () => call<ClipboardCollectionStatus>('retry_clipboard_collection'),
    localOcrStatus: () => call<LocalOcrStatus>('local_ocr_status'),
    initializeLocalOcr: () => call<LocalOcrStatus>('initialize_local_ocr'),
    // The open dialog for one image; null when the person cancelled. The picked file may then be
    // read by the recognition below.
    chooseImageFile: async (title: string, filterName: string): Promise<string | null> => {
      const answer = await call<unknown>('plugin:dialog|open', {
        options: { title, multiple: false, filters: [{ name: filterName, extensions: [...OCR_IMAGE_EXTENSIONS] }] },
      });
      if (typeof answer === 'string') return answer;
      if (Array.isArray(answer) && typeof answer[0] === 'string') return answer[0];
      return null;
    },
    // Recognises the image at `path` with the local engine; `requestId` names the run for
    // `cancelOcr`, which makes it fail with OCR_CANCELLED.
    recognizeLocalOcrFile: (path: string, requestId: string) =>
      call<LocalOcrResult>('recognize_local_ocr_file', { request: { path, requestId } }),
    cancelOcr: (requestId: string) => call<null>('cancel_ocr', { requestId }),
    // Drops the native side's record of a run that has ended.
    finishOcrRequest: (requestId: string) => call<null>('finish_ocr_request', { requestId }),
    // The HUD's latest state; null before any session was started.
    getScreenshotRecordingHud: () => call<RecordingHudSnapshot | null>('get_screenshot_recording_hud'),
    // The main window's whole recording state, sent on every change. A snapshot older (by epoch and
    // revision) than the one stored is dropped without an error.
    updateScreenshotRecordingHud: (snapshot: RecordingHudSnapshot) =>
      call<null>('update_screenshot_recording_hud', { snapshot }),
  };
}
