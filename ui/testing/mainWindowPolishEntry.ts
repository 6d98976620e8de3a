// Test support: the views that follow record changes and the record rows, with the contexts they read, from one bundle.
export { default as RecordListPane } from '../src/history/RecordListPane';
export { default as BrowseModeSwitch } from '../src/screens/BrowseModeSwitch';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { EventHub } from '../src/client/events';
export { LanguageContext } from '../src/i18n/catalog';
export { StaleTracker, reloadLoaded } from '../src/history/staleRefresh';
export { RECORD_MUTATING_COMMANDS } from '../src/client/mutations';
export { default as HistoryList, rowTime } from '../src/history/HistoryList';
export { ThumbnailCache } from '../src/history/thumbnails';
export { default as dayjs } from 'dayjs';
export { default as ContentBrowser } from '../src/screens/ContentBrowser';
