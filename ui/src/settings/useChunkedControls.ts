// Settings controls kept in a chunk of their own: fetched when first wanted and kept for later
// openings (one fetch per chunk, shared by every slot of it); a failed fetch is forgotten, so the
// next showing tries again. A slot given its own loader (tests) never shares it.
import { useEffect, useState, type ComponentType } from 'react';
import { loadView, type ViewName } from '../views/viewLoader';

export type ControlsModule = { default: ComponentType };

const fetched = new Map<ViewName, Promise<ControlsModule>>();

export function useChunkedControls(view: ViewName, wanted: boolean, load?: () => Promise<ControlsModule>) {
  const [Controls, setControls] = useState<ComponentType | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!wanted || Controls !== null) return undefined;
    let live = true;
    const shared = load === undefined;
    const next = (shared ? fetched.get(view) : undefined) ?? (load ?? (() => loadView(view) as unknown as Promise<ControlsModule>))();
    if (shared) fetched.set(view, next);
    setFailed(false);
    next.then((module) => {
      if (live) setControls(() => module.default);
    }, () => {
      if (shared && fetched.get(view) === next) fetched.delete(view);
      if (live) setFailed(true);
    });
    return () => {
      live = false;
    };
  }, [view, wanted, Controls, load]);
  return { Controls, failed };
}
