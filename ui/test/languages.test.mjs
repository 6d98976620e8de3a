import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { applyDocumentLanguage, documentLanguage, resolveLanguage } from '../src/i18n/languages.js';
import { t } from '../src/i18n/texts.js';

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
