// Test support: the retention and data folder sections of the settings window with the contexts
// they read, from one bundle so the test and the components share the same contexts.
export { default as RetentionSection } from '../src/settings/RetentionSection';
export { default as DataFolderSection } from '../src/settings/DataFolderSection';
export { shareSettings } from '../src/settings/useSettings';
export { quitRisks } from '../src/quit/useQuitRisk';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
