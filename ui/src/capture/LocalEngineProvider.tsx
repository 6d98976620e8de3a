// One local engine state per page: the title bar, the capture road, the picked-image button, the
// drawer and the recognition of collected images all start and read the same engine.
import { createContext, useContext, useMemo, useSyncExternalStore, type ReactNode } from 'react';
import type { LocalOcrStatus } from '../client/capture';
import { useClient } from '../client/context';
import { createLocalEngine, type LocalEngine } from './localEngine';

const LocalEngineContext = createContext<LocalEngine | null>(null);

export function LocalEngineProvider({ children }: { children: ReactNode }) {
  const client = useClient();
  const engine = useMemo(() => createLocalEngine(client), [client]);
  return <LocalEngineContext.Provider value={engine}>{children}</LocalEngineContext.Provider>;
}

const noEngine = () => () => {};

// The page's engine (null outside the provider) and its last known state.
export function useLocalEngine(): { engine: LocalEngine | null; status: LocalOcrStatus | null } {
  const engine = useContext(LocalEngineContext);
  const subscribe = useMemo(() => (engine === null ? noEngine : (listener: () => void) => engine.subscribe(listener)), [engine]);
  const status = useSyncExternalStore(subscribe, () => (engine === null ? null : engine.status()));
  return { engine, status };
}
