// Loads a page module on demand: its chunks are fetched in parallel through module preloads and its
// stylesheets are in the document before it is drawn.

const assetUrl = (file) => new URL(`./${file}`, import.meta.url).href;
const styles = new Map();
const preloaded = new Map();

// Settles once the module is fetched (or its fetch failed); the same promise for every ask.
function preloadModule(href) {
  let pending = preloaded.get(href);
  if (pending === undefined) {
    pending = new Promise((resolve) => {
      const link = document.createElement('link');
      link.rel = 'modulepreload';
      link.crossOrigin = '';
      link.href = href;
      link.addEventListener('load', () => resolve());
      link.addEventListener('error', () => resolve());
      document.head.appendChild(link);
    });
    preloaded.set(href, pending);
  }
  return pending;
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
  void fetchPage(page);
}

// The same, settling once every chunk and stylesheet of `page` has come or failed (at once without
// a page): the module is not run, so what it builds when run (its functions, tables and styles'
// objects) is not made before it is used. A failure is left to the loadPage that runs it.
export function fetchPage(page) {
  if (!page) return Promise.resolve();
  const modules = [...page.deps, page.file].map((file) => preloadModule(assetUrl(file)));
  const sheets = page.css.map((file) => loadStyle(assetUrl(file)).catch(() => {}));
  return Promise.all([...modules, ...sheets]).then(() => {});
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
