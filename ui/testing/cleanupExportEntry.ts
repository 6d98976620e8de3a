// Test support: the cleanup and export drawer's panels with the contexts they read, from one bundle.
export { CleanupExportPanel, default as CleanupExportDrawer } from '../src/cleanup/CleanupExport';
export { CleanupExportButton } from '../src/cleanup/CleanupExportButton';
export { default as CleanupFiles } from '../src/cleanup/CleanupFiles';
export { default as ClipboardCleanup } from '../src/cleanup/ClipboardCleanup';
export { default as HistoryExport } from '../src/cleanup/HistoryExport';
export { quitRisks } from '../src/quit/useQuitRisk';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
export { exportFileFacts, formatBytes, withZipExtension } from '../src/cleanup/logic';
