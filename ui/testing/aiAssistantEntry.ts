// Test support: the AI-assistant page of the settings window, its logic and the contexts it reads,
// from one bundle so the test and the components share the same contexts.
export { default as AiAssistantSection } from '../src/settings/AiAssistantSection';
export { default as AiAccessSection } from '../src/settings/AiAccessSection';
export * as aiAssistant from '../src/settings/aiAssistant';
export { quitRisks } from '../src/quit/useQuitRisk';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
