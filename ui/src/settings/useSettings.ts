// The settings the main window follows: its language and its appearance.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useClient } from '../client/context';
import type { AppSettings } from '../client/types';
import { systemLocales } from '../i18n/languages.js';
import type { LanguageKey } from '../i18n/catalog';
import { appearanceOf, DARK_QUERY, languageOf, type Appearance } from './windowLook';

export { appearanceOf, languageOf, themeMode, type Appearance, type ThemeMode } from './windowLook';

function useSystemPrefersDark(): boolean {
  const media = typeof window !== 'undefined' && typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
  const [dark, setDark] = useState(media?.matches ?? true);
  useEffect(() => {
    if (media === null) return undefined;
    const changed = (event: MediaQueryListEvent) => setDark(event.matches);
    media.addEventListener('change', changed);
    return () => media.removeEventListener('change', changed);
  }, [media]);
  return dark;
}

// Every useSettings of one client hears a record saved elsewhere in the window (the settings
// window), so the theme and the language follow a save at once, without another load.
type SettingsListener = (settings: AppSettings) => void;
const listeners = new WeakMap<object, Set<SettingsListener>>();

export function shareSettings(client: object, settings: AppSettings): void {
  for (const listener of [...(listeners.get(client) ?? [])]) listener(settings);
}

export interface SettingsState {
  settings: AppSettings | null;
  // Until the first answer the window shows the detected language and the default look.
  loaded: boolean;
  error: unknown;
  language: LanguageKey;
  appearance: Appearance;
  reload(): void;
}

export function useSettings(): SettingsState {
  const client = useClient();
  // The window's early read of the settings, when its answer is here already: the first render has
  // them, rather than a render without them and another once the load below has answered.
  const [arrived] = useState(() => client.takeArrived?.((c) => c.loadSettings()));
  const seeded = useRef(arrived !== undefined);
  const [settings, setSettings] = useState<AppSettings | null>(arrived?.value ?? null);
  const [loaded, setLoaded] = useState(arrived !== undefined);
  const [error, setError] = useState<unknown>(null);
  const [serial, setSerial] = useState(0);
  const prefersDark = useSystemPrefersDark();

  useEffect(() => {
    if (seeded.current) {
      seeded.current = false;
      return undefined;
    }
    let live = true;
    client.loadSettings().then(
      (value) => {
        if (!live) return;
        setSettings(value);
        setError(null);
        setLoaded(true);
      },
      (failure: unknown) => {
        if (!live) return;
        setError(failure);
        setLoaded(true);
      },
    );
    return () => {
      live = false;
    };
  }, [client, serial]);

  useEffect(() => {
    const heard: SettingsListener = (value) => {
      setSettings(value);
      setError(null);
      setLoaded(true);
    };
    let set = listeners.get(client);
    if (!set) listeners.set(client, (set = new Set()));
    set.add(heard);
    return () => {
      set.delete(heard);
    };
  }, [client]);

  const reload = useCallback(() => setSerial((n) => n + 1), []);
  return {
    settings,
    loaded,
    error,
    language: languageOf(settings, systemLocales()),
    appearance: appearanceOf(settings, prefersDark),
    reload,
  };
}
