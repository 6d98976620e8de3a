// An idle prefetch queue driven by hand: every frame, timeout and idle callback it asks for waits
// until `run` calls it, so a test decides when the window is idle.
export function manualIdlePrefetch(idlePrefetch) {
  const pending = [];
  const prefetch = idlePrefetch({
    requestAnimationFrame: (callback) => pending.push(callback),
    setTimeout: (callback) => pending.push(callback),
    requestIdleCallback: (callback) => pending.push(callback),
  });
  const run = async () => {
    for (const callback of pending.splice(0)) callback();
    await new Promise((resolve) => setTimeout(resolve, 0));
  };
  return { prefetch, run };
}
