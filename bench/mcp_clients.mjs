// Many MCP SDK clients at once on one `tovaline bridge`: 50 clients connect together, each lists
// the tools and makes 50 calls. The endpoint admits 8 calls and 16 event streams at a time and
// refuses the rest with 429 instead of queueing them; each client's fetch retries a POST's 429
// after 5–25 ms (the count of 429s is the limit working, not an error), while a GET's 429 leaves
// that client without a stream. Every call must end in a JSON-RPC result and no status other than
// 200, 202 and 429 may appear; at most 16 streams may be open at once, and the bridge's open
// descriptors must come back to their count before the clients.
//
// Run from the repository root after a build: node bench/mcp_clients.mjs [clients] [calls]
// Prints one JSON line: calls per second, the 429 counts, the most streams open, descriptors.
import { readdirSync } from 'node:fs';

import { Bridge, Client, StreamableHTTPClientTransport, until } from '../tests/automation/mcp_client/harness.mjs';

const clients = Number(process.argv[2] ?? 50);
const callsPerClient = Number(process.argv[3] ?? 50);

const tally = { statuses: new Map(), post429: 0, get429: 0, openStreams: 0, maxStreams: 0, results: 0 };

// The GET body, wrapped so that the count of open streams drops when it ends or is cancelled.
function trackedStream(response) {
  tally.openStreams += 1;
  tally.maxStreams = Math.max(tally.maxStreams, tally.openStreams);
  const reader = response.body.getReader();
  let ended = false;
  const end = () => {
    if (!ended) {
      ended = true;
      tally.openStreams -= 1;
    }
  };
  const body = new ReadableStream({
    async pull(controller) {
      try {
        const { value, done } = await reader.read();
        if (done) {
          end();
          controller.close();
        } else {
          controller.enqueue(value);
        }
      } catch (error) {
        end();
        controller.error(error);
      }
    },
    cancel(reason) {
      end();
      return reader.cancel(reason);
    },
  });
  return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
}

async function limitedFetch(url, init = {}) {
  const method = init.method ?? 'GET';
  for (;;) {
    const response = await fetch(url, init);
    tally.statuses.set(response.status, (tally.statuses.get(response.status) ?? 0) + 1);
    if (response.status === 429 && method === 'POST') {
      tally.post429 += 1;
      await response.body?.cancel();
      await new Promise((resolve) => setTimeout(resolve, 5 + Math.random() * 20));
      continue;
    }
    if (response.status === 429) tally.get429 += 1;
    if (method === 'GET' && response.status === 200) return trackedStream(response);
    return response;
  }
}

function openDescriptors(pid) {
  return readdirSync(`/proc/${pid}/fd`).length;
}

async function oneClient(config) {
  const client = new Client({ name: 'tovaline-bench', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(config.url), {
    requestInit: { headers: config.headers },
    fetch: limitedFetch,
    reconnectionOptions: { initialReconnectionDelay: 1000, maxReconnectionDelay: 1000, reconnectionDelayGrowFactor: 1, maxRetries: 0 },
  });
  client.onerror = () => {}; // a stream refused with 429 is reported here; the calls go on
  await client.connect(transport);
  const { tools } = await client.listTools();
  if (tools.length !== 34) throw new Error(`listed ${tools.length} tools`);
  for (let i = 0; i < callsPerClient; ++i) {
    const result = await client.callTool({ name: 'get_ai_access', arguments: {} });
    if (!Array.isArray(result.content)) throw new Error(`a call answered ${JSON.stringify(result)}`);
    tally.results += 1;
  }
  await client.close();
}

const bridge = new Bridge();
try {
  const config = await bridge.enableAiAccess();
  const fdsBefore = openDescriptors(bridge.pid);
  const started = performance.now();
  await Promise.all(Array.from({ length: clients }, () => oneClient(config)));
  const seconds = (performance.now() - started) / 1000;
  // Idle keep-alive connections of the clients' pool close after a few seconds.
  let fdsAfter = openDescriptors(bridge.pid);
  await until(() => (fdsAfter = openDescriptors(bridge.pid)) <= fdsBefore, 60000, 'the descriptors to come back')
    .catch(() => {});
  const unexpected = [...tally.statuses.keys()].filter((s) => ![200, 202, 429].includes(s));
  const summary = {
    clients,
    calls: tally.results,
    seconds: Number(seconds.toFixed(3)),
    callsPerSecond: Math.round(tally.results / seconds),
    post429: tally.post429,
    get429: tally.get429,
    maxStreams: tally.maxStreams,
    statuses: Object.fromEntries(tally.statuses),
    descriptorsBefore: fdsBefore,
    descriptorsAfter: fdsAfter,
  };
  console.log(JSON.stringify(summary));
  const faults = [];
  if (tally.results !== clients * callsPerClient) faults.push('not every call ended in a result');
  if (unexpected.length) faults.push(`unexpected statuses ${unexpected}`);
  if (tally.maxStreams > 16) faults.push(`${tally.maxStreams} streams open at once`);
  if (fdsAfter > fdsBefore) faults.push(`descriptors ${fdsBefore} → ${fdsAfter}`);
  if (faults.length) {
    console.error(faults.join('; '));
    process.exitCode = 1;
  }
} finally {
  await bridge.finish();
}
