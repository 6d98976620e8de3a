// Test support: the assistant's Markdown answers, their renderer and the contexts they read, from
// one bundle so the test and the components share the same contexts.
export { AssistantMarkdown } from '../src/markdown/AssistantMarkdown';
export { default as MarkdownPreview } from '../src/markdown/MarkdownPreview';
export { renderMarkdown } from '../src/markdown/render';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
