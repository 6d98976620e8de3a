// When new records make a list read its first page again: which events concern which list, and a
// scheduler that folds a burst of events into one refresh and never runs two at once.
import type { RecordKind } from '../client/types';
import type { EventName, EventPayloads } from '../client/events';

const WORKSPACE_KIND: Readonly<Record<string, RecordKind>> = Object.freeze({ image: 'ocr', paste: 'paste', path: 'path_ref' });

export function eventConcerns<E extends EventName>(kind: RecordKind, event: E, payload: EventPayloads[E]): boolean {
  if (event === 'clipboard-collection-saved') {
    const saved = payload as EventPayloads['clipboard-collection-saved'];
    return saved.kind === kind && saved.count > 0;
  }
  const added = payload as EventPayloads['workspace-content-added'];
  // Records received from a paired device can be of any kind.
  if (added.workspace === 'transfer') return true;
  return WORKSPACE_KIND[added.workspace] === kind;
}

export interface Timers {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class RefreshScheduler {
  readonly #run: () => Promise<void>;
  readonly #delay: number;
  readonly #timers: Timers;
  #timer: unknown = null;
  #running = false;
  #again = false;
  #stopped = false;

  constructor(run: () => Promise<void>, delayMs = 150, timers: Timers = realTimers) {
    this.#run = run;
    this.#delay = delayMs;
    this.#timers = timers;
  }

  // Asks for a refresh: it runs once the events have paused for the delay, or after the running one.
  request(): void {
    if (this.#stopped) return;
    if (this.#running) {
      this.#again = true;
      return;
    }
    if (this.#timer !== null) this.#timers.clear(this.#timer);
    this.#timer = this.#timers.set(() => {
      this.#timer = null;
      void this.#start();
    }, this.#delay);
  }

  stop(): void {
    this.#stopped = true;
    if (this.#timer !== null) this.#timers.clear(this.#timer);
    this.#timer = null;
  }

  async #start(): Promise<void> {
    this.#running = true;
    try {
      await this.#run();
    } catch {
      // The refresh reports its own failures; a later event tries again.
    } finally {
      this.#running = false;
    }
    if (this.#again && !this.#stopped) {
      this.#again = false;
      this.request();
    }
  }
}
