// The region selector: a full-window layer over the display on which the user drags a rectangle.
// Its own background stays transparent, since the frozen picture is drawn beneath the page.
//
// Input: a left mousedown on the root starts a rectangle; mousemove and mouseup are taken on the
// window (so that a drag that leaves the root still ends); a dblclick on the root and keydown Enter
// on the window confirm the rectangle; keydown Escape on the window cancels. A press that does not
// move keeps the rectangle there was, so a double-click confirms it rather than clearing it.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import {
  afterFirstPaint, checkSelectorDisplay, isConfirmableRegion, regionFromPoints, regionSizeLabel, regionToCss, selectorKeyAction,
} from './regionSelection.js';
import { t } from '../i18n/texts.js';

const MINIMUM_REGION = Object.freeze({ width: 1, height: 1 });

const rootStyle = {
  position: 'fixed',
  inset: 0,
  overflow: 'hidden',
  background: 'transparent',
  cursor: 'crosshair',
  userSelect: 'none',
  WebkitUserSelect: 'none',
  outline: 'none',
};
const previewStyle = {
  position: 'absolute', inset: 0, width: '100%', height: '100%', objectFit: 'fill', pointerEvents: 'none',
};
const frameStyle = {
  position: 'absolute',
  boxSizing: 'border-box',
  border: '1px solid #10b981',
  // The dim of everything outside the rectangle.
  boxShadow: '0 0 0 100000px rgba(0, 0, 0, 0.4)',
  pointerEvents: 'none',
};
// What to do, until the first drag: a frozen screen alone does not say it.
const hintStyle = {
  position: 'absolute',
  top: 24,
  left: '50%',
  transform: 'translateX(-50%)',
  padding: '6px 12px',
  borderRadius: 6,
  background: 'rgba(13, 17, 23, 0.85)',
  color: '#e6edf3',
  font: '13px Segoe UI, Microsoft YaHei, Noto Sans SC, system-ui, sans-serif',
  whiteSpace: 'nowrap',
  pointerEvents: 'none',
};
const labelStyle = {
  position: 'absolute',
  padding: '2px 6px',
  borderRadius: 4,
  background: 'rgba(13, 17, 23, 0.85)',
  color: '#c9d1d9',
  font: '12px Segoe UI, Microsoft YaHei, Noto Sans SC, system-ui, sans-serif',
  whiteSpace: 'nowrap',
  pointerEvents: 'none',
};

// kind: "frozen" (the frozen-capture selector) or "scroll" (the scrolling capture's). onReady() is
// called once after the first paint and may resolve with a failure, after which the selector takes
// no more input; onConfirm(region) and onCancel() may reject, which leaves the selection as it was.
// initialRegion: a rectangle (display pixels) shown from the start. refusalText(error): the text
// shown when a confirmation is refused, with null for a rectangle below the minimum; without it a
// refusal shows nothing.
/**
 * @param {{
 *   kind?: 'frozen' | 'scroll', displayWidth: number | undefined, displayHeight: number | undefined,
 *   scaleFactor: number | undefined, minRegion?: { width: number, height: number }, previewUrl?: string | null,
 *   initialRegion?: { x: number, y: number, width: number, height: number } | null,
 *   refusalText?: (error: unknown) => string, onReady?: () => unknown, onConfirm?: (region: any) => unknown,
 *   onCancel?: () => unknown,
 * }} props
 */
export default function ScrollCaptureSelector({
  kind = 'frozen', displayWidth, displayHeight, scaleFactor, minRegion = MINIMUM_REGION, previewUrl = null,
  initialRegion = null, refusalText, onReady, onConfirm, onCancel,
}) {
  const display = useMemo(
    () => checkSelectorDisplay({ width: displayWidth, height: displayHeight, scaleFactor }),
    [displayWidth, displayHeight, scaleFactor],
  );
  const rootRef = useRef(null);
  const [region, setRegion] = useState(initialRegion);
  const [failed, setFailed] = useState(false);
  const [refusal, setRefusal] = useState(null);
  const [dragged, setDragged] = useState(false);
  // The rectangle as the listeners see it: set at once, so that a key that follows a drag within
  // the same task confirms what was drawn, before the page has rendered it.
  const selection = useRef(initialRegion);
  // The latest values for the listeners, which are added once.
  const latest = useRef(null);
  latest.current = { display, failed, minRegion, refusalText, onReady, onConfirm, onCancel };

  useEffect(() => {
    let gone = false;
    const stop = afterFirstPaint(
      (step) => window.requestAnimationFrame(step),
      (frame) => window.cancelAnimationFrame(frame),
      () => {
        Promise.resolve()
          .then(() => latest.current.onReady?.())
          .then(
            (failure) => { if (!gone && failure) setFailed(true); },
            () => { if (!gone) setFailed(true); },
          );
      },
    );
    return () => {
      gone = true;
      stop();
    };
  }, []);

  // Attached at commit, not after a paint: a press that comes as soon as the rectangle's page is
  // there (the window may be shown before this page has painted) must not be lost.
  useLayoutEffect(() => {
    const root = rootRef.current;
    let drag = null;
    const point = (event) => ({ x: event.clientX, y: event.clientY });
    const confirm = () => {
      const now = latest.current;
      const chosen = selection.current;
      if (now.failed) return;
      const refuse = (error) => {
        if (typeof latest.current.refusalText === 'function') setRefusal(latest.current.refusalText(error));
      };
      if (!isConfirmableRegion(chosen, now.minRegion)) {
        if (chosen !== null && chosen !== undefined) refuse(null);
        return;
      }
      setRefusal(null);
      let sent;
      try {
        sent = Promise.resolve(now.onConfirm?.(chosen));
      } catch (error) {
        sent = Promise.reject(error);
      }
      sent.catch((error) => refuse(error ?? null));
    };
    const onMouseDown = (event) => {
      if (latest.current.failed || event.button !== 0) return;
      event.preventDefault();
      drag = { start: point(event), previous: selection.current };
      setDragged(true);
    };
    const select = (next) => {
      selection.current = next;
      setRegion(next);
    };
    const onMouseMove = (event) => {
      if (drag === null) return;
      select(regionFromPoints(drag.start, point(event), latest.current.display));
    };
    const onMouseUp = (event) => {
      if (drag === null) return;
      const next = regionFromPoints(drag.start, point(event), latest.current.display);
      select(next.width > 0 && next.height > 0 ? next : drag.previous);
      drag = null;
    };
    const onDoubleClick = (event) => {
      event.preventDefault();
      confirm();
    };
    const onKeyDown = (event) => {
      const action = selectorKeyAction(event);
      if (action === null || latest.current.failed) return;
      event.preventDefault();
      if (action === 'confirm') confirm();
      else Promise.resolve(latest.current.onCancel?.()).catch(() => {});
    };
    root.addEventListener('mousedown', onMouseDown);
    root.addEventListener('dblclick', onDoubleClick);
    window.addEventListener('mousemove', onMouseMove);
    window.addEventListener('mouseup', onMouseUp);
    window.addEventListener('keydown', onKeyDown);
    return () => {
      root.removeEventListener('mousedown', onMouseDown);
      root.removeEventListener('dblclick', onDoubleClick);
      window.removeEventListener('mousemove', onMouseMove);
      window.removeEventListener('mouseup', onMouseUp);
      window.removeEventListener('keydown', onKeyDown);
    };
  }, []);

  const shown = region !== null && region.width > 0 && region.height > 0 ? region : null;
  const css = shown === null ? null : regionToCss(shown, display.scaleFactor);
  return (
    <div ref={rootRef} className="scroll-capture-selector" data-selector-kind={kind} style={rootStyle}>
      {previewUrl !== null && <img src={previewUrl} alt="" draggable={false} style={previewStyle} />}
      {!dragged && !failed ? <div className="scroll-capture-selector-hint" role="note" style={hintStyle}>{t('scroll_selector_hint')}</div> : null}
      {css !== null && (
        <>
          <div className="scroll-capture-selector-frame" style={{ ...frameStyle, ...css }} />
          <div
            className="scroll-capture-selector-size"
            style={{ ...labelStyle, left: css.left, top: css.top >= 24 ? css.top - 24 : css.top + 4 }}
          >
            {regionSizeLabel(shown)}
          </div>
          {refusal ? (
            <div
              className="scroll-capture-selector-refusal"
              role="alert"
              style={{ ...labelStyle, color: '#ffa198', left: css.left, top: css.top + css.height + 4 }}
            >
              {refusal}
            </div>
          ) : null}
        </>
      )}
    </div>
  );
}
