// Local processes against the automation endpoint of one `tovaline bridge`, in two phases.
//
// Idle crowd: `crowd` connections that never send a byte, each opened again as soon as the endpoint
// lets it go, while one client with the token calls a tool every 200 ms, each call on a connection
// of its own, for `seconds`. Burst: `crowd` connections with the token all sending a `ping` at once.
// Every request with the token must get a status line (200, or 429 / 503 telling it to come back);
// one closed or reset without an answer, or left waiting 10 s (ANSWER_WAIT, in ms), is a fault.
//
// Run from the repository root after a build: node bench/endpoint_crowd.mjs [crowd] [seconds]
// (defaults 1000 and 60; TOVALINE_EXE names the executable, else build/tovaline). Prints one JSON
// line: per phase the statuses, the unanswered by why (closed, a reset's code, waited, waited to
// connect) and the slowest answer; the crowd's renewals.
import { connect } from 'node:net';

import { Bridge } from '../tests/automation/mcp_client/harness.mjs';

const crowdSize = Number(process.argv[2] ?? 1000);
const seconds = Number(process.argv[3] ?? 60);
const answerWait = Number(process.env.ANSWER_WAIT ?? 10000);

// One request on a fresh connection: {status, ms} of its answer, status 0 with `why` when none came.
function exchange(port, request) {
  return new Promise((resolve) => {
    const started = performance.now();
    const socket = connect(port, '127.0.0.1');
    let received = '';
    let done = false;
    let connected = false;
    const finish = (status, why) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      socket.destroy();
      // A request still connecting when the wait ended never reached the endpoint.
      resolve({ status, why: why === 'waited' && !connected ? 'waited to connect' : why, ms: performance.now() - started });
    };
    const timer = setTimeout(() => finish(0, 'waited'), answerWait);
    socket.setNoDelay(true);
    socket.on('connect', () => {
      connected = true;
      socket.write(request);
    });
    socket.on('data', (chunk) => {
      received += chunk.toString('latin1');
      const head = received.indexOf('\r\n\r\n');
      if (head < 0) return;
      const status = Number(received.slice(9, 12));
      const length = Number(/\r\ncontent-length: *(\d+)/i.exec(received.slice(0, head))?.[1] ?? 0);
      if (received.length >= head + 4 + length) finish(status);
    });
    socket.on('error', (error) => finish(0, error.code ?? 'error'));
    socket.on('close', () => finish(0, 'closed'));
  });
}

function post(port, token, body) {
  return `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
    `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
}

// The connections of the crowd, each opened again when it ends.
function holdCrowd(port, size) {
  const crowd = { renewals: 0, stopped: false, sockets: new Set() };
  const open = () => {
    if (crowd.stopped) return;
    const socket = connect(port, '127.0.0.1');
    crowd.sockets.add(socket);
    socket.on('data', () => {});
    socket.on('error', () => {});
    socket.on('close', () => {
      crowd.sockets.delete(socket);
      if (crowd.stopped) return;
      crowd.renewals += 1;
      setImmediate(open);
    });
  };
  for (let i = 0; i < size; ++i) open();
  crowd.stop = () => {
    crowd.stopped = true;
    for (const socket of crowd.sockets) socket.destroy();
  };
  return crowd;
}

function tally(results) {
  const statuses = {};
  const unanswered = {};
  let slowest = 0;
  for (const r of results) {
    statuses[r.status] = (statuses[r.status] ?? 0) + 1;
    if (r.status === 0) unanswered[r.why] = (unanswered[r.why] ?? 0) + 1;
    else slowest = Math.max(slowest, r.ms);
  }
  return { requests: results.length, statuses, unanswered, slowestMs: Math.round(slowest) };
}

const bridge = new Bridge();
try {
  const config = await bridge.enableAiAccess();
  const port = Number(new URL(config.url).port);
  const token = config.headers.Authorization.slice('Bearer '.length);

  const crowd = holdCrowd(port, crowdSize);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const calls = [];
  const end = performance.now() + seconds * 1000;
  for (let id = 1; performance.now() < end; ++id) {
    const body = JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'get_ai_access', arguments: {} } });
    calls.push(await exchange(port, post(port, token, body)));
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  crowd.stop();
  const idle = { ...tally(calls), renewals: crowd.renewals };

  const ping = post(port, token, JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }));
  const burst = tally(await Promise.all(Array.from({ length: crowdSize }, () => exchange(port, ping))));

  console.log(JSON.stringify({ crowd: crowdSize, seconds, idle, burst }));
  const faults = [];
  for (const [name, phase] of [['idle crowd', idle], ['burst', burst]]) {
    const other = Object.keys(phase.statuses).filter((s) => !['200', '429', '503'].includes(s));
    if (other.length) faults.push(`${name}: statuses ${other.join(', ')}`);
  }
  if (idle.statuses['200'] !== idle.requests) faults.push('idle crowd: not every call was served');
  if (faults.length) {
    console.error(faults.join('; '));
    process.exitCode = 1;
  }
} finally {
  await bridge.finish();
}
