// Test support: importing files, the record drawer of a file reference, and the contexts they
// read, from one bundle.
export { ImportFilesButton, FileDropImport } from '../src/pathRefs/importFiles';
export { default as FullscreenDrawer } from '../src/drawer/FullscreenDrawer';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
