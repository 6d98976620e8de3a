// A real MCP SDK client against the tovaline executable's endpoint: it connects with the copied
// client configuration, lists and calls tools, hears of tool-list changes on its event stream, and
// loses both calls and stream once the token is replaced.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  Bridge,
  Client,
  recordingFetch,
  StreamableHTTPClientTransport,
  StreamableHTTPError,
  ToolListChangedNotificationSchema,
  until,
} from './harness.mjs';

// A client over the copied configuration: its bearer header in requestInit, short stream retries.
function connectClient(config, log, onerror = () => {}) {
  const client = new Client({ name: 'tovaline-e2e', version: '1.0.0' });
  const state = { listChanged: 0, errors: [] };
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => { state.listChanged += 1; });
  const transport = new StreamableHTTPClientTransport(new URL(config.url), {
    requestInit: { headers: config.headers },
    fetch: recordingFetch(log),
    reconnectionOptions: { initialReconnectionDelay: 10, maxReconnectionDelay: 50, reconnectionDelayGrowFactor: 1.5, maxRetries: 2 },
  });
  client.onerror = (error) => {
    state.errors.push(String(error?.message ?? error));
    onerror(error);
  };
  return { client, transport, state, connected: client.connect(transport) };
}

describe('an SDK client on the endpoint', () => {
  let bridge;
  let config;
  const tokens = [];
  before(async () => {
    bridge = new Bridge();
    config = await bridge.enableAiAccess();
    tokens.push(config.headers.Authorization.slice('Bearer '.length));
  });
  after(async () => {
    assert.equal(await bridge.finish(), 0, bridge.stderr);
    // Neither token reached standard error or the application's log.
    for (const token of tokens) {
      assert.ok(!bridge.stderr.includes(token));
      assert.ok(!bridge.logText.includes(token));
    }
  });

  test('the copied configuration names the loopback endpoint and a bearer token', () => {
    assert.match(config.url, /^http:\/\/127\.0\.0\.1:\d+\/mcp$/);
    assert.equal(config.type, 'http');
    assert.match(config.headers.Authorization, /^Bearer [0-9a-f]{64}$/);
  });

  test('connects, lists the catalogue, calls a tool and hears of list changes', async () => {
    const log = [];
    const { client, transport, state, connected } = connectClient(config, log);
    await connected;
    assert.deepEqual(client.getServerVersion(), { name: 'Tovaline', version: '1.4.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: true }, prompts: {} });
    assert.equal(transport.protocolVersion, '2025-11-25');
    assert.equal(log[0].rpc, 'initialize');
    assert.equal(log[0].params.protocolVersion, '2025-11-25');
    assert.equal(log[0].status, 200);
    await until(() => state.listChanged >= 1, 10000, 'the first list-changed notification');
    // The stream opened only after the initialized notification was accepted.
    assert.deepEqual(log.slice(1, 3).map((e) => [e.method, e.rpc, e.status]), [
      ['POST', 'notifications/initialized', 202],
      ['GET', undefined, 200],
    ]);

    const { tools } = await client.listTools();
    assert.equal(tools.length, 34);
    assert.equal(new Set(tools.map((t) => t.name)).size, 34);
    assert.ok(tools.some((t) => t.name === 'get_ai_access'));
    for (const tool of tools) assert.equal(tool.inputSchema.type, 'object', tool.name);

    const result = await client.callTool({ name: 'get_ai_access', arguments: {} });
    assert.equal(result.isError, false);
    assert.equal(result.structuredContent.integrationVersion, '1.4.0');
    assert.equal(result.structuredContent.appVersion, '6.33.0');
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
    const denied = await client.callTool({ name: 'list_records', arguments: { bogus: 1 } });
    assert.equal(denied.isError, true);
    assert.equal(denied.content[0].text,
      'AI permission denied. Enable the corresponding checkbox in Tovaline > AI access.');
    await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), /Unknown tool/);

    const prompts = await client.listPrompts();
    assert.deepEqual(prompts.prompts.map((p) => p.name), ['tovaline']);
    assert.ok(log.every((e) => e.status === 200 || e.status === 202), JSON.stringify(log));
    assert.deepEqual(state.errors, []);
    await client.close();
  });

  test('a wrong token cannot connect', async () => {
    const log = [];
    const wrong = { ...config, headers: { Authorization: `Bearer ${'0'.repeat(64)}` } };
    const { client, connected } = connectClient(wrong, log);
    await assert.rejects(connected, (error) => error instanceof StreamableHTTPError && error.code === 401);
    assert.deepEqual(log.map((e) => [e.method, e.status]), [['POST', 401]]);
    await client.close();
  });

  // Last here: it replaces the token the other tests use.
  test('after a token reset calls get 401 and the stream, retried twice, ends in onerror', async () => {
    const log = [];
    const { client, state, connected } = connectClient(config, log);
    await connected;
    await until(() => state.listChanged >= 1, 10000, 'the stream to open');
    assert.equal((await client.listTools()).tools.length, 34);

    await bridge.ok('reset_device_transfer_ai_token');
    await until(() => state.errors.some((e) => e === 'Maximum reconnection attempts (2) exceeded.'), 20000,
      'the stream to give up');
    const gets = log.filter((e) => e.method === 'GET').map((e) => e.status);
    assert.deepEqual(gets, [200, 401, 401]);
    // The ended stream brought no further notification.
    assert.equal(state.listChanged, 1);

    await assert.rejects(client.callTool({ name: 'get_ai_access', arguments: {} }),
      (error) => error instanceof StreamableHTTPError && error.code === 401);
    await client.close();

    // The new configuration connects again.
    const fresh = await bridge.clientConfig();
    tokens.push(fresh.headers.Authorization.slice('Bearer '.length));
    assert.notEqual(fresh.headers.Authorization, config.headers.Authorization);
    const again = connectClient(fresh, []);
    await again.connected;
    assert.equal((await again.client.listTools()).tools.length, 34);
    await again.client.close();
  });
});
