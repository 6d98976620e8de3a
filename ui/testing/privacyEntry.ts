// Test support: the privacy management drawer, its title-bar button and the privacy settings, with
// the contexts they read, from one bundle.
export { default as PrivacyManagementDrawer } from '../src/privacy/PrivacyManagementDrawer';
export { PrivacyButton } from '../src/privacy/PrivacyButton';
export { dayRange, maskedText, newerJob, batchPercent } from '../src/privacy/logic';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
export { SettingsPanel } from '../src/settings/SettingsPopover';
export { default as PrivacyManagementControls } from '../src/settings/PrivacyManagementControls';
export { withOverride } from '../src/settings/privacyManagementSettings';
