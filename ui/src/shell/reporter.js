// Reports the front end's own failures to the diagnostics log as classified facts. The message of an
// error is read only to classify it; it never leaves the page.
import { invoke } from './core.js';

// The operation names of the diagnostics log; "panic" is the one the native side records its own
// crashes under.
export const DIAGNOSTIC_OPERATIONS = Object.freeze([
  'startup', 'database_open', 'settings_load', 'settings_save', 'storage_maintenance', 'storage_move',
  'storage_backup', 'storage_restore', 'history_load', 'history_write', 'ocr_initialize',
  'ocr_recognize', 'ocr_models', 'pdf_open', 'pdf_save', 'pdf_render', 'pdf_merge', 'pdf_split',
  'pdf_convert', 'pdf_export', 'annotation_load', 'annotation_save', 'annotation_export',
  'clipboard_read', 'clipboard_write', 'file_read', 'file_write', 'shortcut_registration',
  'frontend_error', 'frontend_render', 'unhandled_rejection', 'panic',
]);
const OPERATIONS = new Set(DIAGNOSTIC_OPERATIONS);

const OCR_ENGINES = new Set(['local', 'ollama', 'llama_cpp']);
export const MAX_IN_FLIGHT = 16;
export const MAX_DROPPED = 4294967295;
const MESSAGE_LIMIT = 4096;
const MAX_DURATION_MS = 604800000;

// A property that cannot be read counts as absent.
function readProperty(value, key) {
  if (value === null || (typeof value !== 'object' && typeof value !== 'function')) return undefined;
  try {
    return value[key];
  } catch {
    return undefined;
  }
}

function integerIn(value, min, max) {
  return Number.isSafeInteger(value) && value >= min && value <= max ? value : undefined;
}

// The error itself if it is text, else its message if that is text; first 4096 characters, lower case.
export function errorMessageText(error) {
  let text = '';
  if (typeof error === 'string') {
    text = error;
  } else {
    const message = readProperty(error, 'message');
    if (typeof message === 'string') text = message;
  }
  return text.slice(0, MESSAGE_LIMIT).toLowerCase();
}

const KIND_RULES = [
  ['timeout', ['timeout', 'timed out', '超时']],
  ['disk_full', ['no space left', 'disk full', '磁盘空间不足']],
  ['permission_denied', ['permission denied', 'access denied', '拒绝访问', '权限不足']],
  ['out_of_memory', ['out of memory', 'allocation failed', '内存不足']],
  ['model_unavailable', ['model not found', 'model is not', 'model unavailable', 'model not loaded', '模型未', '模型不可用']],
  ['network', ['connection refused', 'connection reset', 'connection aborted', 'network', 'failed to fetch', 'dns', '连接失败', '连接被拒绝']],
  ['http', ['http status', 'status code', 'status:']],
  ['database', ['sqlite', 'database', '数据库']],
  ['not_found', ['no such file', 'not found', '找不到', '不存在']],
  ['invalid_data', ['invalid', 'corrupt', 'malformed', 'decode', 'parse', '无效', '损坏']],
  ['resource_unavailable', ['not initialized', 'not available', 'unavailable', '未初始化', '不可用']],
];
const CANCELLED_PIECES = [
  'cancelled', 'canceled', 'aborterror', '已取消', '用户取消', 'operation was aborted',
  'operation aborted', 'request was aborted', 'request aborted', 'aborted by user',
];
const NAME_KINDS = { TypeError: 'type_error', ReferenceError: 'reference_error', SyntaxError: 'syntax_error' };

const containsAny = (text, pieces) => pieces.some((piece) => text.includes(piece));

// `message` is the prepared text of errorMessageText(error).
export function classifyErrorKind(error, message) {
  const text = typeof message === 'string' ? message : '';
  const name = readProperty(error, 'name');
  if (name === 'AbortError' || text.trim() === 'aborted' || containsAny(text, CANCELLED_PIECES)) return 'cancelled';
  for (const [kind, pieces] of KIND_RULES) {
    if (containsAny(text, pieces)) return kind;
  }
  if (typeof name === 'string' && Object.hasOwn(NAME_KINDS, name)) return NAME_KINDS[name];
  return 'unknown';
}

const STATUS_IN_MESSAGE = /(?:http status: |http status |status: |status |http )(\d{3})(?!\d)/;
const OS_CODE_IN_MESSAGE = /os error:? (-?\d{1,10})(?!\d)/;

export function findHttpStatus(error, message, details) {
  const fromDetails = integerIn(readProperty(details, 'httpStatus'), 100, 599);
  if (fromDetails !== undefined) return fromDetails;
  const fromError = integerIn(readProperty(error, 'status'), 100, 599);
  if (fromError !== undefined) return fromError;
  const match = STATUS_IN_MESSAGE.exec(message);
  return match ? integerIn(Number(match[1]), 100, 599) : undefined;
}

export function findOsCode(message, details) {
  const fromDetails = integerIn(readProperty(details, 'osCode'), -2147483648, 2147483647);
  if (fromDetails !== undefined) return fromDetails;
  const match = OS_CODE_IN_MESSAGE.exec(message);
  return match ? integerIn(Number(match[1]), -2147483648, 2147483647) : undefined;
}

// The diagnostic event for an error, or null for a cancellation (which is never reported).
export function buildDiagnosticEvent(operation, error, details) {
  const message = errorMessageText(error);
  const httpStatus = findHttpStatus(error, message, details);
  const osCode = findOsCode(message, details);
  let errorKind = classifyErrorKind(error, message);
  if (errorKind === 'cancelled') return null;
  if (errorKind === 'unknown' && httpStatus !== undefined) errorKind = 'http';
  const event = {
    operation: typeof operation === 'string' && OPERATIONS.has(operation) ? operation : 'frontend_error',
    errorKind,
  };
  const durationMs = integerIn(readProperty(details, 'durationMs'), 0, MAX_DURATION_MS);
  if (durationMs !== undefined) event.durationMs = durationMs;
  if (httpStatus !== undefined) event.httpStatus = httpStatus;
  if (osCode !== undefined) event.osCode = osCode;
  const ocrEngine = readProperty(details, 'ocrEngine');
  if (typeof ocrEngine === 'string' && OCR_ENGINES.has(ocrEngine)) event.ocrEngine = ocrEngine;
  return event;
}

// One reporter per document: the calls in flight and the count of dropped reports belong to it.
// `startDropped` lets a test begin near the cap.
export function createDiagnosticReporter(call = invoke, { startDropped = 0 } = {}) {
  let inFlight = 0;
  let dropped = Math.min(MAX_DROPPED, startDropped);
  const addDropped = (n) => {
    dropped = Math.min(MAX_DROPPED, dropped + n);
  };

  function reportAppDiagnostic(operation, error, details) {
    try {
      const event = buildDiagnosticEvent(operation, error, details);
      if (event === null) return;
      if (inFlight >= MAX_IN_FLIGHT) {
        addDropped(1);
        return;
      }
      const carried = dropped;
      if (carried > 0) event.clientDroppedEvents = carried;
      dropped = 0;
      inFlight += 1;
      let pending;
      try {
        pending = Promise.resolve(call('record_app_diagnostic', { event }));
      } catch {
        pending = Promise.reject(new Error('record_app_diagnostic threw'));
      }
      pending.then(
        () => {
          inFlight -= 1;
        },
        () => {
          inFlight -= 1;
          addDropped(carried + 1);
        },
      );
    } catch {
      // The reporter never fails its caller.
    }
  }

  const installed = new WeakMap();

  function installErrorReporting(target = globalThis.window) {
    if (target === null || target === undefined) return () => {};
    let entry = installed.get(target);
    if (entry === undefined) {
      entry = {
        uses: 0,
        onError: (event) => {
          const error = readProperty(event, 'error');
          reportAppDiagnostic('frontend_error', error ?? readProperty(event, 'message'));
        },
        onRejection: (event) => {
          reportAppDiagnostic('unhandled_rejection', readProperty(event, 'reason'));
        },
      };
      installed.set(target, entry);
    }
    if (entry.uses === 0) {
      target.addEventListener('error', entry.onError);
      target.addEventListener('unhandledrejection', entry.onRejection);
    }
    entry.uses += 1;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      entry.uses -= 1;
      if (entry.uses === 0) {
        target.removeEventListener('error', entry.onError);
        target.removeEventListener('unhandledrejection', entry.onRejection);
      }
    };
  }

  return {
    reportAppDiagnostic,
    installErrorReporting,
    get inFlight() {
      return inFlight;
    },
    get dropped() {
      return dropped;
    },
  };
}

const documentReporter = createDiagnosticReporter();

export function reportAppDiagnostic(operation, error, details) {
  documentReporter.reportAppDiagnostic(operation, error, details);
}

export function installErrorReporting(target = globalThis.window) {
  return documentReporter.installErrorReporting(target);
}
