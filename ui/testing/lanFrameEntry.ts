// Test support: the LAN sync drawer, its title-bar button and opener, and the frame's pure rules,
// with the contexts they read, from one bundle.
export { default as LanSyncDrawer, LAN_REREAD_MS } from '../src/lan/LanSyncDrawer';
export { LanSyncButton } from '../src/lan/LanSyncButton';
export { openLanSyncDrawer } from '../src/lan/opener';
export { checkDeviceName } from '../src/lan/logic/deviceName';
export { keepEqual, replyOrder, takeStatus } from '../src/lan/logic/statusMerge';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
