// What the settings window shows: the keys of the settings record a person sets, by group, with
// the control each one gets, and the mapping between the record and the form's values. Pure: no
// React, no client, so the mapping is tested on its own.
//
// The record's keys, their ranges, words and fresh values come from the settings table's copy
// (settingTable.ts); every key is either a field here or listed in NOT_SHOWN with its reason.
import type { AppSettings } from '../client/types';
import type { TextKey } from '../i18n/catalog';
import { SETTING_TABLE } from './settingTable';
import { isSoundName, type SoundFeature } from './sounds';

export const SETTINGS_GROUPS = [
  'general',
  'appearance',
  'history',
  'clipboard',
  'capture',
  'ocr',
  'shortcuts',
  'notifications',
  // No record keys the form shows: privacy management's controls save the privacy part, the
  // privacy model's controls their download keys.
  'privacy',
  // No record keys: its own files, saved by its own command.
  'aiAccess',
  // No record keys: the assistant's own settings file and the credential store, saved by its own command.
  'aiAssistant',
  // No record keys: the mirror's own file, saved by its own command.
  'markdownMirror',
  'diagnostics',
  'dataFolder',
  // The version and the update check; its one record key is whether the start checks.
  'about',
] as const;
export type SettingsGroup = (typeof SETTINGS_GROUPS)[number];

export interface SelectOption {
  // The option's identity in the form (the stored value for a plain text setting).
  id: string;
  // The value stored in the record.
  value: unknown;
}

export type SettingControl =
  | { kind: 'switch' }
  | { kind: 'number'; min: number; max: number; step: number }
  | { kind: 'select'; options: readonly SelectOption[] }
  | { kind: 'text'; multiline?: boolean }
  // One of the shipped sounds, chosen with its preview; the sound of `otherKey` (the other feature
  // that plays one) is marked in the list.
  | { kind: 'sound'; feature: SoundFeature; otherKey: string };

export interface SettingField {
  // The record key, or "key.field" for a field of a nested record.
  key: string;
  group: SettingsGroup;
  control: SettingControl;
  // The switch without which this setting has no effect: the control is disabled while it is off.
  enabledBy?: string;
}

export type FormValue = boolean | number | string | null;
export type FormValues = Record<string, FormValue>;

const words = (...ids: string[]): SelectOption[] => ids.map((id) => ({ id, value: id }));
const SWITCH = { kind: 'switch' } as const;
const num = (min: number, max: number, step = 1) => ({ kind: 'number', min, max, step }) as const;
const select = (...ids: string[]) => ({ kind: 'select', options: words(...ids) }) as const;
const TEXT = { kind: 'text' } as const;

type TableKey = keyof typeof SETTING_TABLE;
type RangedKey = { [K in TableKey]: (typeof SETTING_TABLE)[K] extends { min: number; max: number } ? K : never }[TableKey];
// The range a save refuses outside of, from the table.
const ranged = (key: RangedKey) => num(SETTING_TABLE[key].min, SETTING_TABLE[key].max);

function fields(group: SettingsGroup, list: Array<Omit<SettingField, 'group'>>): SettingField[] {
  return list.map((f) => ({ ...f, group }));
}

export const SETTING_FIELDS: readonly SettingField[] = Object.freeze([
  ...fields('general', [
    { key: 'language', control: select('zh_CN', 'en_US') },
    { key: 'startup_page', control: select('image', 'paste', 'path', 'ai', 'transfer') },
    { key: 'hide_to_tray_on_startup', control: SWITCH },
    { key: 'auto_switch_workspace', control: SWITCH },
    { key: 'auto_switch_workspace_background', control: SWITCH, enabledBy: 'auto_switch_workspace' },
    { key: 'show_tooltips', control: SWITCH },
  ]),
  ...fields('appearance', [
    { key: 'theme', control: select('system', 'light', 'dark') },
    { key: 'accent_color', control: select('emerald', 'ocean', 'berry', 'indigo', 'violet') },
    { key: 'surface_style', control: select('glass', 'classic') },
  ]),
  ...fields('history', [
    { key: 'history_retention_mode', control: select('archive', 'keep') },
    { key: 'history_archive_days', control: ranged('history_archive_days') },
    { key: 'enable_max_history_days', control: SWITCH },
    { key: 'enable_max_history_count', control: SWITCH },
    { key: 'max_history_count', control: ranged('max_history_count'), enabledBy: 'enable_max_history_count' },
    { key: 'enable_text_paste_history_limit', control: SWITCH },
    { key: 'text_paste_history_limit', control: ranged('text_paste_history_limit'), enabledBy: 'enable_text_paste_history_limit' },
    { key: 'enable_path_ref_history_limit', control: SWITCH },
    { key: 'path_ref_history_limit', control: ranged('path_ref_history_limit'), enabledBy: 'enable_path_ref_history_limit' },
    { key: 'delete_ocr_files_immediately', control: SWITCH },
    { key: 'delete_paste_files_immediately', control: SWITCH },
    { key: 'delete_path_files_immediately', control: SWITCH },
  ]),
  ...fields('clipboard', [
    { key: 'clipboard_collection_text', control: SWITCH },
    { key: 'clipboard_collection_images', control: SWITCH },
    { key: 'clipboard_collection_files', control: SWITCH },
    { key: 'auto_send_clipboard_image', control: SWITCH },
  ]),
  ...fields('capture', [
    { key: 'screenshot_copy_mode', control: select('image_path', 'image', 'none', 'ocr_plaintext', 'ocr_markdown') },
    { key: 'hide_on_screenshot', control: SWITCH },
    { key: 'silent_screenshot', control: SWITCH },
    { key: 'freeze_on_screenshot', control: SWITCH },
    { key: 'macos_hide_on_screenshot', control: SWITCH, enabledBy: 'freeze_on_screenshot' },
    { key: 'recording_hud_enabled', control: SWITCH },
    { key: 'recording_hud_hide_on_capture', control: SWITCH },
    { key: 'recording_sources.screenshot', control: SWITCH },
    { key: 'recording_sources.paste', control: SWITCH },
    { key: 'recording_sources.path_reference', control: SWITCH },
    { key: 'recording_sources.clipboard', control: SWITCH },
    { key: 'scroll_capture_auto_scroll_speed', control: select('slow', 'normal', 'fast') },
    { key: 'print_screen_auto_recovery_enabled', control: SWITCH },
    { key: 'enable_segment', control: SWITCH },
    // The record takes any height; the form keeps to heights a tall image is cut at usefully.
    { key: 'segment_height', control: num(100, 100000, 100), enabledBy: 'enable_segment' },
    { key: 'text_paste_copy_selection', control: SWITCH },
    { key: 'text_paste_enable_text', control: SWITCH },
    { key: 'text_paste_enable_image', control: SWITCH },
    {
      key: 'text_paste_detection_order',
      control: {
        kind: 'select',
        options: [
          { id: 'image_first', value: ['image', 'text'] },
          { id: 'text_first', value: ['text', 'image'] },
        ],
      },
    },
    { key: 'text_paste_save_versions', control: SWITCH },
    { key: 'text_paste_image_size_limit_enabled', control: SWITCH },
    { key: 'text_paste_max_image_mb', control: ranged('text_paste_max_image_mb'), enabledBy: 'text_paste_image_size_limit_enabled' },
    { key: 'path_ref_copy_selection', control: SWITCH },
    { key: 'path_ref_also_backup', control: SWITCH },
    // The record takes any size; the form keeps to sizes a backup copy is sensibly limited to.
    { key: 'path_ref_max_backup_mb', control: num(1, 10240), enabledBy: 'path_ref_also_backup' },
  ]),
  ...fields('ocr', [
    { key: 'ocr_enabled', control: SWITCH },
    { key: 'ocr_engine', control: select('local', 'ollama', 'llama_cpp') },
    { key: 'local_ocr_reading_order', control: select('single_column', 'multi_column') },
    { key: 'local_ocr_text_format', control: select('lines', 'paragraphs', 'single_line', 'indented') },
    { key: 'auto_ocr_on_paste', control: SWITCH },
    { key: 'auto_ocr_on_receive', control: SWITCH },
    { key: 'text_paste_images_to_ocr', control: SWITCH },
    { key: 'auto_switch_to_result', control: SWITCH },
    { key: 'ollama_host', control: TEXT },
    { key: 'selected_model', control: TEXT },
    // 0 leaves the context size to the model server.
    { key: 'ollama_num_ctx', control: num(0, 1048576, 1024) },
    { key: 'llama_cpp_host', control: TEXT },
    { key: 'llama_cpp_model', control: TEXT },
    { key: 'custom_prompt', control: { kind: 'text', multiline: true } },
  ]),
  ...fields('notifications', [
    { key: 'notification_system_enabled', control: SWITCH },
    { key: 'notification_sound_enabled', control: SWITCH },
    {
      key: 'notification_sound',
      control: { kind: 'sound', feature: 'notification', otherKey: 'lan_sync_receive_sound' },
      enabledBy: 'notification_sound_enabled',
    },
    // Whether it plays is switched in the LAN transfer screens; the sound is chosen here beside the
    // notification sound so the two can be told apart.
    { key: 'lan_sync_receive_sound', control: { kind: 'sound', feature: 'lanReceive', otherKey: 'notification_sound' } },
    { key: 'notify_screenshot', control: SWITCH },
    { key: 'notify_ocr_done', control: SWITCH },
    { key: 'notify_text_paste', control: SWITCH },
    { key: 'notify_path_ref', control: SWITCH },
    { key: 'notify_clipboard_collection_toggle', control: SWITCH },
  ]),
  ...fields('about', [
    { key: 'check_updates_on_startup', control: SWITCH },
  ]),
]);

export interface NotShown {
  keys: readonly TableKey[];
  reason: string;
}

// The record's keys this window does not show, and why. Every key not shown is sent back exactly
// as it was loaded.
export const NOT_SHOWN: readonly NotShown[] = Object.freeze([
  { keys: ['onboarding_pending'], reason: "the onboarding flow's own state (only the default of its first record)" },
  {
    keys: ['privacy_management'],
    reason: "its rules need editors of their own and a try on a sample, so the privacy group's privacy management controls (PrivacyManagementControls) edit it and save it whole",
  },
  { keys: ['privacy_recent_cleared_at'], reason: 'set in the privacy screens' },
  {
    keys: ['privacy_model_china_mirror', 'privacy_model_proxy_enabled', 'privacy_model_proxy_url'],
    reason: "the privacy model's download settings, set and saved by the model's controls in the privacy group (PrivacyModelControls), beside the download they are read by",
  },
  {
    keys: ['launch_at_startup', 'launch_at_startup_as_administrator'],
    reason: 'start at login goes through the autostart command, which a save of the record does not call',
  },
  {
    keys: ['clipboard_collection_enabled'],
    reason: 'switched by the collection button of the title bar, through its own command (a save keeps the stored value)',
  },
  {
    keys: [
      'screenshot_shortcut', 'screenshot_shortcut_enabled', 'screenshot_shortcut_capture_mode', 'screenshot_annotate_shortcut',
      'screenshot_annotate_shortcut_enabled', 'screenshot_merge_shortcut', 'screenshot_merge_shortcut_enabled',
      'scroll_capture_shortcut', 'scroll_capture_shortcut_enabled', 'scroll_capture_shortcut_mode',
      'clipboard_collection_shortcut', 'clipboard_collection_shortcut_enabled', 'text_paste_shortcut',
      'text_paste_shortcut_enabled', 'path_ref_shortcut', 'path_ref_shortcut_enabled', 'toggle_window_shortcut',
      'toggle_window_shortcut_enabled', 'local_screenshot_output_shortcuts', 'ollama_screenshot_output_shortcuts',
    ],
    reason: 'the shortcuts, each with its switch, and their modes: recorded and switched in the shortcuts section, through their own commands, which also register them (a save keeps the stored values)',
  },
  {
    keys: ['app_diagnostics_enabled', 'capture_diagnostics_enabled', 'capture_diagnostics_retention_days'],
    reason: 'set in the diagnostics section through their own commands, which start and stop the writers',
  },
  {
    keys: ['screenshot_dedup_enabled', 'image_dedup_mode'],
    reason: 'stored in a file of their own by their own command, which overrides what a save writes',
  },
  { keys: ['hidden_source_app_ids'], reason: 'the source-application rules keep it' },
  {
    keys: ['mac_style'],
    reason: 'a look of another platform, which changes nothing on this desktop (a save keeps the stored value)',
  },
  {
    keys: ['text_paste_copy_mode', 'ocr_prompt_preset', 'ocr_prompt_profile'],
    reason: 'this version knows one value of each ("path", "auto", "auto"); there is nothing to choose',
  },
  { keys: ['custom_prompt_templates'], reason: 'a list edited where the prompts are used' },
  {
    keys: ['ocr_toolbar_collapsed', 'hidden_tag_ids', 'tag_display_order', 'record_toolbar_preferences'],
    reason: 'the state of other views, kept by those views',
  },
  {
    keys: [
      'lan_transfer_save_received_text', 'lan_transfer_copy_received_text', 'lan_transfer_copy_received_files',
      'lan_sync_copy_received_image_paths', 'lan_sync_copy_received_paste_paths', 'lan_sync_copy_received_file_paths',
      'lan_sync_receive_sound_enabled', 'lan_sync_keep_received_badges', 'lan_transfer_sidebar_compact',
    ],
    reason: "set in the LAN sync drawer's receive settings (src/lan/ReceiveSettings.tsx)",
  },
  { keys: ['pdf_default_dpi', 'pdf_export_preset', 'pdf_preprocess'], reason: "the PDF workspace's own choices" },
  {
    keys: ['payment_confirmed_at', 'payment_support_history', 'payment_muted', 'payment_dismiss_count', 'payment_last_shown', 'payment_activation_time'],
    reason: "the support prompt's state",
  },
]);

const BY_KEY: ReadonlyMap<string, SettingField> = new Map(SETTING_FIELDS.map((f) => [f.key, f]));

export function fieldOf(key: string): SettingField | undefined {
  return BY_KEY.get(key);
}

export function fieldsOf(group: SettingsGroup): SettingField[] {
  return SETTING_FIELDS.filter((f) => f.group === group);
}

// The text keys of a field: its title, its short help, and the label of each option.
const textPart = (key: string) => key.replace('.', '_');
export const labelKey = (field: SettingField) => `settings_label_${textPart(field.key)}` as TextKey;
export const helpKey = (field: SettingField) => `settings_help_${textPart(field.key)}` as TextKey;
export const optionKey = (field: SettingField, option: SelectOption) =>
  `settings_option_${textPart(field.key)}_${option.id}` as TextKey;
export const groupKey = (group: SettingsGroup) => `settings_group_${group}` as TextKey;

type Json = Record<string, unknown>;

function readPath(record: Json, key: string): unknown {
  const dot = key.indexOf('.');
  if (dot < 0) return record[key];
  const outer = record[key.slice(0, dot)];
  return outer !== null && typeof outer === 'object' ? (outer as Json)[key.slice(dot + 1)] : undefined;
}

function writePath(record: Json, key: string, value: unknown): void {
  const dot = key.indexOf('.');
  if (dot < 0) {
    record[key] = value;
    return;
  }
  const name = key.slice(0, dot);
  const outer = record[name];
  // A nested record is replaced by a changed copy, never edited where the loaded record holds it.
  const copy: Json = outer !== null && typeof outer === 'object' && !Array.isArray(outer) ? { ...(outer as Json) } : {};
  copy[key.slice(dot + 1)] = value;
  record[name] = copy;
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

// The form value of one field of the record.
export function formValueOf(field: SettingField, record: AppSettings): FormValue {
  const value = readPath(record, field.key);
  switch (field.control.kind) {
    case 'switch':
      return value === true;
    case 'number':
      return typeof value === 'number' && Number.isFinite(value) ? value : null;
    case 'select': {
      const option = field.control.options.find((o) => same(o.value, value));
      // A value this window has no option for is shown as it is stored and kept unless changed.
      return option ? option.id : typeof value === 'string' ? value : JSON.stringify(value ?? null);
    }
    case 'text':
      return typeof value === 'string' ? value : '';
    case 'sound':
      // Kept as stored: the selector shows the feature's fallback for a name it does not know.
      return typeof value === 'string' ? value : null;
  }
}

export function formValuesOf(record: AppSettings): FormValues {
  const values: FormValues = {};
  for (const field of SETTING_FIELDS) values[field.key] = formValueOf(field, record);
  return values;
}

// The record value a form value stands for; undefined: keep the loaded value.
function recordValueOf(field: SettingField, value: FormValue): unknown {
  switch (field.control.kind) {
    case 'switch':
      return typeof value === 'boolean' ? value : undefined;
    case 'number':
      return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
    case 'select':
      return field.control.options.find((o) => o.id === value)?.value;
    case 'text':
      return typeof value === 'string' ? value : undefined;
    case 'sound':
      return isSoundName(value) ? value : undefined;
  }
}

// The keys of the fields whose form value differs from the loaded record's, in form order.
export function changedKeys(values: FormValues, loaded: AppSettings): string[] {
  return SETTING_FIELDS.filter(
    (f) => Object.hasOwn(values, f.key) && !same(values[f.key], formValueOf(f, loaded)),
  ).map((f) => f.key);
}

// The record to save: the loaded record with the changed fields set. Every other key, the ones
// this window does not know included, keeps its loaded value.
export function recordFromForm(values: FormValues, loaded: AppSettings): AppSettings {
  const record = JSON.parse(JSON.stringify(loaded)) as AppSettings;
  for (const key of changedKeys(values, loaded)) {
    const field = BY_KEY.get(key)!;
    const value = recordValueOf(field, values[key] ?? null);
    if (value !== undefined) writePath(record, key, structuredClone(value));
  }
  return record;
}

export type FieldProblem =
  | { kind: 'required' }
  | { kind: 'whole' }
  | { kind: 'range'; min: number; max: number };

// The problems of the changed fields; a stored value outside the form's range that is left alone
// is sent back as it is.
export function formProblems(values: FormValues, loaded: AppSettings): Record<string, FieldProblem> {
  const problems: Record<string, FieldProblem> = {};
  for (const key of changedKeys(values, loaded)) {
    const field = BY_KEY.get(key)!;
    if (field.control.kind !== 'number') continue;
    const value = values[key];
    const { min, max } = field.control;
    if (typeof value !== 'number' || !Number.isFinite(value)) problems[key] = { kind: 'required' };
    else if (!Number.isInteger(value)) problems[key] = { kind: 'whole' };
    else if (value < min || value > max) problems[key] = { kind: 'range', min, max };
  }
  return problems;
}

// The shown field a save's refusal is about, or null when it names none this window shows (it is
// then shown for the whole form). A refusal about one key answers {"message", "field"}; the
// message is shown by its field, in the window's words.
export function refusalField(value: unknown): string | null {
  if (value === null || typeof value !== 'object') return null;
  const field = (value as { field?: unknown }).field;
  return typeof field === 'string' && BY_KEY.has(field) ? field : null;
}
