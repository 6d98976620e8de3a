// Test support: the main window's answers to the shell's window, tray and collection events, with
// the views they reach and the contexts they read, from one bundle.
export { default as KeepOnTopToggle } from '../src/views/KeepOnTopToggle';
export { default as OpenOnFirstUse } from '../src/views/OpenOnFirstUse';
export { useClipboardCollectionEvents } from '../src/screens/useClipboardCollectionEvents';
export { default as CaptureControls } from '../src/screens/CaptureControls';
export { default as RecordListPane } from '../src/history/RecordListPane';
export { quitRisks } from '../src/quit/useQuitRisk';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
export { default as ContentBrowser } from '../src/screens/ContentBrowser';
