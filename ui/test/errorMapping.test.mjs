import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/errorsEntry.ts');

const failed = (value) => new ui.lib.CommandError('some_command', value);
const shown = (value) => ui.lib.describeCommandError(failed(value));

// Native texts as the commands answer them, with the sentence each gets.
const KNOWN = [
  // The local engine: its use before a load, its end, its files and its start.
  ['local OCR model is not initialized', 'error_ocr_not_loaded'],
  ['  local OCR model is not initialized\n', 'error_ocr_not_loaded'],
  ['local OCR runtime has shut down', 'error_ocr_shut_down'],
  ['local OCR resources not found; model roots: /opt/tovaline/ocr; ONNX Runtime paths: /opt/tovaline/lib/libonnxruntime.so', 'error_ocr_resources_missing'],
  ['missing OCR resource /opt/tovaline/ocr/PP-OCRv6/det.onnx: No such file or directory', 'error_ocr_resources_missing'],
  ['OCR resource checksum mismatch for /opt/tovaline/ocr/PP-OCRv6/rec.onnx (expected ab12, got cd34)', 'error_ocr_resources_damaged'],
  ['unexpected PP-OCRv6 dictionary size: expected 18385, got 12', 'error_ocr_resources_damaged'],
  ['failed to load ONNX Runtime: libonnxruntime.so.1: cannot open shared object file', 'error_ocr_start_failed'],
  ['failed to initialize PP-OCRv6 Small from /opt/tovaline/ocr/PP-OCRv6: invalid model', 'error_ocr_start_failed'],
  ['local OCR initialization task failed: std::bad_alloc', 'error_ocr_start_failed'],
  // A run.
  ['local OCR inference failed: input shape mismatch', 'error_ocr_failed'],
  ['local OCR file task failed: std::bad_alloc', 'error_ocr_failed'],
  ['local OCR returned no recognition text', 'error_ocr_failed'],
  ['image is too large for local OCR', 'error_ocr_image_too_large'],
  ['local OCR image is empty', 'error_image_empty'],
  // Image files: the common reasons by name, any other by the fixed start.
  ['failed to read OCR image: No such file or directory', 'error_image_file_missing'],
  ['Failed to read image: No such file or directory (os error 2)', 'error_image_file_missing'],
  ['Image file not found', 'error_image_file_missing'],
  ['failed to read OCR image: Permission denied', 'error_image_file_denied'],
  ['failed to read OCR image: path is outside the allowed folders', 'error_image_path_not_allowed'],
  ['Failed to read image: Is a directory (os error 21)', 'error_image_not_file'],
  ['failed to read OCR image: Input/output error', 'error_image_file_unreadable'],
  ['Failed to read image: file is larger than 104857600 bytes', 'error_image_file_unreadable'],
  ["Failed to read image '/home/ann/scan.png': Permission denied (os error 13)", 'error_image_file_unreadable'],
  ['OCR image asset not found: 42', 'error_record_image_missing'],
  ["Failed to decode image '/home/ann/scan.png': truncated", 'error_image_decode'],
  // The clipboard and its collection.
  ['clipboard contains no image', 'error_clipboard_no_image'],
  ['Failed to access system clipboard: The selected clipboard is not supported with the current system configuration.', 'error_clipboard_unavailable'],
  ['The native clipboard is not accessible due to being held by another party.', 'error_clipboard_busy'],
  ['clipboard collection unavailable', 'error_collection_unavailable'],
  ['Select at least one clipboard content type', 'error_collection_no_type'],
  // The record store, worded in Chinese.
  ['SQLite 错误：database is locked', 'error_database_busy'],
  ['SQLite 错误：database or disk is full', 'error_disk_full'],
  ['SQLite 错误：no such table: history_records', 'error_database'],
  ['数据完整性检查失败：新图片不在当前数据目录内', 'error_data_integrity'],
  ['当前 SQLite 存储缺少数据目录', 'error_data_folder_missing'],
  // Settings refusals.
  ['图片大小限制必须在 1–512 MiB 之间', 'error_settings_image_limit'],
  ['历史归档天数必须在 1 到 365 之间', 'error_settings_archive_days'],
  ['未知的自动滚动截图速度：turbo', 'error_settings_unknown_choice'],
  ['记录工具栏设置无效，请恢复默认后重试', 'error_settings_toolbar'],
  // The command layer: the command is named in the middle.
  ['state not managed for field `state` on command `load_settings`: no object of type `StorageState` is registered', 'error_part_not_running'],
  ['Command recognize_local_ocr_file not found', 'error_not_in_build'],
  ['command save_settings failed unexpectedly: std::bad_alloc', 'error_internal'],
  // Model servers: the codes of their state, release and stream, their texts, and the refusals of
  // an address, whichever server kind they name.
  ['MODEL_NOT_LOADED', 'error_model_not_loaded'],
  ['MODEL_LOADING', 'error_model_loading'],
  ['LLAMA_ROUTER_REQUIRED', 'error_llama_router_required'],
  ['MODEL_STILL_LOADED', 'error_model_still_loaded'],
  ['OCR_OUTPUT_LIMIT_REACHED', 'error_ocr_output_limit'],
  ['cancelled', 'error_ocr_cancelled'],
  ['Model is no longer available on this server', 'error_model_unavailable'],
  ['Invalid Ollama model status', 'error_model_status_invalid'],
  ['No model selected', 'error_model_not_selected'],
  ['Model load timed out; check the service log', 'error_model_load_timeout'],
  ['Model failed to load; check the service log', 'error_model_load_failed'],
  ['The server did not confirm model release', 'error_model_release_unconfirmed'],
  ['OCR request contains no images', 'error_ocr_no_images'],
  ['OCR image is too large', 'error_ocr_image_too_large'],
  ['too many staged OCR images', 'error_ocr_images_busy'],
  ['Failed to connect to Ollama: error sending request for url (http://localhost:11434/api/ps)', 'error_ollama_unreachable'],
  ['Failed to connect to llama.cpp: operation timed out', 'error_llama_cpp_unreachable'],
  ['Unsupported remote OCR backend: Ollama', 'error_model_engine_unsupported'],
  ['Invalid Ollama host: relative URL without a base', 'error_model_host_invalid'],
  ['The llama.cpp host has no hostname', 'error_model_host_invalid'],
  ['The Ollama host must use HTTP or HTTPS', 'error_model_host_scheme'],
  ['The llama.cpp host must be an origin without credentials or a path', 'error_model_host_origin'],
  ['The llama.cpp port must be between 1 and 65535', 'error_model_host_port'],
  // A model server on this computer: the hosts it may be, its start, its program and preset, its stop.
  ['Service control only supports a local HTTP host', 'error_service_http_only'],
  ['Service control is only available for a loopback host', 'error_service_loopback_only'],
  ['Invalid loopback host', 'error_service_loopback_only'],
  ['MODEL_SERVICE_PORT_IN_USE', 'error_service_port_in_use'],
  ['OLLAMA_NOT_INSTALLED', 'error_ollama_not_installed'],
  ['LLAMA_EXECUTABLE_MISSING', 'error_llama_executable_missing'],
  ['Select an installed llama-server or llama program', 'error_llama_executable_invalid'],
  ['LLAMA_PRESET_MISSING', 'error_llama_preset_missing'],
  ['stream did not contain valid UTF-8', 'error_llama_preset_not_text'],
  ['LLAMA_PRESET_AUTOLOAD', 'error_llama_preset_autoload'],
  ['LLAMA_LAUNCH_CONFIG_REQUIRED', 'error_llama_config_required'],
  ['Multiple listeners found; service was not stopped', 'error_service_multiple_listeners'],
  ['Listener is not the selected model service; it was not stopped', 'error_service_other_listener'],
  ['Invalid service parent', 'error_service_parent_invalid'],
  ['Service process changed; it was not stopped', 'error_service_changed'],
  ['MODEL_SERVICE_RESTARTED', 'error_service_restarted'],
  ['poisoned lock: another task failed inside', 'error_internal'],
  // PDF pages: one refused by its memory budget, a drawing that was stopped, and a page tree the
  // native side refused (its own words, which name no library).
  ['这一页的图像太大，无法显示', 'error_pdf_page_too_large'],
  ['页面渲染已取消', 'error_pdf_render_stopped'],
  ['打开 PDF 失败：页面树已损坏：同一页面在页面树中出现了不止一次', 'error_pdf_open_page_tree'],
  ['打开 PDF 失败：页面树已损坏：页面树中有循环', 'error_pdf_open_page_tree'],
  // Codes keep their own table.
  ['IMAGE_IMPORT_UNSUPPORTED', 'error_image_import_unsupported'],
  ['数据格式错误：image_group_not_found', 'error_group_not_found'],
  // A stale undo of the content browser's archive, and its other refusals.
  ['数据格式错误：content_archive_changed', 'error_undo_record_changed'],
  ['数据格式错误：content_archive_undo_expired', 'error_undo_expired'],
  ['数据格式错误：content_record_unavailable', 'error_record_missing'],
  [{ code: 'AI_REVIEW_REQUIRED', message: 'review first' }, 'error_ai_review_required'],
  // An export's target that is no regular file, whichever export refused it, and a folder with no
  // program to open it.
  ['export_target_folder', 'error_export_target_folder'],
  ['export_target_link', 'error_export_target_link'],
  ['export_target_special', 'error_export_target_special'],
  ['system_opener_missing', 'error_opener_missing'],
  ['app_diagnostics_destination_invalid', 'diagnostics_error_destination'],
  ['路径不存在: /home/ann/gone', 'error_path_missing'],
  ['write_file: refusing to write to this location', 'error_write_location_refused'],
  ['write_file: only .json/.txt/.md exports are allowed', 'error_write_extension'],
  ['Missing destination directory', 'error_export_destination'],
  ['privacy_invalid_mode', 'privacy_settings_error_invalid_mode'],
  ['privacy_model_invalid_categories', 'privacy_settings_error_invalid_categories'],
  ['privacy_invalid_regex_rules', 'privacy_settings_error_invalid_rules'],
  // The system's reason at the end of a text, in whatever words come before it.
  ['Failed to write file: No space left on device (os error 28)', 'error_os_disk_full'],
  ['failed to persist temporary file: Is a directory (os error 21)', 'error_os_is_folder'],
  ['写入导出文件失败：Permission denied (os error 13)', 'error_os_denied'],
  ['Too many levels of symbolic links (os error 40)', 'error_os_link_loop'],
  ["Unable to start Ollama: Failed to start the Ollama CLI service from '/usr/local/bin/ollama': Permission denied (os error 13)", 'error_os_denied'],
];

// Texts the table has no sentence for, though they look like ones it has.
const UNKNOWN = [
  'disk exploded',
  '数据格式错误：ocr_text_unchanged',
  'failed to initialize GTK',
  'clipboard contains no image today',
  'local OCR model is not initialized yet',
  'commands failed unexpectedly',
  'Failed to read images in bulk',
  // A server's own answer to a load, and a host rule of a server kind this application does not know.
  'Ollama HTTP 404 Not Found: "model not found"',
  'The vLLM host must use HTTP or HTTPS',
  // A number in brackets that is no system reason.
  'the upload stopped (error 13)',
];

describe('the error mapping', () => {
  it('gives each native text and code a person meets its sentence', () => {
    for (const [value, key] of KNOWN) assert.deepEqual(shown(value), { kind: 'key', key }, JSON.stringify(value));
  });

  it('has every sentence in both languages, each in its own words', () => {
    const cjk = /[\u3400-\u9fff]/;
    for (const [value, key] of KNOWN) {
      const zh = ui.lib.TEXTS.zh_CN[key];
      const en = ui.lib.TEXTS.en_US[key];
      assert.ok(typeof zh === 'string' && cjk.test(zh), `${key} in Chinese`);
      assert.ok(typeof en === 'string' && en !== '' && !cjk.test(en), `${key} in English`);
      // An English native text is never passed off as the Chinese sentence, nor a Chinese one as the English.
      if (typeof value === 'string') assert.notEqual(cjk.test(value.trim()) ? en : zh, value.trim(), key);
    }
  });

  it('keeps a text it does not know as the command said it', () => {
    for (const value of UNKNOWN) assert.deepEqual(shown(value), { kind: 'text', text: value }, value);
  });

  it('keeps a program\'s own English out of the Chinese window', () => {
    const zh = ui.lib.textsFor('zh_CN');
    const en = ui.lib.textsFor('en_US');
    assert.equal(ui.lib.windowLanguageText('bucket key "x" is not a day key', zh), '出现了意外的问题');
    assert.equal(ui.lib.windowLanguageText('bucket key "x" is not a day key', en), 'bucket key "x" is not a day key');
    assert.equal(ui.lib.windowLanguageText('统计数据不完整', zh), '统计数据不完整');
  });

  it('words a system reason the table does not name with its number', () => {
    assert.deepEqual(shown('Failed to write file: Operation not supported (os error 95)'), { kind: 'key', key: 'error_os_other', detail: '95' });
    assert.equal(ui.lib.errorMessage(failed('Operation not supported (os error 95)'), ui.lib.textsFor('zh_CN')), '系统拒绝了这个操作（错误 95），未完成');
    assert.equal(ui.lib.errorMessage(failed('Operation not supported (os error 95)'), ui.lib.textsFor('en_US')), 'The system refused this (error 95); it was not done');
  });

  it('shows an unknown text only inside a sentence of context, in the window\'s language', () => {
    const cases = [
      // [failure, language, as a sentence of its own, as the detail of a sentence that says what failed]
      [failed('disk exploded'), 'en_US', 'Something went wrong: disk exploded', 'disk exploded'],
      [failed('磁盘出了问题'), 'zh_CN', '操作未完成：磁盘出了问题', '磁盘出了问题'],
      // A library's or the system's English words are not shown in the Chinese window: only that
      // something unexpected went wrong. The native side's own Chinese sentence stays as it is.
      [failed('disk exploded'), 'zh_CN', '操作未完成：出现了意外的问题', '出现了意外的问题'],
      [failed('磁盘出了问题'), 'en_US', 'Something went wrong: 磁盘出了问题', '磁盘出了问题'],
      // Paths and names stay as they are in a Chinese sentence.
      [failed('无法读取 /home/ann/Notes/a.pdf 的 PDF 目录'), 'zh_CN', '操作未完成：无法读取 /home/ann/Notes/a.pdf 的 PDF 目录', '无法读取 /home/ann/Notes/a.pdf 的 PDF 目录'],
      [failed('local OCR model is not initialized'), 'en_US', 'Text recognition was not loaded. Try again.', 'Text recognition was not loaded. Try again.'],
      [failed('local OCR model is not initialized'), 'zh_CN', '文字识别没有加载，请再试一次。', '文字识别没有加载，请再试一次。'],
      [failed('图片大小限制必须在 1–512 MiB 之间'), 'en_US', 'The image size limit must be between 1 and 512 MiB.', 'The image size limit must be between 1 and 512 MiB.'],
      [failed('  '), 'en_US', 'The action failed', 'The action failed'],
      [new TypeError('Failed to fetch'), 'zh_CN', '无法连接到 Tovaline', '无法连接到 Tovaline'],
    ];
    for (const [error, language, message, detail] of cases) {
      const texts = ui.lib.textsFor(language);
      assert.equal(ui.lib.errorMessage(error, texts), message, `${language} ${error.message}`);
      assert.equal(ui.lib.errorDetail(error, texts), detail, `${language} ${error.message}`);
    }
  });

  it('never shows a bare code: one the table does not know only says that something unexpected went wrong', () => {
    const zhGone = '操作未完成：出现了意外的问题';
    const enGone = 'Something went wrong: something unexpected went wrong';
    const cases = [
      // [native text, language, as a sentence of its own, as the detail of a sentence that says
      // what failed, shown as it came]
      ['privacy_batch_weird_state', 'zh_CN', zhGone, '出现了意外的问题', zhGone],
      ['privacy_batch_weird_state', 'en_US', enGone, 'something unexpected went wrong', enGone],
      [' SOME_NEW_CODE ', 'en_US', enGone, 'something unexpected went wrong', enGone],
      ['数据格式错误：ocr_text_unchanged', 'zh_CN', zhGone, '出现了意外的问题', zhGone],
      // A known code reads as its sentence in either form.
      ['content_archive_changed', 'zh_CN', '这条记录已经变化，无法撤销。', '这条记录已经变化，无法撤销。', '这条记录已经变化，无法撤销。'],
      ['数据格式错误：content_archive_changed', 'en_US', 'This record has changed and can no longer be undone.', 'This record has changed and can no longer be undone.', 'This record has changed and can no longer be undone.'],
      // Words that only look like codes in part stay the detail as they are.
      ['disk_full happened', 'en_US', 'Something went wrong: disk_full happened', 'disk_full happened', 'disk_full happened'],
      ['cancelled_', 'en_US', 'Something went wrong: cancelled_', 'cancelled_', 'cancelled_'],
      ['Mixed_Case_Name', 'en_US', 'Something went wrong: Mixed_Case_Name', 'Mixed_Case_Name', 'Mixed_Case_Name'],
    ];
    for (const [value, language, message, detail, native] of cases) {
      const texts = ui.lib.textsFor(language);
      assert.equal(ui.lib.errorMessage(failed(value), texts), message, `${language} ${value}`);
      assert.equal(ui.lib.errorDetail(failed(value), texts), detail, `${language} ${value}`);
      assert.equal(ui.lib.nativeText(value, texts), native, `${language} ${value} shown as it came`);
    }
    for (const code of ['some_code', 'a_b2', 'SOME_CODE', 'X_1']) assert.ok(ui.lib.isLoneCode(code), code);
    for (const text of ['cancelled', 'OK', 'snake_case words', '_leading', 'trailing_', 'MIXED_case', 'path/to_file']) assert.ok(!ui.lib.isLoneCode(text), text);
  });

  it('words a library\'s failure in the window\'s language, the library\'s own words kept as the detail', () => {
    const cases = [
      // [native text, sentence, the library's words]
      // The PDF library's refusals to open a document, behind the native side's words.
      ['打开 PDF 失败：PDF document is damaged', 'error_pdf_open_damaged', 'PDF document is damaged'],
      ['打开 PDF 失败：Failed to read the document catalog', 'error_pdf_open_damaged', 'Failed to read the document catalog'],
      ['打开 PDF 失败：Document is encrypted', 'error_pdf_open_encrypted', 'Document is encrypted'],
      ['打开 PDF 失败：No such file or directory', 'error_pdf_open_failed', 'No such file or directory'],
      // The HTTP client: after the request it could not complete, behind a server's name or alone.
      ['error sending request for url (http://127.0.0.1:8080/v1/chat/completions): Received HTTP/0.9 when not allowed', 'error_http_not_http', 'Received HTTP/0.9 when not allowed'],
      ['Failed to connect to llama.cpp: error sending request for url (http://127.0.0.1:22/v1/models): Received HTTP/0.9 when not allowed', 'error_http_not_http', 'Received HTTP/0.9 when not allowed'],
      ['Failed to connect to Ollama: error sending request for url (http://127.0.0.1:11434/api/tags): Failed to connect to 127.0.0.1 port 11434 after 0 ms: Connection refused', 'error_http_refused', 'Failed to connect to 127.0.0.1 port 11434 after 0 ms: Connection refused'],
      ['error sending request for url (http://10.0.0.9:11434/api/chat): operation timed out', 'error_http_timeout', 'operation timed out'],
      ['error reading response body: Weird server reply', 'error_http_not_http', 'Weird server reply'],
      ['error sending request for url (https://example.test/v1): SSL certificate problem: self-signed certificate', 'error_http_tls', 'SSL certificate problem: self-signed certificate'],
      ['error sending request for url (http://nowhere.invalid/): Could not resolve host: nowhere.invalid', 'error_http_connect_failed', 'Could not resolve host: nowhere.invalid'],
      ['Failed to connect to api.deepseek.com port 443 after 3 ms: Couldn\'t connect to server', 'error_http_connect_failed', 'Failed to connect to api.deepseek.com port 443 after 3 ms: Couldn\'t connect to server'],
      ['Received HTTP/0.9 when not allowed', 'error_http_not_http', 'Received HTTP/0.9 when not allowed'],
      ['Connection timed out after 20001 milliseconds', 'error_http_timeout', 'Connection timed out after 20001 milliseconds'],
    ];
    const cjk = /[\u3400-\u9fff]/;
    for (const [value, key, detail] of cases) {
      assert.deepEqual(shown(value), { kind: 'key', key, detail }, value);
      const zh = ui.lib.errorMessage(failed(value), ui.lib.textsFor('zh_CN'));
      const en = ui.lib.errorMessage(failed(value), ui.lib.textsFor('en_US'));
      assert.ok(cjk.test(zh.replace(detail, '')) && zh.includes(detail), zh);
      assert.ok(!cjk.test(en) && en.includes(detail) && en !== detail, en);
    }
    // A server's name before a failure the client words otherwise keeps that server's sentence; an
    // English text that merely mentions a connection is not taken for the client's.
    assert.deepEqual(shown('Failed to connect to Ollama: error sending request for url (http://localhost:11434/api/ps): broken pipe'), { kind: 'key', key: 'error_ollama_unreachable' });
    assert.deepEqual(shown('Failed to connect to llama.cpp: operation timed out'), { kind: 'key', key: 'error_llama_cpp_unreachable' });
    assert.deepEqual(shown('Failed to connect the dots'), { kind: 'text', text: 'Failed to connect the dots' });
  });

  it('reaches the views in the window\'s language', async () => {
    const errors = [failed('local OCR model is not initialized'), failed('disk exploded')];
    function Probe() {
      const message = ui.lib.useErrorText();
      const detail = ui.lib.useErrorDetail();
      const { notice, showError } = ui.lib.useNotice();
      return ui.h('div', null,
        ...errors.map((error, i) => ui.h('p', { key: i, 'data-testid': `line-${i}` }, `${message(error)} | ${detail(error)}`)),
        ui.h('button', { type: 'button', onClick: () => showError(errors[1]) }, 'fail'),
        ui.h(ui.lib.InlineNotice, { notice, onClose: () => {} }));
    }
    for (const [language, lines, alert] of [
      ['zh_CN', ['文字识别没有加载，请再试一次。 | 文字识别没有加载，请再试一次。', '操作未完成：出现了意外的问题 | 出现了意外的问题'], '操作未完成：出现了意外的问题'],
      ['en_US', ['Text recognition was not loaded. Try again. | Text recognition was not loaded. Try again.', 'Something went wrong: disk exploded | disk exploded'], 'Something went wrong: disk exploded'],
    ]) {
      ui.tl.cleanup();
      const client = ui.lib.createClient(scriptedShell({}));
      ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
        ui.h(ui.lib.ClientContext.Provider, { value: client }, ui.h(Probe))));
      assert.deepEqual(lines.map((_, i) => ui.tl.screen.getByTestId(`line-${i}`).textContent), lines, language);
      ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'fail' }));
      assert.equal((await ui.tl.screen.findByRole('alert')).querySelector('.inline-notice-text').textContent, alert, language);
    }
  });
});
