// The virtualised record list: fixed-height rows so that 100,000 records scroll as lightly as 100,
// one focusable list with the active row announced, thumbnails only for the rows on screen.
import { useVirtualizer } from '@tanstack/react-virtual';
import StarFilled from '@ant-design/icons/es/icons/StarFilled';
import StarOutlined from '@ant-design/icons/es/icons/StarOutlined';
import PushpinFilled from '@ant-design/icons/es/icons/PushpinFilled';
import PushpinOutlined from '@ant-design/icons/es/icons/PushpinOutlined';
import DeleteOutlined from '@ant-design/icons/es/icons/DeleteOutlined';
import FileOutlined from '@ant-design/icons/es/icons/FileOutlined';
import FileTextOutlined from '@ant-design/icons/es/icons/FileTextOutlined';
import { memo, useEffect, useRef, type KeyboardEvent, type RefObject } from 'react';
import dayjs from 'dayjs';
import { useTexts } from '../i18n/catalog';
import type { RowModel } from './sources';
import { useThumbnail, type ThumbnailCache } from './thumbnails';

export const ROW_HEIGHT = 64;
// Rows before the end at which the next page is asked for.
const PREFETCH_ROWS = 20;

export type RowAction = 'favorite' | 'pin' | 'delete' | 'restore';

export interface HistoryListProps {
  rows: readonly RowModel[];
  label: string;
  pinnedIds: ReadonlySet<string>;
  displayIndices: Readonly<Record<string, number>>;
  selectedId: string | null;
  hasMore: boolean;
  loadingMore: boolean;
  thumbnails: ThumbnailCache;
  tagNames: ReadonlyMap<string, string>;
  canDelete: boolean;
  scrollRef: RefObject<HTMLDivElement | null>;
  onSelect(id: string): void;
  onAction(action: RowAction, row: RowModel): void;
  onEndReached(): void;
}

const iconOf = (row: RowModel) => (row.kind === 'path_ref' ? <FileOutlined /> : <FileTextOutlined />);

interface RowProps {
  row: RowModel;
  pinned: boolean;
  displayIndex: number | undefined;
  selected: boolean;
  thumbnails: ThumbnailCache;
  tagNames: ReadonlyMap<string, string>;
  canDelete: boolean;
  top: number;
  onSelect(id: string): void;
  onAction(action: RowAction, row: RowModel): void;
}

const RecordRow = memo(function RecordRow({ row, pinned, displayIndex, selected, thumbnails, tagNames, canDelete, top, onSelect, onAction }: RowProps) {
  const { t, tf } = useTexts();
  const url = useThumbnail(thumbnails, row.thumbnail);
  const text = row.text.trim() === '' && row.kind === 'ocr' ? t('image_without_text') : row.text;
  const tags = row.tagIds.map((id) => tagNames.get(id)).filter((name): name is string => name !== undefined);
  // Row buttons act on their row without moving the list's focus from it.
  const act = (action: RowAction) => (event: React.MouseEvent) => {
    event.stopPropagation();
    onAction(action, row);
  };
  return (
    <div
      id={`record-${row.kind}-${row.id}`}
      role="option"
      aria-selected={selected}
      className={`record-row${selected ? ' record-row-selected' : ''}`}
      style={{ transform: `translateY(${top}px)`, height: ROW_HEIGHT }}
      onClick={() => onSelect(row.id)}
      data-record-id={row.id}
    >
      <div className="record-thumb" aria-hidden="true">
        {url !== null ? <img src={url} alt="" draggable={false} /> : <span className="record-thumb-icon">{iconOf(row)}</span>}
      </div>
      <div className="record-body">
        <div className="record-text">{text}</div>
        <div className="record-meta">
          {displayIndex !== undefined ? <span className="record-index">{tf('display_index', { index: displayIndex })}</span> : null}
          <time dateTime={new Date(row.timestamp).toISOString()}>{dayjs(row.timestamp).format('YYYY-MM-DD HH:mm')}</time>
          {row.detail !== undefined ? <span className="record-detail" title={row.detail}>{row.detail}</span> : null}
          {row.fileStatus === 'missing' ? <span className="record-badge record-badge-warn">{t('file_missing')}</span> : null}
          {row.fileStatus === 'changed' ? <span className="record-badge">{t('file_changed')}</span> : null}
          {row.archived ? <span className="record-badge">{t('archived')}</span> : null}
          {tags.map((name) => (
            <span className="record-tag" key={name}>{name}</span>
          ))}
        </div>
      </div>
      <div className="record-actions">
        <button
          type="button"
          tabIndex={-1}
          className={`record-action${row.favorite ? ' record-action-on' : ''}`}
          aria-label={t(row.favorite ? 'action_unfavorite' : 'action_favorite')}
          title={t(row.favorite ? 'action_unfavorite' : 'action_favorite')}
          aria-pressed={row.favorite}
          onClick={act('favorite')}
        >
          {row.favorite ? <StarFilled /> : <StarOutlined />}
        </button>
        <button
          type="button"
          tabIndex={-1}
          className={`record-action${pinned ? ' record-action-on' : ''}`}
          aria-label={t(pinned ? 'action_unpin' : 'action_pin')}
          title={t(pinned ? 'action_unpin' : 'action_pin')}
          aria-pressed={pinned}
          onClick={act('pin')}
        >
          {pinned ? <PushpinFilled /> : <PushpinOutlined />}
        </button>
        {canDelete ? (
          <button type="button" tabIndex={-1} className="record-action" aria-label={t('action_delete')} title={t('action_delete')} onClick={act('delete')}>
            <DeleteOutlined />
          </button>
        ) : null}
      </div>
    </div>
  );
});

// The index the keyboard moves to from `current` (-1: none) in a list of `count` rows.
export function keyTarget(key: string, current: number, count: number, pageRows: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case 'ArrowDown':
      return Math.min(count - 1, current + 1);
    case 'ArrowUp':
      return current < 0 ? 0 : Math.max(0, current - 1);
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    case 'PageDown':
      return Math.min(count - 1, Math.max(0, current) + pageRows);
    case 'PageUp':
      return Math.max(0, current - pageRows);
    default:
      return null;
  }
}

export default function HistoryList(props: HistoryListProps) {
  const { rows, scrollRef, selectedId, onSelect, onEndReached, hasMore, loadingMore } = props;
  const { t } = useTexts();
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 8,
    getItemKey: (index) => rows[index]?.id ?? index,
    initialRect: { width: 800, height: 600 },
  });
  const items = virtualizer.getVirtualItems();
  const last = items.length > 0 ? items[items.length - 1]!.index : -1;

  const asked = useRef(false);
  useEffect(() => {
    if (!loadingMore) asked.current = false;
  }, [loadingMore]);
  useEffect(() => {
    if (!hasMore || loadingMore || asked.current) return;
    if (rows.length === 0 || last >= rows.length - PREFETCH_ROWS) {
      asked.current = true;
      onEndReached();
    }
  }, [last, rows.length, hasMore, loadingMore, onEndReached]);

  const selectedIndex = selectedId === null ? -1 : rows.findIndex((row) => row.id === selectedId);
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === 'Delete' && selectedIndex >= 0 && props.canDelete) {
      event.preventDefault();
      props.onAction('delete', rows[selectedIndex]!);
      return;
    }
    const pageRows = Math.max(1, Math.floor((scrollRef.current?.clientHeight ?? ROW_HEIGHT * 8) / ROW_HEIGHT) - 1);
    const target = keyTarget(event.key, selectedIndex, rows.length, pageRows);
    if (target === null) return;
    event.preventDefault();
    onSelect(rows[target]!.id);
    virtualizer.scrollToIndex(target, { align: 'auto' });
  };

  const selected = selectedIndex >= 0 ? rows[selectedIndex] : undefined;
  return (
    <div
      ref={scrollRef}
      className="record-list"
      role="listbox"
      aria-label={props.label}
      aria-busy={loadingMore}
      tabIndex={0}
      aria-activedescendant={selected ? `record-${selected.kind}-${selected.id}` : undefined}
      onKeyDown={onKeyDown}
    >
      <div className="record-list-inner" style={{ height: virtualizer.getTotalSize() }}>
        {items.map((item) => {
          const row = rows[item.index]!;
          return (
            <RecordRow
              key={row.id}
              row={row}
              top={item.start}
              pinned={props.pinnedIds.has(row.id)}
              displayIndex={props.displayIndices[row.id]}
              selected={row.id === selectedId}
              thumbnails={props.thumbnails}
              tagNames={props.tagNames}
              canDelete={props.canDelete}
              onSelect={onSelect}
              onAction={props.onAction}
            />
          );
        })}
      </div>
      {loadingMore ? <div className="record-list-more" role="status">{t('list_loading_more')}</div> : null}
    </div>
  );
}
