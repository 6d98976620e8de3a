// How long the main window's first frame waits for its first reads.
import { useEffect, useState } from 'react';

// True once `ready`, or once `waitMs` have passed since the first render, whichever comes first.
// The wait ends only for a window still waiting: for one already drawn, its end would render the
// whole window again for nothing, while it is still starting.
export function useFirstFrameWait(ready: boolean, waitMs: number): boolean {
  const [waited, setWaited] = useState(false);
  const drawn = ready || waited;
  useEffect(() => {
    if (drawn) return undefined;
    const timer = setTimeout(() => setWaited(true), waitMs);
    return () => clearTimeout(timer);
  }, [drawn, waitMs]);
  return drawn;
}
