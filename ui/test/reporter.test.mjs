import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  DIAGNOSTIC_OPERATIONS, MAX_DROPPED, buildDiagnosticEvent, classifyErrorKind, createDiagnosticReporter,
  errorMessageText,
} from '../src/shell/reporter.js';

const named = (name, message) => Object.assign(new Error(message), { name });
const kindOf = (error) => classifyErrorKind(error, errorMessageText(error));

describe('classifyErrorKind', () => {
  const cases = [
    [named('AbortError', 'anything'), 'cancelled'],
    ['  Aborted  ', 'cancelled'],
    ['The Request Was ABORTED', 'cancelled'],
    ['operation was aborted by the shell', 'cancelled'],
    ['用户取消了操作', 'cancelled'],
    ['user canceled', 'cancelled'],
    ['aborted soon', 'unknown'],
    ['Timed out and network is down', 'timeout'],
    ['请求超时', 'timeout'],
    ['write failed: No space left on device', 'disk_full'],
    ['Permission denied (os error 13)', 'permission_denied'],
    ['拒绝访问', 'permission_denied'],
    ['allocation failed', 'out_of_memory'],
    ['Model not loaded yet', 'model_unavailable'],
    ['模型不可用', 'model_unavailable'],
    ['Failed to fetch', 'network'],
    ['DNS lookup failed', 'network'],
    ['bad status code', 'http'],
    ['SQLite busy', 'database'],
    ['No such file or directory', 'not_found'],
    ['文件不存在', 'not_found'],
    ['Malformed header', 'invalid_data'],
    ['无效的参数', 'invalid_data'],
    ['engine not initialized', 'resource_unavailable'],
    ['服务不可用', 'resource_unavailable'],
    [named('TypeError', 'x is not a function'), 'type_error'],
    [named('ReferenceError', 'y is not defined'), 'reference_error'],
    [named('SyntaxError', 'Unexpected token'), 'syntax_error'],
    [named('TypeError', 'value is invalid'), 'invalid_data'],
    [{ name: 'TypeError' }, 'type_error'],
    ['something odd', 'unknown'],
    [42, 'unknown'],
    [null, 'unknown'],
    [undefined, 'unknown'],
  ];
  for (const [error, kind] of cases) {
    it(`${JSON.stringify(typeof error === 'object' && error ? { name: error.name, message: error.message } : error)} -> ${kind}`, () => {
      assert.equal(kindOf(error), kind);
    });
  }

  it('reads only the first 4096 characters of the message', () => {
    assert.equal(kindOf(`${'x'.repeat(4096)}timeout`), 'unknown');
    assert.equal(kindOf(`${'x'.repeat(4089)}timeout`), 'timeout');
    assert.equal(errorMessageText('x'.repeat(5000)).length, 4096);
  });

  it('treats unreadable or mistyped properties as absent', () => {
    const hostile = new Proxy({}, { get() { throw new Error('no access'); } });
    assert.equal(kindOf(hostile), 'unknown');
    assert.equal(kindOf({ message: 17, name: 5 }), 'unknown');
    const throwingMessage = { name: 'SyntaxError', get message() { throw new Error('timeout'); } };
    assert.equal(kindOf(throwingMessage), 'syntax_error');
  });
});

describe('buildDiagnosticEvent', () => {
  it('finds the HTTP status in details, then the status property, then the message', () => {
    const cases = [
      ['HTTP status 503', undefined, 503],
      ['http status: 404 from server', undefined, 404],
      ['got status: 201', undefined, 201],
      ['HTTP 418 teapot', undefined, 418],
      ['status 5030', undefined, undefined],
      ['status 099', undefined, undefined],
      ['status 600', undefined, undefined],
      ['http status 503', { httpStatus: 600 }, 503],
      [Object.assign(new Error('http status 502'), { status: 429 }), { httpStatus: 600 }, 429],
      [Object.assign(new Error('x'), { status: 700 }), undefined, undefined],
      ['plain', { httpStatus: 404 }, 404],
      ['plain', { httpStatus: 404.5 }, undefined],
      ['plain', { httpStatus: '404' }, undefined],
    ];
    for (const [error, details, expected] of cases) {
      assert.equal(buildDiagnosticEvent('file_read', error, details).httpStatus, expected, `${error} ${JSON.stringify(details)}`);
    }
  });

  it('turns an unknown kind with a status into "http"', () => {
    assert.deepEqual(buildDiagnosticEvent('file_read', 'HTTP status 503'), { operation: 'file_read', errorKind: 'http', httpStatus: 503 });
    assert.equal(buildDiagnosticEvent('file_read', 'timeout, HTTP 504').errorKind, 'timeout');
  });

  it('finds the OS code in details or the message', () => {
    const cases = [
      ['os error: -2', undefined, -2],
      ['Permission denied (os error 13)', undefined, 13],
      ['os error 2147483647', undefined, 2147483647],
      ['os error 2147483648', undefined, undefined],
      ['os error -2147483648', undefined, -2147483648],
      ['os error 12345678901', undefined, undefined],
      ['os error x', undefined, undefined],
      ['os error 5', { osCode: 7 }, 7],
      ['os error 5', { osCode: 2 ** 53 }, 5],
    ];
    for (const [error, details, expected] of cases) {
      assert.equal(buildDiagnosticEvent('file_read', error, details).osCode, expected, `${error} ${JSON.stringify(details)}`);
    }
  });

  it('keeps durations and OCR engines only in range', () => {
    const durations = [[0, 0], [604800000, 604800000], [604800001, undefined], [1.5, undefined], [-1, undefined], ['5', undefined]];
    for (const [given, expected] of durations) {
      assert.equal(buildDiagnosticEvent('ocr_recognize', 'x', { durationMs: given }).durationMs, expected, String(given));
    }
    for (const engine of ['local', 'ollama', 'llama_cpp']) {
      assert.equal(buildDiagnosticEvent('ocr_recognize', 'x', { ocrEngine: engine }).ocrEngine, engine);
    }
    assert.equal(buildDiagnosticEvent('ocr_recognize', 'x', { ocrEngine: 'Local' }).ocrEngine, undefined);
  });

  it('sends unknown operations as frontend_error and knows the 32 operation names', () => {
    assert.equal(DIAGNOSTIC_OPERATIONS.length, 32);
    assert.equal(new Set(DIAGNOSTIC_OPERATIONS).size, 32);
    assert.equal(DIAGNOSTIC_OPERATIONS.at(-1), 'panic');
    for (const operation of DIAGNOSTIC_OPERATIONS) assert.equal(buildDiagnosticEvent(operation, 'x').operation, operation);
    for (const operation of ['made_up', 'PDF_OPEN', '', 7, undefined]) {
      assert.equal(buildDiagnosticEvent(operation, 'x').operation, 'frontend_error');
    }
  });

  it('never sends the message and skips cancellations', () => {
    const event = buildDiagnosticEvent('file_write', new Error('secret path /home/me/x: No such file'), { durationMs: 3 });
    assert.deepEqual(event, { operation: 'file_write', errorKind: 'not_found', durationMs: 3 });
    assert.equal(buildDiagnosticEvent('file_write', named('AbortError', '')), null);
  });
});

// A fake command call whose replies the test settles by hand.
function fakeInvoke() {
  const calls = [];
  const invoke = (command, args) => new Promise((resolve, reject) => calls.push({ command, args, resolve, reject }));
  return { calls, invoke };
}
const settle = () => new Promise((resolve) => setImmediate(resolve));

describe('reportAppDiagnostic', () => {
  it('calls record_app_diagnostic with the event', async () => {
    const { calls, invoke } = fakeInvoke();
    const reporter = createDiagnosticReporter(invoke);
    reporter.reportAppDiagnostic('pdf_open', new Error('database is locked'), { durationMs: 12 });
    assert.equal(calls.length, 1);
    assert.equal(calls[0].command, 'record_app_diagnostic');
    assert.deepEqual(calls[0].args, { event: { operation: 'pdf_open', errorKind: 'database', durationMs: 12 } });
  });

  it('drops the 17th report in flight and carries the count on the next one sent', async () => {
    const { calls, invoke } = fakeInvoke();
    const reporter = createDiagnosticReporter(invoke);
    for (let i = 0; i < 17; i += 1) reporter.reportAppDiagnostic('file_read', 'boom');
    assert.equal(calls.length, 16);
    assert.equal(reporter.inFlight, 16);
    assert.equal(reporter.dropped, 1);
    calls[0].resolve(null);
    await settle();
    assert.equal(reporter.inFlight, 15);
    reporter.reportAppDiagnostic('file_read', 'boom');
    assert.equal(calls[16].args.event.clientDroppedEvents, 1);
    assert.equal(reporter.dropped, 0);
    // That one fails: its carried count and itself go back.
    calls[16].reject(new Error('gone'));
    await settle();
    assert.equal(reporter.dropped, 2);
    assert.equal(reporter.inFlight, 15);
    for (const call of calls.slice(1, 16)) call.resolve(null);
    await settle();
    assert.equal(reporter.inFlight, 0);
    reporter.reportAppDiagnostic('file_read', 'boom');
    assert.equal(calls[17].args.event.clientDroppedEvents, 2);
    assert.equal(calls[15].args.event.clientDroppedEvents, undefined);
  });

  it('does not count cancellations', () => {
    const { calls, invoke } = fakeInvoke();
    const reporter = createDiagnosticReporter(invoke);
    for (let i = 0; i < 20; i += 1) reporter.reportAppDiagnostic('file_read', 'Request aborted');
    assert.equal(calls.length, 0);
    assert.equal(reporter.dropped, 0);
  });

  it('survives an invoke that throws and caps the dropped count', async () => {
    let calls = 0;
    const reporter = createDiagnosticReporter(() => {
      calls += 1;
      throw new Error('no bridge');
    });
    assert.doesNotThrow(() => reporter.reportAppDiagnostic('file_read', 'boom'));
    await settle();
    assert.equal(reporter.dropped, 1);
    assert.equal(reporter.inFlight, 0);
    reporter.reportAppDiagnostic('file_read', 'boom');
    await settle();
    assert.equal(reporter.dropped, 2);
    assert.equal(calls, 2);
  });

  it('stops the dropped count at 4294967295', async () => {
    const { calls, invoke } = fakeInvoke();
    const full = createDiagnosticReporter(invoke, { startDropped: MAX_DROPPED - 1 });
    for (let i = 0; i < 16; i += 1) full.reportAppDiagnostic('file_read', 'boom');
    assert.equal(calls[0].args.event.clientDroppedEvents, MAX_DROPPED - 1);
    for (let i = 0; i < 3; i += 1) full.reportAppDiagnostic('file_read', 'boom');
    assert.equal(full.dropped, 3);
    // The failed first call gives its carried count back: the sum stops at the cap.
    calls[0].reject(new Error('gone'));
    await settle();
    assert.equal(full.dropped, MAX_DROPPED);
    full.reportAppDiagnostic('file_read', 'boom');
    assert.equal(calls[16].args.event.clientDroppedEvents, MAX_DROPPED);
  });

  it('never throws for odd arguments', () => {
    const reporter = createDiagnosticReporter(() => Promise.resolve());
    const hostile = new Proxy({}, { get() { throw new Error('trap'); } });
    assert.doesNotThrow(() => reporter.reportAppDiagnostic(hostile, hostile, hostile));
    assert.doesNotThrow(() => reporter.reportAppDiagnostic(undefined, undefined, null));
  });
});

describe('installErrorReporting', () => {
  function errorEvent(type, fields) {
    return Object.assign(new Event(type), fields);
  }

  it('reports uncaught errors and rejections once, however often it is installed', () => {
    const { calls, invoke } = fakeInvoke();
    const reporter = createDiagnosticReporter(invoke);
    const target = new EventTarget();
    const releaseA = reporter.installErrorReporting(target);
    const releaseB = reporter.installErrorReporting(target);
    target.dispatchEvent(errorEvent('error', { error: named('TypeError', 'x is undefined'), message: 'ignored' }));
    target.dispatchEvent(errorEvent('error', { error: null, message: 'Script error: HTTP status 500' }));
    target.dispatchEvent(errorEvent('unhandledrejection', { reason: 'connection refused' }));
    assert.deepEqual(calls.map((c) => c.args.event), [
      { operation: 'frontend_error', errorKind: 'type_error' },
      { operation: 'frontend_error', errorKind: 'http', httpStatus: 500 },
      { operation: 'unhandled_rejection', errorKind: 'network' },
    ]);
    releaseA();
    releaseA();
    target.dispatchEvent(errorEvent('unhandledrejection', { reason: 'still there' }));
    assert.equal(calls.length, 4);
    releaseB();
    target.dispatchEvent(errorEvent('unhandledrejection', { reason: 'gone' }));
    assert.equal(calls.length, 4);
    const releaseC = reporter.installErrorReporting(target);
    target.dispatchEvent(errorEvent('error', { message: 'back' }));
    assert.equal(calls.length, 5);
    releaseC();
  });
});
