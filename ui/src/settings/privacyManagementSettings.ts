// The privacy part of the settings record as the privacy group edits it: read from the stored
// record (a missing or mistyped value reads as its default), and the built-in overrides worked out
// from what the person chose for each built-in rule.
import type { PrivacyRegexRule } from '../client/privacy';

export const MODEL_PROVIDER = 'morwenda_guard';
export const MODEL_CATEGORIES = [
  'private_person', 'private_phone', 'private_email', 'private_address', 'private_date',
  'account', 'payment_card', 'ip_address', 'url', 'secret',
] as const;

export interface PrivacyManagementSettings {
  display_mode: 'partial' | 'full';
  screenshot_mode: 'detect' | 'off';
  clipboard_mode: 'detect' | 'off';
  model_enabled: boolean;
  combine_rules: boolean;
  model_provider: string;
  model_categories: { morwenda_guard: string[] };
  custom_regex_rules: PrivacyRegexRule[];
  builtin_regex_overrides: PrivacyRegexRule[];
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
function rulesOf(v: unknown): PrivacyRegexRule[] {
  if (!Array.isArray(v)) return [];
  return v.filter((r): r is Record<string, unknown> => typeof r === 'object' && r !== null)
    .map((r) => ({ id: text(r.id), name: text(r.name), pattern: text(r.pattern), enabled: r.enabled === true }));
}

export function privacySettingsOf(record: Readonly<Record<string, unknown>>): PrivacyManagementSettings {
  const raw = (typeof record.privacy_management === 'object' && record.privacy_management !== null ? record.privacy_management : {}) as Record<string, unknown>;
  const categories = (raw.model_categories as Record<string, unknown> | undefined)?.morwenda_guard;
  return {
    display_mode: raw.display_mode === 'partial' ? 'partial' : 'full',
    screenshot_mode: raw.screenshot_mode === 'detect' ? 'detect' : 'off',
    clipboard_mode: raw.clipboard_mode === 'detect' ? 'detect' : 'off',
    model_enabled: raw.model_enabled === true,
    combine_rules: raw.combine_rules === true,
    model_provider: typeof raw.model_provider === 'string' ? raw.model_provider : MODEL_PROVIDER,
    model_categories: { morwenda_guard: Array.isArray(categories) ? categories.filter((c): c is string => typeof c === 'string') : [...MODEL_CATEGORIES] },
    custom_regex_rules: rulesOf(raw.custom_regex_rules),
    builtin_regex_overrides: rulesOf(raw.builtin_regex_overrides),
  };
}

// The built-in rule as the person has it: its override, or the rule itself.
export function effectiveBuiltin(builtin: PrivacyRegexRule, overrides: readonly PrivacyRegexRule[]): PrivacyRegexRule {
  return overrides.find((o) => o.id === builtin.id) ?? builtin;
}

// The overrides once a built-in rule is set to `next`: none is kept for a rule set back to what it
// is built as, and the others keep their places.
export function withOverride(overrides: readonly PrivacyRegexRule[], builtin: PrivacyRegexRule, next: PrivacyRegexRule): PrivacyRegexRule[] {
  const same = next.enabled === builtin.enabled && next.pattern === builtin.pattern;
  const at = overrides.findIndex((o) => o.id === builtin.id);
  const rule = { id: builtin.id, name: builtin.name, pattern: next.pattern, enabled: next.enabled };
  if (same) return overrides.filter((o) => o.id !== builtin.id);
  if (at < 0) return [...overrides, rule];
  return overrides.map((o, i) => (i === at ? rule : o));
}

// An id for a new custom rule, unlike every id in the list.
export function newRuleId(rules: readonly PrivacyRegexRule[], now = Date.now()): string {
  const taken = new Set(rules.map((r) => r.id));
  let n = 0;
  let id = `custom-${now.toString(36)}`;
  while (taken.has(id)) id = `custom-${now.toString(36)}-${++n}`;
  return id;
}

export function sameSettings(a: PrivacyManagementSettings, b: PrivacyManagementSettings): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}
