// The pages of a project as a virtualised column of thumbnails: only the rows in view (and a few
// beyond) exist, and only a row that stays a moment asks the native side for its thumbnail, so a
// long document renders only what is looked at. Each image's object URL lives while its row does.
import { useVirtualizer } from '@tanstack/react-virtual';
import { memo, useEffect, useRef, useState } from 'react';
import { THUMBNAIL_DELAY_MS, useThumbnail, type ThumbnailCache } from '../history/card';
import { useClient } from '../client/context';
import { pdfThumbnailView, type PdfPageState, type PdfPagesState } from '../client/pdf';
import { isRenderStopped } from './logic';
import { useTexts } from '../i18n/catalog';

export const THUMBNAIL_ROW_HEIGHT = 168;

interface RowProps {
  projectId: string;
  pageIndex: number;
  top: number;
  current: boolean;
  // The page's stored state; undefined for a page never saved or marked.
  state: PdfPageState | undefined;
  // While the view is hidden the row keeps its place but lets its image go.
  visible: boolean;
  cache: ThumbnailCache;
  onChoose(pageIndex: number): void;
  onError(error: unknown): void;
}

const PdfThumbnailRow = memo(function PdfThumbnailRow({ projectId, pageIndex, top, current, state, visible, cache, onChoose, onError }: RowProps) {
  const client = useClient();
  const { t, tf } = useTexts();
  const [path, setPath] = useState<string | null>(null);
  const errorRef = useRef(onError);
  errorRef.current = onError;
  useEffect(() => {
    let live = true;
    // Asked for and not answered yet: a row that leaves the column stops its drawing.
    let waiting = false;
    const view = pdfThumbnailView(pageIndex);
    const timer = setTimeout(() => {
      waiting = true;
      client.pdfThumbnail(projectId, pageIndex, view).then((image) => {
        if (live) setPath(image.path);
      }, (error: unknown) => {
        if (live && !isRenderStopped(error)) errorRef.current(error);
      }).finally(() => {
        waiting = false;
      });
    }, THUMBNAIL_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
      if (waiting) client.pdfCancelRenders(projectId, view).catch(() => {});
    };
  }, [client, projectId, pageIndex]);
  const url = useThumbnail(cache, path === null || !visible ? undefined : { path });
  const label = tf('pdf_page_label', { page: pageIndex + 1 });
  const status = state === undefined ? 'none' : state.status;
  const said = state === undefined ? null
    : state.status === 'failed' ? t('pdf_status_failed')
    : state.has_text ? t('pdf_status_done')
    : null;
  return (
    <button
      type="button"
      className={`pdf-thumbnail${current ? ' pdf-thumbnail-current' : ''}`}
      data-page-index={pageIndex}
      data-status={status}
      data-has-text={state?.has_text === true ? 'true' : 'false'}
      data-verified={state?.verified === true ? 'true' : 'false'}
      aria-current={current ? 'page' : undefined}
      aria-label={label}
      style={{ transform: `translateY(${top}px)`, height: THUMBNAIL_ROW_HEIGHT }}
      onClick={() => onChoose(pageIndex)}
    >
      <span className="pdf-thumbnail-frame">
        {url !== null ? <img className="pdf-thumbnail-image" src={url} alt="" draggable={false} /> : null}
      </span>
      <span className="pdf-thumbnail-number">
        {pageIndex + 1}
        {said !== null ? <span className={`pdf-thumbnail-state pdf-thumbnail-state-${status}`} title={said} aria-label={said} /> : null}
        {state?.verified === true ? <span className="pdf-thumbnail-verified" title={t('pdf_verified')} aria-label={t('pdf_verified')}>✓</span> : null}
      </span>
    </button>
  );
});

export interface PdfThumbnailsProps {
  projectId: string;
  pageCount: number;
  current: number;
  // Changes when the column must bring `current` into view (a jump from the outline).
  revealSerial: number;
  // The stored page states; null until they are read.
  states: PdfPagesState | null;
  visible: boolean;
  cache: ThumbnailCache;
  onChoose(pageIndex: number): void;
  onError(error: unknown): void;
}

export default function PdfThumbnails({ projectId, pageCount, current, revealSerial, states, visible, cache, onChoose, onError }: PdfThumbnailsProps) {
  const { t } = useTexts();
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const virtualizer = useVirtualizer({
    count: pageCount,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => THUMBNAIL_ROW_HEIGHT,
    overscan: 2,
    initialRect: { width: 160, height: 600 },
  });
  const currentRef = useRef(current);
  currentRef.current = current;
  useEffect(() => {
    if (revealSerial > 0) virtualizer.scrollToIndex(currentRef.current, { align: 'auto' });
  }, [revealSerial, virtualizer]);
  return (
    <div ref={scrollRef} className="pdf-thumbnails" role="navigation" aria-label={t('pdf_thumbnails')}>
      <div className="pdf-thumbnails-inner" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => (
          <PdfThumbnailRow
            key={item.index}
            projectId={projectId}
            pageIndex={item.index}
            top={item.start}
            current={item.index === current}
            state={states?.[String(item.index)]}
            visible={visible}
            cache={cache}
            onChoose={onChoose}
            onError={onError}
          />
        ))}
      </div>
    </div>
  );
}
