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

// The language part of a system locale: trimmed, cut before the first "-", ".", "@" or "_".
export function languagePart(value) {
  const text = value.trim();
  const cut = text.search(/[-.@_]/);
  return cut < 0 ? text : text.slice(0, cut);
}

// The UI language: the `language` setting when the settings hold one (a text the table does not
// know gives the default, it does not fall through); otherwise the first non-empty system locale
// (the web engine's languages, which follow the account and the locale variables), by its
// language part; otherwise the default.
export function detectUiLanguage(setting, systemLocales = []) {
  if (typeof setting === 'string') return resolveLanguage(setting);
  for (const locale of systemLocales) {
    if (typeof locale === 'string' && locale !== '') return resolveLanguage(languagePart(locale));
  }
  return DEFAULT_LANGUAGE;
}

// The web engine's locales, most preferred first.
export function systemLocales(nav = globalThis.navigator) {
  const list = [];
  try {
    if (Array.isArray(nav?.languages)) list.push(...nav.languages);
    if (typeof nav?.language === 'string') list.push(nav.language);
  } catch {
    // An engine without the navigator properties has no locale to offer.
  }
  return list;
}
