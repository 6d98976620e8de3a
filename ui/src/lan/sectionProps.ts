// What the LAN sync drawer hands each of its sections.
import type { LanDiscoveryStatus, LanSyncStatus } from '../client/lan';

export interface LanSectionProps {
  // The latest LAN status: read on opening, every 2 s while open, from the answer of each command
  // that answers it, and from the "lan-sync-status" event.
  status: LanSyncStatus;
  // The latest discovery state; null until its first read answered.
  discovery: LanDiscoveryStatus | null;
  // Takes a command's answer that is the LAN status (most LAN commands answer it) as the status
  // shown at once, then reads the status and the discovery state again.
  applyStatus(next: LanSyncStatus): void;
  // Reads the status and the discovery state again now (after a command that answers something else).
  reread(): void;
  // The drawer's compact layout (`lan_transfer_sidebar_compact`).
  compact: boolean;
}
