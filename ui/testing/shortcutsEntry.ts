// Test support: the shortcuts section of the settings window with the contexts it reads, from one
// bundle so the test and the components share the same contexts.
export { default as ShortcutSettings } from '../src/settings/ShortcutSettings';
export { useSettings } from '../src/settings/useSettings';
export { quitRisks } from '../src/quit/useQuitRisk';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
export { default as SettingsPopover } from '../src/settings/SettingsPopover';
