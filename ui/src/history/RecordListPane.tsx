// One record list of the History view (images, snippets or files) with its search, tag filter and
// switches. The pane keeps its list, filters and scroll position while it is hidden.
import Button from 'antd/es/button';
import Input from 'antd/es/input';
import StarOutlined from '@ant-design/icons/es/icons/StarOutlined';
import PushpinOutlined from '@ant-design/icons/es/icons/PushpinOutlined';
import DeleteOutlined from '@ant-design/icons/es/icons/DeleteOutlined';
import RollbackOutlined from '@ant-design/icons/es/icons/RollbackOutlined';
import Select from 'antd/es/select';
import Switch from 'antd/es/switch';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useClient } from '../client/context';
import { describeCommandError } from '../client/errors';
import type { ActiveListQuery, RecordKind, TagFilterScope } from '../client/types';
import { useTexts, type Texts } from '../i18n/catalog';
import InlineNotice, { type NoticeModel } from '../views/InlineNotice';
import HistoryList, { ROW_HEIGHT, type RowAction } from './HistoryList';
import { anchorShift, appendPage, emptyList, hasMore, mergeHead, updateItems, type PagedList } from './pagedList';
import { eventConcerns, RefreshScheduler } from './refresh';
import { normaliseSearch, searchDelay } from './search';
import { fetchPage, rowModel, setFavorite, type ListRecord, type ListScope, type RowModel } from './sources';
import { tagName } from './tags';
import { ThumbnailCache } from './thumbnails';

export interface Filters {
  tagIds: string[];
  includeArchived: boolean;
  onlyFavorites: boolean;
  groupsOnly: boolean;
}

const ALL_MONTHS = '';

const NO_FILTERS: Filters = { tagIds: [], includeArchived: false, onlyFavorites: false, groupsOnly: false };

export function tagScope(scope: ListScope, filters: Filters): TagFilterScope {
  if (scope === 'favorites') return 'favorites';
  if (scope === 'archive') return 'archive';
  if (filters.includeArchived) return filters.onlyFavorites ? 'favorites' : 'all';
  return filters.onlyFavorites ? 'active_favorites' : 'active';
}

function errorText(error: unknown, texts: Texts): string {
  const shown = describeCommandError(error);
  return shown.kind === 'text' ? shown.text : texts.t(shown.key);
}

// The search text after the user paused typing, by the delay its length calls for.
function useDebouncedSearch(text: string): string | undefined {
  const [search, setSearch] = useState(normaliseSearch(text));
  useEffect(() => {
    const timer = setTimeout(() => setSearch(normaliseSearch(text)), searchDelay(text));
    return () => clearTimeout(timer);
  }, [text]);
  return search;
}

export interface RecordListPaneProps {
  scope?: ListScope;
  kind: RecordKind;
  label: string;
}

export default function RecordListPane({ scope = 'active', kind, label }: RecordListPaneProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const [searchText, setSearchText] = useState('');
  const search = useDebouncedSearch(searchText);
  const [filters, setFilters] = useState<Filters>(NO_FILTERS);
  // The archive month shown; undefined: every month.
  const [month, setMonth] = useState<string | undefined>(undefined);
  const [months, setMonths] = useState<ReadonlyArray<{ month: string; count: number }>>([]);
  const query = useMemo<ActiveListQuery & { month?: string }>(
    () => scope === 'active'
      ? { ...(search !== undefined ? { search } : {}), ...filters, pinnedFirst: true }
      : {
          ...(search !== undefined ? { search } : {}),
          tagIds: filters.tagIds,
          pinnedFirst: true,
          ...(scope === 'archive' && month !== undefined ? { month } : {}),
        },
    [scope, search, filters, month],
  );
  const pinScope = scope === 'active' ? 'history' : scope;

  const [list, setList] = useState<PagedList<ListRecord>>(emptyList);
  const [loading, setLoading] = useState(false);
  const [pins, setPins] = useState<ReadonlySet<string>>(new Set());
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [notice, setNotice] = useState<NoticeModel | null>(null);
  const [filterTags, setFilterTags] = useState<string[]>([]);
  const [userTags, setUserTags] = useState<ReadonlyMap<string, string>>(new Map());
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const thumbnails = useMemo(() => ThumbnailCache.forClient(client), [client]);
  useEffect(() => () => thumbnails.clear(), [thumbnails]);

  // Every answer belongs to the query it was asked for; a newer query makes older answers stale.
  const generation = useRef(0);
  const listRef = useRef(list);
  listRef.current = list;
  const loadingRef = useRef(false);
  const serial = useRef(0);
  const show = useCallback((tone: NoticeModel['tone'], text: string, action?: NoticeModel['action']) => {
    serial.current += 1;
    setNotice({ serial: serial.current, tone, text, ...(action ? { action } : {}) });
  }, []);
  const showError = useCallback((error: unknown) => show('error', errorText(error, texts)), [show, texts]);

  const loadMore = useCallback(() => {
    const current = listRef.current;
    if (loadingRef.current || !hasMore(current)) return;
    const own = generation.current;
    loadingRef.current = true;
    setLoading(true);
    fetchPage(client, scope, kind, query, current.nextCursor).then(
      (page) => {
        if (own !== generation.current) return;
        setList((before) => appendPage(before, page));
      },
      (error: unknown) => {
        if (own === generation.current) showError(error);
      },
    ).finally(() => {
      if (own !== generation.current) return;
      loadingRef.current = false;
      setLoading(false);
    });
  }, [client, scope, kind, query, showError]);

  const reloadPins = useCallback(() => {
    client.queryRecordPins(kind, pinScope).then((list) => setPins(new Set(list.map((pin) => pin.id))), showError);
  }, [client, kind, pinScope, showError]);

  // A new query starts the list over.
  const restart = useCallback(() => {
    generation.current += 1;
    loadingRef.current = false;
    const empty = emptyList<ListRecord>();
    listRef.current = empty;
    setList(empty);
    setLoading(false);
    if (scrollRef.current) scrollRef.current.scrollTop = 0;
  }, []);
  useEffect(() => {
    restart();
    loadMore();
  }, [restart, loadMore]);
  useEffect(reloadPins, [reloadPins]);

  // The tags offered by the filter: those the records in scope carry.
  const filterScope = tagScope(scope, filters);
  useEffect(() => {
    let live = true;
    Promise.all([client.getAvailableFilterTags(kind, filterScope), client.listTags()]).then(
      ([available, tags]) => {
        if (!live) return;
        setFilterTags(available);
        setUserTags(new Map(tags.map((tag) => [tag.id, tag.name])));
      },
      (error: unknown) => {
        if (live) showError(error);
      },
    );
    return () => {
      live = false;
    };
  }, [client, kind, filterScope, showError]);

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
    const before = listRef.current;
    const merged = mergeHead(before, page);
    const element = scrollRef.current;
    const anchorIndex = element ? Math.floor(element.scrollTop / ROW_HEIGHT) : 0;
    const anchorId = element && element.scrollTop > 0 ? before.items[anchorIndex]?.id ?? null : null;
    const shift = merged.replaced ? 0 : anchorShift(before.items, merged.list.items, anchorId);
    listRef.current = merged.list;
    setList(merged.list);
    if (merged.replaced && element) element.scrollTop = 0;
    else if (shift !== 0 && element) {
      // After the rows are drawn at their new places.
      requestAnimationFrame(() => {
        element.scrollTop += shift * ROW_HEIGHT;
      });
    }
  }, [client, scope, kind, query]);
  const refreshRef = useRef(refreshHead);
  refreshRef.current = refreshHead;
  // New records are never favourites yet: only the active lists follow the events.
  useEffect(() => {
    if (scope !== 'active') return undefined;
    const scheduler = new RefreshScheduler(() => refreshRef.current().catch(showError));
    const offAdded = client.events.on('workspace-content-added', (payload) => {
      if (eventConcerns(kind, 'workspace-content-added', payload)) scheduler.request();
    });
    const offSaved = client.events.on('clipboard-collection-saved', (payload) => {
      if (eventConcerns(kind, 'clipboard-collection-saved', payload)) scheduler.request();
    });
    return () => {
      offAdded();
      offSaved();
      scheduler.stop();
    };
  }, [client, scope, kind, showError]);

  const rows = useMemo(() => list.items.map((record) => rowModel(kind, record)), [list.items, kind]);
  const tagNames = useMemo(() => {
    const names = new Map<string, string>();
    for (const row of rows) for (const id of row.tagIds) {
      if (!names.has(id)) {
        const name = tagName(id, userTags, t);
        if (name !== undefined) names.set(id, name);
      }
    }
    return names;
  }, [rows, userTags, t]);

  const startOver = useCallback(() => {
    restart();
    loadMore();
  }, [restart, loadMore]);

  const onAction = useCallback((action: RowAction, row: RowModel) => {
    if (action === 'favorite') {
      setFavorite(client, kind, row.id, !row.favorite).then(
        // A record that stops being a favourite leaves the favourites list.
        (record) => setList((before) => (scope === 'favorites' && row.favorite ? updateItems(before, [], [row.id]) : updateItems(before, [record]))),
        showError,
      );
      return;
    }
    if (action === 'pin' && scope !== 'active') {
      const pinned = !pins.has(row.id);
      const change = kind === 'ocr' && scope === 'favorites'
        ? client.setHistoryFavoritePin(row.id, pinned).then((list) => list.map((record) => record.id))
        : client.setRecordPin(kind, row.id, pinned, pinScope).then((list) => list.map((pin) => pin.id));
      change.then((ids) => {
        setPins(new Set(ids));
        startOver();
      }, showError);
      return;
    }
    if (action === 'pin') {
      if (!pins.has(row.id)) {
        client.setRecordPin(kind, row.id, true).then((list) => {
          setPins(new Set(list.map((pin) => pin.id)));
          startOver();
        }, showError);
        return;
      }
      client.unpinHistoryRecords(kind, [row.id]).then((result) => {
        setPins(new Set(result.pins.map((pin) => pin.id)));
        startOver();
        const count = result.recordIds.length;
        const text = result.archivedCount > 0
          ? tf('unpinned_and_archived', { count, archived: result.archivedCount })
          : tf('unpinned_records', { count });
        const token = result.undoToken;
        show('info', text, token === null ? undefined : {
          label: t('action_undo'),
          run: () => {
            setNotice(null);
            client.undoHistoryUnpin(token).then(() => {
              reloadPins();
              startOver();
              show('info', t('undo_done'));
            }, showError);
          },
        });
      }, showError);
      return;
    }
    if (action === 'restore' && scope === 'archive' && kind === 'ocr') {
      client.moveArchivedHistoryToActive([row.id]).then((result) => {
        setList((before) => updateItems(before, [], [row.id]));
        show('info', tf('returned_records', { count: result.upserted.length }));
      }, showError);
      return;
    }
    if (action === 'delete' && scope === 'active' && kind === 'ocr') {
      client.deleteHistoryRecords([row.id]).then((result) => {
        setList((before) => updateItems(before, [], result.removedIds));
        const token = result.undoToken;
        show('info', tf('deleted_records', { count: result.removedIds.length }), token === undefined ? undefined : {
          label: t('action_undo'),
          run: () => {
            setNotice(null);
            client.undoHistoryDelete(token).then(() => {
              startOver();
              show('info', t('undo_done'));
            }, showError);
          },
        });
      }, showError);
    }
  }, [client, scope, pinScope, kind, pins, reloadPins, show, showError, startOver, t, tf]);

  const canDelete = scope === 'active' && kind === 'ocr';
  const selectedRow = selectedId === null ? undefined : rows.find((row) => row.id === selectedId);
  const setFilter = <K extends keyof Filters>(key: K, value: Filters[K]) => setFilters((before) => ({ ...before, [key]: value }));
  const tagOptions = filterTags.map((id) => ({ value: id, label: tagName(id, userTags, t) ?? id }));
  const closeNotice = useCallback(() => setNotice(null), []);

  return (
    <section className="record-pane" aria-label={label}>
      <div className="record-toolbar">
        <Input
          allowClear
          className="record-search"
          value={searchText}
          placeholder={t('search_placeholder')}
          aria-label={t('search_label')}
          onChange={(event) => setSearchText(event.target.value)}
        />
        {scope === 'archive' ? (
          <Select<string>
            className="record-month"
            aria-label={t('archive_month_label')}
            value={month ?? ALL_MONTHS}
            options={[
              { value: ALL_MONTHS, label: t('archive_all_months') },
              ...months.map((m) => ({ value: m.month, label: tf('archive_month_option', { month: m.month, count: m.count }) })),
            ]}
            onChange={(value) => setMonth(value === ALL_MONTHS ? undefined : value)}
          />
        ) : null}
        <Select
          mode="multiple"
          allowClear
          className="record-tag-filter"
          aria-label={t('tag_filter_label')}
          placeholder={t('tag_filter_placeholder')}
          value={filters.tagIds}
          options={tagOptions}
          maxTagCount="responsive"
          onChange={(value: string[]) => setFilter('tagIds', value)}
        />
        {scope === 'active' ? (
          <>
            <label className="record-switch">
              <Switch size="small" checked={filters.includeArchived} onChange={(on) => setFilter('includeArchived', on)} />
              <span>{t('include_archived')}</span>
            </label>
            <label className="record-switch">
              <Switch size="small" checked={filters.onlyFavorites} onChange={(on) => setFilter('onlyFavorites', on)} />
              <span>{t('only_favorites')}</span>
            </label>
            <label className="record-switch">
              <Switch size="small" checked={filters.groupsOnly} onChange={(on) => setFilter('groupsOnly', on)} />
              <span>{t('groups_only')}</span>
            </label>
          </>
        ) : null}
        <div className="record-selection-actions" role="toolbar" aria-label={t('selection_actions')}>
          <Button size="small" icon={<StarOutlined />} disabled={selectedRow === undefined}
            onClick={() => selectedRow && onAction('favorite', selectedRow)}>
            {t(selectedRow?.favorite ? 'action_unfavorite' : 'action_favorite')}
          </Button>
          <Button size="small" icon={<PushpinOutlined />} disabled={selectedRow === undefined}
            onClick={() => selectedRow && onAction('pin', selectedRow)}>
            {t(selectedRow !== undefined && pins.has(selectedRow.id) ? 'action_unpin' : 'action_pin')}
          </Button>
          {scope === 'archive' && kind === 'ocr' ? (
            <Button size="small" icon={<RollbackOutlined />} disabled={selectedRow === undefined}
              onClick={() => selectedRow && onAction('restore', selectedRow)}>
              {t('action_return_to_history')}
            </Button>
          ) : null}
          {canDelete ? (
            <Button size="small" danger icon={<DeleteOutlined />} disabled={selectedRow === undefined}
              onClick={() => selectedRow && onAction('delete', selectedRow)}>
              {t('action_delete')}
            </Button>
          ) : null}
        </div>
        <span className="record-total" aria-live="polite">{list.started ? tf('list_total', { total: list.total }) : ''}</span>
      </div>
      <InlineNotice notice={notice} onClose={closeNotice} />
      {list.started && rows.length === 0 && !loading ? <div className="record-empty">{t('list_empty')}</div> : null}
      <HistoryList
        rows={rows}
        label={label}
        pinnedIds={pins}
        displayIndices={list.displayIndices}
        selectedId={selectedId}
        hasMore={hasMore(list)}
        loadingMore={loading}
        thumbnails={thumbnails}
        tagNames={tagNames}
        canDelete={canDelete}
        scrollRef={scrollRef}
        onSelect={setSelectedId}
        onAction={onAction}
        onEndReached={loadMore}
      />
    </section>
  );
}
