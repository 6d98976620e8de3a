// The first style resolution of a document sets up its style sheets and the fonts it draws with,
// which costs tens of milliseconds. A hidden sample of the window's text, laid out while the page
// module is still being fetched, takes that cost off the first frame.
const SAMPLE = '<span>Tovaline 0123456789</span><b>Tovaline</b><small>Tovaline</small>';

export function warmLayout(doc = globalThis.document) {
  const body = doc?.body;
  if (!body) return;
  const sample = doc.createElement('div');
  sample.setAttribute('aria-hidden', 'true');
  sample.style.cssText = 'position:absolute;left:-10000px;top:0;visibility:hidden;font-size:13px';
  sample.innerHTML = SAMPLE;
  body.appendChild(sample);
  try {
    void sample.offsetHeight;
  } finally {
    sample.remove();
  }
}
