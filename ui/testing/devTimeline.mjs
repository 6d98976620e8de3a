// Test support: React's development build without its developer-tool timeline.
//
// Where the console has `timeStamp`, React's development build logs every component's render and
// effects to the performance timeline (with a diff of the props that changed), and where it has
// `createTask` it makes a developer-tool task for every element it creates and runs each
// component's work inside it. Both are for a browser's developer tools; under Node nothing reads
// them, and they took several per cent of a component test file's processor time. React reads both
// once, when it loads, so they are taken off the console here, before it does: testing/dom.mjs
// imports this module first, and every page environment is set up through it. (The window's own
// web view has no `createTask` either.)
for (const name of ['timeStamp', 'createTask']) delete console[name];
