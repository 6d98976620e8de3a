// What would be lost if the application quit now: unsaved edits and work still running. The quit
// guard asks the main window before it exits; the window answers "busy" while anything is held
// here, with a sentence naming what, so the guard can warn the person instead of dropping their
// work.
import { useEffect } from 'react';
import type { TextKey, Texts } from '../i18n/catalog';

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

// What each risk is called in the sentence that names them.
const RISK_NAMES: Readonly<Record<QuitRiskReason, TextKey>> = {
  'unsaved-text': 'quit_task_unsaved_text',
  'unsaved-note': 'quit_task_unsaved_note',
  'unsaved-annotation': 'quit_task_unsaved_annotation',
  'unsaved-snippet': 'quit_task_unsaved_snippet',
  'unsaved-settings': 'quit_task_unsaved_settings',
  'export-running': 'quit_task_export_running',
  'data-folder-move': 'quit_task_data_folder_move',
  'capture-running': 'quit_task_capture_running',
  'recording-running': 'quit_task_recording_running',
  'lan-file-stream': 'quit_task_lan_file_stream',
};

// The sentence naming the risks held, each kind once in the order first taken; null for none.
export function quitRiskDetail(reasons: readonly string[], texts: Texts): string | null {
  const names: string[] = [];
  for (const reason of new Set(reasons)) {
    const key = RISK_NAMES[reason as QuitRiskReason] as TextKey | undefined;
    if (key !== undefined) names.push(texts.t(key));
  }
  return names.length === 0 ? null : texts.tf('quit_tasks_named', { tasks: names.join(texts.t('quit_task_separator')) });
}

interface QuitRequestSource {
  events: { on(event: 'application-quit-requested', handler: (serial: number) => void): () => void };
  answerQuitRequest(serial: number, busy: boolean, detail: string | null): Promise<unknown>;
}

// Answers every quit request with whether anything is held at that moment, and what, in the
// language of `texts()` then. Returns the unsubscription.
export function answerQuitRequests(client: QuitRequestSource, risks: QuitRisks, report: (error: unknown) => void, texts?: () => Texts): () => void {
  return client.events.on('application-quit-requested', (serial) => {
    const busy = risks.busy();
    const detail = busy && texts !== undefined ? quitRiskDetail(risks.reasons(), texts()) : null;
    client.answerQuitRequest(serial, busy, detail).catch(report);
  });
}
