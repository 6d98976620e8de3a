// One place that turns a failed command into what the user reads. The native side answers a failed
// command with its error text (a JSON string), in English or Chinese whatever the window's language,
// and some answers carry a code instead of a sentence. The texts and codes a person meets get a
// sentence of the front end's own table, in the window's language, and so does the system's reason
// a text ends with ("(os error N)"); any other text is shown only inside a sentence that says
// something went wrong, never on its own, and only when it is in the window's language.
import type { TextKey, Texts } from '../i18n/catalog';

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

// What to show: a key of the text table, or the command's own text when the table has no sentence
// for it; that text goes into a sentence of context (`errorMessage`, `errorDetail`), never alone.
// A key may come with a detail of the system's own (a LAN code's description), which its
// sentence takes as `{detail}`.
export type ErrorDisplay = { kind: 'text'; text: string } | { kind: 'key'; key: TextKey; detail?: string };

// Error codes the native side answers with in place of a sentence.
const CODE_TEXTS: Readonly<Record<string, TextKey>> = Object.freeze({
  AI_REVIEW_REQUIRED: 'error_ai_review_required',
  // The AI operation history and the review of cleanup suggestions.
  AI_HISTORY_INVALID: 'ai_history_error_invalid',
  AI_HISTORY_SELECTION_TOO_LARGE: 'ai_history_error_too_large',
  AI_HISTORY_NOT_FOUND: 'ai_history_error_not_found',
  AI_HISTORY_CONFLICT: 'ai_history_error_conflict',
  AI_HISTORY_LATER_CHANGE: 'ai_history_error_later_change',
  AI_CLEANUP_ACCESS_DENIED: 'ai_cleanup_error_access_denied',
  AI_CLEANUP_INVALID_PAGE: 'ai_cleanup_error_invalid_page',
  AI_CLEANUP_UNSUPPORTED_KIND: 'ai_cleanup_error_unsupported_kind',
  AI_CLEANUP_NOT_FOUND: 'ai_cleanup_error_not_found',
  AI_CLEANUP_CONTENT_CHANGED: 'ai_cleanup_error_content_changed',
  AI_CLEANUP_CONCEALED: 'ai_cleanup_error_concealed',
  AI_CLEANUP_IMAGE_UNAVAILABLE: 'ai_cleanup_error_image_unavailable',
  AI_CLEANUP_IMAGE_LIMIT: 'ai_cleanup_error_image_limit',
  // The guarded saves of a record's text and note: what was edited is no longer what is stored.
  ocr_text_conflict: 'error_text_conflict',
  ocr_text_storage_changed: 'error_storage_changed',
  ocr_text_missing: 'error_record_missing',
  note_conflict: 'error_note_conflict',
  note_storage_changed: 'error_storage_changed',
  note_missing: 'error_record_missing',
  // The content browser's archive and organisation: an undo or a change that no longer applies.
  content_archive_changed: 'error_undo_record_changed',
  content_archive_undo_expired: 'error_undo_expired',
  content_archive_failed: 'error_archive_failed',
  content_organization_changed: 'error_record_changed_elsewhere',
  content_record_unavailable: 'error_record_missing',
  content_selection_invalid: 'error_selection_invalid',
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
  // An export's target that is no regular file (every export answers these), and a folder that
  // cannot be opened because no program to open it is installed.
  export_target_folder: 'error_export_target_folder',
  export_target_link: 'error_export_target_link',
  export_target_special: 'error_export_target_special',
  system_opener_missing: 'error_opener_missing',
  // The application log's export and reads, wherever they are shown.
  app_diagnostics_unavailable: 'diagnostics_error_app_unavailable',
  app_diagnostics_destination_invalid: 'diagnostics_error_destination',
  app_diagnostics_io_failed: 'diagnostics_error_export_failed',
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
  // The onboarding state's refusals and the update check's two codes.
  onboarding_invalid: 'onboarding_error_invalid',
  onboarding_changed: 'onboarding_error_changed',
  update_check_unavailable: 'update_unavailable',
  invalid_update_manifest: 'update_invalid',
  // The Markdown mirror's refusals and the codes its passes list as issues.
  mirror_busy: 'error_mirror_busy',
  mirror_disabled: 'error_mirror_disabled',
  mirror_settings_changed: 'error_mirror_settings_changed',
  mirror_storage_unavailable: 'error_mirror_storage_unavailable',
  mirror_invalid_state: 'error_mirror_invalid_state',
  mirror_invalid_settings: 'error_mirror_invalid_settings',
  mirror_directory_unavailable: 'error_mirror_directory_unavailable',
  mirror_unsafe_path: 'error_mirror_unsafe_path',
  mirror_random_failed: 'error_mirror_random_failed',
  mirror_foreign_directory: 'error_mirror_foreign_directory',
  mirror_conflict: 'error_mirror_conflict',
  mirror_cancelled: 'error_mirror_cancelled',
  mirror_invalid_date: 'error_mirror_invalid_date',
  mirror_daily_too_large: 'error_mirror_daily_too_large',
  mirror_image_too_large: 'error_mirror_image_too_large',
  mirror_image_unavailable: 'error_mirror_image_unavailable',
  mirror_unsafe_image: 'error_mirror_unsafe_image',
  mirror_record_changed: 'error_mirror_record_changed',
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
  // Refusals of a PDF project's deletion.
  PDF_PROJECT_INVALID_ID: 'error_pdf_invalid_id',
  PDF_PROJECT_STORAGE_CHANGED: 'error_pdf_storage_changed',
  PDF_PROJECT_DELETE_FAILED: 'error_pdf_delete_failed',
  // Model servers: the selected model's state, its release, and a cut-off or cancelled recognition.
  MODEL_NOT_LOADED: 'error_model_not_loaded',
  MODEL_LOADING: 'error_model_loading',
  LLAMA_ROUTER_REQUIRED: 'error_llama_router_required',
  MODEL_STILL_LOADED: 'error_model_still_loaded',
  OCR_OUTPUT_LIMIT_REACHED: 'error_ocr_output_limit',
  cancelled: 'error_ocr_cancelled',
  // A model server on this computer: its start, its llama.cpp program and preset, its stop.
  MODEL_SERVICE_PORT_IN_USE: 'error_service_port_in_use',
  OLLAMA_NOT_INSTALLED: 'error_ollama_not_installed',
  LLAMA_EXECUTABLE_MISSING: 'error_llama_executable_missing',
  LLAMA_PRESET_MISSING: 'error_llama_preset_missing',
  LLAMA_PRESET_AUTOLOAD: 'error_llama_preset_autoload',
  LLAMA_LAUNCH_CONFIG_REQUIRED: 'error_llama_config_required',
  MODEL_SERVICE_RESTARTED: 'error_service_restarted',
  // The AI-access settings and the device-transfer commands.
  TRANSFER_SETTINGS_READ_FAILED: 'device_transfer_error_settings_read_failed',
  TRANSFER_SETTINGS_SAVE_FAILED: 'device_transfer_error_settings_save_failed',
  TRANSFER_AI_RECORD_FILTER_INVALID: 'device_transfer_error_record_filter_invalid',
  TRANSFER_AI_QUERY_LIMIT_INVALID: 'device_transfer_error_query_limit_invalid',
  TRANSFER_ACCESS_DENIED: 'device_transfer_error_access_denied',
  TRANSFER_AI_DISABLED: 'device_transfer_error_ai_disabled',
  TRANSFER_RANDOM_FAILED: 'device_transfer_error_random_failed',
  TRANSFER_AI_PORT_INVALID: 'ai_access_error_port_invalid',
  TRANSFER_AI_PORT_UNAVAILABLE: 'ai_access_error_port_unavailable',
  TRANSFER_AI_START_FAILED: 'ai_access_error_start_failed',
  TRANSFER_TOO_MANY_FOLDERS: 'ai_access_error_too_many_folders',
  TRANSFER_FOLDER_UNAVAILABLE: 'ai_access_error_folder_unavailable',
  // The in-app assistant's settings, their save and the connection test.
  AI_ASSISTANT_ACCESS_DENIED: 'ai_assistant_error_access_denied',
  AI_ASSISTANT_STATE_UNAVAILABLE: 'ai_assistant_error_state_unavailable',
  AI_ASSISTANT_SETTINGS_READ_FAILED: 'ai_assistant_error_settings_read_failed',
  AI_ASSISTANT_SETTINGS_INVALID: 'ai_assistant_error_settings_invalid',
  AI_ASSISTANT_UNSUPPORTED_PROVIDER: 'ai_assistant_error_unsupported_provider',
  AI_ASSISTANT_API_KEY_INVALID: 'ai_assistant_error_api_key_invalid',
  AI_ASSISTANT_MODEL_INVALID: 'ai_assistant_error_model_invalid',
  AI_ASSISTANT_API_KEY_MISSING: 'ai_assistant_error_api_key_missing',
  AI_ASSISTANT_SETTINGS_SAVE_FAILED: 'ai_assistant_error_settings_save_failed',
  AI_ASSISTANT_DISABLED: 'ai_assistant_error_disabled',
  // A message sent to the assistant, and what its stored answers end with.
  AI_ASSISTANT_EMPTY_PROMPT: 'assistant_error_empty_prompt',
  AI_ASSISTANT_RETRY_UNAVAILABLE: 'assistant_error_retry_unavailable',
  AI_ASSISTANT_PROMPT_TOO_LARGE: 'assistant_error_prompt_too_large',
  AI_ASSISTANT_TURN_ALREADY_RUNNING: 'assistant_error_turn_running',
  AI_CONVERSATION_NOT_FOUND: 'assistant_error_conversation_not_found',
  AI_ASSISTANT_USER_STOPPED: 'assistant_error_user_stopped',
  AI_ASSISTANT_ACCESS_CHANGED: 'assistant_error_access_changed',
  AI_ASSISTANT_STOP_DISABLED: 'assistant_error_stop_disabled',
  AI_STREAM_INTERRUPTED: 'assistant_error_stream_interrupted',
  AI_ASSISTANT_STEP_LIMIT: 'assistant_error_step_limit',
  AI_ASSISTANT_EMPTY_REPLY: 'assistant_error_empty_reply',
  // The privacy model's commands: its status, its download, the model tried on a sample, the
  // folders of earlier model versions.
  privacy_model_invalid_provider: 'privacy_model_error_invalid_provider',
  // The privacy part of a settings save, refused before anything was written.
  privacy_invalid_mode: 'privacy_settings_error_invalid_mode',
  privacy_model_invalid_categories: 'privacy_settings_error_invalid_categories',
  privacy_invalid_regex_rules: 'privacy_settings_error_invalid_rules',
  privacy_model_busy: 'privacy_model_error_busy',
  privacy_model_disabled: 'privacy_model_error_disabled',
  privacy_model_not_ready: 'privacy_model_error_not_ready',
  privacy_model_sample_not_detected: 'privacy_model_error_sample_not_detected',
  privacy_model_unavailable: 'privacy_model_error_unavailable',
  privacy_model_cancelled: 'privacy_model_error_check_cancelled',
  privacy_model_timeout: 'privacy_model_error_timeout',
  privacy_model_invalid_response: 'privacy_model_error_invalid_response',
  privacy_model_invalid_request: 'privacy_model_error_invalid_request',
  privacy_model_input_too_large: 'privacy_model_error_input_too_large',
  privacy_model_no_text: 'privacy_model_error_no_text',
  privacy_model_runtime_missing: 'privacy_model_error_executable_missing',
  privacy_model_load_failed: 'privacy_model_error_load_failed',
  privacy_model_inference_failed: 'privacy_model_error_inference_failed',
  storage_unavailable: 'privacy_model_error_storage_unavailable',
  runtime_missing: 'privacy_model_error_runtime_missing',
  runtime_failed: 'privacy_model_error_runtime_failed',
  verification_failed: 'privacy_model_error_verification_failed',
  privacy_cleanup_unavailable: 'privacy_cleanup_error_unavailable',
  privacy_cleanup_changed: 'privacy_cleanup_error_changed',
  privacy_cleanup_invalid: 'privacy_cleanup_error_invalid',
  privacy_cleanup_failed: 'privacy_cleanup_error_failed',
  privacy_cleanup_open_failed: 'privacy_cleanup_error_open_failed',
});

// The LAN sync codes: each has its sentence under `lan_client_error_` and the code in lower case.
const LAN_CODES: ReadonlySet<string> = new Set([
  'SYNC_ADDRESS_NOT_LOCAL', 'SYNC_ALREADY_RUNNING', 'SYNC_AUTH_FAILED', 'SYNC_AUTO_CONNECT_DISABLED',
  'SYNC_AUTO_CONNECT_UNTRUSTED', 'SYNC_CHANGES_MISSED', 'SYNC_CONNECTION_CLOSED', 'SYNC_CONNECT_FAILED', 'SYNC_CRYPTO_FAILED',
  'SYNC_DEVICE_NAME_SAVE_FAILED', 'SYNC_DISCONNECT_CONFIRM_FILES', 'SYNC_DISCOVERY_DEVICE_ONLINE',
  'SYNC_DISCOVERY_FAILED', 'SYNC_DISCOVERY_LISTEN_FAILED', 'SYNC_FILE_CHANGED', 'SYNC_FILE_HASH_MISMATCH',
  'SYNC_FILE_INVALID', 'SYNC_FILE_INVALID_OFFSET', 'SYNC_FILE_NOT_READY', 'SYNC_FILE_NOT_REGULAR',
  'SYNC_FILE_SPOOL_FULL', 'SYNC_FILE_TOO_LARGE', 'SYNC_FILE_UNAVAILABLE', 'SYNC_FILE_WRITE_FAILED',
  'SYNC_GROUP_MEMBERS_AWAY',
  'SYNC_INVALID_ADDRESS', 'SYNC_INVALID_DATA', 'SYNC_INVALID_DEVICE_NAME', 'SYNC_INVALID_INTERVAL',
  'SYNC_INVALID_INVITATION', 'SYNC_INVALID_MESSAGE', 'SYNC_INVALID_PEER', 'SYNC_INVALID_RECORD_ORIGIN',
  'SYNC_INVALID_RESPONSE', 'SYNC_INVALID_SEQUENCE', 'SYNC_INVITE_CONFIRMATION_INTERRUPTED',
  'SYNC_INVITE_CONNECT_FAILED', 'SYNC_INVITE_CONNECT_REFUSED', 'SYNC_INVITE_CONNECT_TIMEOUT',
  'SYNC_INVITE_HANDSHAKE_FAILED', 'SYNC_INVITE_JOIN_FAILED', 'SYNC_JOIN_CONNECT_FAILED',
  'SYNC_LISTEN_FAILED', 'SYNC_LOCAL_DATA_ERROR', 'SYNC_LOCAL_SENDING_CHANGED', 'SYNC_MESSAGE_TOO_LARGE',
  'SYNC_NETWORK_ERROR', 'SYNC_NETWORK_LOAD_FAILED', 'SYNC_NETWORK_SAVE_FAILED', 'SYNC_NOT_RUNNING',
  'SYNC_NO_LAN_ADDRESS', 'SYNC_PAIR_ALREADY_ACCEPTED', 'SYNC_PAIR_ALREADY_PENDING', 'SYNC_PAIR_DEVICE_BUSY',
  'SYNC_PAIR_EXPIRED', 'SYNC_PAIR_FAILED', 'SYNC_PAIR_HOST_REQUIRED', 'SYNC_PAIR_INVALID_OFFER',
  'SYNC_PAIR_OFFER_CHANGED', 'SYNC_PAIR_QUEUE_FULL', 'SYNC_PROTOCOL_MISMATCH', 'SYNC_QUEUE_FULL',
  'SYNC_RANDOM_FAILED', 'SYNC_RECORD_OUTSIDE_SESSION', 'SYNC_RECOVERY_INVALID', 'SYNC_RECOVERY_LIMIT',
  'SYNC_RECOVERY_LOAD_FAILED', 'SYNC_RECOVERY_NO_GROUP', 'SYNC_RECOVERY_SAVE_FAILED',
  'SYNC_RECOVERY_UNREACHABLE', 'SYNC_REQUEST_MISMATCH', 'SYNC_SENDING_LOAD_FAILED',
  'SYNC_SENDING_SAVE_FAILED', 'SYNC_SESSION_EXPIRED', 'SYNC_SESSION_LIMIT', 'SYNC_STATE_UNAVAILABLE',
  'SYNC_STOPPED', 'SYNC_STORAGE_CHANGED', 'SYNC_STORAGE_UNAVAILABLE', 'SYNC_TASK_FAILED', 'SYNC_TIMEOUT',
  'SYNC_TOO_MANY_CHANGES', 'SYNC_TRANSFER_BUSY', 'SYNC_TRANSFER_CANCELLED', 'SYNC_TRANSFER_CHANGED',
  'SYNC_TRANSFER_IMAGE_ANIMATED', 'SYNC_TRANSFER_IMAGE_INVALID', 'SYNC_TRANSFER_IMAGE_UNSUPPORTED',
  'SYNC_TRANSFER_INVALID_TARGET', 'SYNC_TRANSFER_RECORD_MISSING', 'SYNC_TRANSFER_TARGET_LEFT',
  'SYNC_TRUNCATED_FRAME', 'SYNC_TRUST_LOAD_FAILED', 'SYNC_TRUST_SAVE_FAILED', 'SYNC_UNKNOWN_ERROR',
  'SYNC_WORKER_FAILED', 'TRANSFER_INPUT_CHANGED', 'TRANSFER_REALTIME_DISABLED', 'TRANSFER_STATE_UNAVAILABLE',
]);
// LAN codes that go on with the system's own description ("SYNC_IO_FAILED: No space left on
// device"); the description stays as the sentence's detail. Without it the code stands alone.
const LAN_DETAIL_CODES: ReadonlySet<string> = new Set(['SYNC_IO_FAILED', 'SYNC_PEER_UNREACHABLE']);

// A prefixed code's sentence with its description is the code's key with `_detail`.
function lanCodeKey(code: string, withDetail = false): TextKey {
  return `lan_client_error_${code.toLowerCase()}${withDetail ? '_detail' : ''}` as TextKey;
}

// The sentence of a LAN code, with the description a prefixed code carries; undefined for any
// other text.
function lanCodeDisplay(text: string): ErrorDisplay | undefined {
  const trimmed = text.trim();
  if (LAN_CODES.has(trimmed) || LAN_DETAIL_CODES.has(trimmed)) return { kind: 'key', key: lanCodeKey(trimmed) };
  const colon = trimmed.indexOf(':');
  if (colon < 0) return undefined;
  const code = trimmed.slice(0, colon);
  if (!LAN_DETAIL_CODES.has(code)) return undefined;
  const detail = trimmed.slice(colon + 1).trim();
  return detail ? { kind: 'key', key: lanCodeKey(code, true), detail } : { kind: 'key', key: lanCodeKey(code) };
}

// Prefixes under which the native side wraps a bare code.
const CODE_PREFIXES = ['数据格式错误：', 'SQLite 错误：'];

// `text` trimmed, without the prefix the native side wrapped a bare code in.
export function withoutCodePrefix(text: string): string {
  const trimmed = text.trim();
  const prefix = CODE_PREFIXES.find((p) => trimmed.startsWith(p));
  return prefix === undefined ? trimmed : trimmed.slice(prefix.length).trim();
}

// The native side's own texts that a person meets, each with its sentence. A text that names
// nothing variable matches whole; one that goes on with a path, a system reason or a number
// matches by the fixed words it starts with (the longest such start wins); the command layer's
// texts name the command in their middle and match by pattern.
const NATIVE_TEXTS: Readonly<Record<string, TextKey>> = Object.freeze({
  // Desktop notifications: the native texts name the platform the commands were first made for,
  // so the window words them for this desktop.
  'No desktop notification service is running on the session bus': 'notify_error_no_service',
  'The desktop notification service did not respond': 'notify_error_no_answer',
  'The desktop notification call was cancelled': 'notify_error_cancelled',
  'macOS notification authorization was cancelled': 'notify_error_cancelled',
  'Unrecognized macOS notification authorization status': 'notify_error_unknown_state',
  'Unable to open notification settings': 'notify_error_no_settings_program',
  'Invalid notification settings URL': 'notify_error_settings_failed',
  'Notification settings task failed': 'notify_error_settings_failed',
  // PDF page images: a page refused by its memory budget, and a drawing that was stopped.
  '这一页的图像太大，无法显示': 'error_pdf_page_too_large',
  '页面渲染已取消': 'error_pdf_render_stopped',
  // The local recognition engine.
  'local OCR model is not initialized': 'error_ocr_not_loaded',
  'local OCR runtime has shut down': 'error_ocr_shut_down',
  'local OCR returned no recognition text': 'error_ocr_failed',
  'image is too large for local OCR': 'error_ocr_image_too_large',
  'local OCR image is empty': 'error_image_empty',
  'OCR image is empty': 'error_image_empty',
  // Model servers and the images staged for them.
  'Model is no longer available on this server': 'error_model_unavailable',
  'Invalid Ollama model status': 'error_model_status_invalid',
  'No model selected': 'error_model_not_selected',
  'Model load timed out; check the service log': 'error_model_load_timeout',
  'Model failed to load; check the service log': 'error_model_load_failed',
  'The server did not confirm model release': 'error_model_release_unconfirmed',
  'OCR request contains no images': 'error_ocr_no_images',
  'OCR image is too large': 'error_ocr_image_too_large',
  'too many staged OCR images': 'error_ocr_images_busy',
  'staged OCR image memory limit exceeded': 'error_ocr_images_busy',
  // A model server on this computer: which hosts it may be, its program and preset, its stop.
  'Service control only supports a local HTTP host': 'error_service_http_only',
  'Service control is only available for a loopback host': 'error_service_loopback_only',
  'Invalid loopback host': 'error_service_loopback_only',
  'Select an installed llama-server or llama program': 'error_llama_executable_invalid',
  'stream did not contain valid UTF-8': 'error_llama_preset_not_text',
  'Multiple listeners found; service was not stopped': 'error_service_multiple_listeners',
  'Listener is not the selected model service; it was not stopped': 'error_service_other_listener',
  'Invalid service parent': 'error_service_parent_invalid',
  'Service process changed; it was not stopped': 'error_service_changed',
  'poisoned lock: another task failed inside': 'error_internal',
  // Reading an image file: the recognition of a picked file, and the file read behind keeping it.
  'failed to read OCR image: No such file or directory': 'error_image_file_missing',
  'Failed to read image: No such file or directory (os error 2)': 'error_image_file_missing',
  'Image file not found': 'error_image_file_missing',
  'failed to read OCR image: Permission denied': 'error_image_file_denied',
  'Failed to read image: Permission denied (os error 13)': 'error_image_file_denied',
  'failed to read OCR image: path is outside the allowed folders': 'error_image_path_not_allowed',
  'Failed to read image: path is outside the allowed folders': 'error_image_path_not_allowed',
  'failed to read OCR image: Is a directory': 'error_image_not_file',
  'Failed to read image: Is a directory (os error 21)': 'error_image_not_file',
  // The system clipboard.
  'clipboard contains no image': 'error_clipboard_no_image',
  'Failed to read clipboard image': 'error_clipboard_image_unreadable',
  'The native clipboard is not accessible due to being held by another party.': 'error_clipboard_busy',
  'The selected clipboard is not supported with the current system configuration.': 'error_clipboard_unavailable',
  'The clipboard contents were not available in the requested format or the clipboard is empty.': 'error_clipboard_empty',
  'Clipboard changed while reading files': 'error_clipboard_changed',
  'clipboard collection unavailable': 'error_collection_unavailable',
  'Select at least one clipboard content type': 'error_collection_no_type',
  'clipboard collection check timed out': 'error_collection_timeout',
  // The recipients of a device transfer refused by the connected-device check.
  'No active device connection; connect devices in Tovaline first': 'device_transfer_error_no_connection',
  'No local session': 'device_transfer_error_no_session',
  'Select at least one currently connected device ID; never fall back to all devices': 'device_transfer_error_not_connected',
  'Duplicate device IDs': 'device_transfer_error_duplicate_ids',
  // A text export written where the person chose: the refusals of its place and kind, and of a
  // history archive's place.
  'write_file: refusing to write to this location': 'error_write_location_refused',
  "write_file: path must not contain '..' segments": 'error_write_location_refused',
  'write_file: path must be absolute': 'error_write_location_refused',
  'write_file: only .json/.txt/.md exports are allowed': 'error_write_extension',
  'Missing destination directory': 'error_export_destination',
  'file name contained an unexpected NUL byte': 'error_export_destination',
  // The record store.
  'SQLite 错误：database is locked': 'error_database_busy',
  'SQLite 错误：database or disk is full': 'error_disk_full',
  '数据库连接锁已损坏': 'error_database_broken',
  '当前 SQLite 存储缺少数据目录': 'error_data_folder_missing',
  // Refusals of a settings save, worded in Chinese by the native side.
  '记录工具栏设置无效，请恢复默认后重试': 'error_settings_toolbar',
  '历史处置方式必须是 keep 或 archive': 'error_settings_retention_mode',
  '图片大小限制必须在 1–512 MiB 之间': 'error_settings_image_limit',
  '历史归档天数必须在 1 到 365 之间': 'error_settings_archive_days',
  '图片处理历史条数必须在 1 到 5000 之间': 'error_settings_image_history',
  '粘贴内容历史条数必须在 1 到 5000 之间': 'error_settings_paste_history',
  '文件引用历史条数必须在 1 到 10000 之间': 'error_settings_path_history',
  // The assistant's provider: no answer in time, and the fixed texts of its account and rate errors.
  '连接超时（20 秒），请检查网络或系统代理设置。': 'ai_assistant_error_timeout',
  'API Key 无效或已过期（HTTP 401），请核对 DeepSeek 密钥后重试。': 'ai_assistant_error_http_401',
  'DeepSeek 账户余额不足（HTTP 402），请前往官方控制台充值后重试。': 'ai_assistant_error_http_402',
  '请求过于频繁或达到并发上限（HTTP 429），请稍后再试。': 'ai_assistant_error_http_429',
});

const NATIVE_PREFIXES: ReadonlyArray<readonly [string, TextKey]> = Object.freeze(([
  // Loading the engine: its files are missing or damaged, or the runtime does not start.
  ['local OCR resources not found', 'error_ocr_resources_missing'],
  ['missing OCR resource ', 'error_ocr_resources_missing'],
  ['missing ONNX Runtime library', 'error_ocr_resources_missing'],
  ['OCR resource checksum mismatch', 'error_ocr_resources_damaged'],
  ['failed to read OCR dictionary', 'error_ocr_resources_damaged'],
  ['unexpected PP-OCRv6 dictionary size', 'error_ocr_resources_damaged'],
  ['failed to load ONNX Runtime', 'error_ocr_start_failed'],
  ['failed to create ONNX Runtime environment', 'error_ocr_start_failed'],
  ['failed to initialize PP-OCRv6', 'error_ocr_start_failed'],
  ['invalid local OCR configuration', 'error_ocr_start_failed'],
  ['local OCR initialization task failed', 'error_ocr_start_failed'],
  // Model servers: no answer at the address, or an engine this application does not know.
  ['Failed to connect to Ollama: ', 'error_ollama_unreachable'],
  ['Failed to connect to llama.cpp: ', 'error_llama_cpp_unreachable'],
  ['Unsupported remote OCR backend: ', 'error_model_engine_unsupported'],
  // A run that broke down.
  ['local OCR inference failed', 'error_ocr_failed'],
  ['local OCR output alignment error', 'error_ocr_failed'],
  ['failed to create local OCR run options', 'error_ocr_failed'],
  ['local OCR task failed', 'error_ocr_failed'],
  ['local OCR file task failed', 'error_ocr_failed'],
  // Image files and stored images.
  ['failed to read OCR image: ', 'error_image_file_unreadable'],
  ['Failed to read image: ', 'error_image_file_unreadable'],
  ["Failed to read image '", 'error_image_file_unreadable'],
  ['read image task failed', 'error_image_file_unreadable'],
  ['OCR image asset not found', 'error_record_image_missing'],
  ['Image asset not found', 'error_record_image_missing'],
  ["Failed to decode image '", 'error_image_decode'],
  ['Failed to decode OCR image', 'error_image_decode'],
  ['Unsupported OCR image format', 'error_image_decode'],
  // The system clipboard.
  ['Failed to access system clipboard', 'error_clipboard_unavailable'],
  ['Failed to read system clipboard image', 'error_clipboard_image_unreadable'],
  ['Failed to process pasted image', 'error_clipboard_image_unreadable'],
  // The record store.
  ['SQLite 错误：', 'error_database'],
  ['数据完整性检查失败：', 'error_data_integrity'],
  ['数据库 schema 版本', 'error_database_version'],
  ['JSON 解析失败', 'error_data_file_damaged'],
  // Settings.
  ['未知的主截图快捷键捕获方式', 'error_settings_unknown_choice'],
  ['未知的滚动截图快捷键模式', 'error_settings_unknown_choice'],
  ['未知的自动滚动截图速度', 'error_settings_unknown_choice'],
  ['设置记录过大', 'error_settings_too_large'],
  ['settings load task failed', 'error_settings_load_failed'],
  ['settings save task failed', 'error_settings_save_failed'],
  // A part of the application that did not start (the data folder could not be opened, …).
  ['state not managed for field', 'error_part_not_running'],
  // Opening a folder: the place is gone, or the task broke down.
  ['路径不存在: ', 'error_path_missing'],
  ['folder open task failed', 'error_internal'],
  ['write_file task failed', 'error_internal'],
] as Array<readonly [string, TextKey]>).sort((a, b) => b[0].length - a[0].length));

const NATIVE_PATTERNS: ReadonlyArray<readonly [RegExp, TextKey]> = Object.freeze([
  [/^Command \S+ not found$/, 'error_not_in_build'],
  [/^command \S+ failed unexpectedly/, 'error_internal'],
  [/^command \S+ ended without replying$/, 'error_internal'],
  // A model server's address as the settings hold it, refused before anything is sent.
  [/^Invalid (?:Ollama|llama\.cpp) host: /, 'error_model_host_invalid'],
  [/^The (?:Ollama|llama\.cpp) host has no hostname$/, 'error_model_host_invalid'],
  [/^The (?:Ollama|llama\.cpp) host must use HTTP or HTTPS$/, 'error_model_host_scheme'],
  [/^The (?:Ollama|llama\.cpp) host must be an origin without credentials or a path$/, 'error_model_host_origin'],
  [/^The (?:Ollama|llama\.cpp) port must be between 1 and 65535$/, 'error_model_host_port'],
]);

// Failures worded by a library, which come in English whatever the window's language: the PDF
// library's refusal to open a document, behind the native side's own words, and what the HTTP client
// says when a request did not get an answer. Each gets a sentence, with the library's words kept as
// its detail.
const PDF_OPEN_PREFIX = '打开 PDF 失败：';
const PDF_PAGE_TREE_DAMAGED = '页面树已损坏';
const PDF_OPEN_REASONS: ReadonlyArray<readonly [RegExp, TextKey]> = [
  // poppler words an empty file, a file of another kind and a broken PDF alike.
  [/^PDF document is damaged$/i, 'error_pdf_open_damaged'],
  [/^Failed to read the document catalog$/i, 'error_pdf_open_damaged'],
  [/encrypted/i, 'error_pdf_open_encrypted'],
];

// The HTTP client's failure, after the request it could not complete; or one of its own messages
// passed on alone (the assistant's provider connection).
const HTTP_FAILURE = /(?:error sending request for url \([^)]*\)|error reading response body): (.+)$/s;
const HTTP_CLIENT_TEXT = /^(?:Failed to connect to \S+ port \d+|Could(?:n't| not) (?:connect|resolve)|Connection (?:refused|timed out)|Operation timed out|Resolving timed out|Received HTTP\/0\.9|Weird server reply|Unsupported HTTP|SSL[: ]|TLS |OpenSSL )/i;
const HTTP_CAUSES: ReadonlyArray<readonly [RegExp, TextKey]> = [
  [/\bSSL\b|\bTLS\b|certificate/i, 'error_http_tls'],
  [/HTTP\/0\.9|weird server reply|unsupported HTTP|invalid status line/i, 'error_http_not_http'],
  [/connection refused/i, 'error_http_refused'],
  [/timed out|timeout was reached/i, 'error_http_timeout'],
  [/could(?:n't| not) connect|failed to connect|could(?:n't| not) resolve/i, 'error_http_connect_failed'],
];

// The system's reason for a failed file, folder or process step, as the native side writes it after
// any text of its own: "… (os error N)". The number says what happened, whatever the language of
// the words before it; an errno the table does not name keeps its number as the detail.
const OS_ERROR = /\(os error (\d+)\)/;
const OS_ERROR_TEXTS: Readonly<Record<number, TextKey>> = Object.freeze({
  1: 'error_os_not_permitted', // EPERM
  2: 'error_os_not_found', // ENOENT
  5: 'error_os_io', // EIO
  13: 'error_os_denied', // EACCES
  16: 'error_os_busy', // EBUSY
  17: 'error_os_exists', // EEXIST
  18: 'error_os_cross_device', // EXDEV
  20: 'error_os_not_folder', // ENOTDIR
  21: 'error_os_is_folder', // EISDIR
  23: 'error_os_too_many_files', // ENFILE
  24: 'error_os_too_many_files', // EMFILE
  26: 'error_os_busy', // ETXTBSY
  27: 'error_os_too_large', // EFBIG
  28: 'error_os_disk_full', // ENOSPC
  30: 'error_os_read_only', // EROFS
  36: 'error_os_name_too_long', // ENAMETOOLONG
  39: 'error_os_not_empty', // ENOTEMPTY
  40: 'error_os_link_loop', // ELOOP
  110: 'error_os_timed_out', // ETIMEDOUT
  111: 'error_http_refused', // ECONNREFUSED
  122: 'error_os_disk_full', // EDQUOT
});

function osErrorDisplay(text: string): ErrorDisplay | undefined {
  const found = OS_ERROR.exec(text);
  if (found === null) return undefined;
  const number = Number(found[1]);
  const key = OS_ERROR_TEXTS[number];
  return key !== undefined ? { kind: 'key', key } : { kind: 'key', key: 'error_os_other', detail: String(number) };
}

// A save of the assistant's settings that the system keyring refused goes on with the keyring's
// reason; the sentence says what is wrong with the keyring and how to put it right.
const KEYRING_SAVE_FAILED = 'AI_ASSISTANT_SETTINGS_SAVE_FAILED:';
const KEYRING_REASONS: ReadonlyArray<readonly [RegExp, TextKey]> = [
  [/\blocked\b/i, 'ai_assistant_error_keyring_locked'],
  [/no default collection/i, 'ai_assistant_error_keyring_missing'],
  [/session bus|Secret Service|credential store/i, 'ai_assistant_error_keyring_unavailable'],
];

function libraryDisplay(text: string): ErrorDisplay | undefined {
  const trimmed = text.trim();
  if (trimmed.startsWith(KEYRING_SAVE_FAILED)) {
    const reason = trimmed.slice(KEYRING_SAVE_FAILED.length).trim();
    const found = KEYRING_REASONS.find(([pattern]) => pattern.test(reason));
    return found === undefined ? { kind: 'key', key: 'ai_assistant_error_settings_save_failed' } : { kind: 'key', key: found[1], detail: reason };
  }
  if (trimmed.startsWith(PDF_OPEN_PREFIX)) {
    const reason = trimmed.slice(PDF_OPEN_PREFIX.length).trim();
    if (!reason) return { kind: 'key', key: 'error_pdf_open_unknown' };
    // The native side's own refusal of a page tree that repeats a page or lists itself: its
    // sentence says all, without the Chinese reason as a detail.
    if (reason.startsWith(PDF_PAGE_TREE_DAMAGED)) return { kind: 'key', key: 'error_pdf_open_page_tree' };
    const found = PDF_OPEN_REASONS.find(([pattern]) => pattern.test(reason));
    return { kind: 'key', key: found?.[1] ?? 'error_pdf_open_failed', detail: reason };
  }
  const wrapped = HTTP_FAILURE.exec(trimmed);
  const cause = wrapped !== null ? wrapped[1]!.trim() : HTTP_CLIENT_TEXT.test(trimmed) ? trimmed : undefined;
  if (cause === undefined) return undefined;
  const found = HTTP_CAUSES.find(([pattern]) => pattern.test(cause));
  return found === undefined ? undefined : { kind: 'key', key: found[1], detail: cause };
}

// The sentence of the table for a native text; undefined when it has none.
function nativeTextKey(text: string): TextKey | undefined {
  const trimmed = text.trim();
  if (Object.hasOwn(NATIVE_TEXTS, trimmed)) return NATIVE_TEXTS[trimmed];
  for (const [prefix, key] of NATIVE_PREFIXES) if (trimmed.startsWith(prefix)) return key;
  for (const [pattern, key] of NATIVE_PATTERNS) if (pattern.test(trimmed)) return key;
  return undefined;
}

function messageOf(value: unknown): string | undefined {
  if (typeof value === 'string') return value;
  if (value !== null && typeof value === 'object') {
    const message = (value as { message?: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return undefined;
}

function codeOf(value: unknown): string | undefined {
  if (typeof value === 'string') return withoutCodePrefix(value);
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
    const lan = code === undefined ? undefined : lanCodeDisplay(code);
    if (lan !== undefined) return lan;
    const text = messageOf(error.value)?.trim();
    if (!text) return { kind: 'key', key: 'error_unknown' };
    const library = libraryDisplay(text);
    if (library !== undefined) return library;
    const key = nativeTextKey(text);
    if (key !== undefined) return { kind: 'key', key };
    return osErrorDisplay(text) ?? { kind: 'text', text };
  }
  // The request never reached a command: outside the shell, or the connection failed.
  if (error instanceof Error) return { kind: 'key', key: 'error_unreachable' };
  return { kind: 'key', key: 'error_unknown' };
}

type ErrorTexts = Pick<Texts, 't' | 'tf'>;

// Whether the window reads Chinese: its table's own words for a failure are Chinese.
const CJK = /[\u3400-\u9fff\u3000-\u303f\uff01-\uff60]/;
function chineseWindow(texts: ErrorTexts): boolean {
  return CJK.test(texts.t('error_unknown'));
}

// Names a Chinese sentence keeps as they are: products, formats and protocols.
const KEPT_NAMES = new Set(['tovaline', 'pdf', 'ocr', 'zip', 'json', 'jsonl', 'png', 'jpeg', 'jpg', 'txt', 'md', 'markdown',
  'http', 'https', 'url', 'api', 'lan', 'ai', 'mcp', 'ollama', 'llama', 'cpp', 'sqlite', 'utf', 'onnx', 'id', 'ip']);

// Whether a text the table has no sentence for is a system's or a library's words the person
// cannot be shown: a bare code, which is nobody's language, or English words (beside paths and the
// names above) in the Chinese window, where only a library or the system speaks English. Such a
// text is never shown; the sentence says only that something unexpected went wrong. The native
// side's own sentences are Chinese; in the English window they stay as they are.
function foreignText(text: string, texts: ErrorTexts): boolean {
  if (isLoneCode(text)) return true;
  if (!chineseWindow(texts)) return false;
  const words = text.replace(/\S*[/\\]\S*/g, ' ').match(/[A-Za-z]{2,}/g) ?? [];
  return words.some((word) => !KEPT_NAMES.has(word.toLowerCase()));
}

// A program's own text about a failure (a reply that did not read as expected), as the detail of a
// sentence of the window's: the text itself, unless it is English in the Chinese window or a code.
export function windowLanguageText(text: string, texts: ErrorTexts): string {
  return foreignText(text, texts) ? texts.t('error_unexpected_detail') : text;
}

// A failure as a sentence of its own, in the language of `texts`: the table's sentence, or the
// command's text inside a sentence that says the action did not finish.
export function errorMessage(error: unknown, texts: ErrorTexts): string {
  const shown = describeCommandError(error);
  if (shown.kind === 'key') return keySentence(shown, texts);
  return texts.tf('error_with_detail', { error: foreignText(shown.text, texts) ? texts.t('error_unexpected_detail') : shown.text });
}

function keySentence(shown: { key: TextKey; detail?: string }, { t, tf }: ErrorTexts): string {
  return shown.detail === undefined ? t(shown.key) : tf(shown.key, { detail: shown.detail });
}

// A code of the native side (`some_code`, `SOME_CODE`): it names a case for programs, not for the
// person, so it never stands on the screen by itself.
const LONE_CODE = /^(?:[a-z][a-z0-9]*(?:_[a-z0-9]+)+|[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)$/;

// A code alone, or behind one of the prefixes the native side wraps codes in.
export function isLoneCode(text: string): boolean {
  return LONE_CODE.test(withoutCodePrefix(text));
}

// A failure as the detail of a sentence that already says what failed ("Could not copy: {error}"):
// the table's sentence, or the command's own text, which that sentence puts in context; a text in
// the other language or a code the table does not know only says that something unexpected went
// wrong.
export function errorDetail(error: unknown, texts: ErrorTexts): string {
  const shown = describeCommandError(error);
  if (shown.kind === 'key') return keySentence(shown, texts);
  return foreignText(shown.text, texts) ? texts.t('error_unexpected_detail') : shown.text;
}

// A native text shown as it came (a job's or an item's error): its sentence when the table has
// one, else the text itself; a text in the other language or a bare code becomes the sentence that
// says the action did not finish.
export function nativeText(text: string, texts: ErrorTexts): string {
  const shown = describeCommandError(new CommandError('', text));
  if (shown.kind === 'key') return keySentence(shown, texts);
  return foreignText(shown.text, texts) ? texts.tf('error_with_detail', { error: texts.t('error_unexpected_detail') }) : shown.text;
}

// The sentence of a LAN error code the status objects carry (the LAN status' `error`, the
// discovery state's errors, an invitation's, a transfer's): the code's sentence, or any other
// text inside a sentence that says something went wrong.
export function lanStatusErrorText(code: string, texts: ErrorTexts): string {
  const shown = lanCodeDisplay(code) ?? describeCommandError(new CommandError('', code));
  if (shown.kind === 'key') return keySentence(shown, texts);
  return texts.tf('error_with_detail', { error: foreignText(shown.text, texts) ? texts.t('error_unexpected_detail') : shown.text });
}
