// Test support: the assistant mode with the contexts it reads, its logic and the browse modes it
// is one of, from one bundle so the test and the components share the same contexts.
export { default as AiAssistantView } from '../src/assistant/AiAssistantView';
export * as conversation from '../src/assistant/conversation';
export { AssistantNavigationContext } from '../src/assistant/navigation';
export { default as BrowseModeSwitch } from '../src/screens/BrowseModeSwitch';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
