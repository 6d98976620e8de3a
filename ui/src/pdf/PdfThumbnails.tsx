// The pages of a project as a virtualised column of thumbnails: only the rows in view (and a few
// beyond) exist, and only a row that stays a moment asks the native side for its thumbnail, so a
// long document renders only what is looked at. Each image's object URL lives while its row does.
import { useVirtualizer } from '@tanstack/react-virtual';
import { memo, useEffect, useRef, useState } from 'react';
import { THUMBNAIL_DELAY_MS, useThumbnail, type ThumbnailCache } from '../chunks/card';
import { useClient } from '../client/context';
import { useTexts } from '../i18n/catalog';

export const THUMBNAIL_ROW_HEIGHT = 168;

interface RowProps {
  projectId: string;
  pageIndex: number;
  top: number;
  current: boolean;
  // While the view is hidden the row keeps its place but lets its image go.
  visible: boolean;
  cache: ThumbnailCache;
  onChoose(pageIndex: number): void;
  onError(error: unknown): void;
}

const PdfThumbnailRow = memo(function PdfThumbnailRow({ projectId, pageIndex, top, current, visible, cache, onChoose, onError }: RowProps) {
  const client = useClient();
  const { tf } = useTexts();
  const [path, setPath] = useState<string | null>(null);
  const errorRef = useRef(onError);
  errorRef.current = onError;
  useEffect(() => {
    let live = true;
    const timer = setTimeout(() => {
      client.pdfThumbnail(projectId, pageIndex).then((image) => {
        if (live) setPath(image.path);
      }, (error: unknown) => {
        if (live) errorRef.current(error);
      });
    }, THUMBNAIL_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [client, projectId, pageIndex]);
  const url = useThumbnail(cache, path === null || !visible ? undefined : { path });
  const label = tf('pdf_page_label', { page: pageIndex + 1 });
  return (
    <button
      type="button"
      className={`pdf-thumbnail${current ? ' pdf-thumbnail-current' : ''}`}
      data-page-index={pageIndex}
      aria-current={current ? 'page' : undefined}
      aria-label={label}
      style={{ transform: `translateY(${top}px)`, height: THUMBNAIL_ROW_HEIGHT }}
      onClick={() => onChoose(pageIndex)}
    >
      <span className="pdf-thumbnail-frame">
        {url !== null ? <img className="pdf-thumbnail-image" src={url} alt="" draggable={false} /> : null}
      </span>
      <span className="pdf-thumbnail-number">{pageIndex + 1}</span>
    </button>
  );
});

export interface PdfThumbnailsProps {
  projectId: string;
  pageCount: number;
  current: number;
  // Changes when the column must bring `current` into view (a jump from the outline).
  revealSerial: number;
  visible: boolean;
  cache: ThumbnailCache;
  onChoose(pageIndex: number): void;
  onError(error: unknown): void;
}

export default function PdfThumbnails({ projectId, pageCount, current, revealSerial, visible, cache, onChoose, onError }: PdfThumbnailsProps) {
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
