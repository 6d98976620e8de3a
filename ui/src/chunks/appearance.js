// The accent table and the theme builder.
export * from '../shell/appearance.js';
