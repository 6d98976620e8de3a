// The shell's script interface and the error reporter.
export * from '../shell/core.js';
export * from '../shell/reporter.js';
