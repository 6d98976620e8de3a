// Device transfer: the settings view the drawer's sections share (read once, kept fresh from the
// change event and the answers of the commands that change it), the recipients as the member
// picker shows and saves them, and the input an AI client last wrote into the transfer editor.
import type { DeviceTransferInput, DeviceTransferSettingsView, Target } from '../../client/automation';
import { replyOrder } from './statusMerge';
import type { LiveTextMember } from './liveText';

// What the sections show of the settings: the view once known, and the failure of the last read
// while none could be read since.
export interface TransferSettingsSnapshot {
  view: DeviceTransferSettingsView | null;
  error: unknown;
}

export interface TransferSettingsSource {
  read(): Promise<DeviceTransferSettingsView>;
  // Follows the change event; the returned function stops following.
  follow(take: (view: DeviceTransferSettingsView) => void): () => void;
}

// A snapshot the sections of a window share: `start` (follow the event, read) runs when the first
// listener comes, its stop when the last one goes; listeners hear only of a changed snapshot.
abstract class FollowedSnapshot<S> {
  readonly #listeners = new Set<() => void>();
  #unfollow: (() => void) | null = null;
  #current: S;

  protected constructor(initial: S) {
    this.#current = initial;
  }

  readonly snapshot = (): S => this.#current;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    if (this.#unfollow === null) this.#unfollow = this.start();
    return () => {
      this.#listeners.delete(listener);
      if (this.#listeners.size === 0 && this.#unfollow !== null) {
        this.#unfollow();
        this.#unfollow = null;
      }
    };
  };

  // Follows the event and reads; answers the function that stops following.
  protected abstract start(): () => void;
  protected abstract same(a: S, b: S): boolean;

  protected publish(next: S): void {
    if (this.same(this.#current, next)) return;
    this.#current = next;
    for (const listener of [...this.#listeners]) listener();
  }
}

// One view for every section of a window. It reads when its first listener comes and follows the
// event while anyone listens; a read's answer that an event or a command's answer overtook is
// dropped (it is older news), as is one that a later read overtook.
export class TransferSettingsStore extends FollowedSnapshot<TransferSettingsSnapshot> {
  readonly #source: TransferSettingsSource;
  #order = replyOrder();
  // The highest automation version known from elsewhere (an AI client's input carries it).
  #floor = 0;

  constructor(source: TransferSettingsSource) {
    super({ view: null, error: null });
    this.#source = source;
  }

  protected start(): () => void {
    const stop = this.#source.follow((view) => this.push(view));
    void this.refresh();
    return stop;
  }

  protected same(a: TransferSettingsSnapshot, b: TransferSettingsSnapshot): boolean {
    return a.error === b.error && sameView(a.view, b.view);
  }

  // Reads the view again.
  refresh(): Promise<void> {
    const rank = this.#order.sent();
    return this.#source.read().then(
      (view) => {
        if (rank() === 'newest') this.#set({ view, error: null });
      },
      (error: unknown) => {
        if (rank() === 'newest') this.#set({ view: this.snapshot().view, error });
      },
    );
  }

  // A view from the event or from a command's answer: the newest there is.
  push(view: DeviceTransferSettingsView): void {
    this.#order.pushed();
    this.#set({ view, error: null });
  }

  // An AI client's write raised the automation version without a settings event: the view hands
  // back at least that version, so the person's next change is not refused as based on an older one.
  sawAutomationVersion(version: number): void {
    if (version <= this.#floor) return;
    this.#floor = version;
    this.#set(this.snapshot());
  }

  #set(wanted: TransferSettingsSnapshot): void {
    const view = wanted.view !== null && wanted.view.automationVersion < this.#floor
      ? { ...wanted.view, automationVersion: this.#floor }
      : wanted.view;
    this.publish({ view, error: wanted.error });
  }
}

// Equal views by contents: a read that brings nothing new draws nothing again.
function sameView(a: DeviceTransferSettingsView | null, b: DeviceTransferSettingsView | null): boolean {
  if (a === b) return true;
  if (a === null || b === null) return false;
  return JSON.stringify(a) === JSON.stringify(b);
}

export type RecipientsMode = Target['mode'];

// The members the picker shows switched off for a stored target: none for "all"; for "selected",
// every member the list does not name (a device that joined since is not chosen).
export function targetExcluded(target: Target, members: readonly LiveTextMember[]): ReadonlySet<string> {
  if (target.mode === 'all') return new Set();
  const chosen = new Set(target.deviceIds);
  return new Set(members.filter((member) => !chosen.has(member.id)).map((member) => member.id));
}

// The target to store for a choice: "all", or the chosen members in the room's order. Only
// connected devices can be chosen, so a stored id of a device that left is dropped here.
export function choiceTarget(mode: RecipientsMode, members: readonly LiveTextMember[], excluded: ReadonlySet<string>): Target {
  if (mode === 'all') return { mode: 'all' };
  return { mode: 'selected', deviceIds: members.filter((member) => !excluded.has(member.id)).map((member) => member.id) };
}

export function sameTarget(a: Target, b: Target): boolean {
  if (a.mode !== b.mode) return false;
  if (a.mode === 'all' || b.mode === 'all') return true;
  return a.deviceIds.length === b.deviceIds.length && a.deviceIds.every((id, i) => id === b.deviceIds[i]);
}

// The revisions of one session's recipients: each save takes one above every revision seen, read
// or sent, so the native side never keeps an older choice over a newer one.
export class TargetRevisions {
  #session: string | null = null;
  #highest = 0;

  // A revision read for the session (a new session starts from it).
  seen(session: string, revision: number): void {
    if (this.#session !== session) {
      this.#session = session;
      this.#highest = 0;
    }
    this.#highest = Math.max(this.#highest, revision);
  }

  next(session: string): number {
    this.seen(session, 0);
    this.#highest += 1;
    return this.#highest;
  }
}

// The AI-written input as the drawer shows it: the input once known (null when none waits), and
// the failure of the last read while none could be read since.
export interface TransferInputSnapshot {
  input: DeviceTransferInput | null;
  error: unknown;
}

export interface TransferInputSource {
  read(): Promise<DeviceTransferInput | null>;
  // Follows the "device-transfer-input" event; the returned function stops following.
  follow(take: (input: DeviceTransferInput) => void): () => void;
  ack(version: number): Promise<unknown>;
  // Told of every input taken (its version is the native side's automation version then).
  seen(input: DeviceTransferInput): void;
}

// The input an AI client last wrote, one per window. A newer input (higher version) replaces an
// older one whatever order they arrive in; a read answering "none" clears it only when nothing
// newer came since it was sent; an input acknowledged here never comes back from a late read.
export class TransferInputStore extends FollowedSnapshot<TransferInputSnapshot> {
  readonly #source: TransferInputSource;
  #order = replyOrder();
  #acked = 0;

  constructor(source: TransferInputSource) {
    super({ input: null, error: null });
    this.#source = source;
  }

  protected start(): () => void {
    const stop = this.#source.follow((input) => this.push(input));
    void this.refresh();
    return stop;
  }

  protected same(a: TransferInputSnapshot, b: TransferInputSnapshot): boolean {
    return a.error === b.error && JSON.stringify(a.input) === JSON.stringify(b.input);
  }

  // Reads the waiting input again (the drawer does on opening).
  refresh(): Promise<void> {
    const rank = this.#order.sent();
    return this.#source.read().then(
      (input) => {
        const order = rank();
        if (order === 'stale') return;
        if (input === null) {
          if (order === 'newest') this.publish({ input: null, error: null });
          return;
        }
        // Overtaken by an event: only a newer input than it brought counts.
        if (order === 'newest' || this.#newer(input)) this.#take(input);
      },
      (error: unknown) => {
        if (rank() === 'newest') this.publish({ input: this.snapshot().input, error });
      },
    );
  }

  push(input: DeviceTransferInput): void {
    this.#order.pushed();
    if (this.#newer(input)) this.#take(input);
  }

  // Acknowledges the input of `version` (dismissed, or sent by the person): it goes from the
  // window once the native side took the acknowledgement; a newer input stays.
  async acknowledge(version: number): Promise<void> {
    await this.#source.ack(version);
    this.#acked = Math.max(this.#acked, version);
    const shown = this.snapshot().input;
    if (shown !== null && shown.version <= version) this.publish({ input: null, error: null });
  }

  #newer(input: DeviceTransferInput): boolean {
    const shown = this.snapshot().input;
    return shown === null || input.version > shown.version;
  }

  #take(input: DeviceTransferInput): void {
    this.#source.seen(input);
    if (input.version <= this.#acked) return;
    const shown = this.snapshot().input;
    if (shown !== null && input.version < shown.version) return;
    this.publish({ input, error: null });
  }
}

// Where an AI-written input stands: only in the editor (filled, not sent), sent to the devices,
// or its send failed (with the error).
export type TransferInputState = 'editor' | 'sent' | 'failed';
export function transferInputState(input: DeviceTransferInput): TransferInputState {
  if (input.error !== null) return 'failed';
  return input.submitted ? 'sent' : 'editor';
}

// The input's devices by name, in its order; a device the room no longer lists by its id.
export function transferInputDevices(input: DeviceTransferInput, peers: readonly LiveTextMember[]): string[] {
  const names = new Map(peers.map((peer) => [peer.id, peer.name]));
  return input.targets.map((id) => names.get(id) ?? id);
}
