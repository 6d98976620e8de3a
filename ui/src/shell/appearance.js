// The accent table and the theme builder of the component library's configuration.
import theme from 'antd/es/theme';

export const DEFAULT_ACCENT = 'emerald';

// The families the window's text may be drawn in: the boot document's list (index.html) without its
// Windows faces (Segoe UI, Microsoft YaHei), as the window runs on Linux only.
export const WINDOW_FONT_FAMILIES = Object.freeze(['Noto Sans SC', 'system-ui', 'sans-serif']);
// Families the engine always has a face for; `system-ui` is looked up like a name.
const ALWAYS_DRAWN = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy']);
const KEYWORDS = new Set([...ALWAYS_DRAWN, 'system-ui']);
const SAMPLE = 'Tovaline 0123456789 mwiMW';

const cssFamily = (family) => (KEYWORDS.has(family) ? family : `"${family}"`);

// The families of `families` the web engine draws with, in their order, as its own layout tells: a
// family it has no face for falls through to the next one of a list, so a text set in "F, monospace"
// and in "F, serif" is as wide in both only when F has a face. The engine looks every family of a
// list up for every size and weight it draws until one has a face, and each miss costs a few
// milliseconds of the first page (often Noto Sans SC and system-ui on Linux); leaving out the
// families without a face draws the same faces, for the price of one lookup each here. All of them
// when the document has no body to measure in (or draws monospace and serif alike, so that no
// family can be told apart).
export function familiesWithFaces(families, doc = globalThis.document) {
  const body = doc?.body;
  if (!body) return [...families];
  const host = doc.createElement('div');
  host.style.cssText = 'position:absolute;visibility:hidden;white-space:nowrap;font-size:16px';
  const measured = families.filter((family) => !ALWAYS_DRAWN.has(family)).map((family) => {
    const spans = ['monospace', 'serif'].map((fallback) => {
      const span = doc.createElement('span');
      span.textContent = SAMPLE;
      span.style.fontFamily = `${cssFamily(family)}, ${fallback}`;
      host.appendChild(span);
      return span;
    });
    return { family, spans };
  });
  body.appendChild(host);
  // One layout for every family.
  const missing = new Set(measured.filter(({ spans }) => spans[0].offsetWidth !== spans[1].offsetWidth).map(({ family }) => family));
  host.remove();
  return families.filter((family) => !missing.has(family));
}

let windowFamily = null;

// The family list of the window's text and of the component library's theme, found once.
export function windowFontFamily() {
  windowFamily ??= familiesWithFaces(WINDOW_FONT_FAMILIES).map(cssFamily).join(', ');
  return windowFamily;
}

export const DEFAULT_SURFACE = 'classic';

// The accents the setting `accent_color` names.
export const ACCENTS = Object.freeze({
  ocean: Object.freeze({ primary: '#0ea5e9', link: '#38bdf8' }),
  berry: Object.freeze({ primary: '#db2777', link: '#f472b6' }),
  indigo: Object.freeze({ primary: '#6366f1', link: '#818cf8' }),
  violet: Object.freeze({ primary: '#8b5cf6', link: '#a78bfa' }),
  emerald: Object.freeze({ primary: '#10b981', link: '#34d399' }),
});

export const SURFACES = Object.freeze({
  classic: Object.freeze({
    dark: Object.freeze({ base: '#0d1117', container: '#161b22', elevated: '#1c2128', border: '#30363d', text: '#c9d1d9' }),
    light: Object.freeze({ base: '#ffffff', container: '#ffffff', elevated: '#ffffff', border: '#d0d7de', text: '#1f2328' }),
  }),
  glass: Object.freeze({
    dark: Object.freeze({ base: '#0b0f14', container: '#111821', elevated: '#18212c', border: '#2b3642', text: '#d3dae3' }),
    light: Object.freeze({ base: '#f6f8fa', container: '#ffffff', elevated: '#ffffff', border: '#d8dee4', text: '#1f2328' }),
  }),
});

// The configuration-provider theme for a mode ("dark" or "light"), an accent and a surface style;
// unknown names fall back to the defaults.
export function buildTheme({ mode = 'dark', accent = DEFAULT_ACCENT, surface = DEFAULT_SURFACE } = {}) {
  const dark = mode !== 'light';
  const tones = ACCENTS[accent] ?? ACCENTS[DEFAULT_ACCENT];
  const surfaces = (SURFACES[surface] ?? SURFACES[DEFAULT_SURFACE])[dark ? 'dark' : 'light'];
  return {
    algorithm: dark ? theme.darkAlgorithm : theme.defaultAlgorithm,
    token: {
      colorPrimary: tones.primary,
      colorInfo: tones.primary,
      colorLink: tones.link,
      colorBgBase: surfaces.base,
      colorBgContainer: surfaces.container,
      colorBgElevated: surfaces.elevated,
      colorBorder: surfaces.border,
      colorText: surfaces.text,
      fontFamily: windowFontFamily(),
    },
  };
}

export const darkTheme = () => buildTheme({ mode: 'dark', accent: DEFAULT_ACCENT, surface: DEFAULT_SURFACE });

// The colours of the window's own styles (CSS custom properties) for a mode, accent and surface.
export function paletteOf({ mode = 'dark', accent = DEFAULT_ACCENT, surface = DEFAULT_SURFACE } = {}) {
  const dark = mode !== 'light';
  const tones = ACCENTS[accent] ?? ACCENTS[DEFAULT_ACCENT];
  const s = (SURFACES[surface] ?? SURFACES[DEFAULT_SURFACE])[dark ? 'dark' : 'light'];
  return {
    '--tv-bg': s.base,
    '--tv-surface': s.container,
    '--tv-elevated': s.elevated,
    '--tv-border': s.border,
    '--tv-text': s.text,
    '--tv-muted': dark ? '#8b949e' : '#57606a',
    '--tv-accent': tones.primary,
    '--tv-selected': dark ? '#1f6feb33' : '#0969da1f',
    '--tv-hover': dark ? '#ffffff0d' : '#0000000a',
  };
}
