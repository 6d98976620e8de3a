// Test support: the live-text panel, the received-item listener, the received mark on history
// rows and their pure helpers, with the contexts they read, from one bundle.
export { default as LiveTextSection } from '../src/lan/LiveTextSection';
export { default as LanReceivedEvents, clipboardNotice, historyChanged, receiveSound } from '../src/lan/LanReceivedEvents';
export { LanReceivedMarks, keepsReceivedMarks } from '../src/history/lanSyncReceived';
export { rowModel } from '../src/records/sources';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext, textsFor } from '../src/i18n/catalog';
export * from '../src/lan/logic/liveText';
export { default as RecordListPane } from '../src/history/RecordListPane';
