// Test support: the drawer's device-transfer section beside the live-text panel, the shared
// settings view and the recipients' rules, with the contexts they read, from one bundle.
export { default as DeviceTransferSection, transferSettingsStore } from '../src/lan/DeviceTransferSection';
export { default as LiveTextSection } from '../src/lan/LiveTextSection';
export * from '../src/lan/logic/deviceTransfer';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { CommandError, errorMessage } from '../src/client/errors';
export { LanguageContext, textsFor } from '../src/i18n/catalog';
