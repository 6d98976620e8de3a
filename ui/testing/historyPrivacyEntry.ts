// Test support: the History list pane with the privacy display it reads, from one bundle.
export { default as RecordListPane } from '../src/history/RecordListPane';
export { PrivacyDisplay } from '../src/records/privateRows';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
