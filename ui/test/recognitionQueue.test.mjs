import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';
import { streamingModelServer } from '../testing/modelServer.mjs';

const ui = componentSuite('testing/recognitionQueueEntry.ts', {
  // The drawer's menu popup reads a few DOM classes the shared set-up leaves out.
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLTextAreaElement', 'HTMLAnchorElement', 'HTMLLIElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const MODEL = 'PP-OCRv6 Small';
const CONFLICT = (id, expected, actual) => `图片处理记录已被其他操作修改：id=${id}, expected=${expected}, actual=${actual}`;

// An image record as the history commands give it: no text yet unless `result` says otherwise.
const image = (id, pk, extra = {}) => ({
  id, result: '', timestamp: 1_767_225_600_000, clipboardManuallySaved: false, clipboardCollected: true,
  lanSyncReceived: false, lanTransferReceived: false, privacyReviewPending: false, hasAnnotation: false,
  versions: [], tagIds: [], imagePath: `/data/assets/ocr/${id}.png`, imageAssetFilePk: pk, rowVersion: 1, ...extra,
});

// A back end holding image records, with a local engine whose runs the test answers: each run
// waits in `runs` until `answer` or `fail` settles it; `cancel_ocr` ends the run it names.
// `overrides` replaces answers (a function of the store gives them).
function fakeBackEnd(records, { engine = 'ready', loadFails = null, overrides = {} } = {}) {
  const store = new Map(records.map((r) => [r.id, { ...r }]));
  const runs = [];
  const state = { engine };
  const table = {
    get_history_record: ({ recordId }) => (store.has(recordId) ? structuredClone(store.get(recordId)) : null),
    update_history_record: ({ record, moveToFront }) => {
      assert.equal(moveToFront, false);
      const stored = store.get(record.id);
      if (!stored) throw `未找到图片处理记录：${record.id}`;
      if (stored.rowVersion !== record.rowVersion) throw CONFLICT(record.id, record.rowVersion, stored.rowVersion);
      const next = { ...record, rowVersion: stored.rowVersion + 1 };
      store.set(record.id, next);
      return { upserted: [structuredClone(next)], removedIds: [] };
    },
    local_ocr_status: () => ({ phase: state.engine, model: MODEL }),
    initialize_local_ocr: async () => {
      await new Promise((resolve) => setTimeout(resolve, 5));
      if (loadFails !== null) throw loadFails;
      state.engine = 'ready';
      return { phase: 'ready', model: MODEL };
    },
    recognize_local_ocr_file: ({ request }) => {
      const run = { request, ...deferred() };
      runs.push(run);
      return run.promise;
    },
    cancel_ocr: ({ requestId }) => {
      runs.find((r) => r.request.requestId === requestId)?.reject('cancelled');
      return null;
    },
    finish_ocr_request: () => null,
    ...(typeof overrides === 'function' ? overrides(store) : overrides),
  };
  const shell = scriptedShell(table);
  return {
    shell,
    store,
    runs,
    answer: (index, text) => runs[index].resolve({ text, blocks: [], model: MODEL, elapsed_ms: 12 }),
    fail: (index, error) => runs[index].reject(error),
    writes: () => shell.argsOf('update_history_record').map(({ record }) => [record.id, record.rowVersion, record.result]),
  };
}

const until = async (probe, ms = 2000) => {
  const end = Date.now() + ms;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${probe}`);
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
};

// A queue over the back end, with the page's engine and the settings given.
function queueOver(backEnd, settings = {}) {
  const client = ui.lib.createClient(backEnd.shell);
  const engine = ui.lib.createLocalEngine(client);
  const reports = [];
  let serial = 0;
  const queue = ui.lib.createRecognitionQueue(client, engine, {
    settings: () => ({ theme: 'light', accent_color: 'emerald', surface_style: 'glass', language: 'en_US', ...settings }),
    report: (operation, error) => reports.push([operation, error]),
  }, { newRequestId: () => `run-${++serial}` });
  const recognised = [];
  queue.onRecognised((record) => recognised.push([record.id, record.result]));
  return { queue, reports, recognised, engine };
}

const phases = (queue) => [...queue.view().jobs];

describe('recognition queue', () => {
  it('recognises collected images one at a time in the order they came, each written against its row version', async () => {
    const backEnd = fakeBackEnd([image('c1', 11), image('c2', 12), image('c3', 13, { rowVersion: 4 })]);
    const { queue, recognised, reports } = queueOver(backEnd);
    queue.enqueue(['c1', 'c2']);
    // A record already waiting is not queued twice.
    queue.enqueue(['c3', 'c1', '']);
    await until(() => backEnd.runs.length === 1);
    assert.deepEqual(backEnd.runs[0].request, { assetFilePk: 11, requestId: 'run-1' });
    assert.deepEqual(phases(queue), [['c1', 'running'], ['c2', 'queued'], ['c3', 'queued']]);
    await new Promise((resolve) => setTimeout(resolve, 10));
    assert.equal(backEnd.runs.length, 1, 'the second image waits for the first');

    backEnd.answer(0, 'Invoice 42\nTotal 12.50');
    await until(() => backEnd.runs.length === 2);
    assert.equal(backEnd.runs[1].request.assetFilePk, 12);
    backEnd.answer(1, 'Receipt 77');
    await until(() => backEnd.runs.length === 3);
    backEnd.answer(2, 'Meeting at noon');
    await queue.idle();

    assert.deepEqual(backEnd.writes(), [['c1', 1, 'Invoice 42\nTotal 12.50'], ['c2', 1, 'Receipt 77'], ['c3', 4, 'Meeting at noon']]);
    const [first] = backEnd.shell.argsOf('update_history_record');
    assert.equal(first.record.engine, 'local');
    assert.equal(first.record.model, MODEL);
    assert.equal(backEnd.store.get('c3').rowVersion, 5);
    assert.deepEqual(recognised, [['c1', 'Invoice 42\nTotal 12.50'], ['c2', 'Receipt 77'], ['c3', 'Meeting at noon']]);
    // Every run is let go of on the native side.
    assert.deepEqual(backEnd.shell.argsOf('finish_ocr_request').map((a) => a.requestId), ['run-1', 'run-2', 'run-3']);
    assert.deepEqual(phases(queue), []);
    assert.equal(queue.view().notice, null);
    assert.deepEqual(reports, []);
  });

  it('keeps what the person made of a record meanwhile, and writes over a change that left it without text', async () => {
    const cases = [
      {
        name: 'text typed meanwhile wins over the recognised text',
        meanwhile: (store) => store.set('r1', { ...store.get('r1'), result: 'typed by me', rowVersion: 2 }),
        writes: [['r1', 1, 'Scanned words']],
        stored: 'typed by me',
        recognised: [],
      },
      {
        name: 'a note added meanwhile: written again against the new version',
        meanwhile: (store) => store.set('r1', { ...store.get('r1'), rowVersion: 2 }),
        writes: [['r1', 1, 'Scanned words'], ['r1', 2, 'Scanned words']],
        stored: 'Scanned words',
        recognised: [['r1', 'Scanned words']],
      },
      {
        name: 'deleted meanwhile',
        meanwhile: (store) => store.delete('r1'),
        writes: [['r1', 1, 'Scanned words']],
        stored: undefined,
        recognised: [],
      },
    ];
    for (const c of cases) {
      const backEnd = fakeBackEnd([image('r1', 21)]);
      const { queue, recognised, reports } = queueOver(backEnd);
      queue.enqueue(['r1']);
      await until(() => backEnd.runs.length === 1);
      c.meanwhile(backEnd.store);
      backEnd.answer(0, 'Scanned words');
      await queue.idle();
      assert.deepEqual(backEnd.writes(), c.writes, c.name);
      assert.equal(backEnd.store.get('r1')?.result, c.stored, c.name);
      assert.deepEqual(recognised, c.recognised, c.name);
      assert.equal(queue.view().notice, null, c.name);
      assert.deepEqual([...queue.view().outcomes], [], c.name);
      assert.deepEqual(reports, [], c.name);
    }

    // A record that has its text by the time its turn comes is not recognised at all.
    const backEnd = fakeBackEnd([image('r2', 22, { result: 'already there' })]);
    const { queue } = queueOver(backEnd);
    queue.enqueue(['r2']);
    await queue.idle();
    assert.equal(backEnd.runs.length, 0);
    assert.deepEqual(backEnd.writes(), []);
  });

  it('cancels a waiting record without running it and stops the running one; a refused cancel lets the run finish', async () => {
    const backEnd = fakeBackEnd([image('a', 1), image('b', 2), image('c', 3)]);
    const { queue, recognised } = queueOver(backEnd);
    queue.enqueue(['a', 'b', 'c']);
    await until(() => backEnd.runs.length === 1);
    await queue.cancel('b');
    assert.deepEqual(phases(queue), [['a', 'running'], ['c', 'queued']]);
    const cancelled = queue.cancel('a');
    assert.deepEqual(phases(queue), [['a', 'cancelling'], ['c', 'queued']]);
    await cancelled;
    assert.deepEqual(backEnd.shell.argsOf('cancel_ocr'), [{ requestId: 'run-1' }]);
    await until(() => backEnd.runs.length === 2);
    assert.equal(backEnd.runs[1].request.assetFilePk, 3);

    // The engine refuses to stop: the cancel fails, the run goes on and its text is kept.
    backEnd.shell.calls.length = 0;
    const refusing = fakeBackEnd([image('d', 4)], { overrides: { cancel_ocr: () => { throw 'no such run'; } } });
    const other = queueOver(refusing);
    other.queue.enqueue(['d']);
    await until(() => refusing.runs.length === 1);
    await assert.rejects(other.queue.cancel('d'), (error) => error.value === 'no such run');
    assert.deepEqual(phases(other.queue), [['d', 'running']]);
    refusing.answer(0, 'kept after all');
    await other.queue.idle();
    assert.deepEqual(refusing.writes(), [['d', 1, 'kept after all']]);

    backEnd.answer(1, 'third words');
    await queue.idle();
    assert.deepEqual(backEnd.writes(), [['c', 1, 'third words']]);
    assert.deepEqual(recognised, [['c', 'third words']]);
    assert.equal(backEnd.store.get('a').result, '');
    assert.equal(backEnd.store.get('b').result, '');
    assert.equal(queue.view().notice, null);
  });

  it('leaves a failed image as it is and tells of the batch once, not per image', async () => {
    const backEnd = fakeBackEnd([image('x', 1), image('y', 2), image('z', 3), image('w', 4)]);
    const { queue, reports } = queueOver(backEnd);
    queue.enqueue(['x', 'y', 'z']);
    await until(() => backEnd.runs.length === 1);
    backEnd.fail(0, 'image is too large for local OCR');
    await until(() => backEnd.runs.length === 2);
    assert.equal(queue.view().notice, null, 'no notice while the batch runs');
    backEnd.answer(1, 'second image text');
    await until(() => backEnd.runs.length === 3);
    backEnd.fail(2, 'failed to read OCR image: No such file or directory');
    await queue.idle();

    assert.deepEqual(backEnd.writes(), [['y', 1, 'second image text']]);
    assert.equal(backEnd.store.get('x').result, '');
    const { notice } = queue.view();
    assert.equal(notice.count, 2);
    assert.equal(notice.error.value, 'image is too large for local OCR');
    assert.equal(queue.view().outcomes.get('z').kind, 'failed');
    assert.deepEqual(reports.map(([operation]) => operation), ['ocr_recognize', 'ocr_recognize']);

    // The next batch's failure is a notice of its own.
    queue.enqueue(['w']);
    await until(() => backEnd.runs.length === 4);
    backEnd.fail(3, 'engine crashed');
    await queue.idle();
    assert.equal(queue.view().notice.count, 1);
    assert.ok(queue.view().notice.serial > notice.serial);
    queue.dismissNotice();
    assert.equal(queue.view().notice, null);
    // An image with no text to find is no failure.
    const blank = fakeBackEnd([image('v', 5)]);
    const quiet = queueOver(blank);
    quiet.queue.enqueue(['v']);
    await until(() => blank.runs.length === 1);
    blank.answer(0, '  \n');
    await quiet.queue.idle();
    assert.deepEqual(blank.writes(), []);
    assert.equal(quiet.queue.view().notice, null);
    assert.equal(quiet.queue.view().outcomes.get('v').kind, 'empty');
  });

  it('loads a cold engine once for the whole batch, and asks no second load of a batch whose load failed', async () => {
    const backEnd = fakeBackEnd([image('p', 1), image('q', 2), image('r', 3)], { engine: 'cold' });
    const { queue, engine } = queueOver(backEnd);
    queue.enqueue(['p', 'q', 'r']);
    for (let i = 0; i < 3; i += 1) {
      await until(() => backEnd.runs.length === i + 1);
      backEnd.answer(i, `text ${i}`);
    }
    await queue.idle();
    assert.equal(backEnd.shell.argsOf('initialize_local_ocr').length, 1);
    assert.equal(engine.status().phase, 'ready');
    assert.equal(backEnd.writes().length, 3);

    const broken = fakeBackEnd([image('s', 4), image('t', 5)], { engine: 'cold', loadFails: 'OCR model files are missing' });
    const failing = queueOver(broken);
    failing.queue.enqueue(['s', 't']);
    await failing.queue.idle();
    assert.equal(broken.shell.argsOf('initialize_local_ocr').length, 1);
    assert.equal(broken.runs.length, 0);
    assert.equal(failing.queue.view().notice.count, 2);
    assert.equal(failing.queue.view().notice.error.value, 'OCR model files are missing');
    // The person asking for one record has the engine loaded again.
    failing.queue.enqueue(['s'], 'person');
    await failing.queue.idle();
    assert.equal(broken.shell.argsOf('initialize_local_ocr').length, 2);
    assert.equal(failing.queue.view().outcomes.get('s').kind, 'failed');
  });

  it('recognises through the model server the settings name, from the record\'s own image bytes, and a cancel reaches the stream', async () => {
    const { streams, commands } = streamingModelServer({ imageNumber: 7 });
    const backEnd = fakeBackEnd([
      image('m1', 1),
      // Without a managed asset the record's file is read.
      image('m2', undefined, { imageAssetFilePk: undefined, imagePath: '/home/ann/scan.jpg' }),
      image('m3', 3),
    ], {
      overrides: {
        read_image_asset_binary: ({ assetFilePk }) => new Uint8Array([0x89, assetFilePk]),
        read_image_file_binary: () => new Uint8Array([0xff, 0xd8]),
        ...commands,
      },
    });
    const { queue, recognised } = queueOver(backEnd, {
      ocr_engine: 'llama_cpp', llama_cpp_host: 'http://192.168.1.20:8080', llama_cpp_model: 'qwen2.5-vl', custom_prompt: 'Read it.',
      // Ollama's context size is not the llama.cpp server's.
      ollama_num_ctx: 4096, ocr_prompt_profile: 'hunyuan_ocr',
    });
    queue.enqueue(['m1', 'm2', 'm3']);
    await until(() => streams.length === 1);
    const [staged] = backEnd.shell.argsOf('stage_ocr_image');
    assert.deepEqual([[...staged.body], staged.headers], [[0x89, 1], { 'x-ocr-request-id': 'run-1' }]);
    const { onEvent, ...args } = streams[0].args;
    assert.equal(typeof onEvent, 'number');
    assert.deepEqual(args, {
      requestId: 'run-1', engine: 'llama_cpp', host: 'http://192.168.1.20:8080', model: 'qwen2.5-vl', prompt: 'Read it.',
      images: [], imageIds: ['run-1:7'], ocrProfile: 'hunyuan_ocr',
    });
    streams[0].resolve('Invoice 42');

    await until(() => streams.length === 2);
    assert.deepEqual(backEnd.shell.argsOf('read_image_file_binary'), [{ path: '/home/ann/scan.jpg' }]);
    assert.deepEqual(phases(queue)[0], ['m2', 'running']);
    await queue.cancel('m2');
    assert.deepEqual(backEnd.shell.argsOf('cancel_ocr'), [{ requestId: 'run-2' }]);

    await until(() => streams.length === 3);
    streams[2].reject('MODEL_NOT_LOADED');
    await queue.idle();

    assert.deepEqual(backEnd.writes(), [['m1', 1, 'Invoice 42']]);
    const [write] = backEnd.shell.argsOf('update_history_record');
    assert.deepEqual([write.record.engine, write.record.model], ['llama_cpp', 'qwen2.5-vl']);
    assert.deepEqual(recognised, [['m1', 'Invoice 42']]);
    assert.deepEqual(backEnd.shell.argsOf('finish_ocr_request').map((a) => a.requestId), ['run-1', 'run-2', 'run-3']);
    // The local engine is neither read nor loaded for a model server.
    assert.equal(backEnd.shell.argsOf('local_ocr_status').length + backEnd.shell.argsOf('initialize_local_ocr').length, 0);
    // The cancelled record keeps no outcome; the refused one is told of once for the batch, in words.
    assert.equal(queue.view().outcomes.has('m2'), false);
    assert.equal(queue.view().outcomes.get('m3').kind, 'failed');
    const { notice } = queue.view();
    assert.equal(notice.count, 1);
    assert.deepEqual(ui.lib.describeCommandError(notice.error), { kind: 'key', key: 'error_model_not_loaded' });
  });

  it('picks the records to recognise from the saved event and the shortcut’s answer', () => {
    const saved = (extra) => ({ eventId: 'e', savedAt: 1, kind: 'ocr', count: 1, ...extra });
    const cases = [
      ['a saved image', saved({ recordIds: ['clipboard-image-1'] }), ['clipboard-image-1']],
      ['a payload of an older build', saved({}), []],
      ['saved text', saved({ kind: 'paste', recordIds: ['paste-1'] }), []],
      ['a copy found existing', saved({ count: 0, recordIds: ['clipboard-image-1'] }), []],
    ];
    for (const [name, payload, ids] of cases) assert.deepEqual(ui.lib.collectedImageIds(payload), ids, name);
    const answer = (extra) => ({ kind: 'image', primary_path: '/p.png', all_paths: ['/p.png'], count: 1, reused: false, history_kind: 'ocr', ocr_record_id: 'img-1', record_ids: ['img-1'], ...extra });
    assert.deepEqual(ui.lib.shortcutImageIds(answer()), ['img-1']);
    assert.deepEqual(ui.lib.shortcutImageIds(answer({ history_kind: 'paste', ocr_record_id: null })), []);
    assert.deepEqual(ui.lib.shortcutImageIds(answer({ kind: 'text', history_kind: 'paste' })), []);
    assert.equal(ui.lib.recognisesCollected(null), true);
    assert.equal(ui.lib.recognisesCollected({ auto_ocr_on_paste: false }), false);
    assert.equal(ui.lib.recognisesReceived(null), true);
    assert.equal(ui.lib.recognisesReceived({ auto_ocr_on_paste: false }), true);
    assert.equal(ui.lib.recognisesReceived({ auto_ocr_on_receive: false }), false);
    const received = (created) => ({ receivedIds: ['changed', ...(created ?? [])], createdImageIds: created, receivedPasteIds: [], createdPasteIds: ['paste-1'], receivedPathIds: [], createdPathIds: [], archivedIds: [], auxiliaryChanged: true });
    assert.deepEqual(ui.lib.receivedImageIds(received(['img-1', '', 'img-2'])), ['img-1', 'img-2']);
    assert.deepEqual(ui.lib.receivedImageIds(received(undefined)), []);
    assert.equal(ui.lib.settingsEngine({ ocr_engine: 'llama_cpp' }), 'llama_cpp');
    assert.equal(ui.lib.settingsEngine({ ocr_engine: 'something else' }), 'local');
  });
});

const SETTINGS = { language: 'en_US', theme: 'light', accent_color: 'emerald', surface_style: 'glass', notification_sound_enabled: false };

describe('recognition in the page', () => {
  it('recognises what the collector and the pasted-content shortcut kept while the setting is on, and tells of a failed batch', async () => {
    ui.tl.cleanup();
    const backEnd = fakeBackEnd([image('col-1', 1), image('col-2', 2), image('short-1', 3), image('off-1', 4)], {
      overrides: {
        load_settings: () => SETTINGS,
        handle_text_paste_shortcut: () => ({ kind: 'image', primary_path: '/p.png', all_paths: ['/p.png'], count: 1, reused: false, history_kind: 'ocr', ocr_record_id: 'short-1', record_ids: ['short-1'] }),
      },
    });
    const client = ui.lib.createClient(backEnd.shell);
    const page = (settings) => ui.inEnglish(client, ui.h(ui.lib.RecognitionQueueProvider, { settings }, ui.h(ui.lib.ShortcutFlows), ui.h(ui.lib.RecognitionNotice)));
    const view = ui.tl.render(page(SETTINGS));
    await until(() => backEnd.shell.argsOf('load_settings').length === 1);

    ui.tl.act(() => backEnd.shell.emit('clipboard-collection-saved', { eventId: 'e1', savedAt: 1, kind: 'ocr', count: 1, recordIds: ['col-1'] }));
    await until(() => backEnd.runs.length === 1);
    backEnd.answer(0, 'collected words');
    await until(() => backEnd.store.get('col-1').result === 'collected words');

    ui.tl.act(() => backEnd.shell.emit('text-paste-shortcut-triggered', { target: 0, capturedAt: 1 }));
    await until(() => backEnd.runs.length === 2);
    assert.equal(backEnd.runs[1].request.assetFilePk, 3);
    backEnd.fail(1, 'local OCR inference failed: out of memory');
    const notice = await view.findByRole('alert');
    // The failure itself is worded as every command's failure is.
    const described = ui.lib.describeCommandError(new ui.lib.CommandError('recognize_local_ocr_file', 'local OCR inference failed: out of memory'));
    const reason = described.kind === 'text' ? described.text : ui.lib.textsFor('en_US').t(described.key);
    assert.equal(notice.textContent, `Text could not be recognised in 1 collected image; it was kept without text: ${reason}`);
    ui.tl.fireEvent.click(ui.tl.within(notice.closest('.recognition-notice')).getByRole('button', { name: 'Dismiss' }));
    assert.equal(view.queryByRole('alert'), null);

    // Switched off: saved images stay as they are.
    view.rerender(page({ ...SETTINGS, auto_ocr_on_paste: false }));
    ui.tl.act(() => backEnd.shell.emit('clipboard-collection-saved', { eventId: 'e2', savedAt: 2, kind: 'ocr', count: 1, recordIds: ['off-1'] }));
    await new Promise((resolve) => setTimeout(resolve, 30));
    assert.equal(backEnd.runs.length, 2);
    assert.equal(backEnd.shell.argsOf('get_history_record').some((a) => a.recordId === 'off-1'), false);
    view.unmount();
  });

  it('recognises the images a LAN receive created while the receive setting is on: once each, a record with text or a person’s edit kept', async () => {
    ui.tl.cleanup();
    const backEnd = fakeBackEnd([
      image('rcv-1', 41, { lanSyncReceived: true }), image('rcv-2', 42, { result: 'Sent with its text' }),
      image('rcv-3', 43), image('chg-1', 44), image('rcv-4', 45), image('rcv-5', 46),
    ], { overrides: { load_settings: () => SETTINGS } });
    const client = ui.lib.createClient(backEnd.shell);
    const page = (settings) => ui.inEnglish(client, ui.h(ui.lib.RecognitionQueueProvider, { settings }, ui.h(ui.lib.RecognitionNotice)));
    const summary = (created, received = created) => ({
      receivedIds: received, createdImageIds: created, receivedPasteIds: [], createdPasteIds: [], receivedPathIds: [],
      createdPathIds: [], archivedIds: [], auxiliaryChanged: false,
    });
    const view = ui.tl.render(page(SETTINGS));

    // Created by the receive: recognised; announced twice while it runs, it still runs once. One the
    // receive only changed, and one that came with its text, are left alone.
    ui.tl.act(() => backEnd.shell.emit('lan-sync-history-changed', summary(['rcv-1', 'rcv-2'], ['rcv-1', 'rcv-2', 'chg-1'])));
    ui.tl.act(() => backEnd.shell.emit('lan-sync-history-changed', summary(['rcv-1'])));
    await until(() => backEnd.runs.length === 1);
    assert.equal(backEnd.runs[0].request.assetFilePk, 41);
    backEnd.answer(0, 'Parcel 58 delivered');
    await until(() => backEnd.store.get('rcv-1').result === 'Parcel 58 delivered');
    ui.tl.act(() => backEnd.shell.emit('lan-sync-history-changed', summary(['rcv-1'])));
    await new Promise((resolve) => setTimeout(resolve, 30));
    assert.equal(backEnd.runs.length, 1);
    assert.equal(backEnd.store.get('rcv-2').result, 'Sent with its text');
    assert.equal(backEnd.shell.argsOf('get_history_record').some((a) => a.recordId === 'chg-1'), false);

    // The person types the text while the engine runs: what they typed stays.
    ui.tl.act(() => backEnd.shell.emit('lan-sync-history-changed', summary(['rcv-3'])));
    await until(() => backEnd.runs.length === 2);
    backEnd.store.set('rcv-3', { ...backEnd.store.get('rcv-3'), result: 'Typed by me', rowVersion: 2 });
    backEnd.answer(1, 'Recognised meanwhile');
    await until(() => backEnd.shell.argsOf('get_history_record').filter((a) => a.recordId === 'rcv-3').length >= 2);
    await new Promise((resolve) => setTimeout(resolve, 30));
    assert.equal(backEnd.store.get('rcv-3').result, 'Typed by me');

    // A received image that keeps no text is told of, as received images.
    ui.tl.act(() => backEnd.shell.emit('lan-sync-history-changed', summary(['rcv-5'])));
    await until(() => backEnd.runs.length === 3);
    backEnd.fail(2, 'local OCR inference failed: out of memory');
    const notice = await view.findByRole('alert');
    assert.match(notice.textContent, /^Text could not be recognised in 1 image; it was kept without text: /);

    // Switched off: received images stay as they came.
    view.rerender(page({ ...SETTINGS, auto_ocr_on_receive: false }));
    ui.tl.act(() => backEnd.shell.emit('lan-sync-history-changed', summary(['rcv-4'])));
    await new Promise((resolve) => setTimeout(resolve, 30));
    assert.equal(backEnd.runs.length, 3);
    assert.equal(backEnd.shell.argsOf('get_history_record').some((a) => a.recordId === 'rcv-4'), false);
    view.unmount();
  });

  // What the drawer reads besides the record: its surroundings answer as empty.
  const drawerAnswers = (store) => ({
    get_ocr_text_edit_snapshot: ({ recordId }) => ({ record: structuredClone(store.get(recordId)), storageRevision: 4 }),
    get_record_note: () => ({ content: '', rowVersion: 0, updatedAtMs: null, tagIds: [], privacyReviewPending: false, storageRevision: 4 }),
    get_content_record: ({ reference }) => ({ reference, record: store.get(reference.id), createdAt: 1, restoredAt: null, groupId: null, pins: [] }),
    get_record_source_application: () => null,
    query_related_records: () => [],
    list_tags: () => [],
    read_image_asset_binary: () => new Uint8Array([137, 80, 78, 71]),
  });

  it('offers "Recognise text" in the ⋮ menu and the drawer, with progress and Cancel, and shows the stored text', async () => {
    ui.tl.cleanup();
    const backEnd = fakeBackEnd([image('d1', 31)], { overrides: drawerAnswers });
    const changed = [];
    const records = [structuredClone(backEnd.store.get('d1'))];
    const view = ui.render(backEnd.shell, ui.h(ui.lib.RecognitionQueueProvider, { settings: SETTINGS },
      ui.h(ui.lib.FullscreenDrawer, { kind: 'ocr', records, index: 0, open: true, onClose: () => {}, onRecordChanged: (r) => changed.push(r.result) })));
    const editor = () => view.getByRole('textbox', { name: 'Edit the recognised text' });
    const menu = async () => {
      ui.tl.fireEvent.click(view.getByRole('button', { name: 'More actions' }));
      return ui.tl.screen.findByRole('menuitem', { name: 'Recognise text' });
    };
    await ui.tl.waitFor(() => assert.equal(editor().value, ''));

    // From the menu: the drawer shows the run with its Cancel, which stops it.
    ui.tl.fireEvent.click(await menu());
    const progress = await view.findByText('Recognising text…');
    assert.equal(progress.closest('[role="status"]').getAttribute('aria-busy'), 'true');
    await until(() => backEnd.runs.length === 1);
    assert.equal((await menu()).getAttribute('aria-disabled'), 'true');
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Cancel' }));
    await ui.tl.waitFor(() => assert.deepEqual(backEnd.shell.argsOf('cancel_ocr'), [{ requestId: backEnd.runs[0].request.requestId }]));
    await ui.tl.waitFor(() => assert.equal(view.queryByText('Recognising text…'), null));
    assert.deepEqual(backEnd.writes(), []);

    // The drawer's own button: the text arrives in the editor and the list hears of it.
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Recognise text' }));
    await until(() => backEnd.runs.length === 2);
    backEnd.answer(1, 'Receipt 77 paid');
    await ui.tl.waitFor(() => assert.equal(editor().value, 'Receipt 77 paid'));
    assert.equal(view.queryByRole('button', { name: 'Recognise text' }), null);
    assert.deepEqual(changed, ['Receipt 77 paid']);
    assert.deepEqual(backEnd.writes(), [['d1', 1, 'Receipt 77 paid']]);
    view.unmount();
  });
});
