// Typed access to the UI text table and the language the window shows.
import { createContext, useContext, useMemo } from 'react';
import { TEXTS, t as lookup, tf as format } from './texts.js';
import { DEFAULT_LANGUAGE } from './languages.js';

export type LanguageKey = keyof typeof TEXTS;
export type TextKey = keyof (typeof TEXTS)['zh_CN'];
export type TextParams = Readonly<Record<string, string | number>>;

export interface Texts {
  language: LanguageKey;
  t(key: TextKey): string;
  tf(key: TextKey, params: TextParams): string;
}

export function textsFor(language: LanguageKey): Texts {
  return {
    language,
    t: (key) => lookup(key, language),
    tf: (key, params) => format(key, params, language),
  };
}

export const LanguageContext = createContext<LanguageKey>(DEFAULT_LANGUAGE as LanguageKey);

// The texts of the window's current language.
export function useTexts(): Texts {
  const language = useContext(LanguageContext);
  return useMemo(() => textsFor(language), [language]);
}
