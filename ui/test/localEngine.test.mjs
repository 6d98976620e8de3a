import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';

const ui = componentSuite('testing/localEngineEntry.ts');

const COLD = { phase: 'cold', model: 'PP-OCRv6 Small' };
const READY = { phase: 'ready', model: 'PP-OCRv6 Small' };
const MISSING = 'local OCR resources not found; model roots: /opt/tovaline/ocr; ONNX Runtime paths: /opt/tovaline/lib';

// The native engine behind the client. A state read answers `state` at once unless `holdReads`,
// then it waits in `reads` for the test; every load waits in `loads`.
function fakeNative(state = COLD) {
  const native = {
    state,
    holdReads: false,
    reads: [],
    loads: [],
    client: {
      localOcrStatus: () => {
        if (!native.holdReads) return Promise.resolve(native.state);
        const answer = deferred();
        native.reads.push(answer);
        return answer.promise;
      },
      initializeLocalOcr: () => {
        const answer = deferred();
        native.loads.push(answer);
        return answer.promise;
      },
    },
  };
  return native;
}

// Lets every answer given so far reach the engine.
const settle = () => new Promise((resolve) => setImmediate(resolve));

function engineOver(native) {
  const engine = ui.lib.createLocalEngine(native.client);
  const phases = [];
  engine.subscribe(() => phases.push(engine.status()?.phase ?? null));
  return { engine, phases };
}

describe('the local engine', () => {
  it('loads a cold engine once for every caller, the title bar\'s ↻ included, and not again once ready', async () => {
    const native = fakeNative();
    native.holdReads = true;
    const { engine, phases } = engineOver(native);
    const callers = [engine.ensureReady(), engine.ensureReady(), engine.ensureReady()];
    await settle();
    assert.equal(native.reads.length, 3);
    for (const read of native.reads) read.resolve(COLD);
    await settle();
    assert.equal(native.loads.length, 1);
    assert.equal(engine.status().phase, 'loading');

    // Arriving during the load: no read, no second load.
    callers.push(engine.ensureReady(), engine.reload());
    await settle();
    assert.deepEqual([native.reads.length, native.loads.length], [3, 1]);

    native.loads[0].resolve(READY);
    for (const answer of await Promise.all(callers)) assert.deepEqual(answer, READY);
    assert.deepEqual(phases, ['cold', 'loading', 'ready']);

    // Ready: a later use reads the state and goes on.
    native.holdReads = false;
    native.state = READY;
    assert.deepEqual(await engine.ensureReady(), READY);
    assert.equal(native.loads.length, 1);
  });

  it('fails every waiting caller with the load\'s error, shows the failure, and loads again on ↻', async () => {
    const native = fakeNative();
    const { engine, phases } = engineOver(native);
    const callers = [engine.ensureReady(), engine.ensureReady()];
    await settle();
    assert.equal(native.loads.length, 1);
    const failure = new ui.lib.CommandError('initialize_local_ocr', MISSING);
    native.state = { phase: 'error', model: 'PP-OCRv6 Small', message: MISSING };
    native.loads[0].reject(failure);
    for (const caller of callers) await assert.rejects(caller, (error) => error === failure);
    assert.deepEqual(engine.status(), { phase: 'error', model: 'PP-OCRv6 Small', message: MISSING });

    const again = engine.reload();
    await settle();
    assert.equal(native.loads.length, 2);
    assert.equal(engine.status().phase, 'loading');
    native.state = READY;
    native.loads[1].resolve(READY);
    assert.deepEqual(await again, READY);
    assert.deepEqual(phases, ['cold', 'loading', 'error', 'loading', 'ready']);
  });

  it('keeps a failed load failed whatever the engine answers after it, so ↻ stays offered', async () => {
    const cases = [
      // [how the load ends, the state read after it, the state shown]
      ['the engine is cold again', (load) => load.reject(new ui.lib.CommandError('initialize_local_ocr', MISSING)), COLD,
        { phase: 'error', model: 'PP-OCRv6 Small', message: MISSING }],
      ['the state cannot be read', (load) => load.reject(new ui.lib.CommandError('initialize_local_ocr', MISSING)), null,
        { phase: 'error', model: 'PP-OCRv6 Small', message: MISSING }],
      ['the load answers a failed state', (load) => load.resolve({ phase: 'error', model: 'PP-OCRv6 Small', message: 'no model' }),
        { phase: 'error', model: 'PP-OCRv6 Small', message: 'no model' }, { phase: 'error', model: 'PP-OCRv6 Small', message: 'no model' }],
    ];
    for (const [name, end, after, shown] of cases) {
      const native = fakeNative();
      const { engine } = engineOver(native);
      const caller = engine.ensureReady();
      await settle();
      native.client.localOcrStatus = () => (after === null ? Promise.reject(new Error('gone')) : Promise.resolve(after));
      end(native.loads[0]);
      await assert.rejects(caller, ui.lib.CommandError, name);
      assert.deepEqual(engine.status(), shown, name);
    }
  });

  it('starts a new load for a caller that answers a failure with another try', async () => {
    const native = fakeNative();
    const { engine } = engineOver(native);
    const retried = engine.ensureReady().catch(() => engine.reload());
    await settle();
    native.loads[0].reject(new ui.lib.CommandError('initialize_local_ocr', MISSING));
    await settle();
    assert.equal(native.loads.length, 2, 'the failed load is not handed back');
    native.loads[1].resolve(READY);
    assert.deepEqual(await retried, READY);
  });

  it('never puts a state read before or during a load over the load\'s state', async () => {
    const native = fakeNative();
    native.holdReads = true;
    const { engine, phases } = engineOver(native);
    // A read of the title bar and one of a caller, both asked before the load begins.
    const titleBar = engine.refresh();
    const late = engine.ensureReady();
    const first = engine.ensureReady();
    await settle();
    assert.equal(native.reads.length, 3);
    native.reads[2].resolve(COLD);
    await settle();
    assert.equal(native.loads.length, 1);

    // A read asked during the load is the load's state, without asking.
    const during = engine.refresh();
    assert.equal(native.reads.length, 3);
    assert.equal((await during).phase, 'loading');

    native.loads[0].resolve(READY);
    assert.deepEqual(await first, READY);
    // The older answers come last: neither shows, and the caller takes the load's outcome.
    native.reads[0].resolve(COLD);
    native.reads[1].resolve(COLD);
    assert.deepEqual(await titleBar, READY);
    assert.deepEqual(await late, READY);
    assert.equal(native.loads.length, 1);
    assert.deepEqual(engine.status(), READY);
    assert.deepEqual(phases, ['cold', 'loading', 'ready']);
  });
});

describe('the page\'s engine', () => {
  it('is one engine for every view of the page, and loads nothing until a view asks', async () => {
    ui.tl.cleanup();
    const load = deferred();
    const shell = scriptedShell({
      local_ocr_status: () => COLD,
      initialize_local_ocr: () => load.promise,
    });
    const engines = [];
    function Probe({ name }) {
      const { engine, status } = ui.lib.useLocalEngine();
      engines.push(engine);
      return ui.h('button', { type: 'button', onClick: () => void engine.ensureReady() }, `${name}: ${status?.phase ?? 'unknown'}`);
    }
    ui.render(shell, ui.h(ui.lib.LocalEngineProvider, null, ui.h(Probe, { name: 'title bar' }), ui.h(Probe, { name: 'drawer' })));
    await settle();
    assert.deepEqual(shell.calls, [], 'mounting reads and loads nothing');
    assert.ok(engines.length >= 2 && engines.every((engine) => engine !== null && engine === engines[0]));

    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'drawer: unknown' }));
    await ui.tl.screen.findByRole('button', { name: 'title bar: loading' });
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'title bar: loading' }));
    await ui.tl.act(async () => load.resolve(READY));
    await ui.tl.screen.findByRole('button', { name: 'title bar: ready' });
    assert.ok(ui.tl.screen.getByRole('button', { name: 'drawer: ready' }));
    assert.equal(shell.argsOf('initialize_local_ocr').length, 1);
  });

  it('is no engine outside the provider', async () => {
    ui.tl.cleanup();
    let seen;
    function Probe() {
      seen = ui.lib.useLocalEngine();
      return null;
    }
    ui.render(scriptedShell({}), ui.h(Probe));
    assert.deepEqual(seen, { engine: null, status: null });
  });
});
