// The image at full size: fitted at first, zoomed with the wheel or the buttons around the pointer,
// moved by dragging, with the annotations drawn over it. The object URL lives as long as the
// image is shown.
import Button from 'antd/es/button';
import ZoomInOutlined from '@ant-design/icons/es/icons/ZoomInOutlined';
import ZoomOutOutlined from '@ant-design/icons/es/icons/ZoomOutOutlined';
import ExpandOutlined from '@ant-design/icons/es/icons/ExpandOutlined';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent, type WheelEvent } from 'react';
import { useTexts } from '../i18n/catalog';
import { clampPan, fitView, zoomAt, ZOOM_STEP, type Shape, type Size, type View } from './logic';

export interface ImageViewerProps {
  // Reads the image's bytes; called again when it changes.
  read: (() => Promise<Uint8Array>) | null;
  alt: string;
  // Annotations in the source image's pixels, and that image's size.
  shapes?: readonly Shape[] | undefined;
  shapesSize?: Size | undefined;
  onError(error: unknown): void;
}

// An object URL for bytes read by `read`, revoked when the image changes or the viewer goes away.
// 'failed' when the bytes could not be read (the error went to `onError`).
export function useObjectUrl(read: (() => Promise<Uint8Array>) | null, onError: (error: unknown) => void): string | 'failed' | null {
  const [url, setUrl] = useState<string | 'failed' | null>(null);
  const errorRef = useRef(onError);
  errorRef.current = onError;
  useEffect(() => {
    if (read === null) return undefined;
    let live = true;
    let made: string | null = null;
    read().then((bytes) => {
      if (!live) return;
      made = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>]));
      setUrl(made);
    }, (error: unknown) => {
      if (!live) return;
      setUrl('failed');
      errorRef.current(error);
    });
    return () => {
      live = false;
      setUrl(null);
      if (made !== null) URL.revokeObjectURL(made);
    };
  }, [read]);
  return url;
}

function ShapeView({ shape }: { shape: Shape }) {
  switch (shape.type) {
    case 'rect':
      return <rect x={shape.x} y={shape.y} width={shape.width} height={shape.height} fill="none" stroke={shape.color} strokeWidth={shape.strokeWidth} />;
    case 'ellipse':
      return (
        <ellipse cx={shape.x + shape.width / 2} cy={shape.y + shape.height / 2} rx={Math.abs(shape.width / 2)} ry={Math.abs(shape.height / 2)}
          fill="none" stroke={shape.color} strokeWidth={shape.strokeWidth} />
      );
    case 'line':
      return <line x1={shape.x1} y1={shape.y1} x2={shape.x2} y2={shape.y2} stroke={shape.color} strokeWidth={shape.strokeWidth} strokeLinecap="round" />;
    case 'arrow': {
      // The head is drawn as its own triangle in the arrow's colour (markers cannot take it everywhere).
      const angle = Math.atan2(shape.y2 - shape.y1, shape.x2 - shape.x1);
      const size = Math.max(12, shape.strokeWidth * 4);
      const corner = (turn: number) => `${shape.x2 - size * Math.cos(angle + turn)},${shape.y2 - size * Math.sin(angle + turn)}`;
      const base = { x: shape.x2 - size * 0.8 * Math.cos(angle), y: shape.y2 - size * 0.8 * Math.sin(angle) };
      return (
        <g>
          <line x1={shape.x1} y1={shape.y1} x2={base.x} y2={base.y} stroke={shape.color} strokeWidth={shape.strokeWidth} strokeLinecap="round" />
          <polygon points={`${shape.x2},${shape.y2} ${corner(0.45)} ${corner(-0.45)}`} fill={shape.color} />
        </g>
      );
    }
    case 'pen':
      return <polyline points={shape.points.map((p) => `${p[0]},${p[1]}`).join(' ')} fill="none" stroke={shape.color} strokeWidth={shape.strokeWidth} strokeLinecap="round" strokeLinejoin="round" />;
    case 'text':
      return <text x={shape.x} y={shape.y} fill={shape.color} fontSize={shape.fontSize}>{shape.text}</text>;
  }
}

export default function ImageViewer({ read, alt, shapes, shapesSize, onError }: ImageViewerProps) {
  const { t } = useTexts();
  const loaded = useObjectUrl(read, onError);
  const url = loaded === 'failed' ? null : loaded;
  const frame = useRef<HTMLDivElement | null>(null);
  // The size of the image at `url`, kept with the URL it was read from: a size read for another URL
  // counts as none. (Clearing it in an effect after a new URL raced the image's load event, which
  // can come first, and left a loaded image hidden for good.)
  const [measured, setMeasured] = useState<{ url: string; size: Size } | null>(null);
  const natural = useMemo<Size>(
    () => (measured !== null && measured.url === url ? measured.size : { width: 0, height: 0 }),
    [measured, url],
  );
  const measure = useCallback((image: HTMLImageElement | null) => {
    if (image === null || !image.complete || image.naturalWidth === 0 || url === null) return;
    const size = { width: image.naturalWidth, height: image.naturalHeight };
    setMeasured((before) => (before !== null && before.url === url && before.size.width === size.width && before.size.height === size.height ? before : { url, size }));
  }, [url]);
  const [viewport, setViewport] = useState<Size>({ width: 0, height: 0 });
  const [view, setView] = useState<View>({ zoom: 1, x: 0, y: 0 });
  const drag = useRef<{ id: number; x: number; y: number; view: View } | null>(null);

  useLayoutEffect(() => {
    const element = frame.current;
    if (!element) return undefined;
    const measure = () => setViewport({ width: element.clientWidth, height: element.clientHeight });
    measure();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    observer?.observe(element);
    return () => observer?.disconnect();
  }, []);

  // A new image, or a resized viewport, starts fitted.
  useEffect(() => {
    setView(fitView(natural, viewport));
  }, [natural, viewport]);

  const zoomBy = useCallback((factor: number, focus = { x: 0, y: 0 }) => {
    setView((before) => zoomAt(before, before.zoom * factor, focus, natural, viewport));
  }, [natural, viewport]);

  const onWheel = (event: WheelEvent<HTMLDivElement>) => {
    if (natural.width === 0) return;
    const box = event.currentTarget.getBoundingClientRect();
    const focus = { x: event.clientX - box.left - box.width / 2, y: event.clientY - box.top - box.height / 2 };
    zoomBy(event.deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP, focus);
  };
  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    drag.current = { id: event.pointerId, x: event.clientX, y: event.clientY, view };
    event.currentTarget.setPointerCapture?.(event.pointerId);
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const start = drag.current;
    if (!start || start.id !== event.pointerId) return;
    setView(clampPan({ ...start.view, x: start.view.x + event.clientX - start.x, y: start.view.y + event.clientY - start.y }, natural, viewport));
  };
  const endDrag = () => {
    drag.current = null;
  };
  // Keys on the focused image: + and - zoom, 0 fits, the arrow keys with Shift move it (plain
  // arrows are left to the drawer's previous and next).
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const pan = (dx: number, dy: number) => setView((before) => clampPan({ ...before, x: before.x + dx, y: before.y + dy }, natural, viewport));
    if (event.key === '+' || event.key === '=') zoomBy(ZOOM_STEP);
    else if (event.key === '-') zoomBy(1 / ZOOM_STEP);
    else if (event.key === '0') setView(fitView(natural, viewport));
    else if (event.shiftKey && event.key === 'ArrowLeft') pan(48, 0);
    else if (event.shiftKey && event.key === 'ArrowRight') pan(-48, 0);
    else if (event.shiftKey && event.key === 'ArrowUp') pan(0, 48);
    else if (event.shiftKey && event.key === 'ArrowDown') pan(0, -48);
    else return;
    event.preventDefault();
    event.stopPropagation();
  };

  const width = natural.width * view.zoom;
  const height = natural.height * view.zoom;
  const placed = {
    width,
    height,
    left: viewport.width / 2 + view.x - width / 2,
    top: viewport.height / 2 + view.y - height / 2,
  };
  const sourceSize = shapesSize ?? natural;
  return (
    <div className="drawer-image">
      <div className="drawer-image-tools" role="toolbar" aria-label={t('drawer_image_tools')}>
        <Button size="small" icon={<ZoomOutOutlined />} aria-label={t('drawer_zoom_out')} title={t('drawer_zoom_out')} onClick={() => zoomBy(1 / ZOOM_STEP)} />
        <span className="drawer-zoom" aria-live="polite">{`${Math.round(view.zoom * 100)}%`}</span>
        <Button size="small" icon={<ZoomInOutlined />} aria-label={t('drawer_zoom_in')} title={t('drawer_zoom_in')} onClick={() => zoomBy(ZOOM_STEP)} />
        <Button size="small" icon={<ExpandOutlined />} aria-label={t('drawer_zoom_fit')} title={t('drawer_zoom_fit')} onClick={() => setView(fitView(natural, viewport))} />
      </div>
      <div
        ref={frame}
        className="drawer-image-frame"
        tabIndex={0}
        role="img"
        aria-label={alt}
        onWheel={onWheel}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
        onKeyDown={onKeyDown}
      >
        {url !== null ? (
          <>
            <img
              // An image already decoded when it is put in place fires no load event.
              ref={measure}
              src={url}
              alt=""
              draggable={false}
              style={natural.width > 0 ? { position: 'absolute', ...placed } : { visibility: 'hidden' }}
              onLoad={(event) => measure(event.currentTarget)}
            />
            {shapes && shapes.length > 0 && natural.width > 0 && sourceSize.width > 0 ? (
              <svg
                className="drawer-annotations"
                style={{ position: 'absolute', ...placed }}
                viewBox={`0 0 ${sourceSize.width} ${sourceSize.height}`}
                preserveAspectRatio="none"
                aria-hidden="true"
              >
                {shapes.map((shape, i) => <ShapeView key={i} shape={shape} />)}
              </svg>
            ) : null}
          </>
        ) : loaded === 'failed' ? (
          <div className="drawer-image-loading">{t('drawer_no_image')}</div>
        ) : (
          <div className="drawer-image-loading" role="status">{t('view_loading')}</div>
        )}
      </div>
    </div>
  );
}
