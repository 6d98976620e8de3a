import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { applyDocumentLanguage, detectUiLanguage, documentLanguage, languagePart, resolveLanguage, systemLocales } from '../src/i18n/languages.js';
import { t, tf, TEXTS } from '../src/i18n/texts.js';

describe('resolveLanguage', () => {
  const cases = [
    ['zh_CN', 'zh_CN'],
    ['en_US', 'en_US'],
    [' EN_us ', 'en_US'],
    ['en-US', 'en_US'],
    ['zh-cn', 'zh_CN'],
    ['ZH', 'zh_CN'],
    [' en ', 'en_US'],
    ['en_GB', 'zh_CN'],
    ['fr', 'zh_CN'],
    ['', 'zh_CN'],
    [undefined, 'zh_CN'],
    [42, 'zh_CN'],
  ];
  for (const [name, key] of cases) {
    it(`${JSON.stringify(name)} -> ${key}`, () => assert.equal(resolveLanguage(name), key));
  }
});

describe('applyDocumentLanguage', () => {
  function fakes() {
    const documentElement = { lang: '', dir: '' };
    const locales = [];
    return { doc: { documentElement }, dates: { locale: (name) => locales.push(name) }, locales };
  }

  it('sets lang, dir and the date locale', () => {
    const { doc, dates, locales } = fakes();
    assert.equal(applyDocumentLanguage('zh_CN', { document: doc, dates }), 'zh_CN');
    assert.deepEqual(doc.documentElement, { lang: 'zh-CN', dir: 'ltr' });
    assert.equal(documentLanguage(doc), 'zh_CN');
    assert.equal(applyDocumentLanguage('en', { document: doc, dates }), 'en_US');
    assert.deepEqual(doc.documentElement, { lang: 'en-US', dir: 'ltr' });
    assert.deepEqual(locales, ['zh-cn', 'en']);
    assert.equal(documentLanguage(doc), 'en_US');
  });

  it('uses the real date library by default', () => {
    const { doc } = fakes();
    assert.equal(applyDocumentLanguage('xx', { document: doc }), 'zh_CN');
    assert.equal(doc.documentElement.lang, 'zh-CN');
  });

  it('gives texts in the document language', () => {
    assert.equal(t('hide_to_tray', 'en_US'), 'Hide to tray');
    assert.equal(t('hide_to_tray', 'zh_CN'), '隐藏到托盘');
    assert.equal(t('open_log_directory', 'de'), '打开日志目录');
  });
});

describe('UI language detection', () => {
  const cases = [
    ['the setting wins over the system', 'en_US', ['zh-CN'], 'en_US'],
    ['a setting the table does not know gives the default, not the system', 'fr', ['en-US'], 'zh_CN'],
    ['an alias', 'en', [], 'en_US'],
    ['a locale', 'en-US', [], 'en_US'],
    ['spacing and case', ' EN_us ', [], 'en_US'],
    ['an empty setting is a setting', '', ['en-US'], 'zh_CN'],
    ['no setting: the system locale by its language part', undefined, ['en-GB', 'zh-CN'], 'en_US'],
    ['a Chinese script variant', undefined, ['zh-Hant-TW'], 'zh_CN'],
    ['another language', undefined, ['fr-FR'], 'zh_CN'],
    ['an empty locale is passed over', undefined, ['', 'en_US.UTF-8'], 'en_US'],
    ['the first non-empty locale decides', undefined, ['C', 'en-US'], 'zh_CN'],
    ['a setting of another type is no setting', null, ['en'], 'en_US'],
    ['nothing at all', undefined, [], 'zh_CN'],
  ];
  for (const [name, setting, locales, expected] of cases) {
    it(name, () => assert.equal(detectUiLanguage(setting, locales), expected));
  }

  it('takes the language part of a system value', () => {
    assert.equal(languagePart(' en_GB.UTF-8 '), 'en');
    assert.equal(languagePart('zh-Hans_CN'), 'zh');
    assert.equal(languagePart('de@euro'), 'de');
    assert.equal(languagePart('C'), 'C');
    assert.equal(languagePart('_x'), '');
  });

  it('reads the engine locales in order', () => {
    assert.deepEqual(systemLocales({ languages: ['en-US', 'zh-CN'], language: 'en-US' }), ['en-US', 'zh-CN', 'en-US']);
    assert.deepEqual(systemLocales(undefined), []);
  });
});

describe('UI text table', () => {
  it('has every key in both languages, and no empty text', () => {
    assert.deepEqual(Object.keys(TEXTS.en_US).sort(), Object.keys(TEXTS.zh_CN).sort());
    for (const table of Object.values(TEXTS)) for (const [key, text] of Object.entries(table)) assert.ok(text.trim() !== '', key);
  });

  it('uses the same placeholders in both languages', () => {
    // A plural placeholder ("{count, plural, ...}") counts as its name.
    const names = (text) => [...text.matchAll(/\{([A-Za-z_]+)(?:\}|, plural,)/g)].map((m) => m[1]).sort();
    for (const key of Object.keys(TEXTS.zh_CN)) assert.deepEqual(names(TEXTS.en_US[key]), names(TEXTS.zh_CN[key]), key);
  });

  it('chooses the plural form of each count by the language\'s rules', () => {
    const cases = [
      ['list_total', { total: 1 }, '1 record', '共 1 条'],
      ['list_total', { total: 0 }, '0 records', '共 0 条'],
      ['list_total', { total: 2 }, '2 records', '共 2 条'],
      ['content_total', { units: 1, records: 3 }, '1 item, 3 records', '1 项，3 条记录'],
      ['content_total', { units: 2, records: 1 }, '2 items, 1 record', '2 项，1 条记录'],
      ['content_selected', { count: 1 }, '1 record selected', '已选择 1 条记录'],
      ['tags_usage', { ocr: 1, paste: 1, path: 5 }, '1 image · 1 snippet · 5 files', '图片 1 · 片段 1 · 文件 5'],
      ['unpinned_and_archived', { count: 1, archived: 1 }, '1 record unpinned, 1 of them archived', '已取消置顶 1 条记录，其中 1 条已归档'],
      ['tags_applied', { count: 1, name: 'Work' }, 'Tag “Work” added to 1 record', '已为 1 条记录添加标签“Work”'],
    ];
    for (const [key, params, en, zh] of cases) {
      assert.equal(tf(key, params, 'en_US'), en, key);
      assert.equal(tf(key, params, 'zh_CN'), zh, key);
    }
    // No English count reads "1 records", "1 snippets", …: every count has its forms.
    for (const [key, text] of Object.entries(TEXTS.en_US)) {
      const params = Object.fromEntries([...text.matchAll(/\{([A-Za-z_]+)(?:\}|, plural,)/g)].map((m) => [m[1], 1]));
      assert.doesNotMatch(tf(key, params, 'en_US'), /\b1 (records|items|snippets|images|files|groups|favourites|others|times)\b/, key);
    }
  });

  it('fills placeholders without touching the rest', () => {
    assert.equal(tf('unpinned_and_archived', { count: 3, archived: 1 }, 'en_US'), '3 records unpinned, 1 of them archived');
    assert.equal(tf('unpinned_and_archived', { count: 3, archived: 1 }, 'zh_CN'), '已取消置顶 3 条记录，其中 1 条已归档');
    assert.equal(tf('list_total', {}, 'zh_CN'), '共 {total} 条');
    assert.equal(tf('deleted_records', { count: '{total}' }, 'en_US'), '{total} records deleted');
  });
});
