// The record list shared by the browse modes: the virtualised list, its paging, refresh, search
// timing, row forms and thumbnails.
export { default as HistoryList, keyTarget, ROW_HEIGHT } from '../history/HistoryList';
export * from '../history/pagedList';
export * from '../history/refresh';
export * from '../history/search';
export * from '../history/sources';
export * from '../history/thumbnails';
export * from '../history/staleRefresh';
export * from '../history/usePagedList';
export { default as RecordListPane, tagScope } from '../history/RecordListPane';
export { default as SearchInput } from '../views/SearchInput';
export { default as RecordKindsView } from '../history/RecordKindsView';
