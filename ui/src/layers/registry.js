// Shared registries: the language registry and the window-label constants.
export * from '../i18n/languages.js';
export * from '../shell/labels.js';
