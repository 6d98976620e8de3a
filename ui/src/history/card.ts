// The record list shared by the browse modes: the virtualised list, its paging, refresh, search
// timing, row forms and thumbnails.
export { default as HistoryList, keyTarget, ROW_HEIGHT } from './HistoryList';
export * from './pagedList';
export * from './refresh';
export * from '../records/search';
export * from '../records/sources';
export * from './thumbnails';
export * from './staleRefresh';
export * from './usePagedList';
export { default as RecordListPane, tagScope } from './RecordListPane';
export { default as SearchInput } from './SearchInput';
export { default as RecordKindsView } from './RecordKindsView';
