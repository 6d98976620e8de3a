// The client the views use, handed down through React so tests can give their own.
import { createContext, useContext } from 'react';
import { createClient, type Client } from './client';
import { shellTransport } from './transport';

let shellClient: Client | null = null;
// The client over the shell's script interface, made once per page.
export function defaultClient(): Client {
  shellClient ??= createClient(shellTransport);
  return shellClient;
}

export const ClientContext = createContext<Client | null>(null);

export function useClient(): Client {
  return useContext(ClientContext) ?? defaultClient();
}
