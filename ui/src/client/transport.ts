// What the typed client needs from the script interface: calling a command and subscribing to an
// event. The shell's interface is the default; tests hand in their own.
import { channel as shellChannel, invoke as shellInvoke, invokeBytes as shellInvokeBytes, listen as shellListen } from '../shell/core.js';

export interface EventMessage<P = unknown> {
  event: string;
  id?: number;
  payload: P;
}

export type Unlisten = () => Promise<void>;

// A channel a command streams messages over before its reply: `id` goes into the command's
// arguments; `close` stops the handler once the command has answered.
export interface CommandChannel {
  id: number;
  close(): void;
}

// A channel message as the object it carries: the object itself, or the one its JSON text holds;
// null for anything else.
export function channelObjectOf(message: unknown): Record<string, unknown> | null {
  let value = message;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? value as Record<string, unknown> : null;
}

export interface Transport {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: EventMessage) => void): Promise<Unlisten>;
  // Calls a command that takes raw bytes as its body, with request headers of its own.
  invokeBytes?(command: string, body: Uint8Array, headers: Record<string, string>): Promise<unknown>;
  // Opens a channel whose messages go to `handler`.
  channel?(handler: (message: unknown) => void): CommandChannel;
}

export const shellTransport: Transport = {
  invoke: (command, args) => shellInvoke(command, args) as Promise<unknown>,
  listen: (event, handler) => shellListen(event, handler) as Promise<Unlisten>,
  invokeBytes: (command, body, headers) => shellInvokeBytes(command, body, headers) as Promise<unknown>,
  channel: (handler) => shellChannel(handler) as CommandChannel,
};
