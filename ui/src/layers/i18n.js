// The UI text tables and their typed access.
export * from '../i18n/texts.js';
export * from '../i18n/catalog';
