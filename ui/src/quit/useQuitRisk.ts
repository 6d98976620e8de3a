// What would be lost if the application quit now: unsaved edits and work still running. The quit
// guard asks the main window before it exits; the window answers "busy" while anything is held
// here, so the guard can warn the person instead of dropping their work.
import { useEffect } from 'react';

export type QuitRiskReason = 'unsaved-text' | 'unsaved-note' | 'unsaved-annotation' | 'unsaved-snippet' | 'unsaved-settings' | 'export-running' | 'data-folder-move' | 'capture-running' | 'recording-running' | 'lan-file-stream';

export interface QuitRisks {
  // Holds one risk until the returned release is called (once; later calls do nothing).
  hold(reason: QuitRiskReason): () => void;
  busy(): boolean;
  // The reasons held now, one per holder, in the order they were taken.
  reasons(): QuitRiskReason[];
}

export function createQuitRisks(): QuitRisks {
  const held = new Map<number, QuitRiskReason>();
  let next = 1;
  return {
    hold(reason) {
      const id = next++;
      held.set(id, reason);
      return () => {
        held.delete(id);
      };
    },
    busy: () => held.size > 0,
    reasons: () => [...held.values()],
  };
}

// The window's one set of risks.
export const quitRisks: QuitRisks = createQuitRisks();

// Holds `reason` while `active` is true and the component is mounted.
export function useQuitRisk(active: boolean, reason: QuitRiskReason, risks: QuitRisks = quitRisks): void {
  useEffect(() => {
    if (!active) return undefined;
    return risks.hold(reason);
  }, [active, reason, risks]);
}

interface QuitRequestSource {
  events: { on(event: 'application-quit-requested', handler: (serial: number) => void): () => void };
  answerQuitRequest(serial: number, busy: boolean): Promise<unknown>;
}

// Answers every quit request with whether anything is held at that moment. Returns the
// unsubscription.
export function answerQuitRequests(client: QuitRequestSource, risks: QuitRisks, report: (error: unknown) => void): () => void {
  return client.events.on('application-quit-requested', (serial) => {
    client.answerQuitRequest(serial, risks.busy()).catch(report);
  });
}
