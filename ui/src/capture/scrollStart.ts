// Starts a scrolling capture from the main window and follows it to its end. The state event is
// heard from before the start is asked, so no state between the two is lost; a start that fails
// after its session was already announced (phase selecting) cancels that session by the announced
// capture id, since the native side keeps it otherwise.
import type { ClientCommands } from '../client/client';
import { isActiveScrollPhase, type ScrollCaptureSnapshot, type StartScrollCaptureOptions } from '../client/scrollCapture';

export type ScrollStartClient = Pick<ClientCommands, 'startScrollCapture' | 'cancelScrollCapture'> & {
  events: Pick<ClientCommands['events'], 'on'>;
};

// The state that ends a capture: a result, a cancel, or a failure it cannot go on from.
export const endsScrollCapture = (state: ScrollCaptureSnapshot): boolean =>
  state.phase === 'completed' || state.phase === 'partial' || state.phase === 'cancelled'
  || (state.phase === 'error' && state.error?.recoverable !== true);

export interface FollowedScrollCapture {
  captureId: string;
  // Resolves with the capture's last state.
  done: Promise<ScrollCaptureSnapshot>;
  // Stops following (the page goes away); `done` then never settles.
  stop(): void;
}

// Rejects with the start's failure; `onState` hears every newer state of the started capture.
export async function followScrollCapture(
  client: ScrollStartClient,
  options: StartScrollCaptureOptions,
  onState: (state: ScrollCaptureSnapshot) => void = () => {},
): Promise<FollowedScrollCapture> {
  const latest = new Map<string, ScrollCaptureSnapshot>();
  let announced: ScrollCaptureSnapshot | null = null;
  let ours: string | null = null;
  let settle: ((state: ScrollCaptureSnapshot) => void) | null = null;
  const deliver = (state: ScrollCaptureSnapshot) => {
    onState(state);
    if (endsScrollCapture(state) && settle !== null) {
      const resolve = settle;
      settle = null;
      off();
      resolve(state);
    }
  };
  const off = client.events.on('scroll-capture-state-changed', (state) => {
    if (state === null || typeof state !== 'object' || typeof state.captureId !== 'string' || typeof state.revision !== 'number') return;
    const shown = latest.get(state.captureId);
    if (shown !== undefined && state.revision <= shown.revision) return;
    latest.set(state.captureId, state);
    if (ours === null) {
      if (state.phase === 'selecting') announced = state;
      return;
    }
    if (state.captureId === ours) deliver(state);
  });
  let started;
  try {
    started = await client.startScrollCapture(options);
  } catch (error) {
    off();
    const stuck = announced as ScrollCaptureSnapshot | null;
    if (stuck !== null) {
      const now = latest.get(stuck.captureId) ?? stuck;
      if (isActiveScrollPhase(now.phase)) await client.cancelScrollCapture(now.captureId, now.revision, 'selector').catch(() => {});
    }
    throw error;
  }
  ours = started.captureId;
  const done = new Promise<ScrollCaptureSnapshot>((resolve) => {
    settle = resolve;
  });
  // States of this capture that came before the answer.
  const early = latest.get(ours);
  if (early !== undefined) deliver(early);
  return {
    captureId: ours,
    done,
    stop() {
      settle = null;
      off();
    },
  };
}
