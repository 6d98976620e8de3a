// Privacy management in the privacy settings: how private records show, which records are
// checked, the privacy model's part (switch, rules beside it, categories), the custom rules and
// the built-in ones with a try on a sample text, and a retry of the model checks. The edits are
// saved together as the record's privacy part; a refusal shows under the field it concerns.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Checkbox from 'antd/es/checkbox';
import Segmented from 'antd/es/segmented';
import Switch from 'antd/es/switch';
import Typography from 'antd/es/typography';
import theme from 'antd/es/theme';
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { useClient } from '../client/context';
import { CommandError } from '../client/errors';
import type { PrivacyRegexRule, RegexRuleTestResult } from '../client/privacy';
import { useTexts, type TextKey } from '../i18n/catalog';
import { privacyRuleLabel } from '../privacy/logic';
import { useQuitRisk } from '../quit/useQuitRisk';
import { useErrorDetail } from '../views/useErrorText';
import TypedInput, { TypedTextArea } from '../views/TypedInput';
import { useSettingsForm, useUnsavedSection, type SettingsFormAccess } from './formContext';
import {
  effectiveBuiltin,
  MODEL_CATEGORIES,
  newRuleId,
  privacySettingsOf,
  sameSettings,
  withOverride,
  type PrivacyManagementSettings,
} from './privacyManagementSettings';

const RULE_CODES: ReadonlySet<string> = new Set([
  'unknown_builtin_id', 'invalid_id', 'duplicate_id', 'invalid_name', 'pattern_too_long', 'pattern_empty',
  'pattern_too_complex', 'pattern_invalid', 'pattern_matches_empty',
]);
const TEST_CODES: Readonly<Record<string, TextKey>> = {
  busy: 'privacy_settings_test_busy',
  sample_too_large: 'privacy_settings_test_sample_too_large',
  too_many_builtin_overrides: 'privacy_settings_test_too_many_overrides',
};

// Where a save's refusal is shown.
type Field = 'modes' | 'categories' | 'rules' | 'save';
const REFUSAL_FIELDS: Readonly<Record<string, Field>> = {
  privacy_invalid_mode: 'modes',
  privacy_model_invalid_provider: 'categories',
  privacy_model_invalid_categories: 'categories',
  privacy_invalid_regex_rules: 'rules',
};

function FieldError({ text, field }: { text: string | null; field: string }) {
  const { token } = theme.useToken();
  if (text === null) return null;
  return <div className="privacy-field-error" data-field={field} role="alert" style={{ color: token.colorError, fontSize: token.fontSizeSM }}>{text}</div>;
}

function Row({ label, labelId, children }: { label: string; labelId: string; children: ReactNode }) {
  return (
    <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12, padding: '4px 0' }}>
      <span id={labelId}>{label}</span>
      {children}
    </div>
  );
}

export default function PrivacyManagementControls() {
  const form = useSettingsForm();
  if (form === null) return null;
  return <PrivacyManagementSection form={form} />;
}

function PrivacyManagementSection({ form }: { form: SettingsFormAccess }) {
  const client = useClient();
  const { t, tf } = useTexts();
  const detail = useErrorDetail();
  const ids = useId();
  const { token } = theme.useToken();
  const stored = privacySettingsOf(form.loaded);
  const [draft, setDraft] = useState<PrivacyManagementSettings>(stored);
  const [builtins, setBuiltins] = useState<PrivacyRegexRule[] | null>(null);
  const [builtinFailure, setBuiltinFailure] = useState<string | null>(null);
  const [sample, setSample] = useState('');
  const [test, setTest] = useState<RegexRuleTestResult | null>(null);
  const [testFailure, setTestFailure] = useState<string | null>(null);
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [refusal, setRefusal] = useState<{ field: Field; text: string } | null>(null);
  const [saved, setSaved] = useState(false);
  const [retry, setRetry] = useState<{ tone: 'info' | 'error'; text: string } | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const unsaved = !sameSettings(draft, stored);
  useQuitRisk(unsaved, 'unsaved-settings');
  useUnsavedSection(unsaved, () => save());

  useEffect(() => {
    client.privacyBuiltinRegexRules().then((rules) => live.current && setBuiltins(rules), (error) => {
      if (live.current) setBuiltinFailure(tf('privacy_settings_builtin_failed', { error: detail(error) }));
    });
  }, [client, detail, tf]);

  // `next` is worked out from the draft as it is when the change is applied: a field reports its
  // text in a transition, and another change may have come first.
  const edit = (next: Partial<PrivacyManagementSettings> | ((d: PrivacyManagementSettings) => Partial<PrivacyManagementSettings>)) => {
    setDraft((d) => ({ ...d, ...(typeof next === 'function' ? next(d) : next) }));
    setSaved(false);
    setRefusal(null);
  };
  const editRule = (index: number, change: Partial<PrivacyRegexRule>) =>
    edit((d) => ({ custom_regex_rules: d.custom_regex_rules.map((r, i) => (i === index ? { ...r, ...change } : r)) }));

  const ruleErrors = (id: string): string[] => (test?.errors ?? [])
    .filter((e) => e.rule_id !== '' && e.rule_id === id)
    .map((e) => (RULE_CODES.has(e.code) ? t(`privacy_rule_error_${e.code}` as TextKey) : tf('privacy_rule_error_other', { code: e.code })));

  const runTest = async (text: string) => {
    setTesting(true);
    setTestFailure(null);
    try {
      const result = await client.privacyTestRegexRules(draft.custom_regex_rules, text, draft.builtin_regex_overrides);
      if (live.current) setTest(result);
    } catch (error) {
      if (live.current) setTestFailure(tf('privacy_settings_test_failed', { error: detail(error) }));
    } finally {
      if (live.current) setTesting(false);
    }
  };

  // True once the draft is stored.
  const save = async (): Promise<boolean> => {
    if (saving) return false;
    setSaving(true);
    setRefusal(null);
    setSaved(false);
    try {
      await form.saveKeys({ privacy_management: draft });
      if (live.current) setSaved(true);
      return true;
    } catch (error) {
      if (!live.current) return false;
      const code = error instanceof CommandError ? error.message : '';
      const field = REFUSAL_FIELDS[code] ?? 'save';
      setRefusal({ field, text: tf('privacy_settings_save_failed', { error: detail(error) }) });
      // The rules' own faults come from a test of them.
      if (field === 'rules') void runTest(sample);
      return false;
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const retryChecks = async () => {
    setRetry(null);
    try {
      await client.privacyRetryModelChecks();
      if (live.current) setRetry({ tone: 'info', text: t('privacy_settings_retried') });
    } catch (error) {
      if (!live.current) return;
      const disabled = error instanceof CommandError && error.message === 'privacy_model_disabled';
      setRetry({ tone: 'error', text: disabled ? t('privacy_settings_retry_model_disabled') : tf('privacy_settings_retry_failed', { error: detail(error) }) });
    }
  };

  const refusalFor = (field: Field) => (refusal?.field === field ? refusal.text : null);
  const label = (rule: { id: string; name?: string | null }) => privacyRuleLabel(rule, t as (key: string) => string);
  const names = new Map<string, string>([
    ...(builtins ?? []).map((b) => [b.id, label(b)] as [string, string]),
    ...draft.custom_regex_rules.map((r) => [r.id, label(r)] as [string, string]),
  ]);
  const wholeTestErrors = (test?.errors ?? []).filter((e) => e.rule_id === '');
  const muted = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  const categories = draft.model_categories.morwenda_guard;

  return (
    <section className="privacy-management-settings" aria-label={t('privacy_settings_title')} style={{ padding: '6px 0' }}>
      <Typography.Title level={5} style={{ marginTop: 0 }}>{t('privacy_settings_title')}</Typography.Title>
      <Row label={t('privacy_settings_display_mode')} labelId={`${ids}-display`}>
        <Segmented
          size="small"
          aria-labelledby={`${ids}-display`}
          className="privacy-display-mode"
          value={draft.display_mode}
          options={[{ value: 'partial', label: t('privacy_settings_display_partial') }, { value: 'full', label: t('privacy_settings_display_full') }]}
          onChange={(value) => edit({ display_mode: value as 'partial' | 'full' })}
        />
      </Row>
      <Row label={t('privacy_settings_clipboard_mode')} labelId={`${ids}-clipboard`}>
        <Switch size="small" aria-labelledby={`${ids}-clipboard`} data-setting="clipboard_mode" checked={draft.clipboard_mode === 'detect'} onChange={(on) => edit({ clipboard_mode: on ? 'detect' : 'off' })} />
      </Row>
      <Row label={t('privacy_settings_screenshot_mode')} labelId={`${ids}-screenshot`}>
        <Switch size="small" aria-labelledby={`${ids}-screenshot`} data-setting="screenshot_mode" checked={draft.screenshot_mode === 'detect'} onChange={(on) => edit({ screenshot_mode: on ? 'detect' : 'off' })} />
      </Row>
      <FieldError field="modes" text={refusalFor('modes')} />
      <Row label={t('privacy_settings_model_enabled')} labelId={`${ids}-model`}>
        <Switch size="small" aria-labelledby={`${ids}-model`} data-setting="model_enabled" checked={draft.model_enabled} onChange={(on) => edit({ model_enabled: on })} />
      </Row>
      <Row label={t('privacy_settings_combine_rules')} labelId={`${ids}-combine`}>
        <Switch size="small" aria-labelledby={`${ids}-combine`} data-setting="combine_rules" checked={draft.combine_rules} disabled={!draft.model_enabled} onChange={(on) => edit({ combine_rules: on })} />
      </Row>
      <div role="group" aria-label={t('privacy_settings_categories')} className="privacy-categories-setting" style={{ padding: '4px 0' }}>
        <div>{t('privacy_settings_categories')}</div>
        <div style={{ display: 'flex', flexWrap: 'wrap', gap: token.marginXS }}>
          {MODEL_CATEGORIES.map((c) => (
            <Checkbox
              key={c}
              checked={categories.includes(c)}
              disabled={!draft.model_enabled}
              onChange={(event) => edit({ model_categories: { morwenda_guard: event.target.checked ? MODEL_CATEGORIES.filter((k) => k === c || categories.includes(k)) : categories.filter((k) => k !== c) } })}
            >
              {t(`privacy_model_category_${c}` as TextKey)}
            </Checkbox>
          ))}
        </div>
        <FieldError field="categories" text={refusalFor('categories')} />
      </div>

      <Typography.Title level={5}>{t('privacy_settings_custom_rules')}</Typography.Title>
      <ul className="privacy-custom-rules" style={{ listStyle: 'none', margin: 0, padding: 0, display: 'flex', flexDirection: 'column', gap: token.marginXS }}>
        {draft.custom_regex_rules.map((rule, index) => (
          <li key={`${rule.id}:${index}`} className="privacy-custom-rule" data-rule={rule.id}>
            <div style={{ display: 'flex', gap: token.marginXS, alignItems: 'center' }}>
              <TypedInput size="small" aria-label={t('privacy_settings_rule_name')} placeholder={t('privacy_settings_rule_name')} value={rule.name} style={{ width: 140 }} onValue={(name) => editRule(index, { name })} />
              <TypedInput size="small" aria-label={t('privacy_settings_rule_pattern')} placeholder={t('privacy_settings_rule_pattern')} value={rule.pattern} spellCheck={false} style={{ flex: 1, fontFamily: 'monospace' }} onValue={(pattern) => editRule(index, { pattern })} />
              <Switch size="small" aria-label={t('privacy_settings_rule_enabled')} checked={rule.enabled} onChange={(on) => editRule(index, { enabled: on })} />
              <Button size="small" type="text" danger aria-label={t('privacy_settings_rule_remove')} onClick={() => edit({ custom_regex_rules: draft.custom_regex_rules.filter((_, i) => i !== index) })}>×</Button>
            </div>
            {ruleErrors(rule.id).map((message) => <FieldError key={message} field={`rule:${rule.id}`} text={message} />)}
          </li>
        ))}
      </ul>
      <Button size="small" className="privacy-rule-add" style={{ marginTop: token.marginXS }} onClick={() => edit({ custom_regex_rules: [...draft.custom_regex_rules, { id: newRuleId(draft.custom_regex_rules), name: '', pattern: '', enabled: true }] })}>
        {t('privacy_settings_rule_add')}
      </Button>
      <FieldError field="rules" text={refusalFor('rules')} />

      <Typography.Title level={5}>{t('privacy_settings_overrides')}</Typography.Title>
      {builtinFailure !== null ? <Alert type="error" showIcon title={builtinFailure} /> : null}
      <ul className="privacy-builtin-rules" style={{ listStyle: 'none', margin: 0, padding: 0 }}>
        {(builtins ?? []).map((builtin) => {
          const rule = effectiveBuiltin(builtin, draft.builtin_regex_overrides);
          const overridden = rule !== builtin;
          return (
            <li key={builtin.id} className="privacy-builtin-rule" data-rule={builtin.id} style={{ padding: '4px 0' }}>
              <div style={{ display: 'flex', gap: token.marginXS, alignItems: 'center' }}>
                <span style={{ width: 140 }}>{label(builtin)}</span>
                <TypedInput size="small" aria-label={`${label(builtin)} ${t('privacy_settings_rule_pattern')}`} value={rule.pattern} spellCheck={false} style={{ flex: 1, fontFamily: 'monospace' }} onValue={(pattern) => edit((d) => ({ builtin_regex_overrides: withOverride(d.builtin_regex_overrides, builtin, { ...effectiveBuiltin(builtin, d.builtin_regex_overrides), pattern }) }))} />
                <Switch size="small" aria-label={`${label(builtin)} ${t('privacy_settings_rule_enabled')}`} checked={rule.enabled} onChange={(on) => edit({ builtin_regex_overrides: withOverride(draft.builtin_regex_overrides, builtin, { ...rule, enabled: on }) })} />
                {overridden ? <Button size="small" type="link" onClick={() => edit({ builtin_regex_overrides: withOverride(draft.builtin_regex_overrides, builtin, builtin) })}>{t('privacy_settings_override_reset')}</Button> : null}
              </div>
              {ruleErrors(builtin.id).map((message) => <FieldError key={message} field={`rule:${builtin.id}`} text={message} />)}
            </li>
          );
        })}
      </ul>

      <div className="privacy-rule-test" style={{ display: 'flex', flexDirection: 'column', gap: token.marginXS, marginTop: token.marginSM }}>
        <TypedTextArea aria-label={t('privacy_settings_test_sample')} placeholder={t('privacy_settings_test_sample')} value={sample} autoSize={{ minRows: 2, maxRows: 6 }} onValue={setSample} />
        <div>
          <Button size="small" className="privacy-rule-test-run" loading={testing} onClick={() => void runTest(sample)}>{t('privacy_settings_test')}</Button>
        </div>
        {testFailure !== null ? <FieldError field="test" text={testFailure} /> : null}
        {wholeTestErrors.map((e) => <FieldError key={e.code} field="test" text={Object.hasOwn(TEST_CODES, e.code) ? t(TEST_CODES[e.code] as TextKey) : tf('privacy_rule_error_other', { code: e.code })} />)}
        {test !== null && test.valid ? (
          <div className="privacy-rule-test-result" role="status">
            {test.matched_rule_ids.length === 0 ? t('privacy_settings_test_none') : tf('privacy_settings_test_matched', { rules: test.matched_rule_ids.map((id) => names.get(id) ?? label({ id })).join(t('privacy_list_separator')) })}
          </div>
        ) : null}
      </div>

      <div style={{ display: 'flex', alignItems: 'center', gap: token.marginSM, marginTop: token.marginSM }}>
        <Button size="small" type="primary" className="privacy-settings-save" loading={saving} disabled={!unsaved} onClick={() => void save()}>{t('privacy_settings_save')}</Button>
        {unsaved ? <Typography.Text type="warning" style={{ fontSize: token.fontSizeSM }}>{t('privacy_settings_unsaved')}</Typography.Text> : null}
        {saved ? <span role="status" style={muted}>{t('privacy_settings_saved')}</span> : null}
      </div>
      <FieldError field="save" text={refusalFor('save')} />
      <div style={{ marginTop: token.marginSM }}>
        <Button size="small" className="privacy-retry-model" onClick={() => void retryChecks()}>{t('privacy_settings_retry')}</Button>
        {retry !== null ? <div role={retry.tone === 'error' ? 'alert' : 'status'} className="privacy-retry-result" style={{ ...muted, ...(retry.tone === 'error' ? { color: token.colorError } : {}) }}>{retry.text}</div> : null}
      </div>
    </section>
  );
}
