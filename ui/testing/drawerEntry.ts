// Test support: the record drawer, its rules and the contexts it reads, from one bundle so the
// test, the client's error class and the components share the same modules.
export * as logic from '../src/drawer/logic';
export { default as FullscreenDrawer } from '../src/drawer/FullscreenDrawer';
export { default as DrawerHost } from '../src/drawer/DrawerHost';
export { useRecordOpener } from '../src/records/opener';
export { CommandError, describeCommandError } from '../src/client/errors';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
export { quitRisks, createQuitRisks, answerQuitRequests } from '../src/quit/useQuitRisk';
export { textsFor } from '../src/i18n/catalog';
export { PrivacyDisplay } from '../src/records/privateRows';
