// Puts pending AI changes before the person when a manual edit runs into them: the client asks
// here (see the manual review of client/aiHistory.ts), and the edit is repeated with their ids
// only once the person approved. The question itself is a chunk of its own, fetched when the first
// one is asked; when it cannot be fetched, the question counts as declined and the failure is
// reported.
import { useCallback, useEffect, useRef, useState, type ComponentType } from 'react';
import type { AiEditConflict } from '../client/aiHistory';
import { useClient } from '../client/context';
import { reportAppDiagnostic } from '../shell/reporter.js';
import { loadView } from '../views/viewLoader';
import type { AiReviewDialogProps } from './AiReviewDialog';

export type AiReviewDialogModule = { default: ComponentType<AiReviewDialogProps> };

const loadAiReviewDialog = () => loadView('AiReviewDialog') as unknown as Promise<AiReviewDialogModule>;

interface Question {
  changes: AiEditConflict[];
  answer(approved: boolean): void;
}

export default function AiReviewPrompt({ load = loadAiReviewDialog }: { load?: () => Promise<AiReviewDialogModule> }) {
  const client = useClient();
  const [question, setQuestion] = useState<Question | null>(null);
  const [Dialog, setDialog] = useState<ComponentType<AiReviewDialogProps> | null>(null);
  useEffect(() => {
    client.setAiReviewApprover((_command, changes) => new Promise<boolean>((resolve) => {
      setQuestion((earlier) => {
        // A newer edit's question replaces an unanswered one, which counts as declined.
        earlier?.answer(false);
        return { changes, answer: resolve };
      });
    }));
    return () => client.setAiReviewApprover(null);
  }, [client]);
  const asked = useRef<Question | null>(null);
  asked.current = question;
  const settle = useCallback((approved: boolean) => {
    asked.current?.answer(approved);
    setQuestion(null);
  }, []);
  useEffect(() => {
    if (question === null || Dialog !== null) return undefined;
    let live = true;
    load().then(
      (module) => {
        if (live) setDialog(() => module.default);
      },
      (error: unknown) => {
        reportAppDiagnostic('frontend_render', error);
        if (live) settle(false);
      },
    );
    return () => {
      live = false;
    };
  }, [question, Dialog, load, settle]);
  if (Dialog === null) return null;
  return <Dialog open={question !== null} changes={question?.changes ?? []} onSettle={settle} />;
}
