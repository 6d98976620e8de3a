// Test support: the settings dialog's content with the draft it keeps through an unasked reload,
// and the contexts it reads, from one bundle.
export { SettingsPanel } from '../src/settings/SettingsPopover';
export { keepSettingsDraft, takeSettingsDraft, dropSettingsDraft, hasSettingsDraft } from '../src/settings/settingsDraft';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
