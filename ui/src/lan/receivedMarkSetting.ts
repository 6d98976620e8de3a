// Whether history rows carry the mark of records that arrived over LAN sync: while
// `lan_sync_keep_received_badges` is on (off until the settings are known). The window's first frame
// follows it as the rows do.
import type { AppSettings } from '../client/types';

export function keepsReceivedMarks(settings: AppSettings | null): boolean {
  return settings?.lan_sync_keep_received_badges === true;
}
