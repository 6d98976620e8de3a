// Test support: the sound selector, the sound helpers and the language context from one bundle, so
// the test and the component share the same context.
export { default as NotificationSoundSelect } from '../src/settings/NotificationSoundSelect';
export * from '../src/settings/sounds';
export { LanguageContext } from '../src/i18n/catalog';
