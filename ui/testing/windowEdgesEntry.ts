// Test support: the lists, the record drawer and the window-wide keys and tooltips, with the
// contexts they read, from one bundle so the test and the components share the same modules.
export { default as RecordListPane } from '../src/history/RecordListPane';
export { default as FullscreenDrawer } from '../src/drawer/FullscreenDrawer';
export { rowModel, snippetRowText, isImageFileName } from '../src/records/sources';
export { mergeHead, mergeIndices, appendPage, emptyList } from '../src/history/pagedList';
export { windowKeyAction, installWindowKeys } from '../src/views/windowKeys';
export { installTooltipGuard } from '../src/views/tooltipGuard';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
