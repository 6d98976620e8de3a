// Runs the recognition of image records for the main page: one queue per page load, fed by the
// images the clipboard collector saves and the images LAN sync brings (each when the settings ask
// for it), and by the person's "Recognise text". The shortcut flows, the drawer and its menu reach the queue through the hooks
// below; the window shows a batch's failures with `RecognitionNotice`.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useSyncExternalStore, type ReactNode } from 'react';
import { useClient } from '../client/context';
import type { AppSettings, HistoryRecordDto } from '../client/types';
import { describeCommandError } from '../client/errors';
import { useTexts } from '../i18n/catalog';
import { reportAppDiagnostic } from '../shell/reporter.js';
import InlineNotice, { type NoticeModel } from '../views/InlineNotice';
import { useLocalEngine } from './LocalEngineProvider';
import { createLocalEngine } from './localEngine';
import {
  collectedImageIds,
  createRecognitionQueue,
  receivedImageIds,
  recognisesCollected,
  recognisesReceived,
  type RecognitionOutcome,
  type RecognitionPhase,
  type RecognitionQueue,
  type RecognitionView,
} from './recognitionQueue';

interface RecognitionContextValue {
  queue: RecognitionQueue;
  // Queues images kept from the clipboard, when the settings have them recognised.
  collected(recordIds: readonly string[]): void;
  // Queues images received from another device, when the settings have them recognised.
  received(recordIds: readonly string[]): void;
}

const RecognitionContext = createContext<RecognitionContextValue | null>(null);

export function RecognitionQueueProvider({ settings, children }: { settings: AppSettings | null; children: ReactNode }) {
  const client = useClient();
  const { engine: shared } = useLocalEngine();
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  // Outside the page's engine provider (a view shown on its own) the queue loads an engine of its own.
  const engine = useMemo(() => shared ?? createLocalEngine(client), [shared, client]);
  const value = useMemo<RecognitionContextValue>(() => {
    const queue = createRecognitionQueue(client, engine, {
      settings: () => settingsRef.current,
      report: (operation, error) => reportAppDiagnostic(operation, error),
    });
    return {
      queue,
      collected: (recordIds) => {
        if (recordIds.length > 0 && recognisesCollected(settingsRef.current)) queue.enqueue(recordIds, 'collected');
      },
      received: (recordIds) => {
        if (recordIds.length > 0 && recognisesReceived(settingsRef.current)) queue.enqueue(recordIds, 'received');
      },
    };
  }, [client, engine]);

  useEffect(() => {
    const offs = [
      client.events.on('clipboard-collection-saved', (saved) => value.collected(collectedImageIds(saved))),
      client.events.on('lan-sync-history-changed', (summary) => value.received(receivedImageIds(summary))),
    ];
    return () => {
      for (const off of offs) off();
      value.queue.stop();
    };
  }, [client, value]);

  return <RecognitionContext.Provider value={value}>{children}</RecognitionContext.Provider>;
}

// The page's queue; null outside the provider.
export function useRecognitionQueue(): RecognitionContextValue | null {
  return useContext(RecognitionContext);
}

const NO_VIEW: RecognitionView = { jobs: new Map(), outcomes: new Map(), notice: null };
const noQueue = () => () => {};

export function useRecognitionView(): RecognitionView {
  const context = useContext(RecognitionContext);
  const queue = context?.queue ?? null;
  const subscribe = useMemo(() => (queue === null ? noQueue : (listener: () => void) => queue.subscribe(listener)), [queue]);
  return useSyncExternalStore(subscribe, () => (queue === null ? NO_VIEW : queue.view()));
}

export interface RecordRecognition {
  // Null: the record is not queued or running.
  phase: RecognitionPhase | null;
  // How its last run ended when it stored nothing.
  outcome: RecognitionOutcome | null;
  start(): void;
  cancel(): Promise<void>;
}

// One record's recognition, for the drawer and its menu; null outside the provider.
export function useRecordRecognition(recordId: string): RecordRecognition | null {
  const context = useContext(RecognitionContext);
  const view = useRecognitionView();
  const queue = context?.queue ?? null;
  const start = useCallback(() => queue?.enqueue([recordId], 'person'), [queue, recordId]);
  const cancel = useCallback(() => queue?.cancel(recordId) ?? Promise.resolve(), [queue, recordId]);
  if (queue === null) return null;
  return { phase: view.jobs.get(recordId) ?? null, outcome: view.outcomes.get(recordId) ?? null, start, cancel };
}

// Calls `listener` with every record whose recognised text was stored.
export function useRecognisedRecords(listener: (record: HistoryRecordDto) => void): void {
  const context = useContext(RecognitionContext);
  const queue = context?.queue ?? null;
  const listenerRef = useRef(listener);
  listenerRef.current = listener;
  useEffect(() => (queue === null ? undefined : queue.onRecognised((record) => listenerRef.current(record))), [queue]);
}

// The one notice of a batch of collected or received images that kept no text.
export function RecognitionNotice() {
  const context = useContext(RecognitionContext);
  const view = useRecognitionView();
  const { t, tf } = useTexts();
  const shown = view.notice;
  const model = useMemo<NoticeModel | null>(() => {
    if (shown === null) return null;
    const described = describeCommandError(shown.error);
    const error = described.kind === 'text' ? described.text : t(described.key);
    const key = shown.received ? 'recognition_notice_failed_images' : 'recognition_notice_failed';
    return { serial: shown.serial, tone: 'error', text: tf(key, { count: shown.count, error }) };
  }, [shown, t, tf]);
  const close = useCallback(() => context?.queue.dismissNotice(), [context]);
  if (model === null) return null;
  return (
    <div className="shortcut-notice recognition-notice">
      <InlineNotice notice={model} onClose={close} />
    </div>
  );
}
