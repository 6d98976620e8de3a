// The shell's script interface, the error reporter and the typed client over them.
export * from '../shell/core.js';
export * from '../shell/reporter.js';
export * from '../client/index';
