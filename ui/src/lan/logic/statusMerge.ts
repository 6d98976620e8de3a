// How a new LAN status replaces the one shown. Only get_lan_sync_status fills the running
// session's incoming files and its number (and leaves the list out while it is empty); the
// "lan-sync-status" event and the commands' answers never carry them. A pushed status keeps them
// from the one shown while it is the same session (same state, same local peer), so they do not
// vanish until the next read; a read replaces everything.
import type { LanSyncStatus } from '../../client/lan';

export type StatusSource = 'read' | 'pushed';

export function takeStatus(shown: LanSyncStatus | null, next: LanSyncStatus, source: StatusSource): LanSyncStatus {
  if (source === 'read' || shown === null) return next;
  if (next.state === 'stopped' || next.state !== shown.state || next.localPeerId !== shown.localPeerId) return next;
  let merged = next;
  if (next.incomingFiles === undefined && shown.incomingFiles !== undefined) merged = { ...merged, incomingFiles: shown.incomingFiles };
  if (next.fileSession === undefined && shown.fileSession !== undefined) merged = { ...merged, fileSession: shown.fileSession };
  if (next.activeFileTransfers === undefined && shown.activeFileTransfers !== undefined) merged = { ...merged, activeFileTransfers: shown.activeFileTransfers };
  return merged;
}
