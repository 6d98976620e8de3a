// What the SDK client tests and the clients benchmark share: a `tovaline bridge` in a scratch home
// driven line by line, AI access switched on through the settings command at a free loopback port,
// and the SDK's client classes (re-exported here, where the pinned package resolves).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

export { Client, StreamableHTTPClientTransport };
export { StreamableHTTPError } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
export { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

// Whether a listener can take `port` on 127.0.0.1 now.
function portTakes(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// A port on 127.0.0.1 that was free a moment ago, below the range outgoing connections take their
// local ports from, so that no connection made before the bridge binds it can hold it.
export async function freePort() {
  let firstOutgoing = 32768;
  try {
    firstOutgoing = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || firstOutgoing;
  } catch {
    // Linux's default range.
  }
  const low = 10000;
  for (let attempt = 0; attempt < 500 && firstOutgoing > low + 100; attempt += 1) {
    const port = low + Math.floor(Math.random() * (firstOutgoing - low));
    if (await portTakes(port)) return port;
  }
  throw new Error('no free loopback port below the outgoing connections\' range');
}

// The executable: TOVALINE_EXE (set by CTest), else the build folder's.
export function executable() {
  return process.env.TOVALINE_EXE ?? join(import.meta.dirname, '..', '..', '..', 'build', 'tovaline');
}

// A headless bridge with its own home (or the home of an earlier one, `root`, to start it again).
// `call` sends one command and resolves with its reply line's object ({id, ok} or {id, error});
// `events` collects the event lines.
export class Bridge {
  constructor(root = undefined) {
    this.root = root ?? mkdtempSync(join(tmpdir(), 'tovaline-mcp-'));
    const env = { ...process.env, LANG: 'en_US.UTF-8', LC_ALL: '', LC_MESSAGES: '' };
    // Outside the throw-away keyring (tests/support/keyring_session.sh) the bridge gets a bus that
    // connects nowhere, so it never touches the user's own keyring.
    if (env.TOVA_KEYRING_SESSION_BUS === undefined) {
      env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent/tovaline-tests-have-no-session-bus';
    }
    for (const [name, folder] of [['HOME', 'home'], ['XDG_DATA_HOME', 'data'], ['XDG_STATE_HOME', 'state'],
      ['XDG_CONFIG_HOME', 'config']]) {
      env[name] = join(this.root, folder);
      mkdirSync(env[name], { recursive: true });
    }
    this.child = spawn(executable(), ['bridge'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => this.child.once('exit', (code) => resolve(code)));
    this.events = [];
    this.pending = new Map();
    this.nextId = 0;
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      let value;
      try {
        value = JSON.parse(line);
      } catch {
        return;
      }
      if (value.event !== undefined) {
        this.events.push(value);
      } else if (this.pending.has(value.id)) {
        this.pending.get(value.id)(value);
        this.pending.delete(value.id);
      }
    });
  }

  get pid() {
    return this.child.pid;
  }

  call(cmd, args = {}) {
    const id = ++this.nextId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, resolve);
      this.exited.then((code) => reject(new Error(`bridge ended (${code}) before reply ${id}: ${this.stderr}`)));
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  }

  // The command's `ok` value; a refusal throws with its code.
  async ok(cmd, args = {}) {
    const reply = await this.call(cmd, args);
    if (reply.error !== undefined) throw new Error(`${cmd}: ${JSON.stringify(reply.error)}`);
    return reply.ok;
  }

  // Switches AI access on at a free port and answers the client configuration the main window
  // copies: {url, headers}.
  async enableAiAccess(extra = {}) {
    const port = await freePort();
    await this.ok('configure_device_transfer_ai', { enabled: true, allowedFolders: [], port, ...extra });
    return this.clientConfig();
  }

  async clientConfig() {
    const config = await this.ok('get_device_transfer_ai_config');
    return config.mcpServers.tovaline;
  }

  // Resolves once the endpoint reports that it runs: a bridge started with AI access already on
  // starts its endpoint in the background, after its first replies.
  async endpointRunning(bound = 20000) {
    const started = Date.now();
    while (!(await this.ok('get_device_transfer_settings')).running) {
      if (Date.now() - started > bound) throw new Error('the endpoint never started');
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }

  // Ends the input, waits for the exit, keeps the application log's text in `logText` and
  // removes the home unless `keep`; the exit status.
  async finish({ keep = false } = {}) {
    this.child.stdin.end();
    const code = await this.exited;
    const logs = join(this.root, 'state', 'com.pelkaro.desktop', 'logs');
    this.logText = existsSync(logs) ? readdirSync(logs).map((name) => readFileSync(join(logs, name), 'utf8')).join('') : '';
    if (!keep) rmSync(this.root, { recursive: true, force: true });
    return code;
  }
}

// A fetch that records every request's method, its JSON-RPC method (POST) and the status.
export function recordingFetch(log) {
  return async (url, init = {}) => {
    const entry = { method: init.method ?? 'GET' };
    if (typeof init.body === 'string') {
      try {
        const message = JSON.parse(init.body);
        entry.rpc = message.method;
        entry.params = message.params;
      } catch {
        // not JSON: recorded without its method
      }
    }
    log.push(entry);
    const response = await fetch(url, init);
    entry.status = response.status;
    return response;
  };
}

// Resolves once `predicate()` holds, checking every few milliseconds; rejects after `bound` ms.
export function until(predicate, bound = 20000, what = 'condition') {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const check = () => {
      if (predicate()) return resolve();
      if (Date.now() - started > bound) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(check, 5);
    };
    check();
  });
}

// An SDK client named `name`, connected over the copied client configuration.
export async function connectTools(config, name) {
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(config.url), { requestInit: { headers: config.headers } }));
  return client;
}

// The tool's structured result; a tool error fails the test with its text.
export async function toolOk(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.notEqual(result.isError, true, `${name}: ${result.content?.[0]?.text}`);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent, name);
  return result.structuredContent;
}

// The tool error's text; a success, or a result flagged as an error, fails the test.
export async function toolRefused(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, true, `${name} answered ${JSON.stringify(result.structuredContent)}`);
  assert.equal(result.structuredContent, undefined, `${name} answered a result: ${result.content?.[0]?.text}`);
  return result.content[0].text;
}
