// The main window coming back (tray, dock, shortcut) after it was hidden or minimised. What was
// under way when it left (a drag whose mouse release it never saw, a drawer or dialog left open)
// is ended by those who listen here, so the window comes back in a clean state.
import { useEffect, useRef } from 'react';
import { useClient } from '../client/context';

export function useMainWindowRestoring(handler: () => void): void {
  const client = useClient();
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => client.events.on('main-window-restoring', () => current.current()), [client]);
}
