// The typed client, its errors, events and record types: what the views import.
export { createClient, type Client, type ClientCommands } from './client';
export { ClientContext, defaultClient, useClient } from './context';
export { CommandError, describeCommandError, type ErrorDisplay } from './errors';
export { EventHub, type EventName, type EventPayloads } from './events';
export { shellTransport, type EventMessage, type Transport, type Unlisten } from './transport';
export type * from './types';
