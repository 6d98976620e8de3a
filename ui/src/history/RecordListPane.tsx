// One record list of the History view (images, snippets or files) with its search, tag filter and
// switches. The pane keeps its list, filters and scroll position while it is hidden.
import Select from 'antd/es/select';
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useClient } from '../client/context';
import type { RecordKind, TagFilterScope } from '../client/types';
import type { CollectedRecordsPromoted } from '../client/clipboardFlows';
import { useTexts, type Texts } from '../i18n/catalog';
import InlineNotice, { noticeText, useNotice } from '../views/InlineNotice';
import HistoryList, { ROW_HEIGHT, type RowAction } from './HistoryList';
import { hasMore, updateItems } from './pagedList';
import { RecordSwitch, TagFilter, useFilterTags, useNewRecords } from './recordToolbar';
import { normaliseSearch } from '../records/search';
import SearchInput from './SearchInput';
import { fetchPage, listQuery, NO_FILTERS, rowModel, type Filters, type ListRecord, type ListScope, type RowModel } from '../records/sources';
import { needsConfirmation, runRecordAction, type ActionContext, type ActionOptions, type RecordAction } from './recordActions';
import { reorderWithin } from './selectionModel';
import { listDragProps, useRecordDragSelection } from './useRecordDragSelection';
import { ConfirmDelete, HistoryToolbar, useStableHistoryToolbar, type PendingConfirm, type ToolbarExtraContext } from './useStableHistoryToolbar';
import { tagName } from '../records/tags';
import { applyTagResults } from '../tags/logic';
import { useRecordOpener } from '../records/opener';
import { groupMonths } from '../content/archiveMonths';
import { ThumbnailCache } from './thumbnails';
import { reloadLoaded, useRecordsChangedRefresh } from './staleRefresh';
import { usePagedList } from './usePagedList';
import { useShown } from '../views/visibility';
import NewSnippetButton from '../snippets/NewSnippet';

const ALL_MONTHS = '';

export function tagScope(scope: ListScope, filters: Filters): TagFilterScope {
  if (scope === 'favorites') return 'favorites';
  if (scope === 'archive') return 'archive';
  if (filters.includeArchived) return filters.onlyFavorites ? 'favorites' : 'all';
  return filters.onlyFavorites ? 'active_favorites' : 'active';
}

export interface RecordListPaneProps {
  scope?: ListScope;
  kind: RecordKind;
  label: string;
  // Told after records left the list by an action of its own (returned from the archive).
  onRecordsChanged?(): void;
  // Enter or a double click on a row; nothing happens when no one listens.
  onOpenRecord?(record: ListRecord): void;
  // Further buttons of the selection toolbar (tags, groups), given the selected rows.
  toolbarExtra?(context: ToolbarExtraContext): ReactNode;
}

const NO_ROWS: readonly RowModel[] = [];

interface FilterBarProps {
  scope: ListScope;
  texts: Texts;
  // The search as typed, once the person paused.
  onSearchText(text: string): void;
  month: string | undefined;
  months: ReadonlyArray<{ month: string; count: number }>;
  onMonth(month: string | undefined): void;
  filters: Filters;
  onFilter<K extends keyof Filters>(key: K, value: Filters[K]): void;
  tagOptions: ReadonlyArray<{ value: string; label: string }>;
  // The line with the list's total; empty before the first page.
  totalText: string;
  // An action of the list itself, before the search (writing a new snippet).
  lead?: ReactNode;
}

// The search, filters and total above the list. Its Ant Design controls are drawn again only when
// what they show changes: a page of rows arriving or the list's loading state leave them as they are,
// and a key typed into the search draws the search box alone.
const FilterBar = memo(function FilterBar({ scope, texts, onSearchText, month, months, onMonth, filters, onFilter, tagOptions, totalText, lead }: FilterBarProps) {
  const { t, tf } = texts;
  return (
    <div className="record-toolbar">
      {lead}
      <SearchInput placeholder={t('search_placeholder')} ariaLabel={t('search_label')} onSearch={onSearchText} />
      {scope === 'archive' ? (
        <Select<string>
          className="record-month"
          popupMatchSelectWidth={false}
          aria-label={t('archive_month_label')}
          value={month ?? ALL_MONTHS}
          options={[
            { value: ALL_MONTHS, label: t('archive_all_months') },
            ...groupMonths(months, texts.language, (name, count) => tf('archive_month_option', { month: name, count })),
          ]}
          onChange={(value) => onMonth(value === ALL_MONTHS ? undefined : value)}
        />
      ) : null}
      <TagFilter value={filters.tagIds} options={tagOptions} onChange={(value) => onFilter('tagIds', value)} />
      {scope === 'active' ? (
        <>
          <RecordSwitch checked={filters.includeArchived} label={t('include_archived')} onChange={(on) => onFilter('includeArchived', on)} />
          <RecordSwitch checked={filters.onlyFavorites} label={t('only_favorites')} onChange={(on) => onFilter('onlyFavorites', on)} />
          <RecordSwitch checked={filters.groupsOnly} label={t('groups_only')} onChange={(on) => onFilter('groupsOnly', on)} />
        </>
      ) : null}
      <span className="record-total" aria-live="polite">{totalText}</span>
    </div>
  );
});

// The settings key that lets a kind's records be deleted together with their files.
const DELETE_FILES_SETTING: Readonly<Record<RecordKind, string>> = {
  ocr: 'delete_ocr_files_immediately',
  paste: 'delete_paste_files_immediately',
  path_ref: 'delete_path_files_immediately',
};

export default function RecordListPane({ scope = 'active', kind, label, onRecordsChanged, onOpenRecord, toolbarExtra }: RecordListPaneProps) {
  const client = useClient();
  const openRecord = useRecordOpener();
  const texts = useTexts();
  const { t, tf } = texts;
  const [search, setSearch] = useState<string | undefined>(undefined);
  const searchFor = useCallback((text: string) => setSearch(normaliseSearch(text)), []);
  const [filters, setFilters] = useState<Filters>(NO_FILTERS);
  // The archive month shown; undefined: every month.
  const [month, setMonth] = useState<string | undefined>(undefined);
  const [months, setMonths] = useState<ReadonlyArray<{ month: string; count: number }>>([]);
  const query = useMemo(() => listQuery(scope, search, filters, month), [scope, search, filters, month]);
  const pinScope = scope === 'active' ? 'history' : scope;

  const scrollRef = useRef<HTMLDivElement | null>(null);
  // The first page, when the window's first reads have already brought it: the pane is drawn with
  // its rows at once instead of empty first.
  const [opening] = useState(() => client.takeArrived?.((c) => fetchPage(c, scope, kind, query, null)));
  const opened = useRef(opening !== undefined);
  const { list, setList, loading, listRef, generation, loadNext, restart, mergeFirstPage, showFresh } = usePagedList<ListRecord>(scrollRef, opening?.value);
  const [pins, setPins] = useState<ReadonlySet<string>>(new Set());
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState<PendingConfirm | null>(null);
  const [deleteWithFiles, setDeleteWithFiles] = useState(false);
  const thumbnails = useMemo(() => ThumbnailCache.forClient(client), [client]);
  useEffect(() => () => thumbnails.clear(), [thumbnails]);

  const { notice, setNotice, show, showError, closeNotice } = useNotice();

  const loadMore = useCallback(() => {
    loadNext((cursor) => fetchPage(client, scope, kind, query, cursor), (page) => page, showError);
  }, [client, scope, kind, query, showError, loadNext]);

  const reloadPins = useCallback(() => {
    client.queryRecordPins(kind, pinScope).then((list) => setPins(new Set(list.map((pin) => pin.id))), showError);
  }, [client, kind, pinScope, showError]);

  // A new query starts the list over; the list the pane was drawn with is already its first page.
  useEffect(() => {
    if (opened.current) {
      opened.current = false;
      return;
    }
    restart();
    setNotice((now) => (now?.action?.undo === true ? null : now));
    loadMore();
  }, [restart, loadMore, setNotice]);
  useEffect(reloadPins, [reloadPins]);

  // The tags offered by the filter: those the records in scope carry; read again when a tag changes.
  const { filterTags, userTags } = useFilterTags(client, [kind], tagScope(scope, filters), showError);

  // The archive's months with their record counts, newest first.
  useEffect(() => {
    if (scope !== 'archive') return undefined;
    let live = true;
    client.listArchiveMonths().then((all) => {
      if (live) setMonths(kind === 'ocr' ? all.ocr : kind === 'paste' ? all.paste : all.pathRef);
    }, (error: unknown) => {
      if (live) showError(error);
    });
    return () => {
      live = false;
    };
  }, [client, scope, kind, list.total, showError]);

  // New records: read the first page again and merge it, keeping the rows on screen where they are.
  const refreshHead = useCallback(async () => {
    const own = generation.current;
    const page = await fetchPage(client, scope, kind, query, null);
    if (own !== generation.current) return;
    mergeFirstPage(page);
  }, [client, scope, kind, query, generation, mergeFirstPage]);
  // New records are never favourites yet: only the active lists follow the events.
  useNewRecords(client, scope === 'active', [kind], refreshHead, showError);

  // Records changed by a command (here or in another view): the loaded rows are read again, at
  // once while the list is shown, else when it is shown next.
  const shown = useShown();
  // An undo belongs to the list it was offered on: once the list is left (another view shown, or
  // a new query read) the records may have changed, so its notice goes with it.
  const dropUndoNotice = useCallback(() => setNotice((now) => (now?.action?.undo === true ? null : now)), [setNotice]);
  useEffect(() => {
    if (!shown) dropUndoNotice();
  }, [shown, dropUndoNotice]);
  const reloadChanged = useCallback(async () => {
    const before = listRef.current;
    if (!before.started) return;
    const own = generation.current;
    const fresh = await reloadLoaded((cursor) => fetchPage(client, scope, kind, query, cursor), before, () => own === generation.current);
    if (fresh === null) return;
    showFresh(fresh);
  }, [client, scope, kind, query, listRef, generation, showFresh]);
  useRecordsChangedRefresh(client.events, shown, useCallback(() => {
    reloadPins();
    return reloadChanged().catch(showError);
  }, [reloadPins, reloadChanged, showError]), undefined, useCallback((promoted: CollectedRecordsPromoted) => {
    if (promoted.kind !== kind) return false;
    const ids = new Set(promoted.ids);
    return listRef.current.items.some((item) => ids.has(item.id));
  }, [kind, listRef]));

  // Each record's row made once: a new page keeps the rows already drawn as they are (the same
  // objects), so the memoised rows on screen are not drawn again.
  // A snippet's preview is the search's excerpt: its row is made for the search it was read with.
  const rowSearch = query.search;
  const rowCache = useMemo(() => new WeakMap<ListRecord, RowModel>(), [kind, rowSearch]);
  const rows = useMemo(() => list.items.map((record) => {
    let row = rowCache.get(record);
    if (row === undefined) {
      row = rowModel(kind, record, rowSearch);
      rowCache.set(record, row);
    }
    return row;
  }), [list.items, kind, rowCache, rowSearch]);
  // The same map while its names stay the same, so a new page does not draw every row again.
  const tagNamesRef = useRef<ReadonlyMap<string, string>>(new Map());
  const tagNames = useMemo(() => {
    const names = new Map<string, string>();
    for (const row of rows) for (const id of row.tagIds) {
      if (!names.has(id)) {
        const name = tagName(id, userTags, t);
        if (name !== undefined) names.set(id, name);
      }
    }
    const before = tagNamesRef.current;
    if (before.size === names.size && [...names].every(([id, name]) => before.get(id) === name)) return before;
    tagNamesRef.current = names;
    return names;
  }, [rows, userTags, t]);

  // Tag changes answer each record's tag ids: the rows take them where they are.
  const applyTagIds = useCallback((results: ReadonlyArray<{ id: string; tagIds: string[] }>) => {
    setList((before) => ({ ...before, items: applyTagResults(before.items, results) }));
  }, []);
  const startOver = useCallback(() => {
    restart();
    loadMore();
  }, [restart, loadMore]);

  // Whether this kind's records may be deleted with their files; read again when the window
  // comes back to the front, since the setting is changed elsewhere. Unreadable: not offered.
  useEffect(() => {
    let live = true;
    const read = () => client.loadSettings().then((settings) => {
      if (live) setDeleteWithFiles(settings[DELETE_FILES_SETTING[kind]] === true);
    }, () => {
      if (live) setDeleteWithFiles(false);
    });
    void read();
    window.addEventListener('focus', read);
    return () => {
      live = false;
      window.removeEventListener('focus', read);
    };
  }, [client, kind]);

  const actionContext = useMemo<ActionContext>(() => ({
    client,
    kind,
    scope,
    texts,
    includesArchived: filters.includeArchived,
    record: (id) => listRef.current.items.find((item) => item.id === id),
    update: (changed, removedIds) => setList((before) => updateItems(before, changed, removedIds)),
    setPins: (ids) => setPins(new Set(ids)),
    startOver,
    notify: (text, undo) => show('info', text, undo === undefined ? undefined : {
      label: noticeText('action_undo'),
      undo: true,
      run: () => {
        setNotice(null);
        undo().then(() => {
          reloadPins();
          startOver();
          onRecordsChanged?.();
          show('info', noticeText('undo_done'));
        }, showError);
      },
    }),
    fail: showError,
  }), [client, kind, scope, texts, filters.includeArchived, startOver, show, showError, reloadPins, onRecordsChanged, t]);

  const run = useCallback((action: RecordAction, targets: readonly RowModel[], options: ActionOptions = {}) => {
    if (targets.length === 0) return;
    setBusy(true);
    void runRecordAction(actionContext, action, targets, options).finally(() => {
      setBusy(false);
      if (action !== 'favorite' && action !== 'unfavorite' && action !== 'pin') onRecordsChanged?.();
    });
  }, [actionContext, onRecordsChanged]);

  // Actions that cannot be undone ask first.
  const act = useCallback((action: RecordAction, targets: readonly RowModel[]) => {
    if (targets.length === 0) return;
    if (needsConfirmation(kind, action)) setConfirm({ action, rows: targets });
    else run(action, targets);
  }, [kind, run]);

  // The buttons of a row act on that row alone.
  const onAction = useCallback((action: RowAction, row: RowModel) => {
    switch (action) {
      case 'favorite':
        return act(row.favorite ? 'unfavorite' : 'favorite', [row]);
      case 'pin':
        return act(pins.has(row.id) ? 'unpin' : 'pin', [row]);
      case 'delete':
      case 'restore':
        return act(action, [row]);
    }
  }, [act, pins]);

  // Pinned rows head the list; their new order is written, then shown without reading the list again.
  const ids = useMemo(() => rows.map((row) => row.id), [rows]);
  const pinnedHead = useMemo(() => {
    const head: string[] = [];
    for (const id of ids) {
      if (!pins.has(id)) break;
      head.push(id);
    }
    return head;
  }, [ids, pins]);
  const reorderPins = useCallback((order: string[]) => {
    const write = kind === 'ocr' && scope === 'favorites'
      // The image favourites' pins are reordered as a whole set.
      ? client.reorderFavoriteHistoryPins(reorderWithin([...pins], order)).then((list) => list.map((record) => record.id))
      : client.reorderRecordPins(kind, order, pinScope).then((list) => list.map((pin) => pin.id));
    write.then((pinIds) => {
      setPins(new Set(pinIds));
      setList((before) => {
        const byId = new Map(before.items.map((item) => [item.id, item]));
        const moved = new Set(order);
        const head = order.map((id) => byId.get(id)).filter((item): item is ListRecord => item !== undefined);
        return { ...before, items: [...head, ...before.items.filter((item) => !moved.has(item.id))] };
      });
      show('info', noticeText('pins_reordered'));
    }, showError);
  }, [client, kind, scope, pinScope, pins, show, showError, t]);

  const selectedRowsRef = useRef<readonly RowModel[]>([]);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const drag = useRecordDragSelection({
    ids,
    pinnedIds: pinnedHead,
    rowHeight: ROW_HEIGHT,
    scrollRef,
    onOpen: (id) => {
      const record = listRef.current.items.find((item) => item.id === id);
      if (record !== undefined) onOpenRecord?.(record);
      // Inside a view that hosts the record drawer, the drawer walks this list and the list follows it.
      const items = listRef.current.items;
      if (record !== undefined && openRecord !== null) openRecord({
        kind,
        records: items,
        index: items.indexOf(record),
        onIndexChange: (_, shown) => drag.setSelection({ selected: new Set([shown.id]), anchor: shown.id, focus: shown.id }),
        ...(scope !== 'favorites' && !needsConfirmation(kind, 'delete') ? { onDelete: (shown: ListRecord) => act('delete', [rowModel(kind, shown)]) } : {}),
        onRecordChanged: (changed) => setList((before) => updateItems(before, [changed])),
      });
    },
    onDelete: (withFiles, selectedIds) => {
      if (scope === 'favorites') return;
      const chosen = new Set(selectedIds);
      act(withFiles && deleteWithFiles ? 'deleteWithFiles' : 'delete', rowsRef.current.filter((row) => chosen.has(row.id)));
    },
    onReorderPins: reorderPins,
  });
  const { selection, setSelection } = drag;
  // The same list while the selected rows stay the same (with nothing selected, the same empty
  // list), so a new page leaves the toolbar as it is.
  const selectedBefore = useRef<readonly RowModel[]>(NO_ROWS);
  const selectedRows = useMemo(() => {
    if (selection.selected.size === 0) return NO_ROWS;
    const chosen = rows.filter((row) => selection.selected.has(row.id));
    const before = selectedBefore.current;
    return chosen.length === before.length && chosen.every((row, i) => row === before[i]) ? before : chosen;
  }, [rows, selection.selected]);
  selectedBefore.current = selectedRows;
  selectedRowsRef.current = selectedRows;
  const toolbar = useStableHistoryToolbar({ kind, scope, rows: selectedRows, pins, deleteWithFiles, busy });
  const clearSelection = useCallback(() => setSelection({ ...selection, selected: new Set() }), [selection, setSelection]);
  const actOnSelection = useCallback((action: RecordAction) => act(action, selectedRowsRef.current), [act]);
  const cancelConfirm = useCallback(() => setConfirm(null), []);
  const confirmed = useCallback((pending: PendingConfirm, options: ActionOptions) => {
    setConfirm(null);
    run(pending.action, pending.rows, options);
  }, [run]);

  const setFilter = useCallback(<K extends keyof Filters>(key: K, value: Filters[K]) => setFilters((before) => ({ ...before, [key]: value })), []);
  const tagOptions = useMemo(() => filterTags.map((id) => ({ value: id, label: tagName(id, userTags, t) ?? id })), [filterTags, userTags, t]);
  // The selection toolbar's extra buttons, made again only when what they are given changes, so
  // that the memoised toolbar is not drawn again with every page.
  const extra = useMemo(
    () => (toolbarExtra ? toolbarExtra({ kind, scope, rows: selectedRows, busy, refresh: startOver, applyTagIds, pins, reloadPins, notify: show }) : undefined),
    [toolbarExtra, kind, scope, selectedRows, busy, startOver, applyTagIds, pins, reloadPins, show],
  );

  // Snippets are written in the active list; the new one arrives with the list's refresh.
  const lead = useMemo(
    () => (kind === 'paste' && scope === 'active' ? <NewSnippetButton onSaved={() => show('info', noticeText('snippet_saved_new'))} /> : undefined),
    [kind, scope, show, t],
  );

  return (
    <section className="record-pane" aria-label={label}>
      <FilterBar
        lead={lead}
        scope={scope}
        texts={texts}
        onSearchText={searchFor}
        month={month}
        months={months}
        onMonth={setMonth}
        filters={filters}
        onFilter={setFilter}
        tagOptions={tagOptions}
        totalText={list.started ? tf('list_total', { total: list.total }) : ''}
      />
      <HistoryToolbar
        model={toolbar}
        onAction={actOnSelection}
        onClear={clearSelection}
        organizeTip={scope === 'active'}
        {...(extra !== undefined ? { extra } : {})}
      />
      <InlineNotice notice={notice} onClose={closeNotice} floating />
      {list.started && rows.length === 0 && !loading ? <div className="record-empty">{t('list_empty')}</div> : null}
      <HistoryList
        rows={rows}
        label={label}
        pinnedIds={pins}
        displayIndices={list.displayIndices}
        {...listDragProps(drag)}
        canReorderPins={pinnedHead.length > 1}
        hasMore={hasMore(list)}
        loadingMore={loading}
        thumbnails={thumbnails}
        tagNames={tagNames}
        canDelete={scope !== 'favorites'}
        scrollRef={scrollRef}
        onAction={onAction}
        onEndReached={loadMore}
      />
      <ConfirmDelete
        pending={confirm}
        kind={kind}
        onCancel={cancelConfirm}
        onConfirm={confirmed}
      />
    </section>
  );
}
