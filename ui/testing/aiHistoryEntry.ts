// Test support: the AI operation history drawer and its title-bar button, the manual review's
// prompt, the AI cleanup suggestions, their plain rules and the client, from one bundle.
export { default as AiHistoryDrawer } from '../src/aiHistory/AiHistoryDrawer';
export { AiHistoryButton } from '../src/aiHistory/AiHistoryButton';
export { default as AiReviewPrompt } from '../src/aiHistory/AiReviewPrompt';
export { default as AiReviewDialog } from '../src/aiHistory/AiReviewDialog';
export { default as CleanupSuggestions } from '../src/aiHistory/CleanupSuggestions';
export * from '../src/aiHistory/logic';
export { AI_REVIEW_TARGETS, commandErrorCode } from '../src/client/aiHistory';
export { describeCommandError, CommandError } from '../src/client/errors';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
