// Test support: the pure logic of LAN transfers (drops, progress, the board) with the client and
// the quit risks it works with, in one bundle.
export * from '../src/lan/logic/drops';
export * from '../src/lan/logic/progress';
export { createClient } from '../src/client/client';
export { CommandError } from '../src/client/errors';
export { createQuitRisks } from '../src/quit/useQuitRisk';
