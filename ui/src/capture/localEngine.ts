// The local text recognition engine as the window sees it: its last known state, and a start on
// use. The engine is not loaded when the window opens (it costs memory for as long as it stays
// loaded); the first recognition loads it and every other one that arrives meanwhile waits for
// that same load. The title bar shows the state while it loads, and a failed load can be tried
// again from there.
import type { LocalOcrStatus } from '../client/capture';
import { CommandError } from '../client/errors';

export interface LocalEngineClient {
  localOcrStatus(): Promise<LocalOcrStatus>;
  initializeLocalOcr(): Promise<LocalOcrStatus>;
}

export interface LocalEngine {
  // The last state read or reached; null before the first read.
  status(): LocalOcrStatus | null;
  subscribe(listener: () => void): () => void;
  // Reads the state without loading anything.
  refresh(): Promise<LocalOcrStatus | null>;
  // Resolves once the engine is ready, loading it first when it is not; rejects with the load's
  // error. Callers that arrive during a load share it.
  ensureReady(): Promise<LocalOcrStatus>;
  // Loads again on the person's request (a failed load); shares a load already under way.
  reload(): Promise<LocalOcrStatus>;
}

export function createLocalEngine(client: LocalEngineClient): LocalEngine {
  let current: LocalOcrStatus | null = null;
  let loading: Promise<LocalOcrStatus> | null = null;
  // The newest load, settled or not: a caller whose read overlapped it takes its outcome.
  let latest: Promise<LocalOcrStatus> | null = null;
  // Counts the loads started. A read that began before a load must not put an older state over
  // the load's.
  let generation = 0;
  const listeners = new Set<() => void>();

  const publish = (next: LocalOcrStatus | null) => {
    if (next === current) return;
    current = next;
    for (const listener of [...listeners]) listener();
  };

  const initialize = async (): Promise<LocalOcrStatus> => {
    try {
      const status = await client.initializeLocalOcr();
      // An answer that is not "ready" fails the load as the command's own error would.
      if (status.phase !== 'ready') throw new CommandError('initialize_local_ocr', status.message ?? status.phase);
      publish(status);
      return status;
    } catch (error) {
      // The engine's own account of the failure, when it gives one; a failed load is shown as
      // failed whatever else the engine answers, so it can be tried again.
      const after = await client.localOcrStatus().catch(() => null);
      publish(after !== null && after.phase === 'error'
        ? after
        : { phase: 'error', model: after?.model ?? current?.model ?? '', message: messageOf(error) });
      throw error;
    }
  };

  const load = (): Promise<LocalOcrStatus> => {
    if (loading !== null) return loading;
    generation += 1;
    publish({ phase: 'loading', model: current?.model ?? '' });
    // Cleared before any waiting caller resumes, so a caller that answers a failure with another
    // load starts a new one rather than getting the failed one back.
    const shared = initialize().then(
      (status) => {
        loading = null;
        return status;
      },
      (error: unknown) => {
        loading = null;
        throw error;
      },
    );
    loading = shared;
    latest = shared;
    return shared;
  };

  return {
    status: () => current,
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    async refresh() {
      if (loading !== null) return current;
      const started = generation;
      const status = await client.localOcrStatus();
      if (started === generation && loading === null) publish(status);
      return current;
    },
    async ensureReady() {
      if (loading !== null) return loading;
      const started = generation;
      const status = await client.localOcrStatus().catch(() => null);
      // A load began while the state was read: its outcome is this caller's too.
      if (started !== generation && latest !== null) return latest;
      if (status !== null) publish(status);
      if (status !== null && status.phase === 'ready') return status;
      return load();
    },
    reload: () => load(),
  };
}

function messageOf(error: unknown): string {
  if (error instanceof CommandError) return typeof error.value === 'string' ? error.value : '';
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : '';
}
