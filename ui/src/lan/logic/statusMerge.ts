// How a new LAN status replaces the one shown. Only get_lan_sync_status fills the running
// session's incoming files and its number (and leaves the list out while it is empty); the
// "lan-sync-status" event and the commands' answers never carry them.
// - 'read': a read's answer, the newest news: it replaces everything.
// - 'pushed': an event or a command's answer. Within the same session (same state, same local
//   peer) it keeps the read-only fields of the status shown, so they do not vanish until the next
//   read.
// - 'older': a read's answer that arrived after a newer status was shown. Only its read-only
//   fields are taken, and only within the same session, so the files list follows even while
//   events keep overtaking the reads.
import type { LanSyncStatus } from '../../client/lan';

export type StatusSource = 'read' | 'pushed' | 'older';

const READ_ONLY = ['incomingFiles', 'fileSession', 'activeFileTransfers'] as const;

function sameSession(a: LanSyncStatus, b: LanSyncStatus): boolean {
  return a.state !== 'stopped' && a.state === b.state && a.localPeerId === b.localPeerId;
}

function setField(status: LanSyncStatus, key: (typeof READ_ONLY)[number], value: unknown): void {
  if (value === undefined) delete status[key];
  else (status as unknown as Record<string, unknown>)[key] = value;
}

export function takeStatus(shown: LanSyncStatus | null, next: LanSyncStatus, source: StatusSource): LanSyncStatus {
  if (source === 'read' || shown === null) return next;
  if (!sameSession(shown, next)) return source === 'older' ? shown : next;
  if (source === 'older') {
    // A field the read leaves out is empty or absent now.
    const merged = { ...shown };
    for (const key of READ_ONLY) setField(merged, key, next[key]);
    return merged;
  }
  // The event leaves a field out because it never carries it, not because it is empty.
  const merged = { ...next };
  for (const key of READ_ONLY) if (next[key] === undefined) setField(merged, key, shown[key]);
  return merged;
}

// What a read's answer is worth when it arrives: the newest news; overtaken by a state shown from
// elsewhere since it was sent (what only reads carry is still the newest of that); or stale, a
// read sent later has answered first.
export type ReplyRank = 'newest' | 'overtaken' | 'stale';

export interface ReplyOrder {
  // A state was shown from elsewhere (an event, a command's answer).
  pushed(): void;
  // A read is sent; the function returned ranks its answer when it arrives.
  sent(): () => ReplyRank;
}

export function replyOrder(): ReplyOrder {
  let pushes = 0;
  let sent = 0;
  let answered = 0;
  return {
    pushed() {
      pushes += 1;
    },
    sent() {
      const ticket = ++sent;
      const pushesThen = pushes;
      return () => {
        if (ticket <= answered) return 'stale';
        answered = ticket;
        return pushes === pushesThen ? 'newest' : 'overtaken';
      };
    },
  };
}

// `next`, with every part deeply equal to the same part of `prev` replaced by that part: a read
// that changed nothing keeps every object, and one that changed a little keeps the untouched parts,
// so the memoised sections and lists whose inputs did not change skip their render.
export function keepEqual<T>(prev: T, next: T): T {
  if (Object.is(prev, next) || prev === null || next === null || typeof prev !== 'object' || typeof next !== 'object') return next;
  if (Array.isArray(prev) !== Array.isArray(next)) return next;
  if (Array.isArray(prev) && Array.isArray(next)) {
    let same = prev.length === next.length;
    const out = next.map((item, i) => {
      const kept = i < prev.length ? keepEqual(prev[i], item) : item;
      if (kept !== prev[i]) same = false;
      return kept;
    });
    return (same ? prev : out) as T;
  }
  const a = prev as Record<string, unknown>;
  const b = next as Record<string, unknown>;
  const keys = Object.keys(b);
  let same = keys.length === Object.keys(a).length;
  const out: Record<string, unknown> = {};
  for (const key of keys) {
    out[key] = keepEqual(a[key], b[key]);
    // A key `prev` lacks is a change even when its value is undefined.
    if (out[key] !== a[key] || !Object.hasOwn(a, key)) same = false;
  }
  return (same ? prev : out) as T;
}
