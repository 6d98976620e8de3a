// The draft of a text kept in versions, edited against the snapshot it was read from: the snapshot
// read when the record is opened and again on demand (after a refused change, keeping what was
// typed), the draft kept by record while the drawer moves between records, the problem of the last
// command and whether the last save went through.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Client } from '../client/client';
import { useClient } from '../client/context';
import { useErrorText } from './useErrorText';

// What went wrong, and whether it was the stored text changing meanwhile (then it can be read again).
export type DraftProblem = { text: string; stale: boolean };

export interface VersionedDraftSource<Snapshot> {
  recordId: string;
  // Unsaved drafts by record, kept while the drawer moves between records.
  drafts?: Map<string, string> | undefined;
  read(client: Client, recordId: string): Promise<Snapshot>;
  // The stored text that a draft not kept starts from.
  textOf(snapshot: Snapshot): string;
  stale(error: unknown): boolean;
  // A read answered; its snapshot is on screen.
  onRead?(snapshot: Snapshot): void;
  // A read failed and is reported; `live` tells whether the read still counts.
  onReadFailed?(error: unknown, keptDraft: boolean, live: () => boolean): void;
}

export function useVersionedDraft<Snapshot>(source: VersionedDraftSource<Snapshot>) {
  const { recordId, drafts } = source;
  const client = useClient();
  const errorText = useErrorText();
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [draft, setDraft] = useState('');
  const [problem, setProblem] = useState<DraftProblem | null>(null);
  const [saved, setSaved] = useState(false);
  // The reading and wording of the caller's last render, so that a read starts only when the
  // record, the client or the kept drafts change.
  const latest = useRef(source);
  latest.current = source;

  const report = useCallback((error: unknown) => setProblem({ text: errorText(error), stale: latest.current.stale(error) }), [errorText]);

  // Reading the stored state again after a refused change keeps what the user typed.
  const load = useCallback((keepDraft = false) => {
    let live = true;
    setProblem(null);
    latest.current.read(client, recordId).then((next) => {
      if (!live) return;
      setSnapshot(next);
      if (!keepDraft) setDraft(drafts?.get(recordId) ?? latest.current.textOf(next));
      latest.current.onRead?.(next);
    }, (error: unknown) => {
      if (!live) return;
      report(error);
      latest.current.onReadFailed?.(error, keepDraft, () => live);
    });
    return () => {
      live = false;
    };
  }, [client, recordId, report, drafts]);
  useEffect(() => load(), [load]);

  // Typing: the draft is kept for the record until it is saved or given up.
  const edit = (text: string) => {
    setDraft(text);
    setSaved(false);
    drafts?.set(recordId, text);
  };
  // The draft becomes a stored text (the one saved, restored, or gone back to) and is not kept.
  const replaceDraft = (text: string) => {
    setDraft(text);
    drafts?.delete(recordId);
  };

  return { snapshot, setSnapshot, draft, problem, setProblem, saved, setSaved, report, load, edit, replaceDraft };
}
