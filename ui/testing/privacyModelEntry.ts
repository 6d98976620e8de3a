// Test support: the settings dialog with the privacy model's controls in its privacy group, the
// slot that fetches them, the error texts and the contexts they read, from one bundle so the test
// and the components share the same contexts.
export { SettingsPanel } from '../src/settings/SettingsPopover';
export { default as PrivacyModelControls } from '../src/settings/PrivacyModelControls';
export { default as PrivacyModelSlot } from '../src/settings/PrivacyModelSlot';
export { PRIVACY_STATUS_ERROR_CODES } from '../src/client/privacyModel';
export { CommandError, errorMessage } from '../src/client/errors';
export { textsFor } from '../src/i18n/catalog';
export { quitRisks } from '../src/quit/useQuitRisk';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
export { default as ConfigProvider } from 'antd/es/config-provider';
export { default as antdTheme } from 'antd/es/theme';
export { buildTheme } from '../src/shell/appearance.js';
