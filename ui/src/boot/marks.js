// The steps of the main window's start as performance marks ("tovaline:<step>"), which the
// benchmarks read from the page: boot (the entry runs), first-reads (the settings and the first
// page answered), first-frame (the entry's picture of the window is on screen), page-loaded (the
// page module and its chunks are evaluated), render (the page is handed to React), page-drawn (its
// first commit, which takes the picture away). The build marks each chunk's evaluation too
// ("tovaline:chunk:<name>" and "tovaline:chunk-end:<name>").
export function mark(step) {
  globalThis.performance?.mark?.(`tovaline:${step}`);
}
