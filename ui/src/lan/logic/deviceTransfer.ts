// Device transfer: the settings view the drawer's sections share (read once, kept fresh from the
// change event and the answers of the commands that change it), and the recipients as the member
// picker shows and saves them.
import type { DeviceTransferSettingsView, Target } from '../../client/automation';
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

// One view for every section of a window. It reads when its first listener comes and follows the
// event while anyone listens; a read's answer that an event or a command's answer overtook is
// dropped (it is older news), as is one that a later read overtook.
export class TransferSettingsStore {
  readonly #source: TransferSettingsSource;
  readonly #listeners = new Set<() => void>();
  #order = replyOrder();
  #snapshot: TransferSettingsSnapshot = { view: null, error: null };
  #unfollow: (() => void) | null = null;

  constructor(source: TransferSettingsSource) {
    this.#source = source;
  }

  readonly snapshot = (): TransferSettingsSnapshot => this.#snapshot;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    if (this.#unfollow === null) {
      this.#unfollow = this.#source.follow((view) => this.push(view));
      this.refresh();
    }
    return () => {
      this.#listeners.delete(listener);
      if (this.#listeners.size === 0 && this.#unfollow !== null) {
        this.#unfollow();
        this.#unfollow = null;
      }
    };
  };

  // Reads the view again.
  refresh(): Promise<void> {
    const rank = this.#order.sent();
    return this.#source.read().then(
      (view) => {
        if (rank() === 'newest') this.#set({ view, error: null });
      },
      (error: unknown) => {
        if (rank() === 'newest') this.#set({ view: this.#snapshot.view, error });
      },
    );
  }

  // A view from the event or from a command's answer: the newest there is.
  push(view: DeviceTransferSettingsView): void {
    this.#order.pushed();
    this.#set({ view, error: null });
  }

  #set(next: TransferSettingsSnapshot): void {
    const before = this.#snapshot;
    if (before.error === next.error && sameView(before.view, next.view)) return;
    this.#snapshot = next;
    for (const listener of [...this.#listeners]) listener();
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
