// The component styles of the build that the main window's first page does not draw (see
// ui/styleCache.mjs): a chunk of its own, added to the window's style cache before any view,
// dialog or drawer is drawn (styleCache.ts).
declare const __TOVALINE_LATER_STYLES__: Record<string, unknown> | undefined;

const entries: Readonly<Record<string, unknown>> =
  typeof __TOVALINE_LATER_STYLES__ === 'object' && __TOVALINE_LATER_STYLES__ !== null ? __TOVALINE_LATER_STYLES__ : {};

export default entries;
