// Test support: the content browser's pure logic and the client, from one bundle.
export * from '../src/content/filters';
export * from '../src/content/archiveMonths';
export { createClient } from '../src/client/client';
