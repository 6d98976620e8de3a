// The component library's styles as the build generated them (ui/styleCache.mjs), put into the
// library's style cache before the main window's first render. A component's styles then come
// from the cache instead of being generated again; they still enter the document as generated
// ones do, when a component first needs them, so the page's style sheets are the same.
import { createCache } from '@ant-design/cssinjs';
import { loadStyleChunk } from '../views/viewLoader';

// Filled in by the build: the first page's cache entries by key, or absent (tests, a build without
// them). The others are in the build's later styles chunk.
declare const __TOVALINE_STYLE_CACHE__: Record<string, unknown> | undefined;

export type StyleCache = ReturnType<typeof createCache>;

// The kinds of entries kept once no component uses them: a component's styles and its CSS
// variables. The library drops them with the last component using them, and the next one to mount
// (a dialog opened again, a drawer) would generate them all over again. The styles' elements stay
// in the document either way; the variables' are put back from the kept entry when next used.
const KEPT_PREFIXES = ['style%', 'cssVar%'];

// A new style cache holding the given entries, each as not yet in use, which keeps the entries of
// components no longer drawn rather than dropping them.
export function filledStyleCache(entries: Readonly<Record<string, unknown>>): StyleCache {
  const cache = createCache();
  const update = cache.opUpdate.bind(cache);
  cache.opUpdate = (key, next) => update(key, (before) => {
    const value = next(before);
    // The last user is gone: kept as not in use (the count the library would have dropped at 0).
    if (value === null && before != null && KEPT_PREFIXES.some((prefix) => key.startsWith(prefix))) return [0, before[1]];
    return value;
  });
  addStyles(cache, entries);
  return cache;
}

// Adds the entries the cache lacks, each as not yet in use; an entry the cache holds (one a
// component generated meanwhile, in use) stays as it is.
export function addStyles(cache: StyleCache, entries: Readonly<Record<string, unknown>>): void {
  for (const key of Object.keys(entries)) {
    if (!cache.cache.has(key)) cache.opUpdate(key, () => [0, entries[key]]);
  }
}

let mainCache: StyleCache | null = null;

// The main window's style cache, one for the page, filled with the build's styles.
export function mainStyleCache(): StyleCache {
  mainCache ??= filledStyleCache(
    typeof __TOVALINE_STYLE_CACHE__ === 'object' && __TOVALINE_STYLE_CACHE__ !== null ? __TOVALINE_STYLE_CACHE__ : {},
  );
  return mainCache;
}

let later: Promise<void> | null = null;

// The build's later styles added to the main window's cache, fetched once; a failed fetch is tried
// again by the next call (what is drawn meanwhile generates its styles itself, alike).
export function laterStyles(load: () => Promise<{ default: Readonly<Record<string, unknown>> }> = loadStyleChunk): Promise<void> {
  if (later === null) {
    const next = load().then((module) => addStyles(mainStyleCache(), module.default));
    later = next;
    next.catch(() => {
      if (later === next) later = null;
    });
  }
  return later;
}

// Tests: the next page's cache, filled with `entries` (absent: with the build's, as at start).
export function resetMainStyleCache(entries?: Readonly<Record<string, unknown>>): void {
  mainCache = entries ? filledStyleCache(entries) : null;
  later = null;
}
