// Test support: the content and archive views with the contexts they read, from one
// bundle so the test and the components share the same contexts.
export { default as ContentBrowser } from '../src/screens/ContentBrowser';
export { default as ArchiveBrowser } from '../src/screens/ArchiveBrowser';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
