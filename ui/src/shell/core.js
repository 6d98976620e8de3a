// The page's script interface to the native side.
//
// The shell sets window.__TOVALINE_INTERNALS__ = {label, origin} at document start. A command call is
// a POST to origin + "/ipc/" + the percent-encoded command name with the argument object as JSON;
// the reply is 200 with JSON (or bytes), an error 400 with the error value as JSON. Events come back
// as __TOVALINE_INTERNALS__.event(handlerId, {event, id, payload}); the messages of a channel that a
// command streams before its reply come as __TOVALINE_INTERNALS__.channel(channelId, message), the
// channel's id having been sent as the command's argument. Outside the shell the label is "main"
// and every call rejects.
//
// Plug-in commands called from the pages, with their argument objects:
//   "plugin:event|listen"           {event, target: {kind: "Any"} | label, handler: number} -> event id
//   "plugin:event|unlisten"         {event, eventId}
//   "plugin:window|<operation>"     {label}   (minimize, toggle_maximize, is_maximized, is_visible,
//                                              is_minimized, is_focused, hide, show, start_dragging,
//                                              internal_toggle_maximize)
//   "plugin:app|name", "plugin:app|version"   {}
//   "plugin:path|dirname"           {path}

const DEFAULT_ORIGIN = 'tovaline://localhost';

function internals() {
  const g = typeof window === 'undefined' ? globalThis : window;
  let value;
  try {
    value = g.__TOVALINE_INTERNALS__;
  } catch {
    return undefined;
  }
  return value !== null && typeof value === 'object' ? value : undefined;
}

// The label of this page's window; "main" when the page runs outside the shell.
export function currentWindowLabel() {
  const i = internals();
  let label;
  try {
    label = i?.label;
  } catch {
    label = undefined;
  }
  return typeof label === 'string' ? label : 'main';
}

function originOf(i) {
  let origin;
  try {
    origin = i.origin;
  } catch {
    origin = undefined;
  }
  return typeof origin === 'string' && origin !== '' ? origin : DEFAULT_ORIGIN;
}

// Calls a native command; resolves with its JSON result (a Uint8Array for a bytes reply) and rejects
// with the command's error value.
export async function invoke(command, args = {}) {
  const i = internals();
  if (i === undefined) throw new Error(`Command ${command} is not available outside the Tovaline shell`);
  const response = await fetch(`${originOf(i)}/ipc/${encodeURIComponent(command)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args ?? {}),
  });
  return replyOf(response);
}

// Calls a native command whose body is raw bytes (an image to store), with the request headers that
// command reads; answers as `invoke` does.
export async function invokeBytes(command, body, headers = {}) {
  const i = internals();
  if (i === undefined) throw new Error(`Command ${command} is not available outside the Tovaline shell`);
  const response = await fetch(`${originOf(i)}/ipc/${encodeURIComponent(command)}`, {
    method: 'POST',
    // The body's type is always bytes: a caller's own Content-Type, in any case, is dropped.
    headers: { ...Object.fromEntries(Object.entries(headers).filter(([name]) => name.toLowerCase() !== 'content-type')), 'Content-Type': 'application/octet-stream' },
    body,
  });
  return replyOf(response);
}

async function replyOf(response) {
  const type = response.headers.get('Content-Type') ?? '';
  if (!response.ok) {
    const text = await response.text();
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      value = text;
    }
    throw value;
  }
  if (type.startsWith('application/json')) return response.json();
  return new Uint8Array(await response.arrayBuffer());
}

// Event handlers by id; the native side calls __TOVALINE_INTERNALS__.event(id, message).
const handlers = new Map();
let nextHandlerId = 1;

function ensureEventBridge() {
  const i = internals();
  if (i === undefined) return;
  if (typeof i.event === 'function' && i.event.__tovaline === true) return;
  const dispatch = (handlerId, message) => {
    const handler = handlers.get(handlerId);
    if (handler !== undefined) handler(message);
  };
  dispatch.__tovaline = true;
  i.event = dispatch;
}

// Subscribes to a named event; `target` is {kind: "Any"} (default) or a window label. Resolves with
// the unsubscribe function.
export async function listen(event, handler, options = {}) {
  ensureEventBridge();
  const handlerId = nextHandlerId++;
  handlers.set(handlerId, handler);
  const target = options.target ?? { kind: 'Any' };
  let eventId;
  try {
    eventId = await invoke('plugin:event|listen', { event, target, handler: handlerId });
  } catch (error) {
    handlers.delete(handlerId);
    throw error;
  }
  let active = true;
  return async () => {
    if (!active) return;
    active = false;
    handlers.delete(handlerId);
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}

// Channel handlers by id; the native side calls __TOVALINE_INTERNALS__.channel(id, message) for each
// message of the channel whose id a command got as its argument.
const channels = new Map();
let nextChannelId = 1;

function ensureChannelBridge() {
  const i = internals();
  if (i === undefined) return;
  if (typeof i.channel === 'function' && i.channel.__tovaline === true) return;
  const dispatch = (channelId, message) => {
    const handler = channels.get(channelId);
    if (handler !== undefined) handler(message);
  };
  dispatch.__tovaline = true;
  i.channel = dispatch;
}

// A channel for one command call: send `id` as the command's channel argument; `handler` gets each
// message until `close` is called (once the command has answered).
export function channel(handler) {
  ensureChannelBridge();
  const id = nextChannelId++;
  channels.set(id, handler);
  return { id, close: () => { channels.delete(id); } };
}

// The current window and the window operations the pages use.
export function getCurrentWindow() {
  const label = currentWindowLabel();
  const call = (operation) => () => invoke(`plugin:window|${operation}`, { label });
  return {
    label,
    minimize: call('minimize'),
    toggleMaximize: call('toggle_maximize'),
    isMaximized: call('is_maximized'),
    isVisible: call('is_visible'),
    isMinimized: call('is_minimized'),
    isFocused: call('is_focused'),
    hide: call('hide'),
    show: call('show'),
    startDragging: call('start_dragging'),
    listen: (event, handler) => listen(event, handler, { target: label }),
    onResized: (handler) => listen('window-resized', handler, { target: label }),
  };
}

export const appName = () => invoke('plugin:app|name', {});
export const appVersion = () => invoke('plugin:app|version', {});
export const dirname = (path) => invoke('plugin:path|dirname', { path });
