// Test support: the settings sections of the diagnostic logs, start at login and duplicate images,
// with the shared settings and the contexts they read, from one bundle.
export { default as DiagnosticsSection, withJsonlExtension } from '../src/settings/DiagnosticsSection';
export { default as StartupSection } from '../src/settings/StartupSection';
export { default as DuplicateImagesSection } from '../src/settings/DuplicateImagesSection';
export { useSettings } from '../src/settings/useSettings';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
