// The UI text tables.
export * from '../i18n/texts.js';
