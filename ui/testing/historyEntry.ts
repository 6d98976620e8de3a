// Test support: the History list pane with the contexts it reads, from one bundle so the test and
// the components share the same contexts.
export { default as RecordListPane } from '../src/history/RecordListPane';
export { default as InlineNotice } from '../src/views/InlineNotice';
export { default as BrowseModeSwitch } from '../src/screens/BrowseModeSwitch';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
export { ShownWhen } from '../src/views/visibility';
