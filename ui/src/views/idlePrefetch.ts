// The chunks of what the main window opens on demand (dialogs, drawers), fetched once the window
// has drawn its first rows and then only while it is idle, one at a time, so the first opening of
// each finds its code loaded without the window's start paying for it.

type Task = () => Promise<unknown>;

interface IdleWindow {
  requestAnimationFrame(callback: () => void): number;
  setTimeout(callback: () => void, ms: number): unknown;
  requestIdleCallback?(callback: () => void, options?: { timeout: number }): unknown;
  performance?: { now(): number };
  addEventListener?(type: string, listener: () => void, options?: { capture?: boolean; passive?: boolean }): void;
}

// A task waits until the person has neither scrolled nor typed nor pointed for this long: a chunk's
// compiling is one long task, which would stall a scroll under way.
const CALM_MS = 500;
const ACTIVITY = ['scroll', 'wheel', 'keydown', 'pointerdown', 'pointermove', 'touchstart'];

// Without idle callbacks (WebKitGTK has none), the queue starts a while after the first rows, when
// the window's own start is over, and a task runs after a pause whose timer came on time: one that
// came late found the page busy, and the pause starts again.
const QUIET_MS = 1000;
const PAUSE_MS = 50;
const LATE_MS = 20;
// An idle period comes at the latest this long after it was asked for.
const IDLE_TIMEOUT_MS = 1000;

export interface IdlePrefetch {
  // Queues `task`; the returned function takes it out again if it has not run yet.
  add(task: Task): () => void;
  // The first rows are drawn: the queue starts after the next frame.
  start(): void;
}

export function idlePrefetch(win: IdleWindow): IdlePrefetch {
  const queue: Task[] = [];
  let started = false;
  let running = false;
  const hasIdle = typeof win.requestIdleCallback === 'function';
  const now = () => win.performance?.now() ?? 0;
  let lastActivity = -Infinity;
  const active = () => {
    lastActivity = now();
  };
  for (const type of ACTIVITY) win.addEventListener?.(type, active, { capture: true, passive: true });
  const calm = () => now() - lastActivity >= CALM_MS;
  const idle = (callback: () => void) => {
    const whenCalm = () => {
      if (calm()) callback();
      else win.setTimeout(() => idle(callback), CALM_MS);
    };
    if (hasIdle) {
      win.requestIdleCallback?.(whenCalm, { timeout: IDLE_TIMEOUT_MS });
      return;
    }
    const due = now() + PAUSE_MS;
    win.setTimeout(() => {
      if (now() - due > LATE_MS) idle(callback);
      else whenCalm();
    }, PAUSE_MS);
  };
  const next = () => {
    if (running || !started || queue.length === 0) return;
    running = true;
    idle(() => {
      const task = queue.shift();
      const done = () => {
        running = false;
        next();
      };
      if (task === undefined) {
        done();
        return;
      }
      // A failed fetch is tried again by the opening itself, which reports it.
      let pending: Promise<unknown>;
      try {
        pending = task();
      } catch {
        pending = Promise.resolve();
      }
      pending.then(done, done);
    });
  };
  return {
    add(task) {
      queue.push(task);
      next();
      return () => {
        const at = queue.indexOf(task);
        if (at >= 0) queue.splice(at, 1);
      };
    },
    start() {
      if (started) return;
      // After the frame that shows the first rows has been drawn, not inside it.
      win.requestAnimationFrame(() => win.setTimeout(() => {
        started = true;
        next();
      }, hasIdle ? 0 : QUIET_MS));
    },
  };
}

let shared: IdlePrefetch | null = null;

// The main window's queue.
export function windowPrefetch(): IdlePrefetch {
  shared ??= idlePrefetch(window);
  return shared;
}
