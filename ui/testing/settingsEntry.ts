// Test support: the settings window, the shared settings and the contexts they read, from one
// bundle so the test and the components share the same contexts.
export { default as SettingsPopover, SettingsPanel } from '../src/settings/SettingsPopover';
export { GearWithDialog as SettingsButton } from './settingsGear';
export { default as SettingTitleWithHelp } from '../src/settings/SettingTitleWithHelp';
export { useSettings } from '../src/settings/useSettings';
export { quitRisks } from '../src/quit/useQuitRisk';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
export { default as PrivacyManagementControls } from '../src/settings/PrivacyManagementControls';
export { OnboardingProvider } from '../src/onboarding/onboarding';
export { default as OnboardingSettings } from '../src/settings/OnboardingSettings';
export { SettingsButton as GearButton } from '../src/settings/SettingsButton';
export { idlePrefetch } from '../src/views/idlePrefetch';
