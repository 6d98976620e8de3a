// The title-bar drawers that live in chunks of their own: one fetch of the chunk at a time, and the
// drawer once it has arrived.
import { useCallback, useEffect, useRef, useState, type ComponentType } from 'react';

export type DrawerModule<P> = { default: ComponentType<P> };

// One fetch at a time, kept once it arrived; a failed one may be tried again.
export function useChunkFetch<M>(load: () => Promise<M>): () => Promise<M> {
  const loading = useRef<Promise<M> | null>(null);
  return useCallback(() => {
    if (loading.current === null) {
      const next = load();
      loading.current = next;
      next.catch(() => {
        if (loading.current === next) loading.current = null;
      });
    }
    return loading.current;
  }, [load]);
}

// The drawer once its chunk is here, fetched when first opened (again on the next opening after a
// failed fetch, which closes the drawer).
export function useOpenedDrawer<P>(
  open: boolean,
  close: () => void,
  fetchChunk: () => Promise<DrawerModule<P>>,
): { Drawer: ComponentType<P> | null; failed: boolean } {
  const [Drawer, setDrawer] = useState<ComponentType<P> | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!open || Drawer !== null) return undefined;
    let live = true;
    setFailed(false);
    fetchChunk().then(
      (module) => {
        if (live) setDrawer(() => module.default);
      },
      () => {
        if (!live) return;
        setFailed(true);
        close();
      },
    );
    return () => {
      live = false;
    };
    // `close` is made anew by each render of the opener; the fetch follows the opening alone.
  }, [open, Drawer, fetchChunk]);
  return { Drawer, failed };
}
