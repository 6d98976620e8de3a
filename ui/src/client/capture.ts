// The commands behind the main window's capture controls: the screenshot, clipboard collection and
// the local text recognition engine.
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

export function captureCommands(call: Call) {
  return {
    // Starts the region screenshot; the capture windows take over and the record arrives by event.
    requestScreenshotCapture: () => call<null>('request_screenshot_capture'),
    getClipboardCollectionStatus: () => call<ClipboardCollectionStatus>('get_clipboard_collection_status'),
    setClipboardCollectionEnabled: (enabled: boolean) => call<null>('set_clipboard_collection_enabled', { enabled }),
    retryClipboardCollection: () => call<ClipboardCollectionStatus>('retry_clipboard_collection'),
    localOcrStatus: () => call<LocalOcrStatus>('local_ocr_status'),
    initializeLocalOcr: () => call<LocalOcrStatus>('initialize_local_ocr'),
  };
}
