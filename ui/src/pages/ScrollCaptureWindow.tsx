// The scroll-capture page, in the role its window's label gives it: the region selector over the
// frozen display, the HUD that drives the capture, or one of the four blue borders around the
// region. The start procedure and the session state live in scrollCaptureWindow.ts.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type MouseEvent as ReactMouseEvent } from 'react';
import ScrollCaptureSelector from '../capture/ScrollCaptureSelector.jsx';
import {
  createScrollCaptureWindow, hudActions, nativeScrollCaptureBridge, type ScrollCaptureBridge, type ScrollCaptureRole,
  type ScrollCaptureWindowContext, type ScrollCaptureWindowSession, type StartedWindow,
} from '../capture/scrollCaptureWindow';
import { nativeText } from '../client/errors';
import { SCROLL_PHASE_TEXT_KEYS, type ScrollCaptureSnapshot } from '../client/scrollCapture';
import { applyDocumentLanguage } from '../i18n/languages.js';
import { t, tf } from '../i18n/texts.js';
import { SCROLL_CAPTURE_COMMANDS, scrollCaptureRole } from '../shell/labels.js';
import { reportAppDiagnostic } from '../shell/reporter.js';

const pageServices = {
  applyLanguage: (language: string | undefined) => {
    if (language !== undefined) applyDocumentLanguage(language);
  },
  createPreviewUrl: (bytes: Uint8Array) => URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: 'image/png' })),
  revokePreviewUrl: (url: string) => URL.revokeObjectURL(url),
};

// The text of a failure: an error's message, a command error's message, or the value itself, each
// through the error table so that a known native text reads as its sentence and a bare code never
// stands alone.
export function failureText(error: unknown): string {
  let text: string;
  if (error instanceof Error) text = error.message;
  else if (error !== null && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    text = (error as { message: string }).message;
  } else text = typeof error === 'string' ? error : String(error);
  return nativeText(text, { t, tf });
}

type View =
  | { status: 'starting' }
  | { status: 'failed'; text: string }
  | { status: 'shown'; session: ScrollCaptureWindowSession; started: StartedWindow };

export interface ScrollCaptureWindowProps {
  initialRole?: ScrollCaptureRole;
  bridge?: ScrollCaptureBridge;
}

export default function ScrollCaptureWindow({ initialRole, bridge }: ScrollCaptureWindowProps) {
  const activeBridge = useMemo(() => bridge ?? nativeScrollCaptureBridge(), [bridge]);
  const [view, setView] = useState<View>({ status: 'starting' });

  useEffect(() => {
    const session = createScrollCaptureWindow(activeBridge, pageServices);
    let gone = false;
    setView({ status: 'starting' });
    session.start().then(
      (started) => {
        if (!gone && started !== null) setView({ status: 'shown', session, started });
      },
      (error: unknown) => {
        if (!gone) setView({ status: 'failed', text: failureText(error) });
      },
    );
    return () => {
      gone = true;
      session.dispose();
    };
  }, [activeBridge]);

  const failReady = useMemo(() => (error: unknown) => setView({ status: 'failed', text: failureText(error) }), []);
  const role = view.status === 'shown'
    ? view.started.role
    : initialRole ?? (() => {
      try {
        return scrollCaptureRole(activeBridge.getCurrentWindowLabel()) as ScrollCaptureRole | null;
      } catch {
        return null;
      }
    })();

  if (view.status !== 'shown') {
    if (role === 'frame') return <EmptyFrame />;
    if (view.status === 'starting') {
      return (
        <div className="scroll-capture-busy" role="status" aria-busy="true" style={centredStyle}>
          <span className="boot-spinner" aria-hidden="true" />
          <span>{t('scroll_window_preparing')}</span>
        </div>
      );
    }
    return (
      <div className="scroll-capture-failure" style={centredStyle}>
        <Alert type="error" showIcon message={t('scroll_window_init_failed')} description={view.text} />
      </div>
    );
  }
  const { session, started } = view;
  if (started.role === 'selector') return <SelectorRole session={session} context={started.context} previewUrl={started.previewUrl} onFailed={failReady} />;
  if (started.role === 'hud') return <HudRole session={session} context={started.context} onFailed={failReady} />;
  return <FrameRole session={session} context={started.context} />;
}

const centredStyle = {
  position: 'fixed', inset: 0, display: 'flex', alignItems: 'center', justifyContent: 'center', gap: 8,
  color: '#c9d1d9', fontSize: 12, padding: 4, boxSizing: 'border-box',
} as const;

const EmptyFrame = () => <div className="scroll-capture-frame" style={{ position: 'fixed', inset: 0 }} />;

function useSessionState(session: ScrollCaptureWindowSession): ScrollCaptureSnapshot | null {
  return useSyncExternalStore((listener) => session.subscribe(listener), () => session.state());
}

interface RoleProps {
  session: ScrollCaptureWindowSession;
  context: ScrollCaptureWindowContext;
}

function SelectorRole({ session, context, previewUrl, onFailed }: RoleProps & { previewUrl: string | null; onFailed(error: unknown): void }) {
  const minRegion = useMemo(() => ({ width: context.minRegionWidth as number, height: context.minRegionHeight as number }), [context]);
  return (
    <ScrollCaptureSelector
      kind="scroll"
      displayWidth={context.displayWidth}
      displayHeight={context.displayHeight}
      scaleFactor={context.scaleFactor}
      minRegion={minRegion}
      initialRegion={context.initialRegion ?? null}
      previewUrl={previewUrl}
      refusalText={(error: unknown) => (error === null ? tf('scroll_selector_too_small', minRegion) : failureText(error))}
      onReady={() => session.markSelectorReady().then(() => null, (error: unknown) => {
        onFailed(error);
        return error;
      })}
      onConfirm={(region: unknown) => session.act(SCROLL_CAPTURE_COMMANDS.confirmRegion, { region })}
      onCancel={() => session.act(SCROLL_CAPTURE_COMMANDS.cancel, { source: 'selector' })}
    />
  );
}

// The HUD reports ready once its first frames are drawn; a window that draws no frames (hidden,
// or a page in the background) reports after this long all the same.
export const HUD_READY_FALLBACK_MS = 80;

// Drags the region up and down from a press: the pointer's movement on the screen (the window
// itself moves with the region) in display pixels, one move request in flight at a time.
function useRegionDrag(session: ScrollCaptureWindowSession, scaleFactor: number, onError: (error: unknown) => void) {
  const errorRef = useRef(onError);
  errorRef.current = onError;
  const stopRef = useRef<(() => void) | null>(null);
  useEffect(() => () => stopRef.current?.(), []);
  return (event: ReactMouseEvent) => {
    const region = session.state()?.region;
    if (event.button !== 0 || region === undefined || !hudActions(session.state()).move) return;
    event.preventDefault();
    stopRef.current?.();
    const startScreenY = event.screenY;
    let sent = region.y;
    let queued: number | null = null;
    let sending = false;
    const send = (y: number) => {
      if (sending) {
        queued = y;
        return;
      }
      sending = true;
      sent = y;
      session.act(SCROLL_CAPTURE_COMMANDS.moveRegion, { y }).catch((error: unknown) => errorRef.current(error)).finally(() => {
        sending = false;
        const next = queued;
        queued = null;
        if (next !== null && next !== sent) send(next);
      });
    };
    const onMove = (move: MouseEvent) => {
      const y = region.y + Math.round((move.screenY - startScreenY) * scaleFactor);
      if (y !== sent || sending) send(y);
    };
    const stop = () => {
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', stop);
      stopRef.current = null;
    };
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', stop);
    stopRef.current = stop;
  };
}

export const scrollPhaseText = (phase: ScrollCaptureSnapshot['phase']): string => t(SCROLL_PHASE_TEXT_KEYS[phase] ?? 'scroll_phase_error');

// The sentence of each reason the native side names, and of each error kind for the rest.
const SCROLL_PROBLEM_DETAIL_KEYS: Record<string, string> = {
  automatic_scroll_no_motion: 'scroll_problem_no_motion',
  automatic_scroll_target_unavailable: 'scroll_problem_target_unavailable',
  automatic_scroll_input_permission_required: 'scroll_problem_input_unavailable',
  scroll_alignment_lost: 'scroll_problem_alignment_lost',
  scroll_capture_limit_reached: 'scroll_problem_limit_reached',
  scroll_region_move_unaligned: 'scroll_problem_move_unaligned',
};
const SCROLL_PROBLEM_KIND_KEYS: Record<string, string> = {
  capture_permission_denied: 'scroll_problem_permission',
  frame_capture_failed: 'scroll_problem_frame_failed',
  frame_source_lost: 'scroll_problem_source_lost',
  invalid_region: 'scroll_problem_invalid_region',
  save_failed: 'scroll_problem_save_failed',
  stitch_failed: 'scroll_problem_stitch_failed',
  window_closed: 'scroll_problem_window_closed',
};
const CODE_WORD = /^(?:[a-z][a-z0-9]*(?:_[a-z0-9]+)+|[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)$/;

// A session's error as a sentence: its reason when known, a text of its own in the frame, else
// its kind; a code never reaches the bar.
export function scrollProblemText(error: NonNullable<ScrollCaptureSnapshot['error']>): string {
  const detail = error.detail;
  if (detail !== null && SCROLL_PROBLEM_DETAIL_KEYS[detail] !== undefined) return t(SCROLL_PROBLEM_DETAIL_KEYS[detail]);
  if (detail !== null && detail.trim() !== '' && !CODE_WORD.test(detail.trim())) return tf('scroll_error', { detail });
  return t(SCROLL_PROBLEM_KIND_KEYS[error.kind] ?? 'scroll_problem_unknown');
}

// The hint of a state: the error of a paused session first, then the realignment, then the
// guidance after a move.
function hudHint(state: ScrollCaptureSnapshot): string | null {
  if (state.error !== null) return scrollProblemText(state.error);
  if (state.alignment !== undefined) {
    const kind = state.alignment.kind;
    return t(kind === 'scroll_down' ? 'scroll_hint_scroll_down' : kind === 'ready' ? 'scroll_hint_ready' : 'scroll_hint_seeking_overlap');
  }
  if (state.regionRevisitHint === 'already_captured') return t('scroll_hint_already_captured');
  if (state.regionRevisitHint === 'move_down') return t('scroll_hint_move_down');
  return null;
}

const hudStyle = {
  position: 'fixed', inset: 0, display: 'flex', alignItems: 'center', gap: 6, padding: '0 6px',
  boxSizing: 'border-box', color: '#e6edf3', fontSize: 12, userSelect: 'none', overflow: 'hidden',
} as const;

function HudRole({ session, context, onFailed }: RoleProps & { onFailed(error: unknown): void }) {
  const state = useSessionState(session);
  const [problem, setProblem] = useState<string | null>(null);
  const showProblem = (error: unknown) => setProblem(failureText(error));
  const startDrag = useRegionDrag(session, context.scaleFactor ?? 1, showProblem);
  const reported = useRef(new Set<string>());
  const captureId = state?.captureId ?? null;

  useEffect(() => {
    if (captureId === null || reported.current.has(captureId)) return undefined;
    let frame: number | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const stopWaiting = () => {
      if (frame !== null) cancelAnimationFrame(frame);
      if (timer !== null) clearTimeout(timer);
      frame = null;
      timer = null;
    };
    const report = () => {
      stopWaiting();
      if (reported.current.has(captureId)) return;
      reported.current.add(captureId);
      session.markHudReady().catch(onFailed);
    };
    frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(report);
    });
    timer = setTimeout(report, HUD_READY_FALLBACK_MS);
    return stopWaiting;
  }, [captureId, session, onFailed]);

  if (state === null) return null;
  const actions = hudActions(state);
  const act = (command: string, extra?: Record<string, unknown>) => {
    setProblem(null);
    session.act(command, extra).catch(showProblem);
  };
  const counts = [scrollPhaseText(state.phase), tf('scroll_frames', { count: state.frameCount })];
  const height = state.capturedHeight !== null ? tf('scroll_height', { height: state.capturedHeight }) : null;
  const hint = problem ?? hudHint(state);
  const alerting = problem !== null || state.error !== null;
  return (
    <div
      className="scroll-capture-hud"
      role="toolbar"
      aria-label={t('scroll_hud_label')}
      data-phase={state.phase}
      data-automatic={context.automaticCapture ? 'true' : 'false'}
      style={hudStyle}
    >
      <span
        className="scroll-capture-move-handle"
        aria-label={t('scroll_move_handle')}
        title={t('scroll_move_handle')}
        data-enabled={actions.move ? 'true' : 'false'}
        onMouseDown={startDrag}
        style={{ cursor: actions.move ? 'ns-resize' : 'default', opacity: actions.move ? 1 : 0.4, padding: '0 2px', fontSize: 14 }}
      >
        ⠿
      </span>
      <span className="scroll-capture-hud-state" style={{ display: 'flex', flexDirection: 'column', minWidth: 0, flex: 1, lineHeight: 1.25 }}>
        <span role="status" style={{ whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}>{counts.join(' · ')}</span>
        {/* The captured height goes on the second line, so the 400-point bar never cuts the count. */}
        {/* A problem takes the whole line (the height moves to its tooltip), and the tooltip holds
            all of it when the bar is still too narrow. */}
        {height !== null || hint !== null ? (
          <span
            className="scroll-capture-hud-detail"
            title={alerting && hint !== null ? [hint, height].filter(Boolean).join(' · ') : undefined}
            style={{ display: 'flex', gap: 6, minWidth: 0, fontSize: 10, whiteSpace: 'nowrap' }}
          >
            {height !== null && !alerting ? <span className="scroll-capture-hud-height" style={{ flex: 'none', color: '#8b949e' }}>{height}</span> : null}
            {hint !== null ? (
              <span
                className="scroll-capture-hud-hint"
                role={alerting ? 'alert' : undefined}
                title={hint}
                style={{ minWidth: 0, color: alerting ? '#ffa198' : '#8b949e', overflow: 'hidden', textOverflow: 'ellipsis' }}
              >
                {hint}
              </span>
            ) : null}
          </span>
        ) : null}
      </span>
      <span className="scroll-capture-hud-actions" style={{ display: 'flex', gap: 4 }}>
        {actions.pause ? <Button size="small" onClick={() => act(SCROLL_CAPTURE_COMMANDS.pause)}>{t('scroll_pause')}</Button> : null}
        {actions.resume ? <Button size="small" onClick={() => act(SCROLL_CAPTURE_COMMANDS.resume)}>{t('scroll_resume')}</Button> : null}
        {actions.finish ? <Button size="small" type="primary" onClick={() => act(SCROLL_CAPTURE_COMMANDS.finish)}>{t('scroll_finish')}</Button> : null}
        {actions.cancel ? <Button size="small" danger onClick={() => act(SCROLL_CAPTURE_COMMANDS.cancel, { source: 'hud' })}>{t('scroll_cancel')}</Button> : null}
      </span>
    </div>
  );
}

function FrameRole({ session, context }: RoleProps) {
  const state = useSessionState(session);
  const startDrag = useRegionDrag(session, context.scaleFactor ?? 1, (error) => reportAppDiagnostic('frontend_error', error));
  const movable = hudActions(state).move;
  return (
    <div
      className="scroll-capture-frame"
      data-movable={movable ? 'true' : 'false'}
      onMouseDown={startDrag}
      style={{ position: 'fixed', inset: 0, cursor: movable ? 'ns-resize' : 'default' }}
    />
  );
}
