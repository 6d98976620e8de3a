import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadSource } from '../testing/load.mjs';

let lib;
before(async () => {
  lib = await loadSource('src/client/index.ts');
});

// A transport that records calls and answers from a table (a function per command).
function fakeTransport(answers = {}) {
  const calls = [];
  const listeners = [];
  return {
    calls,
    listeners,
    invoke: async (command, args) => {
      calls.push([command, args]);
      const answer = answers[command];
      if (answer === undefined) throw `no answer for ${command}`;
      return answer(args);
    },
    listen: async (event, handler) => {
      const entry = { event, handler, active: true };
      listeners.push(entry);
      return async () => {
        entry.active = false;
      };
    },
  };
}

describe('typed client', () => {
  it('sends the list filters as the commands read them', async () => {
    const transport = fakeTransport({ query_active_history: () => ({ items: [], nextCursor: null, total: 0 }) });
    const client = lib.createClient(transport);
    await client.queryActiveHistory({ search: '  cat  ', tagIds: [], pinnedFirst: true }, { cursor: null, limit: 100 });
    await client.queryActiveHistory({ search: '   ', tagIds: ['t1'], includeArchived: true }, { cursor: 'abc' });
    assert.deepEqual(transport.calls.map((c) => c[1]), [
      { search: 'cat', pinnedFirst: true, limit: 100 },
      { tagIds: ['t1'], includeArchived: true, cursor: 'abc' },
    ]);
  });

  it('names each command and its argument keys as the native side binds them', async () => {
    const echo = () => null;
    const transport = fakeTransport(new Proxy({}, { get: () => echo }));
    const client = lib.createClient(transport);
    await client.setPathReferenceFavorite('p1', true);
    await client.setRecordPin('paste', 's1', true);
    await client.unpinHistoryRecords('ocr', ['r1']);
    await client.deleteHistoryRecords(['r1', 'r2']);
    await client.undoHistoryDelete('tok');
    await client.getAvailableFilterTags('ocr', 'active');
    await client.queryHistoryDisplayIndices({ recordIds: ['r1'], search: 'ab', onlyFavorites: false });
    assert.deepEqual(transport.calls, [
      ['set_path_reference_favorite', { recordId: 'p1', favorite: true }],
      ['set_record_pin', { kind: 'paste', scope: 'history', recordId: 's1', pinned: true }],
      ['unpin_history_records', { kind: 'ocr', recordIds: ['r1'], groupId: null }],
      ['delete_history_records', { ids: ['r1', 'r2'] }],
      ['undo_history_delete', { undoToken: 'tok' }],
      ['get_available_filter_tags', { kind: 'ocr', scope: 'active' }],
      ['query_history_display_indices', { recordIds: ['r1'], search: 'ab', onlyFavorites: false }],
    ]);
  });

  it('sends the PDF commands with the camelCase keys they read, and exactly five preprocessing options', async () => {
    const transport = fakeTransport(new Proxy({}, { get: () => () => null }));
    const client = lib.createClient(transport);
    await client.pdfOpen('/home/u/a.pdf');
    await client.pdfListProjects();
    await client.pdfLoadProject('pdf_1-0');
    await client.pdfGetBookmarks('pdf_1-0');
    await client.pdfDeleteProject('pdf_1-0', 3);
    await client.pdfRenderPage('pdf_1-0', 4);
    await client.pdfRenderPage('pdf_1-0', 4, 150);
    await client.pdfThumbnail('pdf_1-0', 0);
    await client.pdfPreprocessPage('pdf_1-0', 2, { grayscale: true, binarize: false, adaptive_threshold: true, denoise: false, contrast: false, extra: true });
    await client.pdfRenderPage('pdf_1-0', 4, undefined, 'page');
    await client.pdfThumbnail('pdf_1-0', 0, 'thumbnail-0');
    await client.pdfPreprocessPage('pdf_1-0', 2, { grayscale: true, binarize: false, adaptive_threshold: false, denoise: false, contrast: false }, 'page');
    await client.pdfCancelRenders('pdf_1-0');
    await client.pdfCancelRenders('pdf_1-0', 'thumbnail-3');
    assert.deepEqual(transport.calls, [
      ['pdf_open', { path: '/home/u/a.pdf' }],
      ['pdf_list_projects', {}],
      ['pdf_load_project', { projectId: 'pdf_1-0' }],
      ['pdf_get_bookmarks', { projectId: 'pdf_1-0' }],
      ['pdf_delete_project', { projectId: 'pdf_1-0', storageRevision: 3 }],
      // Without a resolution the native side's default applies: no key at all.
      ['pdf_render_page', { projectId: 'pdf_1-0', pageIndex: 4 }],
      ['pdf_render_page', { projectId: 'pdf_1-0', pageIndex: 4, dpi: 150 }],
      ['pdf_thumbnail', { projectId: 'pdf_1-0', pageIndex: 0 }],
      ['pdf_preprocess_page', { projectId: 'pdf_1-0', pageIndex: 2,
        options: { grayscale: true, binarize: false, adaptive_threshold: true, denoise: false, contrast: false } }],
      // A view's name goes along only when one is given.
      ['pdf_render_page', { projectId: 'pdf_1-0', pageIndex: 4, view: 'page' }],
      ['pdf_thumbnail', { projectId: 'pdf_1-0', pageIndex: 0, view: 'thumbnail-0' }],
      ['pdf_preprocess_page', { projectId: 'pdf_1-0', pageIndex: 2,
        options: { grayscale: true, binarize: false, adaptive_threshold: false, denoise: false, contrast: false }, view: 'page' }],
      ['pdf_cancel_renders', { projectId: 'pdf_1-0' }],
      ['pdf_cancel_renders', { projectId: 'pdf_1-0', view: 'thumbnail-3' }],
    ]);
  });

  it('refuses a thumbnail reply that is not bytes', async () => {
    const client = lib.createClient(fakeTransport({ read_image_thumbnail_binary: () => ({ not: 'bytes' }) }));
    await assert.rejects(client.readImageThumbnail('/x.png', 3), lib.CommandError);
    const ok = lib.createClient(fakeTransport({ read_image_thumbnail_binary: () => new Uint8Array([1, 2]) }));
    assert.deepEqual(await ok.readImageThumbnail('/x.png'), new Uint8Array([1, 2]));
  });
});

describe('error display', () => {
  const cases = [
    ['a command\'s text is shown as it is', 'reject', '记录不存在: r1', { kind: 'text', text: '记录不存在: r1' }],
    ['surrounding white space is dropped', 'reject', '  disk full \n', { kind: 'text', text: 'disk full' }],
    ['an empty text gets the generic text', 'reject', '', { kind: 'key', key: 'error_unknown' }],
    ['an object with a message shows the message', 'reject', { message: 'bad cursor' }, { kind: 'text', text: 'bad cursor' }],
    ['a code gets its own text', 'reject', 'AI_REVIEW_REQUIRED', { kind: 'key', key: 'error_ai_review_required' }],
    ['a refused PDF deletion gets its own text', 'reject', 'PDF_PROJECT_STORAGE_CHANGED', { kind: 'key', key: 'error_pdf_storage_changed' }],
    ['a code inside an object too', 'reject', { code: 'AI_REVIEW_REQUIRED', message: 'x' }, { kind: 'key', key: 'error_ai_review_required' }],
    ['a value of no known form', 'reject', 42, { kind: 'key', key: 'error_unknown' }],
    ['a transport failure is not a command text', 'throw', new TypeError('Failed to fetch'), { kind: 'key', key: 'error_unreachable' }],
  ];
  for (const [name, how, value, shown] of cases) {
    it(name, async () => {
      const transport = fakeTransport({ load_settings: () => { throw value; } });
      const client = lib.createClient(transport);
      const error = await client.loadSettings().then(() => assert.fail('resolved'), (e) => e);
      assert.equal(error instanceof lib.CommandError, how === 'reject');
      assert.deepEqual(lib.describeCommandError(error), shown);
    });
  }
});

describe('event hub', () => {
  it('shares one subscription per event and ends it with the last handler', async () => {
    const transport = fakeTransport();
    const hub = new lib.EventHub(transport);
    const seen = [];
    const offA = hub.on('workspace-content-added', (p) => seen.push(['a', p.workspace]));
    const offB = hub.on('workspace-content-added', (p) => seen.push(['b', p.workspace]));
    await Promise.resolve();
    assert.equal(transport.listeners.length, 1);
    transport.listeners[0].handler({ event: 'workspace-content-added', payload: { workspace: 'image', source: 'manual' } });
    offA();
    offA();
    transport.listeners[0].handler({ event: 'workspace-content-added', payload: { workspace: 'paste', source: 'manual' } });
    assert.deepEqual(seen, [['a', 'image'], ['b', 'image'], ['b', 'paste']]);
    assert.equal(transport.listeners[0].active, true);
    offB();
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(transport.listeners[0].active, false);
    // A new handler subscribes again.
    hub.on('workspace-content-added', () => {});
    assert.equal(transport.listeners.length, 2);
  });

  it('keeps delivering when one handler throws, and reports the error', () => {
    const transport = fakeTransport();
    const errors = [];
    const hub = new lib.EventHub(transport, (e) => errors.push(e.message));
    const seen = [];
    hub.on('clipboard-collection-saved', () => { throw new Error('boom'); });
    hub.on('clipboard-collection-saved', (p) => seen.push(p.count));
    transport.listeners[0].handler({ event: 'clipboard-collection-saved', payload: { eventId: 'e', savedAt: 1, kind: 'paste', count: 2 } });
    assert.deepEqual(seen, [2]);
    assert.deepEqual(errors, ['boom']);
  });

  it('reports a subscription that the shell refuses', async () => {
    const errors = [];
    const hub = new lib.EventHub({ listen: async () => { throw 'refused'; } }, (e) => errors.push(e));
    const off = hub.on('workspace-content-added', () => {});
    await new Promise((resolve) => setImmediate(resolve));
    off();
    assert.deepEqual(errors, ['refused']);
  });
});

describe('answers asked for early', () => {
  const settings = { language: 'en_US' };
  const page = { items: [], nextCursor: null, total: 0 };
  const answers = () => ({
    load_settings: () => settings,
    query_active_history: () => page,
    delete_history_records: () => ({ undoToken: 't' }),
  });
  const callsOf = (transport, command) => transport.calls.filter((c) => c[0] === command).length;

  it('hands an early answer to the first call with the same arguments, once', async () => {
    const transport = fakeTransport(answers());
    const client = lib.createClient(transport);
    client.askEarly((early) => Promise.all([early.loadSettings(), early.queryActiveHistory({ pinnedFirst: true }, { limit: 100 })]));
    assert.equal(transport.calls.length, 2);
    assert.equal(await client.loadSettings(), settings);
    // Other arguments are a call of their own.
    await client.queryActiveHistory({ pinnedFirst: true }, { limit: 50 });
    await client.queryActiveHistory({ pinnedFirst: true }, { limit: 100 });
    assert.equal(callsOf(transport, 'load_settings'), 1);
    assert.equal(callsOf(transport, 'query_active_history'), 2);
    // Taken once: the next call asks again.
    await client.loadSettings();
    await client.queryActiveHistory({ pinnedFirst: true }, { limit: 100 });
    assert.equal(callsOf(transport, 'load_settings'), 2);
    assert.equal(callsOf(transport, 'query_active_history'), 3);
  });

  it('drops early answers when records change, by a command here or an addition announced by the application', async () => {
    const transport = fakeTransport(answers());
    const client = lib.createClient(transport);
    client.askEarly((early) => early.loadSettings());
    await client.deleteHistoryRecords(['r1']);
    await client.loadSettings();
    assert.equal(callsOf(transport, 'load_settings'), 2);

    client.askEarly((early) => early.loadSettings());
    const added = transport.listeners.find((l) => l.event === 'workspace-content-added' && l.active);
    assert.ok(added, 'additions are watched once something was asked early');
    added.handler({ event: 'workspace-content-added', payload: { workspace: 'image' } });
    await client.loadSettings();
    assert.equal(callsOf(transport, 'load_settings'), 4);
  });

  it('asks again after a failed early read, and never sends a changing command early', async () => {
    let failures = 1;
    const transport = fakeTransport({
      ...answers(),
      load_settings: () => {
        if (failures-- > 0) throw 'busy';
        return settings;
      },
    });
    const client = lib.createClient(transport);
    client.askEarly((early) => early.loadSettings());
    await new Promise((resolve) => setTimeout(resolve, 0));
    assert.equal(await client.loadSettings(), settings);
    assert.equal(callsOf(transport, 'load_settings'), 2);

    let refused = null;
    client.askEarly((early) => early.deleteHistoryRecords(['r1']).catch((error) => {
      refused = error;
    }));
    await new Promise((resolve) => setTimeout(resolve, 0));
    assert.match(String(refused), /never asked for early/);
    assert.equal(callsOf(transport, 'delete_history_records'), 0);
  });

  // The History list takes its first page while it is first drawn, when the window's early read
  // has brought it by then; it must never ask for anything itself in doing so.
  it('gives an early answer at once only once it has arrived, and asks nothing for it', async () => {
    let release;
    const pending = new Promise((resolve) => { release = resolve; });
    const transport = fakeTransport({ ...answers(), query_active_history: () => pending });
    const client = lib.createClient(transport);
    const first = (c) => c.queryActiveHistory({ pinnedFirst: true }, { limit: 100 });

    // Nothing asked early: nothing is taken and nothing is sent.
    assert.equal(client.takeArrived(first), undefined);
    assert.equal(transport.calls.length, 0);

    const asked = client.askEarly((early) => Promise.all([early.loadSettings(), first(early)]));
    assert.equal(callsOf(transport, 'query_active_history'), 1);
    // On its way: not taken, and left for the call that waits for it.
    assert.equal(client.takeArrived(first), undefined);
    release(page);
    await asked;
    const taken = client.takeArrived(first);
    assert.deepEqual(taken, { value: page });
    // Taken once, as a call takes it: the next ask goes to the application; a read needing an
    // answer that was never asked early gives nothing and sends nothing.
    assert.equal(client.takeArrived(first), undefined);
    assert.equal(client.takeArrived((c) => c.queryActiveHistory({ pinnedFirst: true }, { limit: 50 })), undefined);
    assert.equal(callsOf(transport, 'query_active_history'), 1);
    await first(client);
    assert.equal(callsOf(transport, 'query_active_history'), 2);

    // Dropped when records change, like every early answer.
    client.askEarly((early) => first(early));
    await new Promise((resolve) => setTimeout(resolve, 0));
    await client.deleteHistoryRecords(['r1']);
    assert.equal(client.takeArrived(first), undefined);
  });
});

describe('early answer store', () => {
  it('forgets an answer nobody took in time', async () => {
    const { EarlyAnswers } = await loadSource('src/client/earlyAnswers.ts');
    let now = 1000;
    const store = new EarlyAnswers(() => now);
    store.put('a', Promise.resolve(1), 50);
    store.put('b', Promise.resolve(2), 50);
    now = 1040;
    assert.equal(await store.take('a'), 1);
    now = 1051;
    assert.equal(store.take('b'), undefined);
    assert.equal(store.size, 0);
  });
});
