// One subscription per event name over the script interface, shared by every view that listens.
import type { ClipboardCollectionSaved, WorkspaceContentAdded } from './types';
import type { EventMessage, Transport, Unlisten } from './transport';
import type { ClipboardCollectionStatus, RecordingHudAction, RecordingHudSnapshot } from './capture';
import type { ShortcutRecordingCaptured } from './shortcuts';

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
  // A registered shortcut pressed while a recording is active (it reaches the application, not the page).
  'shortcut-recording-captured': ShortcutRecordingCaptured;
  // A record brought evidence of an application not listed before.
  'source-applications-changed': null;
  // Raised by the client itself (no native event exists) after a command that changed records
  // succeeded, so lists showing other scopes read themselves again.
  'records-changed': RecordsChanged;
}

export interface RecordsChanged {
  command: string;
}

// Events of the front end alone: never subscribed to over the script interface.
const LOCAL_EVENTS: ReadonlySet<EventName> = new Set<EventName>(['records-changed']);
export type EventName = keyof EventPayloads;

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

  // Hands a front-end event to its handlers.
  emit<E extends EventName>(event: E, payload: EventPayloads[E]): void {
    this.#channels.get(event)?.deliver({ event, payload });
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
      const subscription = LOCAL_EVENTS.has(event)
        ? Promise.resolve(null)
        : this.#transport.listen(event, deliver).catch((error: unknown) => {
          this.#onError(error);
          return null;
        });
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
