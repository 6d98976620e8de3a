// Following the files and records this device sends: request ids, the figures a transfer's
// progress shows, and the board of transfers that polls them while they run. The board outlives
// the drawer (one per client), so a send started from a record's menu, or a drawer closed during
// a send, still ends with its dropped file discarded.
import type { LanFileTransferProgress, LanSyncStatus, LanTransferRecord, LanTransferTarget, PeerInfo } from '../../client/lan';
import { quitRisks, type QuitRisks } from '../../quit/useQuitRisk';
import { DropStopped, streamDroppedFile, type DropStreamApi, type DroppedBlob } from './drops';

// Whether this device is in a running room it can send from.
export function roomRunning(status: LanSyncStatus): boolean {
  return (status.state === 'hosting' || status.state === 'connected') && status.localPeerId !== null;
}

// The members a send can go to: the room's devices but this one, in the room's order.
export function otherMembers(status: LanSyncStatus): PeerInfo[] {
  if (!roomRunning(status)) return [];
  return status.peers.filter((peer) => peer.id !== status.localPeerId);
}

// The members chosen: all of them but those the person unticked, so a device that joins later is
// chosen too.
export function chosenTargets(members: readonly PeerInfo[], unticked: ReadonlySet<string>): PeerInfo[] {
  return members.filter((peer) => !unticked.has(peer.id));
}

// The progress reply's phases that never change again.
export const FINAL_TRANSFER_PHASES: readonly string[] = ['complete', 'cancelled', 'failed'];

export const isFinalPhase = (phase: string): boolean => FINAL_TRANSFER_PHASES.includes(phase);

// What one transfer shows: its stage, the bytes of that stage against their total, and how many
// targets have the whole file.
export interface TransferTotals {
  stage: 'preparing' | 'uploading' | 'delivering' | 'complete' | 'cancelled' | 'failed';
  done: number;
  total: number;
  // 0 to 100, whole; 100 only once every byte of the stage is there.
  percent: number;
  targetsDone: number;
  targetsTotal: number;
}

const STAGE_OF_PHASE: Readonly<Record<string, TransferTotals['stage']>> = {
  preparing: 'preparing',
  // A member uploads the prepared file to the host before the host hands it on.
  sending: 'uploading',
  receiving: 'delivering',
  complete: 'complete',
  cancelled: 'cancelled',
  failed: 'failed',
};

// The figures of one progress reply. Preparing counts the prepared bytes, uploading the bytes the
// host has, delivering (and the final phases, as far as they got) every target's bytes against the
// file's size times the targets.
export function transferTotals(progress: LanFileTransferProgress): TransferTotals {
  const stage = STAGE_OF_PHASE[progress.phase] ?? 'preparing';
  const size = Math.max(0, progress.size);
  const receipts = progress.receipts;
  const targetsDone = receipts.filter((r) => r.complete).length;
  let done: number;
  let total: number;
  if (stage === 'preparing') {
    done = progress.preparedBytes;
    total = size;
  } else if (stage === 'uploading') {
    done = progress.uploadedBytes;
    total = size;
  } else {
    // A target that has the whole file counts its size, whatever count it last reported.
    done = receipts.reduce((sum, r) => sum + (r.complete ? size : Math.min(Math.max(0, r.bytes), size)), 0);
    total = size * receipts.length;
  }
  done = Math.min(Math.max(0, done), total);
  let percent = total > 0 ? Math.floor((done * 100) / total) : 0;
  if (stage === 'complete') {
    percent = 100;
    done = total;
  }
  return { stage, done, total, percent, targetsDone, targetsTotal: receipts.length };
}

// A fresh request id (letters, digits and '-', at most 64 characters): one per send.
export function newRequestId(random: (bytes: Uint8Array<ArrayBuffer>) => Uint8Array = (bytes) => crypto.getRandomValues(bytes)): string {
  const bytes = random(new Uint8Array(16));
  return `lan-${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

// What the board needs of the client.
export interface TransferApi extends DropStreamApi {
  transferLanRecord(target: LanTransferTarget, record: LanTransferRecord): Promise<unknown>;
  transferLanPath(target: LanTransferTarget, path: string): Promise<unknown>;
  getLanFileTransferProgress(localPeerId: string, requestId: string): Promise<LanFileTransferProgress | null>;
  setLanFileTransferPaused(localPeerId: string, requestId: string, paused: boolean): Promise<unknown>;
  cancelLanFileTransfer(localPeerId: string, requestId: string): Promise<unknown>;
}

// streaming: a dropped file goes into the back end (or waits for the stream before it);
// sending: the send command runs; following: it answered, the progress is read until final; done.
export type TransferStep = 'streaming' | 'sending' | 'following' | 'done';

export interface TransferEntry {
  readonly requestId: string;
  readonly localPeerId: string;
  readonly source: 'file' | 'drop' | 'record';
  readonly name: string;
  // Null when not known before the progress tells it (a record).
  readonly size: number | null;
  readonly targets: readonly PeerInfo[];
  readonly step: TransferStep;
  // Bytes of a dropped file streamed in so far.
  readonly streamed: number;
  readonly progress: LanFileTransferProgress | null;
  // The failure of the stream or the send as it was answered; null when none.
  readonly error: unknown;
  // The person stopped a dropped file before it was sent.
  readonly stopped: boolean;
  // A pause, resume or cancel is on its way.
  readonly busy: boolean;
}

// How a finished entry ended.
export type TransferOutcome = 'delivered' | 'sent' | 'cancelled' | 'failed';

export function transferOutcome(entry: TransferEntry): TransferOutcome | null {
  if (entry.step !== 'done') return null;
  const phase = entry.progress?.phase;
  if (entry.stopped || phase === 'cancelled') return 'cancelled';
  if (phase === 'complete') return 'delivered';
  if (phase === 'failed' || entry.error !== null) return 'failed';
  // The send answered and nothing is followed by its id: a record that went as it is.
  return 'sent';
}

// Whether a pause, resume or cancel of the entry means anything now.
export function controllable(entry: TransferEntry): boolean {
  if (entry.step === 'done' || entry.step === 'streaming') return false;
  return entry.progress === null || !isFinalPhase(entry.progress.phase);
}

export interface TransferBoardOptions {
  // How often the running transfers are read.
  pollMs?: number;
  risks?: QuitRisks;
}

type Patch = Partial<Omit<TransferEntry, 'requestId' | 'localPeerId' | 'source'>>;

export class TransferBoard {
  private list: readonly TransferEntry[] = [];
  private readonly listeners = new Set<() => void>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly reading = new Map<string, { again: boolean }>();
  private readonly stops = new Set<string>();
  // What runs once an entry is done (the discard of its dropped file).
  private readonly finals = new Map<string, () => void>();
  // Dropped files stream one at a time, in the order they were dropped.
  private streams: Promise<void> = Promise.resolve();
  private readonly pollMs: number;
  private readonly risks: QuitRisks;

  constructor(private readonly api: TransferApi, options: TransferBoardOptions = {}) {
    this.pollMs = options.pollMs ?? 1000;
    this.risks = options.risks ?? quitRisks;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  // Newest first; a new array whenever anything changed.
  entries = (): readonly TransferEntry[] => this.list;

  // Dropped files the back end holds or will hold for entries not yet done.
  pendingDrops(): number {
    return this.list.filter((e) => e.source === 'drop' && e.step !== 'done').length;
  }

  sendRecord(localPeerId: string, record: LanTransferRecord, name: string, targets: readonly PeerInfo[]): string {
    const entry = this.add({ localPeerId, source: 'record', name, size: null, targets, step: 'sending' });
    this.run(entry, () => this.api.transferLanRecord(this.target(entry), record));
    return entry.requestId;
  }

  sendPath(localPeerId: string, path: string, name: string, size: number | null, targets: readonly PeerInfo[]): string {
    const entry = this.add({ localPeerId, source: 'file', name, size, targets, step: 'sending' });
    this.run(entry, () => this.api.transferLanPath(this.target(entry), path));
    return entry.requestId;
  }

  // Streams the file (after the streams dropped before it), then sends what the back end wrote;
  // the quit guard warns from the drop until the stream ended.
  sendDropped(localPeerId: string, file: DroppedBlob, targets: readonly PeerInfo[]): string {
    const entry = this.add({ localPeerId, source: 'drop', name: file.name, size: file.size, targets, step: 'streaming' });
    const id = entry.requestId;
    const release = this.risks.hold('lan-file-stream');
    this.streams = this.streams.then(async () => {
      try {
        const { dropId, path } = await streamDroppedFile(this.api, localPeerId, file,
          (streamed) => this.patch(id, { streamed }), () => this.stops.has(id));
        release();
        this.finals.set(id, () => {
          this.api.discardLanDroppedFile(localPeerId, dropId).catch(() => undefined);
        });
        this.patch(id, { step: 'sending' });
        this.run(this.find(id)!, () => this.api.transferLanPath(this.target(entry), path));
      } catch (error) {
        release();
        const stopped = error instanceof DropStopped;
        this.patch(id, { step: 'done', stopped, error: stopped ? null : error });
      }
    });
    return id;
  }

  // Asks the back end, then reads the progress again; rejects with the command's failure.
  async pause(requestId: string, paused: boolean): Promise<void> {
    const entry = this.find(requestId);
    if (entry === undefined || !controllable(entry)) return;
    await this.control(entry, () => this.api.setLanFileTransferPaused(entry.localPeerId, requestId, paused));
  }

  // A dropped file still streaming stops before its next chunk; a send is cancelled by the back end.
  async cancel(requestId: string): Promise<void> {
    const entry = this.find(requestId);
    if (entry === undefined || entry.step === 'done') return;
    if (entry.step === 'streaming') {
      this.stops.add(requestId);
      this.patch(requestId, { busy: true });
      return;
    }
    await this.control(entry, () => this.api.cancelLanFileTransfer(entry.localPeerId, requestId));
  }

  // Takes a finished entry off the list.
  dismiss(requestId: string): void {
    if (this.find(requestId)?.step !== 'done') return;
    this.list = this.list.filter((e) => e.requestId !== requestId);
    this.notify();
  }

  private async control(entry: TransferEntry, ask: () => Promise<unknown>): Promise<void> {
    this.patch(entry.requestId, { busy: true });
    try {
      await ask();
    } finally {
      this.patch(entry.requestId, { busy: false });
      this.read(entry.requestId);
    }
  }

  private target(entry: TransferEntry): LanTransferTarget {
    return { localPeerId: entry.localPeerId, targets: entry.targets.map((p) => p.id), requestId: entry.requestId };
  }

  private add(fields: Omit<TransferEntry, 'requestId' | 'streamed' | 'progress' | 'error' | 'stopped' | 'busy'>): TransferEntry {
    const entry: TransferEntry = { ...fields, requestId: newRequestId(), streamed: 0, progress: null, error: null, stopped: false, busy: false };
    this.list = [entry, ...this.list];
    this.notify();
    return entry;
  }

  private find(requestId: string): TransferEntry | undefined {
    return this.list.find((e) => e.requestId === requestId);
  }

  private patch(requestId: string, patch: Patch): void {
    let changed = false;
    this.list = this.list.map((e) => {
      if (e.requestId !== requestId || e.step === 'done') return e;
      changed = true;
      return { ...e, ...patch };
    });
    if (!changed) return;
    if (patch.step === 'done') {
      this.stops.delete(requestId);
      const final = this.finals.get(requestId);
      this.finals.delete(requestId);
      final?.();
      // Nothing left to read: no timer waits for the next round.
      if (this.timer !== null && !this.list.some(followed)) {
        clearTimeout(this.timer);
        this.timer = null;
      }
    }
    this.notify();
  }

  // The send, with the progress read while it runs and after it answered.
  private run(entry: TransferEntry, send: () => Promise<unknown>): void {
    const id = entry.requestId;
    this.schedule();
    const answer = send();
    // The entry shows what the back end knows of it at once rather than on the next round.
    this.read(id);
    answer.then(
      () => {
        this.patch(id, { step: 'following' });
        this.read(id);
      },
      (error: unknown) => {
        // What the progress says of it is read once more; the send's failure ends it either way.
        this.patch(id, { step: 'following', error });
        this.read(id);
      },
    );
  }

  // One read of an entry at a time; a read asked for meanwhile follows it, so what settles an
  // entry is always a read begun after the last change of its step.
  private read(requestId: string): void {
    const entry = this.find(requestId);
    if (entry === undefined || entry.step === 'done' || entry.step === 'streaming') return;
    const reading = this.reading.get(requestId);
    if (reading !== undefined) {
      reading.again = true;
      return;
    }
    const mark = { again: false };
    this.reading.set(requestId, mark);
    this.api.getLanFileTransferProgress(entry.localPeerId, requestId).then(
      (progress) => {
        this.reading.delete(requestId);
        if (progress !== null || !mark.again) this.patch(requestId, { progress });
        if (mark.again) this.read(requestId);
        else this.settle(requestId);
      },
      (error: unknown) => {
        this.reading.delete(requestId);
        if (mark.again) {
          this.read(requestId);
          return;
        }
        // While the send runs its own answer decides; once it answered, a failed read ends the entry.
        const now = this.find(requestId);
        if (now?.step === 'following') this.patch(requestId, { step: 'done', error: now.error ?? error });
      },
    );
  }

  private settle(requestId: string): void {
    const entry = this.find(requestId);
    if (entry === undefined || entry.step !== 'following') return;
    const final = entry.progress !== null && isFinalPhase(entry.progress.phase);
    if (final || entry.progress === null || entry.error !== null) this.patch(requestId, { step: 'done' });
  }

  private schedule(): void {
    if (this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      const running = this.list.filter(followed);
      for (const entry of running) this.read(entry.requestId);
      if (running.length > 0) this.schedule();
    }, this.pollMs);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

const followed = (entry: TransferEntry) => entry.step === 'sending' || entry.step === 'following';

const boards = new WeakMap<object, TransferBoard>();

// The one board of a client.
export function transferBoardOf(client: TransferApi): TransferBoard {
  let board = boards.get(client);
  if (board === undefined) {
    board = new TransferBoard(client);
    boards.set(client, board);
  }
  return board;
}
