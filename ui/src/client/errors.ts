// One place that turns a failed command into what the user reads. The native side answers a failed
// command with its error text (a JSON string); that text is shown as it is, because the messages are
// already written for people. Only the few answers that carry a code instead of a sentence, and
// failures that never reached a command, get a text of the front end's own table.
import type { TextKey } from '../i18n/catalog';

export class CommandError extends Error {
  readonly command: string;
  readonly value: unknown;

  constructor(command: string, value: unknown) {
    super(typeof value === 'string' ? value : `${command} failed`);
    this.name = 'CommandError';
    this.command = command;
    this.value = value;
  }
}

// What to show: either the command's own text, or a key of the text table.
export type ErrorDisplay = { kind: 'text'; text: string } | { kind: 'key'; key: TextKey };

// Error codes the native side answers with in place of a sentence.
const CODE_TEXTS: Readonly<Record<string, TextKey>> = Object.freeze({
  AI_REVIEW_REQUIRED: 'error_ai_review_required',
  // The guarded saves of a record's text and note: what was edited is no longer what is stored.
  ocr_text_conflict: 'error_text_conflict',
  ocr_text_storage_changed: 'error_storage_changed',
  ocr_text_missing: 'error_record_missing',
  note_conflict: 'error_note_conflict',
  note_storage_changed: 'error_storage_changed',
  note_missing: 'error_record_missing',
  // Refusals of the group commands, sent as a code behind the data-format prefix.
  image_group_invalid_members: 'error_group_invalid_members',
  image_group_record_unavailable: 'error_group_record_unavailable',
  image_group_already_grouped: 'error_group_already_grouped',
  image_group_invalid_name: 'error_group_invalid_name',
  image_group_not_found: 'error_group_not_found',
  image_group_members_changed: 'error_group_members_changed',
  image_group_last_member: 'error_group_last_member',
  image_group_save_failed: 'error_group_save_failed',
  // Cleanup and export: refusals that name a code rather than say what happened.
  CLEANUP_INVALID_SELECTION: 'error_cleanup_invalid_selection',
  CLEANUP_STORAGE_UNAVAILABLE: 'error_cleanup_storage_unavailable',
  CLEANUP_FILE_IN_USE: 'error_cleanup_file_in_use',
  CLEANUP_FILE_CHANGED: 'error_cleanup_file_changed',
  CLEANUP_PREVIEW_UNSUPPORTED: 'error_cleanup_preview_unsupported',
  CLEANUP_MISSING_ENTRY_CHANGED: 'error_cleanup_missing_changed',
  CLEANUP_MISSING_ENTRY_IN_USE: 'error_cleanup_missing_in_use',
  CLEANUP_MISSING_FILE_PRESENT: 'error_cleanup_missing_present',
  CLEANUP_MISSING_PATH_UNSAFE: 'error_cleanup_missing_unsafe',
  CLEANUP_MISSING_CHECK_FAILED: 'error_cleanup_missing_check_failed',
  CLIPBOARD_CLEANUP_PREVIEW_EXPIRED: 'error_clipboard_cleanup_expired',
  CLIPBOARD_CLEANUP_STORAGE_CHANGED: 'error_clipboard_cleanup_storage_changed',
  CLIPBOARD_CLEANUP_SETTINGS_CHANGED: 'error_clipboard_cleanup_settings_changed',
  CLIPBOARD_CLEANUP_TOO_MANY_RECORDS: 'error_clipboard_cleanup_too_many',
  'ZIP export requires an absolute .zip destination': 'error_export_destination',
  history_export_source_destination: 'error_export_source_destination',
  // The guarded edits of a snippet's text and versions.
  paste_edit_conflict: 'snippet_error_conflict',
  paste_edit_storage_changed: 'error_storage_changed',
  paste_edit_missing: 'snippet_error_missing',
  paste_edit_too_large: 'snippet_error_too_large',
  paste_edit_unreadable: 'snippet_error_unreadable',
  paste_edit_empty: 'snippet_error_empty',
  paste_edit_unchanged: 'snippet_error_unchanged',
  paste_edit_version_missing: 'snippet_error_version_missing',
  paste_edit_current_version: 'snippet_error_current_version',
  paste_edit_request_reused: 'snippet_error_request_reused',
  paste_edit_invalid_request: 'snippet_error_failed',
  paste_edit_failed: 'snippet_error_failed',
  // A picked image refused for keeping.
  IMAGE_IMPORT_EMPTY: 'error_image_import_empty',
  IMAGE_IMPORT_TOO_LARGE: 'error_image_import_too_large',
  IMAGE_IMPORT_INVALID: 'error_image_import_invalid',
  IMAGE_IMPORT_UNSUPPORTED: 'error_image_import_unsupported',
  IMAGE_IMPORT_PIXEL_LIMIT: 'error_image_import_pixel_limit',
  // The frozen selection's refusals.
  FROZEN_CAPTURE_EXPIRED: 'error_frozen_expired',
  FROZEN_CAPTURE_SELECTOR_TIMEOUT: 'error_frozen_selector_timeout',
  FROZEN_CAPTURE_PREVIEW_FAILED: 'error_frozen_preview_failed',
  FROZEN_CAPTURE_INVALID_REGION: 'error_frozen_invalid_region',
  FROZEN_CAPTURE_DISPLAY_CHANGED: 'error_frozen_display_changed',
  FROZEN_CAPTURE_DISPLAY_LIMIT: 'error_frozen_display_limit',
  FROZEN_CAPTURE_WORKER_FAILED: 'error_frozen_worker_failed',
});

// Prefixes under which the native side wraps a bare code.
const CODE_PREFIXES = ['数据格式错误：', 'SQLite 错误：'];

function messageOf(value: unknown): string | undefined {
  if (typeof value === 'string') return value;
  if (value !== null && typeof value === 'object') {
    const message = (value as { message?: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return undefined;
}

function codeOf(value: unknown): string | undefined {
  if (typeof value === 'string') {
    const text = value.trim();
    const prefix = CODE_PREFIXES.find((p) => text.startsWith(p));
    return prefix === undefined ? text : text.slice(prefix.length).trim();
  }
  if (value !== null && typeof value === 'object') {
    const code = (value as { code?: unknown }).code;
    if (typeof code === 'string') return code;
  }
  return undefined;
}

export function describeCommandError(error: unknown): ErrorDisplay {
  if (error instanceof CommandError) {
    const code = codeOf(error.value);
    if (code !== undefined && Object.hasOwn(CODE_TEXTS, code)) return { kind: 'key', key: CODE_TEXTS[code]! };
    const text = messageOf(error.value)?.trim();
    return text ? { kind: 'text', text } : { kind: 'key', key: 'error_unknown' };
  }
  // The request never reached a command: outside the shell, or the connection failed.
  if (error instanceof Error) return { kind: 'key', key: 'error_unreachable' };
  return { kind: 'key', key: 'error_unknown' };
}
