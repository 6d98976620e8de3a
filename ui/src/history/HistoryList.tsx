// The virtualised record list: fixed-height rows so that 100,000 records scroll as lightly as 100,
// one focusable list with the active row announced, thumbnails only for the rows on screen. What is
// selected, and what the mouse and keys do to it, comes from `useRecordDragSelection`.
import { useVirtualizer } from '@tanstack/react-virtual';
import Tag from 'antd/es/tag';
import { createContext, memo, useContext, useEffect, useLayoutEffect, useMemo, useRef, type KeyboardEvent, type MouseEvent, type ReactElement, type ReactNode, type RefObject } from 'react';
import { useTexts, type Texts } from '../i18n/catalog';
import type { SelectionState } from './selectionModel';
import type { RowModel } from '../records/sources';
import type { DragFeedback } from './useRecordDragSelection';
import { useThumbnail, type ThumbnailCache } from './thumbnails';
import { privateRowText, useMaskedPreviews, usePrivacyDisplay } from '../records/privateRows';
import { installRowIconStyles, rowIconClass, type RowIconName } from './rowIcons';
import { ROW_HEIGHT, rowBadges, rowMainText, rowTime, shownTagIds } from './rowText';

export { ROW_HEIGHT, rowTime } from './rowText';
// Rows before the end at which the next page is asked for.
const PREFETCH_ROWS = 20;

export type RowAction = 'favorite' | 'pin' | 'delete' | 'restore';

export { keyTarget } from './selectionModel';

// Marks a row shows after its badges, given by a chunk loaded with the page (the received mark of
// LAN sync); null: none.
export type RowMarks = (row: RowModel) => ReactNode;
export const RecordRowMarks = createContext<RowMarks | null>(null);

export interface HistoryListProps {
  rows: readonly RowModel[];
  label: string;
  pinnedIds: ReadonlySet<string>;
  displayIndices: Readonly<Record<string, number>>;
  selection: SelectionState;
  // The rubber band or the landing place of a dragged pin.
  feedback: DragFeedback | null;
  // Pinned rows show a handle to drag them to a new place.
  canReorderPins: boolean;
  hasMore: boolean;
  loadingMore: boolean;
  thumbnails: ThumbnailCache;
  tagNames: ReadonlyMap<string, string>;
  canDelete: boolean;
  scrollRef: RefObject<HTMLDivElement | null>;
  onRowClick(event: MouseEvent, id: string): void;
  onRowDoubleClick(id: string): void;
  onListMouseDown(event: MouseEvent<HTMLElement>): void;
  // Returns the index of the row to bring into view.
  onListKeyDown(event: KeyboardEvent<HTMLElement>): number | null;
  onAction(action: RowAction, row: RowModel): void;
  onEndReached(): void;
}

installRowIconStyles();
function rowIcon(name: RowIconName): ReactElement {
  return <span role="img" aria-hidden="true" className={rowIconClass(name)} />;
}
const ICONS: Readonly<Record<RowIconName, ReactElement>> = {
  starFilled: rowIcon('starFilled'),
  starOutlined: rowIcon('starOutlined'),
  pinFilled: rowIcon('pinFilled'),
  pinOutlined: rowIcon('pinOutlined'),
  delete: rowIcon('delete'),
  file: rowIcon('file'),
  fileText: rowIcon('fileText'),
  holder: rowIcon('holder'),
};

const iconOf = (row: RowModel) => (row.kind === 'path_ref' ? ICONS.file : ICONS.fileText);

interface RowProps {
  row: RowModel;
  pinned: boolean;
  displayIndex: number | undefined;
  selected: boolean;
  focused: boolean;
  // The row whose buttons Tab reaches: the focused one (the first while none is).
  tabbable: boolean;
  // The list has pins to reorder; this row is one of them.
  reorderable: boolean;
  draggable: boolean;
  thumbnails: ThumbnailCache;
  tagNames: ReadonlyMap<string, string>;
  canDelete: boolean;
  top: number;
  // The list's texts, handed down so that rows do not each read the language.
  texts: Texts;
  marks: RowMarks | null;
  // A private row's text as shown: its masked text, or null for the concealed line; undefined
  // for a row that is not private.
  privateText: string | null | undefined;
  // Private records in "full" mode show nothing of their content, their picture included.
  concealAll: boolean;
  onClick(event: MouseEvent, id: string): void;
  onDoubleClick(id: string): void;
  onAction(action: RowAction, row: RowModel): void;
}

const RecordRow = memo(function RecordRow({ row, pinned, displayIndex, selected, focused, tabbable, reorderable, draggable, thumbnails, tagNames, canDelete, top, texts, marks, privateText, concealAll, onClick, onDoubleClick, onAction }: RowProps) {
  const { t, tf } = texts;
  const time = rowTime(row.timestamp);
  const isPrivate = privateText !== undefined;
  const hidePicture = isPrivate && concealAll;
  const url = useThumbnail(thumbnails, hidePicture ? undefined : row.thumbnail);
  const text = rowMainText(row, privateText, t);
  // A file path is the record's content too.
  const detail = isPrivate ? undefined : row.detail;
  const tags = shownTagIds(row).map((id) => tagNames.get(id)).filter((name): name is string => name !== undefined);
  // Row buttons act on their row without moving the list's focus from it.
  const act = (action: RowAction) => (event: MouseEvent) => {
    event.stopPropagation();
    onAction(action, row);
  };
  const tabIndex = tabbable ? 0 : -1;
  return (
    <div
      id={`record-${row.kind}-${row.id}`}
      role="option"
      aria-selected={selected}
      className={`record-row${selected ? ' record-row-selected' : ''}${focused ? ' record-row-focused' : ''}`}
      style={{ transform: `translateY(${top}px)`, height: ROW_HEIGHT }}
      onClick={(event) => onClick(event, row.id)}
      onDoubleClick={() => onDoubleClick(row.id)}
      data-record-id={row.id}
    >
      <div className="record-thumb" aria-hidden="true">
        {url !== null ? <img src={url} alt="" draggable={false} /> : <span className="record-thumb-icon">{iconOf(row)}</span>}
      </div>
      <div className="record-body">
        <div className={`record-text${isPrivate && privateText === null ? ' record-text-concealed' : ''}`}>{text}</div>
        <div className="record-meta">
          {/* Pinned and other records are numbered apart (each from 1 at its part's end): a pinned
              row says so, so no two rows read the same. */}
          {displayIndex !== undefined ? <span className="record-index">{tf(pinned ? 'display_index_pinned' : 'display_index', { index: displayIndex })}</span> : null}
          <time dateTime={time.iso}>{time.text}</time>
          {detail !== undefined ? <span className="record-detail" title={detail}>{detail}</span> : null}
          {rowBadges(row).map((badge) => <span key={badge.text} className={badge.className}>{t(badge.text)}</span>)}
          {marks?.(row) ?? null}
          {tags.map((name) => (
            <Tag className="record-tag" variant="filled" key={name}>{name}</Tag>
          ))}
        </div>
      </div>
      <div className="record-actions">
        <button
          type="button"
          tabIndex={tabIndex}
          className={`record-action${row.favorite ? ' record-action-on' : ''}`}
          aria-label={t(row.favorite ? 'action_unfavorite' : 'action_favorite')}
          title={t(row.favorite ? 'action_unfavorite' : 'action_favorite')}
          aria-pressed={row.favorite}
          onClick={act('favorite')}
        >
          {row.favorite ? ICONS.starFilled : ICONS.starOutlined}
        </button>
        <button
          type="button"
          tabIndex={tabIndex}
          className={`record-action${pinned ? ' record-action-on' : ''}`}
          aria-label={t(pinned ? 'action_unpin' : 'action_pin')}
          title={t(pinned ? 'action_unpin' : 'action_pin')}
          aria-pressed={pinned}
          onClick={act('pin')}
        >
          {pinned ? ICONS.pinFilled : ICONS.pinOutlined}
        </button>
        {canDelete ? (
          <button type="button" tabIndex={tabIndex} className="record-action" aria-label={t('action_delete')} title={t('action_delete')} onClick={act('delete')}>
            {ICONS.delete}
          </button>
        ) : null}
        {/* Pinned rows are moved by this handle (or Alt+Up/Down); the others keep its place free so the columns line up. */}
        {reorderable ? (
          <span className="record-pin-handle" data-pin-handle={draggable ? row.id : undefined} title={draggable ? t('pin_drag_handle') : undefined} aria-hidden="true">
            {draggable ? ICONS.holder : null}
          </span>
        ) : null}
      </div>
    </div>
  );
});

export default function HistoryList(props: HistoryListProps) {
  const { rows, scrollRef, selection, onEndReached, hasMore, loadingMore, feedback } = props;
  const texts = useTexts();
  const { t } = texts;
  const marks = useContext(RecordRowMarks);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    // The rows are drawn within the scroll event itself, so rows beyond the edges only cost: a few
    // for the keyboard and for a screen reader's neighbours.
    overscan: 3,
    getItemKey: (index) => rows[index]?.id ?? index,
    initialRect: { width: 800, height: 600 },
  });
  const items = virtualizer.getVirtualItems();
  const last = items.length > 0 ? items[items.length - 1]!.index : -1;
  const privacyMode = usePrivacyDisplay();
  const shownRows = useMemo(() => items.map((item) => rows[item.index]).filter((row): row is RowModel => row !== undefined), [items, rows]);
  const previews = useMaskedPreviews(shownRows, privacyMode);

  const asked = useRef(false);
  // A page that answers before its loading state was drawn never shows `loadingMore`; its rows
  // arriving must allow the next request too, or the list stops growing.
  useEffect(() => {
    if (!loadingMore) asked.current = false;
  }, [loadingMore, rows]);
  // Asked in the commit that drew the rows near the end (while scrolling, within the scroll event),
  // not after the paint that follows.
  useLayoutEffect(() => {
    if (!hasMore || loadingMore || asked.current) return;
    // The owner asks for the first page itself when the list (re)starts; asking here too would
    // send the same request twice.
    if (rows.length > 0 && last >= rows.length - PREFETCH_ROWS) {
      asked.current = true;
      onEndReached();
    }
  }, [last, rows.length, hasMore, loadingMore, onEndReached]);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    // Keys on a row's button are the button's (Enter and Space press it).
    if (event.target !== event.currentTarget) return;
    const target = props.onListKeyDown(event);
    if (target !== null) virtualizer.scrollToIndex(target, { align: 'auto' });
  };

  const focused = selection.focus === null ? undefined : rows.find((row) => row.id === selection.focus);
  const tabbableId = focused?.id ?? rows[0]?.id;
  return (
    <>
      <div
        ref={scrollRef}
        className="record-list"
        role="listbox"
        aria-label={props.label}
        aria-busy={loadingMore}
        aria-multiselectable="true"
        tabIndex={0}
        aria-activedescendant={focused ? `record-${focused.kind}-${focused.id}` : undefined}
        onKeyDown={onKeyDown}
        onMouseDown={props.onListMouseDown}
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
                selected={selection.selected.has(row.id)}
                focused={row.id === selection.focus}
                tabbable={row.id === tabbableId}
                reorderable={props.canReorderPins}
                draggable={props.canReorderPins && props.pinnedIds.has(row.id)}
                thumbnails={props.thumbnails}
                tagNames={props.tagNames}
                canDelete={props.canDelete}
                texts={texts}
                marks={marks}
                privateText={privateRowText(row, privacyMode, previews)}
                concealAll={privacyMode === 'full'}
                onClick={props.onRowClick}
                onDoubleClick={props.onRowDoubleClick}
                onAction={props.onAction}
              />
            );
          })}
          {feedback?.type === 'band' ? (
            <div className="record-band" aria-hidden="true" style={{ top: feedback.top, height: feedback.height }} />
          ) : null}
          {feedback?.type === 'pin' ? (
            // Above the row it lands on when moving up, below it when moving down.
            <div className="record-pin-drop" aria-hidden="true"
              style={{ top: (feedback.index + (feedback.index > rows.findIndex((row) => row.id === feedback.id) ? 1 : 0)) * ROW_HEIGHT }} />
          ) : null}
        </div>
        {loadingMore ? <div className="record-list-more" role="status">{t('list_loading_more')}</div> : null}
      </div>
      {/* Ant Design adds a Tag's style sheet when the first Tag mounts and takes it out when the last
          one goes; rows with tags come and go while scrolling, and each such change of the window's
          style sheets restyled every element of the window. One Tag, never shown, keeps it for the
          list's life. */}
      <div hidden>
        <Tag variant="filled" />
      </div>
    </>
  );
}
