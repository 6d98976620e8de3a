// Test support: writing a snippet from the list and editing an opened one in the drawer, with the
// contexts they read, from one bundle so the test and the components share the same modules.
export { default as RecordListPane } from '../src/history/RecordListPane';
export { default as FullscreenDrawer } from '../src/drawer/FullscreenDrawer';
export * as snippetLogic from '../src/snippets/logic';
export { CommandError, describeCommandError } from '../src/client/errors';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
export { quitRisks } from '../src/quit/useQuitRisk';
