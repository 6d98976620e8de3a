// The main window's scrolling captures started from its title bar: the running capture's state
// (ordered by revision), the start with its permission check, and the one image record each
// finished capture becomes. Captures started by a shortcut take the capture road instead; their
// state is shown here all the same.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Client } from '../client/client';
import { isActiveScrollPhase, replacesScrollState, type ScrollCaptureSnapshot } from '../client/scrollCapture';
import { useQuitRisk } from '../quit/useQuitRisk';
import { newRecordId } from './road';
import { followScrollCapture, type FollowedScrollCapture } from './scrollStart';

export type ScrollNotice =
  | { kind: 'starting' }
  | { kind: 'failed'; error: unknown }
  | { kind: 'permission'; autoScroll: boolean }
  | { kind: 'record_failed'; error: unknown };

type ScrollClient = Pick<Client, 'events' | 'startScrollCapture' | 'cancelScrollCapture' | 'getScrollCapturePermissionState'
  | 'requestScrollCapturePermission' | 'openScrollCapturePermissionSettings' | 'createHistoryRecord'>;

const PERMISSION_KINDS: ReadonlySet<string> = new Set(['permission_denied', 'permission_required']);
const isPermissionRefusal = (error: unknown): boolean => {
  const value = (error as { value?: unknown } | null)?.value;
  const kind = value !== null && typeof value === 'object' ? (value as { kind?: unknown }).kind : undefined;
  return typeof kind === 'string' && PERMISSION_KINDS.has(kind);
};

export function useScrollCapture(client: ScrollClient) {
  const [state, setState] = useState<ScrollCaptureSnapshot | null>(null);
  const [notice, setNotice] = useState<ScrollNotice | null>(null);
  const [serial, setSerial] = useState(0);
  const live = useRef(true);
  const followed = useRef<FollowedScrollCapture | null>(null);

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
      followed.current?.stop();
    };
  }, [client]);

  const keep = useCallback(async (last: ScrollCaptureSnapshot) => {
    // Called once per capture: its end settles once, however often the last state is heard.
    const result = last.result;
    if (result === null) return;
    try {
      const now = Date.now();
      await client.createHistoryRecord({
        id: newRecordId(now), timestamp: now, result: '', imageAssetFilePk: result.assetFilePk, versions: [], tagIds: [],
      });
    } catch (error) {
      show({ kind: 'record_failed', error });
    }
  }, [client, show]);

  const launch = useCallback(async (autoScroll: boolean) => {
    show({ kind: 'starting' });
    try {
      const capture = await followScrollCapture(client, { autoScroll });
      followed.current = capture;
      show(null);
      const last = await capture.done;
      if (followed.current === capture) followed.current = null;
      await keep(last);
    } catch (error) {
      show(isPermissionRefusal(error) ? { kind: 'permission', autoScroll } : { kind: 'failed', error });
    }
  }, [client, keep, show]);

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
