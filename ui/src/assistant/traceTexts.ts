// What an answer's tool traces and navigation buttons read in the window's language. The native
// side stores each trace's summary and each button's caption as text (the summaries in Chinese, a
// guide entry's caption in the language the model asked the guide in), so the window knows those
// texts and shows its own sentence for each; a text it does not know is shown as stored.
import type { TextKey, Texts } from '../i18n/catalog';

// The tools an assistant turn can call, each with its name for people under `assistant_tool_name_`.
const TOOL_NAMES: ReadonlySet<string> = new Set([
  'list_records', 'read_record_text', 'read_record_note', 'get_record_image_path', 'add_image', 'add_paste_text',
  'add_paste_image', 'add_file_reference', 'list_groups', 'create_group', 'add_group_members', 'list_tags',
  'create_tag', 'add_record_tags', 'add_favorite', 'remove_favorite', 'remove_record_tags', 'update_record_text',
  'rename_group', 'remove_group_members', 'reorder_group', 'dissolve_group', 'suggest_cleanup', 'set_record_pins',
  'search_app_guide', 'get_ai_access', 'get_settings_diagnosis', 'find_files', 'list_devices', 'fill_text',
  'send_text', 'send_files', 'get_transfer', 'cancel_transfer',
]);

// A tool's name for people; a tool this window does not know is named as a tool, never by its code.
export function toolNameText(toolName: string, { t }: Pick<Texts, 't'>): string {
  return TOOL_NAMES.has(toolName) ? t(`assistant_tool_name_${toolName}` as TextKey) : t('assistant_tool_name_other');
}

// The summaries a trace is stored with; those that count something give the count as `{count}`.
const FIXED_SUMMARIES: Readonly<Record<string, TextKey>> = Object.freeze({
  '未通过或需要补充权限': 'assistant_trace_failed',
  '当前模型或会话未开放此工具，未执行操作': 'assistant_trace_refused',
  '已核对当前 AI 授权范围': 'assistant_trace_ai_access',
  '已读取记录文本': 'assistant_trace_record_text',
  '已读取记录备注': 'assistant_trace_record_note',
  '已按需读取图片画面': 'assistant_trace_record_image',
  '已读取脱敏功能开关状态': 'assistant_trace_settings_diagnosis',
  '已执行操作': 'assistant_trace_done',
});
const COUNTED_SUMMARIES: ReadonlyArray<readonly [RegExp, TextKey]> = [
  [/^已获取 (\d+) 个标签$/, 'assistant_trace_tags'],
  [/^已获取 (\d+) 个分组$/, 'assistant_trace_groups'],
  [/^已检索到 (\d+) 条记录摘要$/, 'assistant_trace_records'],
  [/^已查看 (\d+) 台连接设备$/, 'assistant_trace_devices'],
  [/^已检索 (\d+) 条设置与功能说明$/, 'assistant_trace_guide'],
];

export function traceSummaryText(summary: string, { t, tf }: Pick<Texts, 't' | 'tf'>): string {
  if (Object.hasOwn(FIXED_SUMMARIES, summary)) return t(FIXED_SUMMARIES[summary]!);
  for (const [pattern, key] of COUNTED_SUMMARIES) {
    const found = pattern.exec(summary);
    if (found !== null) return tf(key, { count: Number(found[1]) });
  }
  return summary;
}

// The captions of the buttons an answer can carry, in either language they are stored in: the
// guide entries' and the one that leads to the AI-access permissions.
const NAV_LABELS: ReadonlyArray<readonly [string, string, TextKey]> = [
  ['设置 → 通用', 'Settings → General', 'assistant_nav_settings_general'],
  ['设置 → 数据管理', 'Settings → Data management', 'assistant_nav_settings_data'],
  ['图片处理', 'Image processing', 'assistant_nav_workspace'],
  ['设置 → 文字识别', 'Settings → Text recognition', 'assistant_nav_settings_ocr'],
  ['设置 → 截图设置', 'Settings → Screenshot', 'assistant_nav_settings_screenshot'],
  ['设置 → 功能快捷键', 'Settings → Functional shortcuts', 'assistant_nav_settings_shortcuts'],
  ['设置 → 截图直出快捷键', 'Settings → Direct output shortcuts', 'assistant_nav_settings_output_shortcuts'],
  ['设置 → 内容收集', 'Settings → Content collection', 'assistant_nav_settings_paste'],
  ['标签与应用规则', 'Tags & App Rules', 'assistant_nav_tag_manager'],
  ['局域网连接 → 同步设置', 'LAN Connection → Sync settings', 'assistant_nav_lan_sync'],
  ['设置 → 隐私管理', 'Settings → Privacy management', 'assistant_nav_settings_privacy'],
  ['AI 接入（权限与历史）', 'AI Access (Permissions & History)', 'assistant_nav_ai_access'],
  ['AI 接入（开启对应权限）', 'AI Access (grant the permission)', 'assistant_nav_ai_access_grant'],
  ['设置 → AI 助手', 'Settings → AI assistant', 'assistant_nav_settings_ai_assistant'],
  ['打开 PDF 批量识别', 'Open PDF Batch OCR', 'assistant_nav_pdf'],
  ['设置 → 通知反馈', 'Settings → Notifications', 'assistant_nav_settings_notifications'],
];
const NAV_LABEL_KEYS: ReadonlyMap<string, TextKey> = new Map(NAV_LABELS.flatMap(([zh, en, key]) => [[zh, key], [en, key]] as const));

export function navigationLabelText(label: string, { t }: Pick<Texts, 't'>): string {
  const key = NAV_LABEL_KEYS.get(label.trim());
  return key === undefined ? label : t(key);
}
