// One scroll-capture window's side of a capture (the region selector, the HUD or a border): its
// start, the session state it follows, and the actions it sends. Kept free of React so that the
// start procedure can be checked step by step with a scripted bridge.
import { currentWindowLabel, invoke, listen } from '../shell/core.js';
import { SCROLL_CAPTURE_COMMANDS, SCROLL_CAPTURE_STATE_EVENT, scrollCaptureRole } from '../shell/labels.js';
import { LANGUAGES, resolveLanguage } from '../i18n/languages.js';
import type { ScrollCaptureRegion, ScrollCaptureSnapshot } from '../client/scrollCapture';

export type ScrollCaptureRole = 'selector' | 'hud' | 'frame';

export const UNSUPPORTED_LABEL_TEXT = 'Unsupported scroll capture window label: ';
export const INVALID_CONTEXT_TEXT = 'The backend returned an invalid scroll capture window context';
export const EMPTY_PREVIEW_TEXT = 'The selector preview is empty';
export const NOT_READY_TEXT = 'The scroll capture session is not ready';
export const roleMismatchText = (expected: string, received: string) =>
  `Scroll capture window role mismatch: expected ${expected}, received ${received}`;

// States that arrive before the context are held back, the newest this many.
export const EARLY_STATE_LIMIT = 64;

export interface ScrollCaptureBridge {
  getCurrentWindowLabel(): string;
  getWindowContext(windowLabel: string): Promise<unknown>;
  getSelectorPreview(captureId: string): Promise<unknown>;
  markSelectorReady(captureId: string): Promise<unknown>;
  markHudReady(captureId: string): Promise<unknown>;
  // Resolves with the unsubscription.
  listenState(handler: (state: unknown) => void): Promise<() => unknown>;
  invokeAction(command: string, args: Record<string, unknown>): Promise<unknown>;
}

export function nativeScrollCaptureBridge(): ScrollCaptureBridge {
  return {
    getCurrentWindowLabel: () => currentWindowLabel(),
    getWindowContext: (windowLabel) => invoke(SCROLL_CAPTURE_COMMANDS.windowContext, { windowLabel }),
    getSelectorPreview: (captureId) => invoke(SCROLL_CAPTURE_COMMANDS.selectorPreview, { captureId }),
    markSelectorReady: (captureId) => invoke(SCROLL_CAPTURE_COMMANDS.selectorReady, { captureId }),
    markHudReady: (captureId) => invoke(SCROLL_CAPTURE_COMMANDS.hudReady, { captureId }),
    listenState: (handler) => listen(SCROLL_CAPTURE_STATE_EVENT, (message: { payload: unknown }) => handler(message.payload)),
    invokeAction: (command, args) => invoke(command, args),
  };
}

export interface ScrollCaptureWindowContext {
  role: ScrollCaptureRole;
  state: ScrollCaptureSnapshot;
  scaleFactor?: number;
  displayWidth?: number;
  displayHeight?: number;
  minRegionWidth?: number;
  minRegionHeight?: number;
  initialRegion?: ScrollCaptureRegion;
  language?: string;
  automaticCapture?: boolean;
}

const PHASES: ReadonlySet<string> = new Set(['selecting', 'ready', 'capturing', 'paused', 'finalizing', 'saving', 'completed', 'partial', 'error', 'cancelled']);
const ROLES: ReadonlySet<string> = new Set(['selector', 'hud', 'frame']);

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const isWhole = (v: unknown, min = 0): v is number => typeof v === 'number' && Number.isInteger(v) && v >= min;
const isPositive = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v > 0;
const isBool = (v: unknown): v is boolean => typeof v === 'boolean';
const isOptional = (v: unknown, test: (v: unknown) => boolean) => v === undefined || test(v);
const isNullable = (v: unknown, test: (v: unknown) => boolean) => v === null || test(v);

export const isScrollRegion = (v: unknown): v is ScrollCaptureRegion =>
  isObject(v) && isWhole(v.x) && isWhole(v.y) && isWhole(v.width, 1) && isWhole(v.height, 1);

// A language name counts when it names one of the UI languages by key, locale or alias.
function isKnownLanguage(v: unknown): boolean {
  if (typeof v !== 'string') return false;
  const key = resolveLanguage(v);
  const wanted = v.trim().toLowerCase().replaceAll('_', '-');
  const language = LANGUAGES[key as keyof typeof LANGUAGES];
  return v === key || [language.key, language.locale, language.alias].some((n) => n.toLowerCase().replaceAll('_', '-') === wanted);
}

// A session state as the scroll capture module (src/scroll_capture/) writes it; anything else is not a state.
export function isScrollCaptureState(v: unknown): v is ScrollCaptureSnapshot {
  if (!isObject(v)) return false;
  return typeof v.captureId === 'string' && v.captureId !== '' && isWhole(v.revision)
    && typeof v.phase === 'string' && PHASES.has(v.phase) && isBool(v.keyboardControls)
    && isOptional(v.region, (r) => isObject(r) && isWhole(r.x) && isWhole(r.y) && isWhole(r.width) && isWhole(r.height))
    && isBool(v.regionMoving)
    && isOptional(v.regionRevisitHint, (h) => h === 'already_captured' || h === 'move_down')
    && isOptional(v.alignment, (a) => isObject(a) && typeof a.kind === 'string' && isWhole(a.referenceFrame) && isBool(a.resumeRequested))
    && isWhole(v.frameCount) && isNullable(v.capturedHeight, isWhole)
    && isNullable(v.result, (r) => isObject(r) && typeof r.path === 'string' && Number.isInteger(r.assetFilePk) && isWhole(r.width) && isWhole(r.height))
    && isNullable(v.error, (e) => isObject(e) && typeof e.kind === 'string' && isBool(e.recoverable) && isBool(e.canSavePartial) && isNullable(e.detail, (d) => typeof d === 'string'));
}

// The context as the page needs it; anything it cannot work with fails the start.
export function parseWindowContext(value: unknown): ScrollCaptureWindowContext {
  const fail = () => { throw new Error(INVALID_CONTEXT_TEXT); };
  if (!isObject(value) || typeof value.role !== 'string' || !ROLES.has(value.role) || !isScrollCaptureState(value.state)) return fail();
  const { role } = value;
  // A scale factor that is not finite comes as null: no scale factor.
  const scaleFactor = value.scaleFactor === null ? undefined : value.scaleFactor;
  if (!isOptional(scaleFactor, isPositive) || !isOptional(value.language, isKnownLanguage)) return fail();
  if (role === 'selector') {
    const ok = isPositive(scaleFactor) && isWhole(value.displayWidth, 1) && isWhole(value.displayHeight, 1)
      && isWhole(value.minRegionWidth, 1) && isWhole(value.minRegionHeight, 1) && isOptional(value.initialRegion, isScrollRegion);
    if (!ok) return fail();
  }
  if (role === 'hud' && (!isBool(value.automaticCapture) || !isOptional(value.displayHeight, (h) => isWhole(h, 1)))) return fail();
  return { ...(value as unknown as ScrollCaptureWindowContext), scaleFactor: scaleFactor as number | undefined };
}

// What the HUD offers in a state, by the phase rules of the session commands.
export interface HudActions {
  pause: boolean;
  resume: boolean;
  finish: boolean;
  cancel: boolean;
  move: boolean;
}

export function hudActions(state: ScrollCaptureSnapshot | null): HudActions {
  if (state === null) return { pause: false, resume: false, finish: false, cancel: false, move: false };
  const { phase, frameCount, regionMoving, error } = state;
  const running = phase === 'capturing' || phase === 'paused';
  return {
    pause: phase === 'capturing',
    resume: phase === 'paused' && !regionMoving,
    // A failure that lost the frames leaves nothing to finish.
    finish: running && frameCount > 0 && !regionMoving && (error === null || error.canSavePartial),
    cancel: phase === 'selecting' || phase === 'ready' || running || phase === 'error',
    move: running && frameCount > 0,
  };
}

export interface WindowServices {
  applyLanguage(language: string | undefined): void;
  createPreviewUrl(bytes: Uint8Array): string;
  revokePreviewUrl(url: string): void;
}

export interface StartedWindow {
  role: ScrollCaptureRole;
  context: ScrollCaptureWindowContext;
  previewUrl: string | null;
}

const bytesOf = (value: unknown): Uint8Array | null => {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  return null;
};

// One window's session. `start` runs the start procedure and resolves with the role's view data
// (null when the window was taken down meanwhile); it rejects with the failure text.
export function createScrollCaptureWindow(bridge: ScrollCaptureBridge, services: WindowServices) {
  let gone = false;
  let early: ScrollCaptureSnapshot[] | null = [];
  let state: ScrollCaptureSnapshot | null = null;
  let previewUrl: string | null = null;
  let unlisten: (() => unknown) | null = null;
  const listeners = new Set<(state: ScrollCaptureSnapshot) => void>();

  const offer = (next: ScrollCaptureSnapshot) => {
    if (gone || state === null || next.captureId !== state.captureId || next.revision <= state.revision) return;
    state = next;
    for (const listener of [...listeners]) listener(next);
  };
  const onState = (payload: unknown) => {
    if (gone || !isScrollCaptureState(payload)) return;
    if (early !== null) {
      early.push(payload);
      if (early.length > EARLY_STATE_LIMIT) early.shift();
      return;
    }
    offer(payload);
  };

  return {
    async start(): Promise<StartedWindow | null> {
      const label = bridge.getCurrentWindowLabel();
      const role = scrollCaptureRole(label) as ScrollCaptureRole | null;
      if (role === null) throw new Error(`${UNSUPPORTED_LABEL_TEXT}${label}`);
      const stop = await bridge.listenState(onState);
      if (gone) {
        void Promise.resolve().then(stop).catch(() => {});
        return null;
      }
      unlisten = stop;
      const context = parseWindowContext(await bridge.getWindowContext(label));
      if (gone) return null;
      if (context.role !== role) throw new Error(roleMismatchText(role, context.role));
      services.applyLanguage(context.language);
      if (role === 'selector') {
        const bytes = bytesOf(await bridge.getSelectorPreview(context.state.captureId));
        if (gone) return null;
        if (bytes === null || bytes.byteLength === 0) throw new Error(EMPTY_PREVIEW_TEXT);
        previewUrl = services.createPreviewUrl(bytes);
      }
      state = context.state;
      const held = (early ?? []).filter((s) => s.captureId === state?.captureId).sort((a, b) => a.revision - b.revision);
      early = null;
      for (const next of held) if (next.revision > state.revision) state = next;
      return { role, context: { ...context, state }, previewUrl };
    },
    state: () => state,
    subscribe(listener: (state: ScrollCaptureSnapshot) => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    // Sends a session command with the capture and the current revision; the state it answers is
    // taken like an event.
    async act(command: string, extra: Record<string, unknown> = {}): Promise<ScrollCaptureSnapshot | null> {
      if (state === null) throw new Error(NOT_READY_TEXT);
      const answer = await bridge.invokeAction(command, { captureId: state.captureId, expectedRevision: state.revision, ...extra });
      if (isScrollCaptureState(answer)) {
        offer(answer);
        return answer;
      }
      return null;
    },
    markSelectorReady() {
      if (state === null) return Promise.reject(new Error(NOT_READY_TEXT));
      return bridge.markSelectorReady(state.captureId);
    },
    markHudReady() {
      if (state === null) return Promise.reject(new Error(NOT_READY_TEXT));
      return bridge.markHudReady(state.captureId);
    },
    dispose() {
      gone = true;
      listeners.clear();
      if (unlisten !== null) {
        const stop = unlisten;
        unlisten = null;
        void Promise.resolve().then(stop).catch(() => {});
      }
      if (previewUrl !== null) {
        services.revokePreviewUrl(previewUrl);
        previewUrl = null;
      }
    },
  };
}

export type ScrollCaptureWindowSession = ReturnType<typeof createScrollCaptureWindow>;
