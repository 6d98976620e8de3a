import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/privacyEntry.ts', {
  setup: (dom) => {
    globalThis.ShadowRoot ??= dom.window.ShadowRoot;
  },
  windowGlobals: ['HTMLBodyElement', 'HTMLHtmlElement', 'HTMLDivElement', 'HTMLTextAreaElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const PRIVACY = {
  display_mode: 'full', screenshot_mode: 'off', clipboard_mode: 'detect', model_enabled: false, combine_rules: false,
  model_provider: 'morwenda_guard', model_categories: { morwenda_guard: ['private_email', 'url'] },
  custom_regex_rules: [{ id: 'staff', name: 'Staff numbers', pattern: 'S-\\d{6}', enabled: true }],
  builtin_regex_overrides: [],
};
const BUILTINS = [
  { id: 'builtin:private_email', name: 'private_email', pattern: 'EMAIL', enabled: true },
  { id: 'builtin:private_phone', name: 'private_phone', pattern: 'PHONE', enabled: true },
];
const storedRecord = () => ({
  language: 'en_US', theme: 'light', accent_color: 'emerald', surface_style: 'glass', show_tooltips: true,
  privacy_management: structuredClone(PRIVACY), unrelated_key: 7,
});

function settingsShell(overrides = {}) {
  const state = { record: storedRecord() };
  const shell = scriptedShell({
    load_settings: () => structuredClone(state.record),
    save_settings: ({ settingsData }) => {
      state.record = structuredClone(settingsData);
      return null;
    },
    privacy_management_builtin_regex_rules: () => structuredClone(BUILTINS),
    privacy_management_test_regex_rules: () => ({ valid: true, errors: [], matched_rule_ids: ['staff', 'builtin:private_email'] }),
    privacy_management_retry_model_checks: () => null,
    ...overrides,
  });
  shell.state = state;
  return shell;
}

async function openPrivacy(shell, language = 'en_US') {
  ui.tl.cleanup();
  const view = ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
    ui.h(ui.lib.ClientContext.Provider, { value: ui.lib.createClient(shell) },
      ui.h(ui.lib.SettingsPanel, { onClose: () => {}, sections: { privacy: ui.h(ui.lib.PrivacyManagementControls) } }))));
  ui.tl.fireEvent.click(await view.findByRole('menuitem', { name: language === 'en_US' ? 'Privacy' : '隐私' }));
  await ui.tl.waitFor(() => assert.ok(document.querySelector('.privacy-builtin-rule')));
  return view;
}
const fieldError = (field) => document.querySelector(`.privacy-field-error[data-field="${field}"]`)?.textContent ?? null;
const saveButton = () => document.querySelector('.privacy-settings-save');

describe('privacy settings', () => {
  it('saves the edited privacy part with the rest of the record as loaded', async () => {
    const shell = settingsShell();
    await openPrivacy(shell);
    assert.ok(saveButton().disabled);
    ui.tl.fireEvent.click(await ui.tl.screen.findByRole('switch', { name: 'Use the privacy model' }));
    ui.tl.fireEvent.click(await ui.tl.screen.findByRole('checkbox', { name: 'e-mail address' }));
    ui.tl.fireEvent.click(await ui.tl.screen.findByRole('switch', { name: 'Phone numbers Enabled' }));
    ui.tl.fireEvent.click(saveButton());
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('save_settings').length, 1));
    const sent = shell.argsOf('save_settings')[0].settingsData;
    assert.equal(sent.unrelated_key, 7);
    assert.equal(sent.privacy_management.model_enabled, true);
    assert.deepEqual(sent.privacy_management.model_categories, { morwenda_guard: ['url'] });
    assert.deepEqual(sent.privacy_management.builtin_regex_overrides, [{ id: 'builtin:private_phone', name: 'private_phone', pattern: 'PHONE', enabled: false }]);
    assert.deepEqual(sent.privacy_management.custom_regex_rules, PRIVACY.custom_regex_rules);
    await ui.tl.waitFor(() => assert.ok(saveButton().disabled));
  });

  for (const { code, field, shown } of [
    { code: 'privacy_model_invalid_categories', field: 'categories', shown: /Choose at least one of the listed model categories/ },
    { code: 'privacy_invalid_mode', field: 'modes', shown: /A display or detection mode is not one of its choices/ },
    // A code the window does not know is not shown.
    { code: 'something_else', field: 'save', shown: /^Could not save: something unexpected went wrong$/ },
  ]) {
    it(`shows the refusal ${code} under its field and keeps the edits`, async () => {
      const shell = settingsShell({ save_settings: () => { throw code; } });
      await openPrivacy(shell);
      ui.tl.fireEvent.click(await ui.tl.screen.findByRole('switch', { name: 'Check text recognised in screenshots' }));
      ui.tl.fireEvent.click(saveButton());
      await ui.tl.waitFor(() => assert.match(fieldError(field) ?? '', shown));
      for (const other of ['categories', 'modes', 'save', 'rules'].filter((f) => f !== field)) assert.equal(fieldError(other), null, other);
      assert.equal(shell.state.record.privacy_management.screenshot_mode, 'off');
      assert.ok(!saveButton().disabled);
    });
  }

  it('puts each rule\'s faults under it after a refused save, from a test of the rules', async () => {
    const shell = settingsShell({
      save_settings: () => { throw 'privacy_invalid_regex_rules'; },
      privacy_management_test_regex_rules: () => ({ valid: false, errors: [{ rule_id: 'staff', code: 'pattern_invalid' }, { rule_id: 'builtin:private_email', code: 'pattern_matches_empty' }], matched_rule_ids: [] }),
    });
    await openPrivacy(shell);
    ui.tl.fireEvent.change(ui.tl.screen.getByRole('textbox', { name: 'Regular expression' }), { target: { value: 'S-(' } });
    ui.tl.fireEvent.click(saveButton());
    await ui.tl.waitFor(() => assert.equal(fieldError('rule:staff'), 'Not a valid regular expression'));
    assert.equal(fieldError('rule:builtin:private_email'), 'The expression must not match empty text');
    assert.match(fieldError('rules'), /A rule is not valid/);
    assert.equal(shell.argsOf('privacy_management_test_regex_rules')[0].rules[0].pattern, 'S-(');
  });

  it('tries the rules as edited on the sample and names what matched', async () => {
    const shell = settingsShell();
    await openPrivacy(shell);
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Add a rule' }));
    const names = ui.tl.screen.getAllByRole('textbox', { name: 'Name' });
    assert.equal(names.length, 2);
    ui.tl.fireEvent.change(names[1], { target: { value: 'Codes' } });
    ui.tl.fireEvent.change(ui.tl.screen.getByRole('textbox', { name: 'Sample text' }), { target: { value: 'S-123456 ana@example.com' } });
    ui.tl.fireEvent.click(document.querySelector('.privacy-rule-test-run'));
    await ui.tl.waitFor(() => assert.equal(document.querySelector('.privacy-rule-test-result')?.textContent, 'Matched: Staff numbers, E-mail addresses'));
    const args = shell.argsOf('privacy_management_test_regex_rules')[0];
    assert.equal(args.sample, 'S-123456 ana@example.com');
    assert.equal(args.rules.length, 2);
    assert.equal(args.rules[1].name, 'Codes');
    assert.notEqual(args.rules[1].id, 'staff');
    assert.deepEqual(args.builtinOverrides, []);
  });

  for (const { code, text } of [
    { code: 'busy', text: 'Another test is running' },
    { code: 'sample_too_large', text: 'The sample is too long' },
  ]) {
    it(`says why the whole test was refused: ${code}`, async () => {
      await openPrivacy(settingsShell({ privacy_management_test_regex_rules: () => ({ valid: false, errors: [{ rule_id: '', code }], matched_rule_ids: [] }) }));
      ui.tl.fireEvent.click(document.querySelector('.privacy-rule-test-run'));
      await ui.tl.waitFor(() => assert.match(fieldError('test') ?? '', new RegExp(text)));
      assert.equal(document.querySelector('.privacy-rule-test-result'), null);
    });
  }

  it('retries model checks, and says when the model is off', async () => {
    await openPrivacy(settingsShell({ privacy_management_retry_model_checks: () => { throw 'privacy_model_disabled'; } }));
    ui.tl.fireEvent.click(document.querySelector('.privacy-retry-model'));
    await ui.tl.waitFor(() => assert.equal(document.querySelector('.privacy-retry-result')?.textContent, 'The privacy model is off.'));
  });

  it('shows the built-in list in Chinese', async () => {
    await openPrivacy(settingsShell(), 'zh_CN');
    assert.ok(document.body.textContent.includes('电子邮件地址'));
    assert.ok(document.body.textContent.includes('自定义规则'));
  });

  it('keeps no override for a built-in rule set back as built', () => {
    const builtin = BUILTINS[0];
    const off = ui.lib.withOverride([], builtin, { ...builtin, enabled: false });
    assert.deepEqual(off, [{ ...builtin, enabled: false }]);
    assert.deepEqual(ui.lib.withOverride(off, builtin, builtin), []);
    const other = { id: 'builtin:secret', name: 'secret', pattern: 'X', enabled: false };
    assert.deepEqual(ui.lib.withOverride([other, ...off], builtin, { ...builtin, pattern: 'Y' }), [other, { ...builtin, pattern: 'Y' }]);
  });
});
