// The component library's styles as the build generated them (ui/styleCache.mjs), put into the
// library's style cache before the main window's first render. A component's styles then come
// from the cache instead of being generated again; they still enter the document as generated
// ones do, when a component first needs them, so the page's style sheets are the same.
import { createCache } from '@ant-design/cssinjs';

// Filled in by the build: the cache entries by key, or absent (tests, a build without them).
declare const __TOVALINE_STYLE_CACHE__: Record<string, unknown> | undefined;

export type StyleCache = ReturnType<typeof createCache>;

// A new style cache holding the given entries, each as not yet in use.
export function filledStyleCache(entries: Readonly<Record<string, unknown>>): StyleCache {
  const cache = createCache();
  for (const key of Object.keys(entries)) cache.opUpdate(key, () => [0, entries[key]]);
  return cache;
}

let mainCache: StyleCache | null = null;

// The main window's style cache, one for the page, filled with the build's styles.
export function mainStyleCache(): StyleCache {
  mainCache ??= filledStyleCache(
    typeof __TOVALINE_STYLE_CACHE__ === 'object' && __TOVALINE_STYLE_CACHE__ !== null ? __TOVALINE_STYLE_CACHE__ : {},
  );
  return mainCache;
}

// Tests: the next page's cache, filled with `entries` (absent: with the build's, as at start).
export function resetMainStyleCache(entries?: Readonly<Record<string, unknown>>): void {
  mainCache = entries ? filledStyleCache(entries) : null;
}
