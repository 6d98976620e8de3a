// Test support: the pure logic of tags and groups, the error display and the client, in one bundle.
export * from '../src/tags/logic';
export * from '../src/groups/logic';
export { describeCommandError, CommandError } from '../src/client/errors';
export { createClient } from '../src/client/client';
