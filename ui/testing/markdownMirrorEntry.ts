// Test support: the settings window's Markdown mirror section with the contexts it reads, from one
// bundle so the test and the component share the same contexts.
export { default as MarkdownMirrorSection } from '../src/settings/MarkdownMirrorSection';
export { rebaseMirrorDraft } from '../src/client/mirror';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
export { quitRisks } from '../src/quit/useQuitRisk';
// The component library's provider with the Chinese window's locale, and the date library's
// locales, as the window sets them up.
export { default as ConfigProvider } from 'antd/es/config-provider';
export { default as zhCN } from 'antd/es/locale/zh_CN';
export { registerDateLocales } from '../src/chunks/dayjs.js';
