// The front end's language registry: the UI languages, their document locales and date locales.
import dayjs from 'dayjs';

export const DEFAULT_LANGUAGE = 'zh_CN';

export const LANGUAGES = Object.freeze({
  zh_CN: Object.freeze({ key: 'zh_CN', locale: 'zh-CN', alias: 'zh', dateLocale: 'zh-cn', dir: 'ltr' }),
  en_US: Object.freeze({ key: 'en_US', locale: 'en-US', alias: 'en', dateLocale: 'en', dir: 'ltr' }),
});

const normalise = (text) => text.trim().toLowerCase().replaceAll('_', '-');

// An exact key; else, trimmed, lower case and "_" read as "-", the key or locale that equals it; else
// the language with such an alias; else the default.
export function resolveLanguage(name) {
  if (typeof name !== 'string') return DEFAULT_LANGUAGE;
  if (Object.hasOwn(LANGUAGES, name)) return name;
  const wanted = normalise(name);
  const all = Object.values(LANGUAGES);
  const byName = all.find((l) => normalise(l.key) === wanted || normalise(l.locale) === wanted);
  if (byName) return byName.key;
  const byAlias = all.find((l) => normalise(l.alias) === wanted);
  return byAlias ? byAlias.key : DEFAULT_LANGUAGE;
}

// Sets the root element's lang and dir and the date library's locale; returns the language key.
export function applyDocumentLanguage(name, { document: doc = globalThis.document, dates = dayjs } = {}) {
  const language = LANGUAGES[resolveLanguage(name)];
  const root = doc?.documentElement;
  if (root) {
    root.lang = language.locale;
    root.dir = language.dir;
  }
  dates.locale(language.dateLocale);
  return language.key;
}

// The language the document shows now (from its lang attribute).
export function documentLanguage(doc = globalThis.document) {
  let lang;
  try {
    lang = doc?.documentElement?.lang;
  } catch {
    lang = undefined;
  }
  return resolveLanguage(lang);
}
