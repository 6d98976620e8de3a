// Test support: the source-application settings section with the contexts it reads, from one bundle.
export { default as SourceApplicationsSection } from '../src/settings/SourceApplicationsSection';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
