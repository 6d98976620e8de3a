// The accent table and the theme builder, and the main window's first frame drawn in them.
export * from '../shell/appearance.js';
export * from '../boot/firstFrame';
