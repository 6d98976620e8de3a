// The main window's scrolling captures started from its title bar: the running capture's state
// (ordered by revision) and the start with its permission check. The capture itself takes the
// capture road, as a shortcut's does, so its record is copied and recognised by the same plan.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Client } from '../client/client';
import { isActiveScrollPhase, replacesScrollState, type ScrollCaptureSnapshot } from '../client/scrollCapture';
import { useQuitRisk } from '../quit/useQuitRisk';

export type ScrollNotice =
  | { kind: 'starting' }
  | { kind: 'failed'; error: unknown }
  | { kind: 'permission'; autoScroll: boolean };

type ScrollClient = Pick<Client, 'events' | 'getScrollCapturePermissionState'
  | 'requestScrollCapturePermission' | 'openScrollCapturePermissionSettings'>;

// Starts a scrolling capture on the capture road; resolves once it runs, rejects with the start's failure.
export type ScrollStarter = (autoScroll: boolean) => Promise<void>;

const PERMISSION_KINDS: ReadonlySet<string> = new Set(['permission_denied', 'permission_required']);
const isPermissionRefusal = (error: unknown): boolean => {
  const value = (error as { value?: unknown } | null)?.value;
  const kind = value !== null && typeof value === 'object' ? (value as { kind?: unknown }).kind : undefined;
  return typeof kind === 'string' && PERMISSION_KINDS.has(kind);
};

export function useScrollCapture(client: ScrollClient, starter: ScrollStarter | null) {
  const [state, setState] = useState<ScrollCaptureSnapshot | null>(null);
  const [notice, setNotice] = useState<ScrollNotice | null>(null);
  const [serial, setSerial] = useState(0);
  const live = useRef(true);

  const show = useCallback((next: ScrollNotice | null) => {
    if (!live.current) return;
    setNotice(next);
    setSerial((n) => n + 1);
  }, []);

  useEffect(() => {
    live.current = true;
    const off = client.events.on('scroll-capture-state-changed', (next) => {
      // A payload that is no state is not shown.
      if (!live.current || next === null || typeof next !== 'object' || typeof next.captureId !== 'string' || typeof next.revision !== 'number') return;
      setState((shown) => (replacesScrollState(next, shown) ? next : shown));
    });
    return () => {
      live.current = false;
      off();
    };
  }, [client]);

  const launch = useCallback(async (autoScroll: boolean) => {
    show({ kind: 'starting' });
    try {
      if (starter === null) throw new Error('no capture road on this page');
      await starter(autoScroll);
      show(null);
    } catch (error) {
      show(isPermissionRefusal(error) ? { kind: 'permission', autoScroll } : { kind: 'failed', error });
    }
  }, [starter, show]);

  // Asks for the permission first when the system has not granted it.
  const start = useCallback(async (autoScroll: boolean) => {
    let permission: string = 'granted';
    try {
      permission = await client.getScrollCapturePermissionState();
    } catch {
      // The start itself checks the permission and says why it refuses.
    }
    if (permission !== 'granted') {
      show({ kind: 'permission', autoScroll });
      return;
    }
    await launch(autoScroll);
  }, [client, launch, show]);

  const requestPermission = useCallback(async () => {
    const asked = notice?.kind === 'permission' ? notice.autoScroll : false;
    try {
      const answer = await client.requestScrollCapturePermission();
      if (answer === 'granted') await launch(asked);
    } catch (error) {
      show({ kind: 'failed', error });
    }
  }, [client, launch, notice, show]);

  const openPermissionSettings = useCallback(() => {
    client.openScrollCapturePermissionSettings().catch((error: unknown) => show({ kind: 'failed', error }));
  }, [client, show]);

  const dismiss = useCallback(() => show(null), [show]);
  const running = state !== null && isActiveScrollPhase(state.phase);
  useQuitRisk(running, 'capture-running');

  return {
    state: running ? state : null,
    notice,
    serial,
    dismiss,
    start,
    requestPermission,
    openPermissionSettings,
  };
}
