// Loads a page module on demand: its chunks are fetched in parallel through module preloads and its
// stylesheets are in the document before it is drawn.

const assetUrl = (file) => new URL(`./${file}`, import.meta.url).href;
const styles = new Map();
const preloaded = new Set();

function preloadModule(href) {
  if (preloaded.has(href)) return;
  preloaded.add(href);
  const link = document.createElement('link');
  link.rel = 'modulepreload';
  link.crossOrigin = '';
  link.href = href;
  document.head.appendChild(link);
}

function loadStyle(href) {
  let pending = styles.get(href);
  if (pending === undefined) {
    pending = new Promise((resolve, reject) => {
      const link = document.createElement('link');
      link.rel = 'stylesheet';
      link.href = href;
      link.addEventListener('load', () => resolve());
      link.addEventListener('error', () => reject(new Error(`Failed to load stylesheet ${href}`)));
      document.head.appendChild(link);
    });
    styles.set(href, pending);
  }
  return pending;
}

// `page` (see loadPage) fetched and compiled, and its stylesheets loaded, without running it: a
// later loadPage runs it as soon as it is asked.
export function preloadPage(page) {
  if (!page) return;
  for (const dep of page.deps) preloadModule(assetUrl(dep));
  preloadModule(assetUrl(page.file));
  // A stylesheet that fails is reported by the loadPage that waits for it.
  for (const file of page.css) loadStyle(assetUrl(file)).catch(() => {});
}

// `page` is the build's description {file, deps, css} of the page module `name`, or null when the
// build has no such module; importing it then fails like any module that cannot be fetched.
export async function loadPage(name, page) {
  if (!page) return import(assetUrl(`${name}.js`));
  for (const dep of page.deps) preloadModule(assetUrl(dep));
  // The module is fetched and compiled while its stylesheets load, rather than after them; the page
  // is drawn only once both are there.
  const [module] = await Promise.all([import(assetUrl(page.file)), ...page.css.map((file) => loadStyle(assetUrl(file)))]);
  return module;
}
