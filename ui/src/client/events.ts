// One subscription per event name over the script interface, shared by every view that listens.
import type { ClipboardCollectionSaved, WorkspaceContentAdded } from './types';
import type { EventMessage, Transport, Unlisten } from './transport';
import type { ClipboardCollectionStatus, RecordingHudAction, RecordingHudSnapshot } from './capture';
import type { ShortcutRecordingCaptured } from './shortcuts';
import type { ClipboardToggleFailure, CollectedRecordsPromoted, ContentRecordingInput, ShortcutContext } from './clipboardFlows';
import type { CaptureTrigger } from './captureRoad';
import type { ScrollCaptureSnapshot } from './scrollCapture';
import type { LanClipboardReport, LanHistoryChangeSummary, LanLiveText, LanSyncReceived, LanSyncStatus } from './lan';
import type { DeviceTransferInput, DeviceTransferSettingsView } from './automation';
import type { AiAssistantSettingsView, AssistantStreamEvent } from './aiAssistant';
import type { PrivacyModelStatus } from './privacyModel';
import type { FileDragNotice } from './pathRefs';
import type { PrivacyActivitySnapshot, PrivacyBatchJob, PrivacyManagementChanged } from './privacy';

export interface EventPayloads {
  'workspace-content-added': WorkspaceContentAdded;
  'clipboard-collection-saved': ClipboardCollectionSaved;
  // The serial of the quit request, to be answered with `answerQuitRequest`.
  'application-quit-requested': number;
  'clipboard-collection-status': ClipboardCollectionStatus;
  // The recording HUD's state, sent to every window on each accepted snapshot.
  'screenshot-recording-state': RecordingHudSnapshot;
  // An action chosen in the HUD window, sent to the main window alone.
  'screenshot-recording-action': RecordingHudAction;
  // The merge shortcut was released: a recording starts, or the running one finishes.
  'screenshot-recording-toggle': null;
  // Clipboard content collected for the running recording (main window only).
  'content-recording-input': ContentRecordingInput;
  // A registered shortcut pressed while a recording is active (it reaches the application, not the page).
  'shortcut-recording-captured': ShortcutRecordingCaptured;
  // A screenshot shortcut or button opened a capture session; the main page takes it from here.
  'screenshot-shortcut-triggered': CaptureTrigger;
  // A scrolling capture's session changed; states of one capture are ordered by revision.
  'scroll-capture-state-changed': ScrollCaptureSnapshot;
  // A record brought evidence of an application not listed before.
  'source-applications-changed': null;
  // The pasted-content shortcut was pressed: the page keeps the clipboard's text or image.
  'text-paste-shortcut-triggered': ShortcutContext;
  // The file-reference shortcut was pressed: the page references the clipboard's files.
  'path-reference-shortcut-triggered': ShortcutContext;
  // The main window is being brought back (tray, dock, shortcut): drags and popovers are left.
  'main-window-restoring': null;
  // A drag of files came over the window, left it, or was dropped on it (the window host's word).
  'file-drag': FileDragNotice;
  // Keeping the window on top was switched from the tray: the new state.
  'topmost-changed': boolean;
  // Start at sign-in was switched from the tray: the new state.
  'autostart-changed': boolean;
  // Switching clipboard collection from the tray or its shortcut failed.
  'clipboard-collection-toggle-failed': null;
  // Why the collection shortcut could not switch (sent after the event above).
  'clipboard-collection-shortcut-toggle-failed': ClipboardToggleFailure;
  // Collection was switched from its shortcut or the tray: the new state.
  'clipboard-collection-shortcut-toggled': boolean;
  // Records the collector made were kept by the person; lists holding them read themselves again.
  'clipboard-collection-promoted': CollectedRecordsPromoted;
  // The LAN status changed (the shared record: without the incoming files and the file session).
  'lan-sync-status': LanSyncStatus;
  // Items arrived from a device (sent only while the receive sound is switched on).
  'lan-sync-received': LanSyncReceived;
  // A receive changed the history: the ids of what arrived, was created or archived.
  'lan-sync-history-changed': LanHistoryChangeSummary;
  // Received items were copied to the clipboard: by the room's sync, or by a device transfer.
  'lan-sync-clipboard': LanClipboardReport;
  'lan-transfer-clipboard': LanClipboardReport;
  // The live text this device shows changed.
  'lan-live-text-changed': LanLiveText;
  // The AI-access settings changed (realtime text, the token, the grants): the new view, main window only.
  'device-transfer-settings-changed': DeviceTransferSettingsView;
  // An AI client wrote the transfer editor (filled it, or sent its text): the new input, main window only.
  'device-transfer-input': DeviceTransferInput;
  // The assistant's settings were saved: the new view (never the key), main window only.
  'ai-assistant-settings-changed': AiAssistantSettingsView;
  // A running assistant turn's progress: its start and end, streamed text and reasoning, tool calls
  // and stored steps (main window only).
  'ai-assistant-stream': AssistantStreamEvent;
  // The privacy model's status as last published: a download's start, progress and end (every window).
  'privacy-model-status': PrivacyModelStatus;
  // Records' privacy states changed behind the window (the background scan, a batch job).
  'privacy-management-changed': PrivacyManagementChanged;
  // A batch job's snapshot, on each change of it (every window).
  'privacy-management-batch-changed': PrivacyBatchJob;
  // The running privacy checks, at most a few times a second (every window).
  'privacy-management-activity-changed': PrivacyActivitySnapshot;
  // An AI client changed the library through the automation endpoint (main window only).
  'ai-workspace-changed': null;
  // The AI operation history gained or lost operations or changes (main window only).
  'ai-operation-history-changed': null;
  // Raised by the client itself after a command that changed records succeeded, and for each
  // native event of RECORDS_CHANGED_SOURCES, so lists showing other scopes read themselves again.
  'records-changed': RecordsChanged;
}

export interface RecordsChanged {
  command: string;
}

// Events of the front end alone: never subscribed to over the script interface under their own name.
const LOCAL_EVENTS: ReadonlySet<EventName> = new Set<EventName>(['records-changed']);
export type EventName = keyof EventPayloads;

// Native events that changed records behind the window's back: while anyone listens to
// "records-changed", each of them raises it with its own name as `command`. A privacy check that
// marks or unmarks records changes their tags and how the lists show them.
const RECORDS_CHANGED_SOURCES: readonly EventName[] = ['ai-workspace-changed', 'privacy-management-changed'];

type Handler<E extends EventName> = (payload: EventPayloads[E]) => void;

interface Channel {
  handlers: Set<(payload: never) => void>;
  // Resolves once the native subscription exists; null when it failed.
  subscription: Promise<Unlisten | null>;
  deliver(message: EventMessage): void;
}

export class EventHub {
  readonly #transport: Transport;
  readonly #channels = new Map<EventName, Channel>();
  readonly #onError: (error: unknown) => void;

  constructor(transport: Transport, onError: (error: unknown) => void = () => {}) {
    this.#transport = transport;
    this.#onError = onError;
  }

  #listen(event: string, deliver: (message: EventMessage) => void): Promise<Unlisten | null> {
    return this.#transport.listen(event, deliver).catch((error: unknown) => {
      this.#onError(error);
      return null;
    });
  }

  // One native subscription per source, ended together; null when none could be made.
  async #listenToSources(sources: readonly string[], raise: (source: string) => void): Promise<Unlisten | null> {
    const made = await Promise.all(sources.map((source) => this.#listen(source, () => raise(source))));
    const ends = made.filter((unlisten): unlisten is Unlisten => unlisten !== null);
    if (ends.length === 0) return null;
    return async () => {
      await Promise.all(ends.map((end) => end()));
    };
  }

  // Hands a front-end event to its handlers.
  emit<E extends EventName>(event: E, payload: EventPayloads[E]): void {
    this.#channels.get(event)?.deliver({ event, payload });
  }

  // Resolves once the native subscription of `event` exists (false when it failed or nobody
  // listens): a sender that repeats what was missed is asked only after this.
  async subscribed(event: EventName): Promise<boolean> {
    const channel = this.#channels.get(event);
    if (channel === undefined) return false;
    return (await channel.subscription) !== null || LOCAL_EVENTS.has(event);
  }

  // Adds a handler; the returned function removes it. The native subscription is made for the first
  // handler of an event and ended with the last.
  on<E extends EventName>(event: E, handler: Handler<E>): () => void {
    let channel = this.#channels.get(event);
    if (channel === undefined) {
      const handlers = new Set<(payload: never) => void>();
      const deliver = (message: EventMessage) => {
        for (const h of [...handlers]) {
          try {
            (h as (payload: unknown) => void)(message.payload);
          } catch (error) {
            this.#onError(error);
          }
        }
      };
      const subscription = event === 'records-changed'
        ? this.#listenToSources(RECORDS_CHANGED_SOURCES, (source) => deliver({ event, payload: { command: source } }))
        : LOCAL_EVENTS.has(event)
          ? Promise.resolve(null)
          : this.#listen(event, deliver);
      channel = { handlers, subscription, deliver };
      this.#channels.set(event, channel);
    }
    const own = channel;
    own.handlers.add(handler as (payload: never) => void);
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      own.handlers.delete(handler as (payload: never) => void);
      if (own.handlers.size === 0 && this.#channels.get(event) === own) {
        this.#channels.delete(event);
        void own.subscription.then((unlisten) => unlisten?.().catch((error: unknown) => this.#onError(error)));
      }
    };
  }
}
