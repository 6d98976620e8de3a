// Test support: the main window's whole page, its History pane, its first reads and the style
// cache it fills from the build's styles.
export { default as App } from '../src/pages/App';
export { default as RecordListPane } from '../src/history/RecordListPane';
export { askFirstReads, firstReads } from '../src/boot/firstReads';
export { openingPage } from '../src/records/sources';
export { laterStyles, mainStyleCache, resetMainStyleCache } from '../src/styles/styleCache';
export { ClientContext } from '../src/client/context';
export { LanguageContext } from '../src/i18n/catalog';
export { createClient } from '../src/client/client';
export { useFirstFrameWait } from '../src/pages/firstFrameWait';
export { WINDOW_FONT_FAMILIES, familiesWithFaces, windowFontFamily } from '../src/shell/appearance.js';
export { drawFirstFrame, showFirstFrame } from '../src/boot/firstFrame';
export { default as MainWindowFailure, MainWindowBoundary } from '../src/pages/MainWindowFailure.jsx';
export { paletteOf } from '../src/shell/appearance.js';
