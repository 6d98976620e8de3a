// The content browser: records of every kind in one listing of display units (a record, or the
// matching records of one group), with its scope, kind, search, tag, group, favourite and time
// filters, the layout preferences, content groups and the chosen record in full beside the list.
import Button from 'antd/es/button';
import DatePicker from 'antd/es/date-picker';
import Drawer from 'antd/es/drawer';
import Input from 'antd/es/input';
import Segmented from 'antd/es/segmented';
import Select from 'antd/es/select';
import LeftOutlined from '@ant-design/icons/es/icons/LeftOutlined';
import RightOutlined from '@ant-design/icons/es/icons/RightOutlined';
import dayjs, { type Dayjs } from 'dayjs';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  changedReferences,
  type ContentGroup,
  type ContentGroupMutation,
  type ContentPage,
  type ContentPageItem,
  type ContentPreferences,
  type ContentScope,
  type RecordRef,
} from '../client/content';
import { useClient } from '../client/context';
import type { RecordKind } from '../client/types';
import type { CollectedRecordsPromoted } from '../client/clipboardFlows';
import { HistoryList, ROW_HEIGHT, ThumbnailCache, hasMore, SearchInput, updateItems, reloadLoaded, usePagedList, useRecordsChangedRefresh, type RowModel } from '../history/card';
import type { RowAction } from '../history/HistoryList';
import { emptySelection, selectedInOrder } from '../history/selectionModel';
import { listDragProps, useRecordDragSelection } from '../history/useRecordDragSelection';
import { RecordSwitch, TagFilter, useFilterTags, useNewRecords } from '../history/recordToolbar';
import { tagName } from '../records/tags';
import ContentDetails, { KIND_LABEL, type DetailTarget } from '../content/ContentDetails';
import { contentQuery, contentRow, DEFAULT_FILTERS, kindOrder, moveKind, pinScopeOf, tagScopeOf, type ContentFilters, type Grouping } from '../content/filters';
import { useTexts, type TextKey } from '../i18n/catalog';
import InlineNotice, { noticeText, useNotice } from '../views/InlineNotice';
import { useShown } from '../views/visibility';
import type { BrowseViewProps } from './BrowseModeSwitch';

const SCOPES: ReadonlyArray<{ value: ContentScope; label: TextKey }> = [
  { value: 'history', label: 'content_scope_history' },
  { value: 'archive', label: 'content_scope_archive' },
  { value: 'favorites', label: 'content_scope_favorites' },
  { value: 'all', label: 'content_scope_all' },
];

const GROUPINGS: ReadonlyArray<{ value: Grouping; label: TextKey }> = [
  { value: 'any', label: 'content_grouping_any' },
  { value: 'groups', label: 'content_grouping_groups' },
  { value: 'ungrouped', label: 'content_grouping_ungrouped' },
];

// The kinds a listing of every kind shows, in this order.
const EVERY_KIND: readonly RecordKind[] = ['ocr', 'paste', 'path_ref'];

const DEFAULT_PREFERENCES: ContentPreferences = { workspaceOrder: ['image', 'paste', 'path', 'transfer', 'ai'], browseMode: 'separate' };

// A unit as the paged list keeps it: by its unit key.
interface Unit {
  id: string;
  unit: ContentPageItem;
}

const asRecordPage = (page: ContentPage) => ({
  items: page.items.map((unit) => ({ id: unit.key, unit })),
  nextCursor: page.nextCursor,
  total: page.total,
});

// The references a unit stands for: all its matching records.
const unitRefs = (unit: ContentPageItem): RecordRef[] => (unit.matchingMembers.length > 0 ? unit.matchingMembers : [unit.record.reference]);

export default function ContentBrowser({ request = null }: BrowseViewProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const [preferences, setPreferences] = useState<ContentPreferences>(DEFAULT_PREFERENCES);
  const [filters, setFilters] = useState<ContentFilters>(DEFAULT_FILTERS);
  const [separateKind, setSeparateKind] = useState<RecordKind>('ocr');
  // The listing waits for the preferences, which say how it is laid out.
  const [ready, setReady] = useState(false);
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const { list, setList, loading, listRef, generation, loadNext, restart, mergeFirstPage, showFresh } = usePagedList<Unit>(scrollRef);
  const [counts, setCounts] = useState<ContentPage | null>(null);
  const [detail, setDetail] = useState<DetailTarget | null>(null);
  const [detailVersion, setDetailVersion] = useState(0);
  const [groups, setGroups] = useState<ContentGroup[]>([]);
  const [groupsOpen, setGroupsOpen] = useState(false);
  const [newGroupName, setNewGroupName] = useState('');
  const thumbnails = useMemo(() => ThumbnailCache.forClient(client), [client]);
  useEffect(() => () => thumbnails.clear(), [thumbnails]);

  const { notice, setNotice, show, showError, closeNotice } = useNotice();

  // The search box sends its text once the person pauses (see the History list).
  const searchFor = useCallback((search: string) => setFilters((before) => (before.search === search ? before : { ...before, search })), []);

  const combined = preferences.browseMode === 'combined';
  const effective = useMemo<ContentFilters>(() => ({ ...filters, kind: combined ? filters.kind : separateKind }), [filters, combined, separateKind]);
  const kinds = useMemo(() => kindOrder(preferences.workspaceOrder), [preferences.workspaceOrder]);

  useEffect(() => {
    let live = true;
    client.getContentPreferences().then((prefs) => {
      if (!live) return;
      setPreferences(prefs);
      setSeparateKind(kindOrder(prefs.workspaceOrder)[0]!);
      setReady(true);
    }, (error: unknown) => {
      if (!live) return;
      showError(error);
      setReady(true);
    });
    return () => {
      live = false;
    };
  }, [client, showError]);

  const savePreferences = (change: Partial<ContentPreferences>) => {
    setPreferences((before) => ({ ...before, ...change }));
    client.saveContentPreferences(change).then(setPreferences, (error: unknown) => {
      showError(error);
      // The layout goes back to what is stored.
      client.getContentPreferences().then(setPreferences, () => {});
    });
  };

  const reloadGroups = useCallback(() => {
    client.queryContentGroups().then(setGroups, showError);
  }, [client, showError]);
  useEffect(reloadGroups, [reloadGroups]);
  // A group asked for from outside (a recording just made it) is shown beside the list.
  const requestedGroup = request?.groupId;
  useEffect(() => {
    if (requestedGroup === undefined) return;
    setDetail({ type: 'group', groupId: requestedGroup });
    reloadGroups();
  }, [request, requestedGroup, reloadGroups]);

  const kindsShown: readonly RecordKind[] = effective.kind !== null ? [effective.kind] : EVERY_KIND;
  const { filterTags, userTags } = useFilterTags(client, kindsShown, tagScopeOf(effective.scope, effective.onlyFavorites), showError);

  // Paging, as in the History list: answers of an older query are dropped.
  const loadMore = useCallback(() => {
    if (!ready) return;
    loadNext((cursor) => client.queryContentRecords(contentQuery(effective, cursor)), (page) => {
      setCounts(page);
      return asRecordPage(page);
    }, showError);
  }, [client, effective, ready, showError, loadNext]);
  const startOver = useCallback(() => {
    restart();
    loadMore();
  }, [restart, loadMore]);
  useEffect(startOver, [startOver]);

  // New records: the first page is read again and merged, the rows on screen kept where they are.
  const refreshHead = useCallback(async () => {
    if (!ready) return;
    const own = generation.current;
    const page = await client.queryContentRecords(contentQuery(effective, null));
    if (own !== generation.current) return;
    setCounts(page);
    mergeFirstPage(asRecordPage(page));
  }, [client, effective, ready, generation, mergeFirstPage]);
  // New records are active and not favourites: only the scopes that hold them follow the events.
  useNewRecords(client, effective.scope === 'history' || effective.scope === 'all', kindsShown, refreshHead, showError);

  // Records changed by a command anywhere: the loaded units, the groups and the record beside the
  // list are read again, at once while shown, else when the browser is shown next.
  const reloadChanged = useCallback(async () => {
    const before = listRef.current;
    if (!ready || !before.started) return;
    const own = generation.current;
    const latest: { page: ContentPage | null } = { page: null };
    const fresh = await reloadLoaded(async (cursor) => {
      latest.page = await client.queryContentRecords(contentQuery(effective, cursor));
      return asRecordPage(latest.page);
    }, before, () => own === generation.current);
    if (fresh === null) return;
    if (latest.page !== null) setCounts(latest.page);
    showFresh(fresh);
  }, [client, effective, ready, listRef, generation, showFresh]);
  useRecordsChangedRefresh(client.events, useShown(), useCallback(() => {
    reloadGroups();
    setDetailVersion((v) => v + 1);
    return reloadChanged().catch(showError);
  }, [reloadGroups, reloadChanged, showError]), undefined, useCallback((promoted: CollectedRecordsPromoted) => {
    const ids = new Set(promoted.ids);
    return listRef.current.items.some(({ unit }) => [unit.record.reference, ...unit.matchingMembers].some((ref) => ref.kind === promoted.kind && ids.has(ref.id)));
  }, [listRef]));

  const groupById = useMemo(() => new Map(groups.map((g) => [g.id, g])), [groups]);
  const rows = useMemo(() => list.items.map(({ unit }) => contentRow(unit, (u) => {
    const group = u.groupId ? groupById.get(u.groupId) : undefined;
    return tf('content_group_unit', { name: group?.name ?? t('content_group_unnamed'), count: u.matchingMembers.length });
  })), [list.items, groupById, t, tf]);
  const pinnedIds = useMemo(() => new Set(list.items.filter(({ unit }) => unit.pinned).map(({ id }) => id)), [list.items]);
  const tagNames = useMemo(() => {
    const names = new Map<string, string>();
    for (const id of [...filterTags, ...userTags.keys()]) {
      const name = tagName(id, userTags, t);
      if (name !== undefined) names.set(id, name);
    }
    return names;
  }, [filterTags, userTags, t]);
  const unitOf = useCallback((key: string) => listRef.current.items.find((u) => u.id === key)?.unit, []);

  // The unit the keyboard or the mouse is on is shown beside the list; Enter or a double click
  // moves there.
  const showDetail = useCallback((key: string) => {
    const unit = unitOf(key);
    if (unit === undefined) return;
    setDetail(unit.groupId ? { type: 'group', groupId: unit.groupId } : { type: 'record', reference: unit.record.reference });
  }, [unitOf]);
  const ids = useMemo(() => list.items.map((u) => u.id), [list.items]);
  const pinnedOrder = useMemo(() => list.items.filter((u) => u.unit.pinned).map((u) => u.id), [list.items]);
  const drag = useRecordDragSelection({
    ids,
    pinnedIds: pinnedOrder,
    rowHeight: ROW_HEIGHT,
    scrollRef,
    onOpen: (key) => {
      showDetail(key);
      document.getElementById('content-details')?.focus();
    },
    // Nothing is deleted from here, and pins of several kinds have no common order.
    onDelete: () => {},
    onReorderPins: () => {},
  });
  const focusKey = drag.selection.focus;
  useEffect(() => {
    if (focusKey !== null) showDetail(focusKey);
  }, [focusKey, showDetail]);

  // The records a change touched, read again where the list shows them.
  const refreshUnits = useCallback(async (keys: readonly string[]) => {
    const units = keys.map(unitOf).filter((u): u is ContentPageItem => u !== undefined);
    if (units.length === 0) return;
    const items = await client.getContentRecords(units.map((u) => u.record.reference));
    const fresh = new Map(items.map((item) => [`${item.reference.kind}\u0000${item.reference.id}`, item]));
    const changed = units.map((u) => {
      const item = fresh.get(`${u.record.reference.kind}\u0000${u.record.reference.id}`);
      return { id: u.key, unit: item ? { ...u, record: item } : u };
    });
    setList((before) => updateItems(before, changed));
  }, [client, unitOf]);

  const afterChange = useCallback(() => {
    setDetailVersion((v) => v + 1);
    reloadGroups();
  }, [reloadGroups]);

  const favorite = useCallback((references: RecordRef[], on: boolean, group?: ContentGroup, keys: readonly string[] = []) => {
    const call = group
      ? client.setContentFavorite(group.members, on, { group: { id: group.id, revision: group.revision } })
      : client.setContentFavorite(references, on);
    return call.then((changes) => {
      afterChange();
      // Leaving the favourites changes the favourites listing itself.
      if (effective.scope === 'favorites' || effective.onlyFavorites || group) startOver();
      else void refreshUnits(keys).catch(showError);
      const count = changedReferences(changes).length;
      show('info', noticeText(on ? 'content_favorited' : 'content_unfavorited', { count }), count === 0 ? undefined : {
        label: noticeText('action_undo'),
        undo: true,
        run: () => {
          setNotice(null);
          client.setContentFavorite(changedReferences(changes), !on, { undo: changes }).then(() => {
            afterChange();
            startOver();
            show('info', noticeText('undo_done'));
          }, showError);
        },
      });
    }, showError);
  }, [client, effective.scope, effective.onlyFavorites, afterChange, startOver, refreshUnits, show, showError, t, tf]);

  const mutate = useCallback((mutation: ContentGroupMutation) => client.mutateContentGroup(mutation).then((result) => {
    setGroups(result.groups);
    setDetailVersion((v) => v + 1);
    if (mutation.action === 'dissolve') setDetail(null);
    if (mutation.action === 'create') setDetail({ type: 'group', groupId: result.groupId });
    show('info', noticeText(`content_group_done_${mutation.action}` as TextKey));
    startOver();
  }, showError), [client, show, showError, startOver, t]);

  const onAction = useCallback((action: RowAction, row: RowModel) => {
    const unit = unitOf(row.id);
    if (unit === undefined) return;
    if (action === 'favorite') {
      const group = unit.groupId ? groupById.get(unit.groupId) : undefined;
      if (group) void favorite(group.members, group.favoriteCount < group.members.length, group);
      else void favorite([unit.record.reference], !row.favorite, undefined, [unit.key]);
      return;
    }
    if (action === 'pin') {
      const scope = pinScopeOf(effective.scope);
      const changes = unit.pinned
        ? unit.pinnedMembers.map((ref) => client.setRecordPin(ref.kind, ref.id, false, scope))
        : [client.setRecordPin(unit.record.reference.kind, unit.record.reference.id, true, scope)];
      Promise.all(changes).then(() => {
        afterChange();
        startOver();
      }, showError);
    }
  }, [unitOf, groupById, favorite, effective.scope, client, afterChange, startOver, showError]);

  // The records of the selected units, each once, in list order.
  const selectedKeys = useMemo(() => selectedInOrder(drag.selection, ids), [drag.selection, ids]);
  const selectedRefs = useMemo(() => {
    const seen = new Set<string>();
    const refs: RecordRef[] = [];
    for (const key of selectedKeys) {
      const unit = unitOf(key);
      if (unit === undefined) continue;
      for (const ref of unitRefs(unit)) {
        const id = `${ref.kind}\u0000${ref.id}`;
        if (!seen.has(id)) {
          seen.add(id);
          refs.push(ref);
        }
      }
    }
    return refs;
  }, [selectedKeys, unitOf]);

  const setFilter = <K extends keyof ContentFilters>(key: K, value: ContentFilters[K]) => setFilters((before) => ({ ...before, [key]: value }));
  const range: [Dayjs, Dayjs] | null = effective.from !== null && effective.to !== null ? [dayjs(effective.from), dayjs(effective.to)] : null;
  const kindLabel = (kind: RecordKind) => {
    const available = counts === null || counts.availableKinds.includes(kind);
    return available ? t(KIND_LABEL[kind]) : tf('content_kind_empty', { kind: t(KIND_LABEL[kind]) });
  };
  const moveSeparateKind = (delta: -1 | 1) => savePreferences({ workspaceOrder: moveKind(preferences.workspaceOrder, separateKind, delta) });
  const kindIndex = kinds.indexOf(separateKind);

  return (
    <div className="history-view content-browser">
      <div className="record-toolbar">
        <Segmented<ContentScope>
          aria-label={t('content_scope_label')}
          value={filters.scope}
          options={SCOPES.map((s) => ({ value: s.value, label: t(s.label) }))}
          onChange={(scope) => setFilter('scope', scope)}
        />
        <RecordSwitch checked={combined} label={t('content_combined')} onChange={(on) => savePreferences({ browseMode: on ? 'combined' : 'separate' })} />
        {combined ? (
          <Select<RecordKind | ''>
            className="content-kind-filter"
            aria-label={t('history_kind')}
            value={filters.kind ?? ''}
            options={[{ value: '', label: t('content_all_kinds') }, ...kinds.map((k) => ({ value: k, label: kindLabel(k) }))]}
            onChange={(value) => setFilter('kind', value === '' ? null : value)}
          />
        ) : (
          <span className="content-kinds">
            <Segmented<RecordKind>
              aria-label={t('history_kind')}
              value={separateKind}
              options={kinds.map((k) => ({ value: k, label: kindLabel(k) }))}
              onChange={setSeparateKind}
            />
            <Button size="small" type="text" icon={<LeftOutlined />} disabled={kindIndex <= 0}
              aria-label={t('content_kind_move_left')} title={t('content_kind_move_left')} onClick={() => moveSeparateKind(-1)} />
            <Button size="small" type="text" icon={<RightOutlined />} disabled={kindIndex >= kinds.length - 1}
              aria-label={t('content_kind_move_right')} title={t('content_kind_move_right')} onClick={() => moveSeparateKind(1)} />
          </span>
        )}
      </div>
      <div className="record-toolbar">
        <SearchInput placeholder={t('search_placeholder')} ariaLabel={t('search_label')} onSearch={searchFor} />
        <TagFilter
          value={[...filters.tagIds]}
          options={filterTags.map((id) => ({ value: id, label: tagNames.get(id) ?? id }))}
          onChange={(value) => setFilter('tagIds', value)}
        />
        <Select<Grouping>
          className="content-grouping"
          aria-label={t('content_grouping_label')}
          value={filters.grouping}
          options={GROUPINGS.map((g) => ({ value: g.value, label: t(g.label) }))}
          onChange={(value) => setFilter('grouping', value)}
        />
        {filters.scope !== 'favorites' ? (
          <RecordSwitch checked={filters.onlyFavorites} label={t('only_favorites')} onChange={(on) => setFilter('onlyFavorites', on)} />
        ) : null}
        <DatePicker.RangePicker
          size="small"
          aria-label={t('content_time_range')}
          placeholder={[t('content_time_from'), t('content_time_to')]}
          value={range}
          onChange={(value) => setFilters((before) => ({
            ...before,
            from: value?.[0] ? value[0].startOf('day').valueOf() : null,
            to: value?.[1] ? value[1].endOf('day').valueOf() : null,
          }))}
        />
        <Button size="small" onClick={() => setGroupsOpen(true)}>{t('content_groups')}</Button>
        <span className="record-total" aria-live="polite">
          {counts !== null && list.started ? tf('content_total', { units: counts.total, records: counts.recordCount }) : ''}
        </span>
      </div>
      {/* One unit has its own buttons in its row and beside the list. */}
      {selectedKeys.length > 1 ? (
        <div className="record-toolbar content-selection" role="toolbar" aria-label={t('content_selected_actions')}>
          <span>{tf('content_selected', { count: selectedRefs.length })}</span>
          <Input size="small" className="content-group-name" aria-label={t('content_group_name')} placeholder={t('content_group_name')}
            value={newGroupName} maxLength={120} onChange={(e) => setNewGroupName(e.target.value)} />
          <Button size="small" disabled={selectedRefs.length < 2 || newGroupName.trim() === ''}
            title={t('content_group_create_hint')}
            onClick={() => void mutate({ action: 'create', name: newGroupName.trim(), members: selectedRefs }).then(() => {
              drag.setSelection(emptySelection);
              setNewGroupName('');
            })}>
            {t('content_group_create')}
          </Button>
          <Button size="small" onClick={() => void favorite(selectedRefs, true, undefined, selectedKeys)}>{t('action_favorite')}</Button>
          <Button size="small" onClick={() => void favorite(selectedRefs, false, undefined, selectedKeys)}>{t('action_unfavorite')}</Button>
          <Button size="small" type="link" onClick={() => drag.setSelection(emptySelection)}>{t('content_selected_clear')}</Button>
        </div>
      ) : null}
      <InlineNotice notice={notice} onClose={closeNotice} floating />
      <div className="content-body">
        <div className="record-pane">
          {list.started && rows.length === 0 && !loading ? <div className="record-empty">{t('list_empty')}</div> : null}
          <HistoryList
            rows={rows}
            label={t('browse_content')}
            pinnedIds={pinnedIds}
            displayIndices={{}}
            {...listDragProps(drag)}
            canReorderPins={false}
            hasMore={hasMore(list)}
            loadingMore={loading}
            thumbnails={thumbnails}
            tagNames={tagNames}
            canDelete={false}
            scrollRef={scrollRef}
            onAction={onAction}
            onEndReached={loadMore}
          />
        </div>
        <ContentDetails
          target={detail}
          groups={groups}
          tagNames={tagNames}
          version={detailVersion}
          onMutate={mutate}
          onFavorite={(refs, on, group) => favorite(refs, on, group, focusKey !== null ? [focusKey] : [])}
          onShowGroup={(groupId) => setDetail({ type: 'group', groupId })}
          onShowRecord={(reference) => setDetail({ type: 'record', reference })}
          onError={showError}
        />
      </div>
      <Drawer title={t('content_groups')} open={groupsOpen} onClose={() => setGroupsOpen(false)} size="default">
        {groups.length === 0 ? <div className="record-empty">{t('content_groups_none')}</div> : null}
        <ul className="content-group-list">
          {groups.map((group) => (
            <li key={group.id}>
              <Button type="link" onClick={() => {
                setDetail({ type: 'group', groupId: group.id });
                setGroupsOpen(false);
              }}>
                {group.name}
              </Button>
              <span className="content-details-meta">
                {tf('content_group_counts', { members: group.members.length, favorites: group.favoriteCount })}
              </span>
            </li>
          ))}
        </ul>
      </Drawer>
    </div>
  );
}
