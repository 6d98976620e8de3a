// The window's look and language as the settings give them: pure, so that the window's first frame,
// drawn before the settings' hook is loaded, follows them as the window does.
import type { AppSettings } from '../client/types';
import { detectUiLanguage } from '../i18n/languages.js';
import type { LanguageKey } from '../i18n/catalog';
import { DEFAULT_ACCENT, DEFAULT_SURFACE } from '../shell/appearance.js';

export type ThemeMode = 'light' | 'dark';

export interface Appearance {
  mode: ThemeMode;
  accent: string;
  surface: string;
}

// "light" and "dark" are kept; anything else ("system") follows the system's colour scheme.
export function themeMode(setting: unknown, systemPrefersDark: boolean): ThemeMode {
  if (setting === 'light' || setting === 'dark') return setting;
  return systemPrefersDark ? 'dark' : 'light';
}

export function appearanceOf(settings: AppSettings | null, systemPrefersDark: boolean): Appearance {
  return {
    mode: themeMode(settings?.theme, systemPrefersDark),
    accent: typeof settings?.accent_color === 'string' ? settings.accent_color : DEFAULT_ACCENT,
    surface: typeof settings?.surface_style === 'string' ? settings.surface_style : DEFAULT_SURFACE,
  };
}

export function languageOf(settings: AppSettings | null, locales: string[]): LanguageKey {
  return detectUiLanguage(settings?.language, locales) as LanguageKey;
}

export const DARK_QUERY = '(prefers-color-scheme: dark)';

// Whether the system asks for dark colours now; dark where the engine cannot tell.
export function systemPrefersDark(win: Window | undefined = typeof window === 'undefined' ? undefined : window): boolean {
  return win !== undefined && typeof win.matchMedia === 'function' ? win.matchMedia(DARK_QUERY).matches : true;
}
