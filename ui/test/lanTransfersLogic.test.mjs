import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadSource } from '../testing/load.mjs';
import { failNext, hexId, lanHandlers, lanShell, lanState, peer, droppedBytes, transferEnds, transferMoves, receipt, progress } from '../testing/lanShell.mjs';

let m;
before(async () => {
  m = await loadSource('testing/lanTransfersLogic.ts');
});

const CHUNK = 524_288;
const SELF = hexId(0x101);
const DESK = hexId(0xb1);
const TABLET = hexId(0xb2);

// A hosting device with two other members.
function hosting() {
  const state = lanState({
    status: { state: 'hosting', localPeerId: SELF, coordinatorPeerId: SELF, peers: [peer(SELF, 'Laptop'), peer(DESK, 'Desk PC'), peer(TABLET, 'Tablet')] },
  });
  const shell = lanShell(state);
  return { state, shell, client: m.createClient(shell) };
}

const bytesOf = (n, seed = 7) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed) % 251);

// Lets the promise chains in flight run; fails when `check` never holds.
async function until(check, what = 'the condition') {
  for (let i = 0; i < 500; i += 1) {
    if (check()) return;
    await new Promise((resolve) => setImmediate(resolve));
  }
  assert.fail(`never reached: ${what}`);
}

describe('drop chunks', () => {
  it('cuts a file into appends of at most 512 KiB, the last one short, none for an empty file', () => {
    const cases = [
      [0, []],
      [1, [[0, 1]]],
      [CHUNK, [[0, CHUNK]]],
      [CHUNK + 1, [[0, CHUNK], [CHUNK, CHUNK + 1]]],
      [3 * CHUNK + 5, [[0, CHUNK], [CHUNK, 2 * CHUNK], [2 * CHUNK, 3 * CHUNK], [3 * CHUNK, 3 * CHUNK + 5]]],
    ];
    for (const [size, expected] of cases) {
      assert.deepEqual(m.dropChunks(size).map((c) => [c.offset, c.end]), expected, `size ${size}`);
    }
    for (const bad of [-1, 1.5, Number.NaN]) assert.throws(() => m.dropChunks(bad), RangeError, String(bad));
  });

  it('streams a file through the byte call: each chunk with its drop, owner and offset headers, then finishes it', async () => {
    const { state, shell, client } = hosting();
    const source = bytesOf(2 * CHUNK + 100);
    const seen = [];
    const { dropId, path } = await m.streamDroppedFile(client, SELF, new File([source], 'clip.png'), (n) => seen.push(n));

    assert.deepEqual(shell.argsOf('begin_lan_dropped_file'), [{ localPeerId: SELF, name: 'clip.png', size: source.length }]);
    const appends = shell.argsOf('append_lan_dropped_file');
    assert.deepEqual(appends.map((a) => a.headers), [0, CHUNK, 2 * CHUNK].map((offset) => ({ 'x-drop-id': dropId, 'x-drop-peer': SELF, 'x-drop-offset': String(offset) })));
    assert.deepEqual(appends.map((a) => a.body.length), [CHUNK, CHUNK, 100]);
    assert.deepEqual(seen, [CHUNK, 2 * CHUNK, 2 * CHUNK + 100]);
    assert.deepEqual(shell.argsOf('finish_lan_dropped_file'), [{ localPeerId: SELF, id: dropId }]);
    assert.equal(path, state.finishedDrops.get(dropId).path);
    assert.deepEqual(droppedBytes(state, dropId), source);
    assert.deepEqual(state.discardedDrops, []);
  });

  it('begins and finishes an empty file without an append', async () => {
    const { shell, client } = hosting();
    await m.streamDroppedFile(client, SELF, new File([], 'empty.txt'));
    assert.equal(shell.argsOf('append_lan_dropped_file').length, 0);
    assert.equal(shell.argsOf('finish_lan_dropped_file').length, 1);
  });

  it('discards the drop when an append fails, when stopped, and when the file reads short', async () => {
    {
      const { state, shell, client } = hosting();
      failNext(state, 'append_lan_dropped_file', 'SYNC_FILE_WRITE_FAILED');
      await assert.rejects(m.streamDroppedFile(client, SELF, new File([bytesOf(10)], 'a.bin')), (e) => e instanceof m.CommandError && e.value === 'SYNC_FILE_WRITE_FAILED');
      assert.equal(shell.argsOf('finish_lan_dropped_file').length, 0);
      assert.deepEqual(state.discardedDrops.length, 1);
    }
    {
      const { state, shell, client } = hosting();
      let chunks = 0;
      const stream = m.streamDroppedFile(client, SELF, new File([bytesOf(2 * CHUNK + 1)], 'b.bin'), () => { chunks += 1; }, () => chunks >= 1);
      await assert.rejects(stream, m.DropStopped);
      assert.equal(shell.argsOf('append_lan_dropped_file').length, 1);
      assert.equal(shell.argsOf('finish_lan_dropped_file').length, 0);
      assert.equal(state.discardedDrops.length, 1);
    }
    {
      const { state, shell, client } = hosting();
      // A file that lost bytes since it was dropped: its second slice comes back short.
      const shrinking = { name: 'c.bin', size: CHUNK + 10, slice: (a, b) => ({ arrayBuffer: async () => new ArrayBuffer(a === 0 ? b - a : 3) }) };
      await assert.rejects(m.streamDroppedFile(client, SELF, shrinking), (e) => e instanceof m.DropReadFailed && e.fileName === 'c.bin');
      assert.equal(shell.argsOf('append_lan_dropped_file').length, 1);
      assert.equal(state.discardedDrops.length, 1);
    }
  });
});

describe('transfer figures', () => {
  const SIZE = 2000;
  const cases = [
    ['preparing counts the prepared bytes', { phase: 'preparing', size: SIZE, preparedBytes: 500 }, { stage: 'preparing', done: 500, total: SIZE, percent: 25 }],
    ['a member uploading counts the bytes the host has', { phase: 'sending', size: SIZE, preparedBytes: SIZE, uploadedBytes: 1999 }, { stage: 'uploading', done: 1999, total: SIZE, percent: 99 }],
    ['delivering adds every target up; a complete one counts whole', {
      phase: 'receiving', size: SIZE, receipts: [receipt({ peerId: DESK, bytes: 10, complete: true }), receipt({ peerId: TABLET, bytes: 1000 })],
    }, { stage: 'delivering', done: 3000, total: 4000, percent: 75, targetsDone: 1, targetsTotal: 2 }],
    ['bytes beyond the size are held to it', { phase: 'receiving', size: SIZE, receipts: [receipt({ bytes: 9999 })] }, { stage: 'delivering', done: SIZE, total: SIZE, percent: 100 }],
    ['complete is whole', { phase: 'complete', size: SIZE, receipts: [receipt({ bytes: SIZE, complete: true })] }, { stage: 'complete', done: SIZE, percent: 100, targetsDone: 1 }],
    ['failed keeps how far the targets got', { phase: 'failed', size: SIZE, error: 'SYNC_TRANSFER_TARGET_LEFT', receipts: [receipt({ bytes: 500, error: 'SYNC_TRANSFER_TARGET_LEFT' })] }, { stage: 'failed', done: 500, total: SIZE, percent: 25 }],
    ['an empty file is at 0 until complete', { phase: 'preparing', size: 0 }, { stage: 'preparing', done: 0, total: 0, percent: 0 }],
  ];
  for (const [name, over, expected] of cases) {
    it(name, () => {
      const totals = m.transferTotals(progress(over));
      for (const [key, value] of Object.entries(expected)) assert.equal(totals[key], value, key);
    });
  }
});

describe('request ids and members', () => {
  it('makes a fresh id of the allowed characters for each send', () => {
    const ids = new Set(Array.from({ length: 50 }, () => m.newRequestId()));
    assert.equal(ids.size, 50);
    for (const id of ids) assert.match(id, /^[A-Za-z0-9-]{1,64}$/);
    assert.equal(m.newRequestId((b) => b.fill(0xab)), `lan-${'ab'.repeat(16)}`);
  });

  it('sends to the room\'s other members only while a room runs', () => {
    const members = [peer(SELF, 'Laptop'), peer(DESK, 'Desk PC')];
    const status = (over) => ({ state: 'hosting', localPeerId: SELF, peers: members, ...over });
    assert.deepEqual(m.otherMembers(status({})), [peer(DESK, 'Desk PC')]);
    assert.deepEqual(m.otherMembers(status({ state: 'connected' })), [peer(DESK, 'Desk PC')]);
    assert.deepEqual(m.otherMembers(status({ state: 'stopped' })), []);
    assert.equal(m.roomRunning(status({ localPeerId: null })), false);
    assert.deepEqual(m.chosenTargets([peer(DESK, 'Desk PC'), peer(TABLET, 'Tablet')], new Set([DESK])), [peer(TABLET, 'Tablet')]);
  });
});

describe('the transfer board', () => {
  // Reads happen after each send and control; the timer's rounds are kept out of the way.
  const board = (client, risks = m.createQuitRisks()) => new m.TransferBoard(client, { pollMs: 3_600_000, risks });
  const only = (b) => {
    assert.equal(b.entries().length, 1);
    return b.entries()[0];
  };

  it('streams a dropped file while holding the quit guard, sends its path, and discards it once delivered', async () => {
    const { state, shell, client } = hosting();
    const risks = m.createQuitRisks();
    const b = board(client, risks);
    const source = bytesOf(CHUNK + 9);
    const id = b.sendDropped(SELF, new File([source], 'photo.jpg'), [peer(DESK, 'Desk PC')]);
    assert.deepEqual(risks.reasons(), ['lan-file-stream']);
    assert.equal(b.pendingDrops(), 1);

    await until(() => shell.argsOf('transfer_lan_path').length === 1, 'the send');
    assert.deepEqual(risks.reasons(), []);
    const [dropId] = [...state.finishedDrops.keys()];
    assert.deepEqual(shell.argsOf('transfer_lan_path'), [{ localPeerId: SELF, path: state.finishedDrops.get(dropId).path, targets: [DESK], requestId: id }]);
    assert.deepEqual(droppedBytes(state, dropId), source);
    // Still on its way: the drop stays.
    assert.deepEqual(state.discardedDrops, []);

    transferEnds(state, id);
    await until(() => only(b).step === 'done', 'the end');
    assert.equal(m.transferOutcome(only(b)), 'delivered');
    assert.deepEqual(shell.argsOf('discard_lan_dropped_file'), [{ localPeerId: SELF, id: dropId }]);
    assert.equal(b.pendingDrops(), 0);
  });

  it('streams one dropped file at a time, in the order dropped', async () => {
    const { state, shell, client } = hosting();
    const b = board(client);
    b.sendDropped(SELF, new File([bytesOf(CHUNK + 1)], 'one.bin'), [peer(DESK, 'Desk PC')]);
    b.sendDropped(SELF, new File([bytesOf(5)], 'two.bin'), [peer(DESK, 'Desk PC')]);
    await until(() => shell.argsOf('transfer_lan_path').length === 2, 'both sends');
    const order = shell.calls.map(([c, a]) => (c === 'begin_lan_dropped_file' ? `begin ${a.name}` : c === 'finish_lan_dropped_file' ? 'finish' : null)).filter(Boolean);
    assert.deepEqual(order, ['begin one.bin', 'finish', 'begin two.bin', 'finish']);
    for (const { requestId } of shell.argsOf('transfer_lan_path')) transferEnds(state, requestId);
    await until(() => b.entries().every((e) => e.step === 'done'), 'both ends');
  });

  it('stops a dropped file that is still streaming: nothing is sent and the drop goes', async () => {
    const state = lanState({ status: { state: 'hosting', localPeerId: SELF, peers: [peer(SELF, 'Laptop'), peer(DESK, 'Desk PC')] } });
    // The first append waits until the person stopped the stream.
    let open;
    const gate = new Promise((resolve) => { open = resolve; });
    const append = lanHandlers(state).append_lan_dropped_file;
    const shell = lanShell(state, { append_lan_dropped_file: async (args) => { await gate; return append(args); } });
    const risks = m.createQuitRisks();
    const b = board(m.createClient(shell), risks);
    const id = b.sendDropped(SELF, new File([bytesOf(3 * CHUNK)], 'big.bin'), [peer(DESK, 'Desk PC')]);
    await until(() => shell.argsOf('append_lan_dropped_file').length === 1, 'the first chunk');
    await b.cancel(id);
    open();
    await until(() => only(b).step === 'done', 'the stop');
    assert.equal(m.transferOutcome(only(b)), 'cancelled');
    assert.equal(shell.argsOf('append_lan_dropped_file').length, 1);
    assert.equal(shell.argsOf('finish_lan_dropped_file').length, 0);
    assert.equal(shell.argsOf('transfer_lan_path').length, 0);
    assert.deepEqual(state.discardedDrops, [shell.argsOf('append_lan_dropped_file')[0].headers['x-drop-id']]);
    assert.deepEqual(risks.reasons(), []);
  });

  it('pauses, resumes and cancels a file by its request id, reading the progress after each', async () => {
    const { state, shell, client } = hosting();
    state.files.set('/home/me/report.pdf', { name: 'report.pdf', size: 4000 });
    const b = board(client);
    const id = b.sendPath(SELF, '/home/me/report.pdf', 'report.pdf', 4000, [peer(DESK, 'Desk PC'), peer(TABLET, 'Tablet')]);
    assert.deepEqual(shell.argsOf('transfer_lan_path'), [{ localPeerId: SELF, path: '/home/me/report.pdf', targets: [DESK, TABLET], requestId: id }]);
    await until(() => only(b).progress !== null, 'the first read');

    transferMoves(state, id, { phase: 'receiving', receipts: { [DESK]: { bytes: 1000 } } });
    await b.pause(id, true);
    assert.deepEqual(shell.argsOf('set_lan_file_transfer_paused'), [{ localPeerId: SELF, requestId: id, paused: true }]);
    await until(() => only(b).progress.paused === true, 'paused');
    assert.equal(m.transferTotals(only(b).progress).done, 1000);

    await b.pause(id, false);
    await until(() => only(b).progress.paused === false, 'resumed');

    await b.cancel(id);
    assert.deepEqual(shell.argsOf('cancel_lan_file_transfer'), [{ localPeerId: SELF, requestId: id }]);
    await until(() => only(b).step === 'done', 'the end');
    assert.equal(m.transferOutcome(only(b)), 'cancelled');
    assert.equal(m.controllable(only(b)), false);
    // Finished entries can be taken off the list; running ones cannot.
    b.dismiss(id);
    assert.equal(b.entries().length, 0);
  });

  it('ends a record that goes as it is, and a refused send, each with its outcome', async () => {
    const { state, client } = hosting();
    const b = board(client);
    b.sendRecord(SELF, { kind: 'paste', id: 'p1', group: null }, 'Note', [peer(DESK, 'Desk PC')]);
    await until(() => b.entries()[0].step === 'done', 'the record');
    assert.equal(m.transferOutcome(b.entries()[0]), 'sent');

    failNext(state, 'transfer_lan_path', 'SYNC_TRANSFER_TARGET_LEFT');
    b.sendPath(SELF, '/home/me/x.txt', 'x.txt', 3, [peer(DESK, 'Desk PC')]);
    await until(() => b.entries()[0].step === 'done', 'the refusal');
    assert.equal(m.transferOutcome(b.entries()[0]), 'failed');
    assert.equal(b.entries()[0].error.value, 'SYNC_TRANSFER_TARGET_LEFT');
  });

  it('ends with the failure the progress reports once the transfer failed', async () => {
    const { state, client } = hosting();
    state.files.set('/home/me/a.zip', { name: 'a.zip', size: 10 });
    const b = board(client);
    const id = b.sendPath(SELF, '/home/me/a.zip', 'a.zip', 10, [peer(DESK, 'Desk PC')]);
    transferEnds(state, id, 'SYNC_TRANSFER_TARGET_LEFT');
    await until(() => only(b).step === 'done', 'the end');
    assert.equal(m.transferOutcome(only(b)), 'failed');
    assert.equal(only(b).progress.error, 'SYNC_TRANSFER_TARGET_LEFT');
  });
});
