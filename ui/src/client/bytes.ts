// Calls a command whose body is raw bytes (an image), with its arguments in request headers.
import { CommandError } from './errors';
import type { Transport } from './transport';

export type BytesCall = <T>(command: string, body: Uint8Array, headers: Record<string, string>) => Promise<T>;

export function bytesCaller(transport: Pick<Transport, 'invokeBytes'>): BytesCall {
  return async <T>(command: string, body: Uint8Array, headers: Record<string, string>): Promise<T> => {
    if (transport.invokeBytes === undefined) throw new Error(`${command} needs a transport that sends bytes`);
    try {
      return (await transport.invokeBytes(command, body, headers)) as T;
    } catch (error) {
      // As for every command: a failure of the transport stays what it is, an answer becomes a CommandError.
      if (error instanceof Error) throw error;
      throw new CommandError(command, error);
    }
  };
}
