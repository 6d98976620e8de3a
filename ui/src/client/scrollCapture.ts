// The scrolling capture as the main window drives it: the start, the replacement cancel before a
// region screenshot, the screen-recording permission, and the session's state as the native side
// publishes it with "scroll-capture-state-changed".
type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export type ScrollCapturePhase =
  | 'selecting' | 'ready' | 'capturing' | 'paused' | 'finalizing' | 'saving'
  | 'completed' | 'partial' | 'error' | 'cancelled';

export interface ScrollCaptureRegion {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface ScrollCaptureResult {
  path: string;
  assetFilePk: number;
  width: number;
  height: number;
  frameCount: number;
  status: 'complete' | 'partial';
  partialReason: string | null;
}

export interface ScrollCaptureErrorInfo {
  kind: string;
  recoverable: boolean;
  canSavePartial: boolean;
  detail: string | null;
}

export interface ScrollCaptureAlignment {
  kind: 'seeking_overlap' | 'scroll_down' | 'ready';
  referenceFrame: number;
  overlapPercent: number | null;
  distancePx: number | null;
  resumeRequested: boolean;
}

// The session's snapshot: a command's answer and the payload of the state event.
export interface ScrollCaptureSnapshot {
  captureId: string;
  revision: number;
  phase: ScrollCapturePhase;
  keyboardControls: boolean;
  region?: ScrollCaptureRegion;
  regionMoving: boolean;
  regionRevisitHint?: 'already_captured' | 'move_down';
  alignment?: ScrollCaptureAlignment;
  frameCount: number;
  capturedHeight: number | null;
  result: ScrollCaptureResult | null;
  error: ScrollCaptureErrorInfo | null;
}

export interface StartScrollCaptureOptions {
  autoScroll?: boolean;
  autoScrollSpeed?: 'slow' | 'normal' | 'fast';
  diagnosticCaptureId?: string;
  rendererInstanceId?: string;
}

export interface StartedScrollCapture {
  captureId: string;
  phase: 'selecting';
  diagnosticCaptureId?: string;
}

export type ScrollCapturePermissionState = 'granted' | 'denied' | 'notDetermined' | 'restricted' | 'unsupported';

// The text of each phase, for the windows that show one.
export const SCROLL_PHASE_TEXT_KEYS = {
  selecting: 'scroll_phase_selecting',
  ready: 'scroll_phase_ready',
  capturing: 'scroll_phase_capturing',
  paused: 'scroll_phase_paused',
  finalizing: 'scroll_phase_finalizing',
  saving: 'scroll_phase_saving',
  completed: 'scroll_phase_completed',
  partial: 'scroll_phase_partial',
  error: 'scroll_phase_error',
  cancelled: 'scroll_phase_cancelled',
} as const satisfies Record<ScrollCapturePhase, string>;

// A session still running: it holds the screen and may still give an image.
export const isActiveScrollPhase = (phase: string): boolean =>
  phase === 'selecting' || phase === 'ready' || phase === 'capturing' || phase === 'paused' || phase === 'finalizing' || phase === 'saving';

// Whether `next` replaces `shown`: receivers tell sessions apart by captureId and order one
// session's states by revision, so an older or repeated state of the same capture is dropped.
export const replacesScrollState = (next: ScrollCaptureSnapshot, shown: ScrollCaptureSnapshot | null): boolean =>
  shown === null || next.captureId !== shown.captureId || next.revision > shown.revision;

export function scrollCaptureCommands(call: Call) {
  return {
    // Resolves once the region selector is on screen; the rest arrives as state events.
    startScrollCapture: (options: StartScrollCaptureOptions) =>
      call<StartedScrollCapture>('start_scroll_capture', { options }),
    // True when a live session was cancelled to make way; refused while one is being prepared or saved.
    cancelActiveScrollCaptureForReplacement: () => call<boolean>('cancel_active_scroll_capture_for_replacement'),
    cancelScrollCapture: (captureId: string, expectedRevision: number, source: 'selector' | 'hud' | 'frame') =>
      call<ScrollCaptureSnapshot>('scroll_capture_cancel', { captureId, expectedRevision, source }),
    getScrollCapturePermissionState: () => call<ScrollCapturePermissionState>('get_scroll_capture_permission_state'),
    requestScrollCapturePermission: () => call<ScrollCapturePermissionState>('request_scroll_capture_permission'),
    openScrollCapturePermissionSettings: () => call<null>('open_scroll_capture_permission_settings'),
    openScrollCaptureInputPermissionSettings: () => call<null>('open_scroll_capture_input_permission_settings'),
  };
}
