// Live text: what is sent while the person types (debounced, one send at a time, the newest text
// last) and which received text the drawer shows.
import type { LanLiveText } from '../../client/lan';

// The longest text the room passes on, in UTF-8 bytes.
export const LIVE_TEXT_MAX_BYTES = 4_194_304;

// How long typing pauses before the text is sent.
export const LIVE_TEXT_DEBOUNCE_MS = 400;

// One update as the command takes it.
export interface LiveTextSend {
  localPeerId: string;
  text: string;
  targets: string[];
  revision: number;
  manual: boolean;
}

// The UTF-8 length of `text` (what the size rule counts).
export function liveTextBytes(text: string): number {
  return new TextEncoder().encode(text).length;
}

// The text's problem before sending, if any: too long, or nobody to send it to.
export type LiveTextProblem = 'tooLong' | 'noTargets' | null;
export function liveTextProblem(text: string, targets: readonly string[]): LiveTextProblem {
  if (liveTextBytes(text) > LIVE_TEXT_MAX_BYTES) return 'tooLong';
  if (targets.length === 0) return 'noTargets';
  return null;
}

// A member of the room as the live-text panel offers it.
export interface LiveTextMember {
  id: string;
  name: string;
}

// The members the text can go to: every member but this device, in the status' order.
export function liveTextMembers(peers: readonly LiveTextMember[], localPeerId: string | null | undefined): LiveTextMember[] {
  const seen = new Set<string>();
  const out: LiveTextMember[] = [];
  for (const peer of peers) {
    if (peer.id === localPeerId || seen.has(peer.id)) continue;
    seen.add(peer.id);
    out.push(peer);
  }
  return out;
}

// Whether two member lists hold the same devices with the same names in the same order: a status
// read brings a fresh peer list even when nobody joined, left or was renamed.
export function sameMembers(a: readonly LiveTextMember[], b: readonly LiveTextMember[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) {
    if (a[i]!.id !== b[i]!.id || a[i]!.name !== b[i]!.name) return false;
  }
  return true;
}

// One text for a member list's contents, for hooks that compare their keys by value.
export function membersKey(peers: readonly LiveTextMember[]): string {
  return peers.map((p) => `${p.id}\u0000${p.name}`).join('\u0001');
}

// The chosen targets: the members the person did not switch off (a member who joins later is
// chosen until switched off).
export function liveTextTargets(members: readonly LiveTextMember[], excluded: ReadonlySet<string>): string[] {
  return members.filter((member) => !excluded.has(member.id)).map((member) => member.id);
}

// The received text as the drawer keeps it.
export type ReceivedLiveText = LanLiveText;

// The room session a received text belongs to: this device in the room of one coordinator. A new
// room keeps this device's peer id but not its coordinator, and its versions start again, so
// a text of the room before must not outrank them. Null while no room runs.
export function liveTextSession(status: { localPeerId: string | null; coordinatorPeerId: string | null }): string | null {
  if (status.localPeerId === null) return null;
  return `${status.localPeerId}\u0000${status.coordinatorPeerId ?? ''}`;
}

// What the drawer shows after `next` arrived (a read or the change event) while `shown` was
// shown: this device's own echo is not a received text, and an older version never replaces a
// newer one; the same version may bring a changed `historySaved`.
export function nextReceived(shown: ReceivedLiveText | null, next: ReceivedLiveText | null, localPeerId: string | null | undefined): ReceivedLiveText | null {
  if (next === null || next.sourcePeerId === localPeerId) return shown;
  if (shown !== null && next.version < shown.version) return shown;
  return next;
}

// The timers the sender uses (fake ones in tests).
export interface SenderTimers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

// What the sender needs from its owner: the update's fixed parts at the moment of sending, the
// command, and where its outcome goes.
export interface LiveTextSenderHost {
  // Null while no room runs (nothing is sent then).
  session(): { localPeerId: string; targets: string[] } | null;
  send(update: LiveTextSend): Promise<unknown>;
  sent(update: LiveTextSend): void;
  failed(update: LiveTextSend, error: unknown): void;
}

// Sends the typed text: `typed` waits for a pause of LIVE_TEXT_DEBOUNCE_MS, `flush` sends at once
// (manual: past a switched-off realtime rule). One send is in flight at a time; text typed meanwhile
// goes once it answered, so the newest text is the last sent. Each send has a higher revision.
export class LiveTextSender {
  readonly #host: LiveTextSenderHost;
  readonly #timers: SenderTimers;
  #revision = 0;
  #timer: unknown = null;
  #pending: { text: string; manual: boolean } | null = null;
  #inFlight = false;
  #stopped = false;

  constructor(host: LiveTextSenderHost, timers: SenderTimers = globalThis) {
    this.#host = host;
    this.#timers = timers;
  }

  // The last revision handed to the command (0 before the first).
  get revision(): number {
    return this.#revision;
  }

  // Whether a text waits for the pause or for the send in flight.
  get waiting(): boolean {
    return this.#pending !== null;
  }

  typed(text: string): void {
    if (this.#stopped) return;
    this.#pending = { text, manual: this.#pending?.manual === true };
    this.#clearTimer();
    this.#timer = this.#timers.setTimeout(() => {
      this.#timer = null;
      this.#drain();
    }, LIVE_TEXT_DEBOUNCE_MS);
  }

  flush(text: string, manual: boolean): void {
    if (this.#stopped) return;
    this.#clearTimer();
    this.#pending = { text, manual };
    this.#drain();
  }

  // Drops the text waiting to be sent (the editor's text was replaced from elsewhere); later
  // typing is sent as before.
  discard(): void {
    this.#clearTimer();
    this.#pending = null;
  }

  // Nothing more is sent; a send in flight still reports.
  stop(): void {
    this.#stopped = true;
    this.#clearTimer();
    this.#pending = null;
  }

  #clearTimer(): void {
    if (this.#timer !== null) this.#timers.clearTimeout(this.#timer);
    this.#timer = null;
  }

  #drain(): void {
    if (this.#inFlight || this.#pending === null || this.#stopped || this.#timer !== null) return;
    const session = this.#host.session();
    const { text, manual } = this.#pending;
    this.#pending = null;
    if (session === null) return;
    this.#revision += 1;
    const update: LiveTextSend = { localPeerId: session.localPeerId, text, targets: session.targets, revision: this.#revision, manual };
    this.#inFlight = true;
    this.#host.send(update).then(
      () => {
        this.#inFlight = false;
        this.#host.sent(update);
        this.#drain();
      },
      (error: unknown) => {
        this.#inFlight = false;
        this.#host.failed(update, error);
        this.#drain();
      },
    );
  }
}
