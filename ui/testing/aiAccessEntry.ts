// Test support: the AI-access page of the settings window, its form logic and the contexts it
// reads, from one bundle so the test and the components share the same contexts.
export { default as AiAccessSection } from '../src/settings/AiAccessSection';
export * as aiAccess from '../src/settings/aiAccess';
export { quitRisks } from '../src/quit/useQuitRisk';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
