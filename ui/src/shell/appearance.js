// The accent table and the theme builder of the component library's configuration.
import theme from 'antd/es/theme';

export const DEFAULT_ACCENT = 'emerald';
export const DEFAULT_SURFACE = 'classic';

export const ACCENTS = Object.freeze({
  emerald: Object.freeze({ primary: '#10b981', link: '#34d399' }),
});

export const SURFACES = Object.freeze({
  classic: Object.freeze({
    dark: Object.freeze({ base: '#0d1117', container: '#161b22', elevated: '#1c2128', border: '#30363d', text: '#c9d1d9' }),
    light: Object.freeze({ base: '#ffffff', container: '#ffffff', elevated: '#ffffff', border: '#d0d7de', text: '#1f2328' }),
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
      fontFamily: 'Segoe UI, Microsoft YaHei, Noto Sans SC, system-ui, sans-serif',
    },
  };
}

export const darkTheme = () => buildTheme({ mode: 'dark', accent: DEFAULT_ACCENT, surface: DEFAULT_SURFACE });
