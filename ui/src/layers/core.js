// The shell's script interface, the error reporter, the typed client over them and the main
// window's first reads.
export * from '../shell/core.js';
export * from '../shell/reporter.js';
export * from '../client/index';
export * from '../boot/firstReads';
