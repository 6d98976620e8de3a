// Test support: the assistant's prompt templates (the composer's picker, the drawer, their logic),
// its navigation table and the contexts they read, from one bundle so the test and the components
// share the same contexts.
export { TemplatePicker } from '../src/assistant/TemplatePicker';
export { default as PromptTemplateDrawer } from '../src/assistant/PromptTemplateDrawer';
export * as templates from '../src/assistant/promptTemplates';
export * as navigation from '../src/assistant/navigation';
export { SETTINGS_GROUPS } from '../src/settings/form';
export { quitRisks } from '../src/quit/useQuitRisk';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
