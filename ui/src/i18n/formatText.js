// Fills a text of the table in: each "{name}" replaced by params[name]; the whole sentence is one
// entry of the table, so word order stays the translator's. A count's form is chosen inside the
// entry, "{count, plural, one {# record} other {# records}}" (the plural rules of `language`, a
// table key; "#" is the number), so no sentence is assembled from pieces. A module of its own: the
// window's first frame fills its texts in before the window's text table is loaded.
export function formatText(text, params, language) {
  return text
    .replace(PLURAL_FORM, (whole, name, branches) => {
      if (!Object.hasOwn(params, name)) return whole;
      const forms = new Map([...branches.matchAll(/([a-z]+|=\d+)\s*\{([^{}]*)\}/g)].map((m) => [m[1], m[2]]));
      const value = Number(params[name]);
      const form = forms.get(`=${value}`) ?? forms.get(pluralRules(language).select(value)) ?? forms.get('other') ?? '';
      return form.replace(/#/g, String(params[name]));
    })
    .replace(/\{([A-Za-z_]+)\}/g, (whole, name) => (Object.hasOwn(params, name) ? String(params[name]) : whole));
}

const PLURAL_FORM = /\{([A-Za-z_]+), plural,((?:\s*(?:[a-z]+|=\d+)\s*\{[^{}]*\})+)\s*\}/g;
const PLURAL_LOCALES = Object.freeze({ zh_CN: 'zh-CN', en_US: 'en-US' });
const pluralRulesCache = new Map();
function pluralRules(language) {
  let rules = pluralRulesCache.get(language);
  if (rules === undefined) {
    rules = new Intl.PluralRules(PLURAL_LOCALES[language] ?? 'en-US');
    pluralRulesCache.set(language, rules);
  }
  return rules;
}
