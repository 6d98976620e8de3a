// The LAN status as the main window's small LAN controls follow it (the title-bar button, "Send to
// devices"): one read on mount and the "lan-sync-status" event, where an event (or a status handed
// in with `take`) is newer than a read that answers after it.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useClient } from '../client/context';
import type { LanSyncStatus } from '../client/lan';

export interface LanRoomStatus {
  // Null until known, and while the read failed and no event came.
  status: LanSyncStatus | null;
  // Takes a status learnt elsewhere (the drawer's own reads) as the newest.
  take(status: LanSyncStatus): void;
}

export function useLanRoomStatus(): LanRoomStatus {
  const client = useClient();
  const [status, setStatus] = useState<LanSyncStatus | null>(null);
  const told = useRef(false);
  const take = useCallback((next: LanSyncStatus) => {
    told.current = true;
    setStatus(next);
  }, []);
  useEffect(() => {
    let live = true;
    const off = client.events.on('lan-sync-status', take);
    client.getLanSyncStatus().then((read) => {
      if (live && !told.current) setStatus(read);
    }, () => undefined);
    return () => {
      live = false;
      off();
    };
  }, [client, take]);
  return { status, take };
}
