// Test support: the LAN drawer's transfers section, a record's more actions with its send to
// devices, and the window's drop import, with the contexts they read, from one bundle.
export { default as TransfersSection } from '../src/lan/TransfersSection';
export { default as RecordMoreActions } from '../src/drawer/RecordMoreActions';
export { FileDropImport } from '../src/pathRefs/importFiles';
export { quitRisks } from '../src/quit/useQuitRisk';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
export { textsFor } from '../src/i18n/catalog';
export { shownNotice } from '../src/views/noticeText';
