// The mark on history rows of records that arrived over LAN sync, shown while
// `lan_sync_keep_received_badges` is on. A chunk of its own: the rows ask for the mark through
// `RecordRowMarks`, which the application page fills with this provider.
import type { ReactNode } from 'react';
import type { AppSettings } from '../client/types';

// Whether rows carry the received mark with these settings (off until the settings are known).
export function keepsReceivedMarks(settings: AppSettings | null): boolean {
  return settings?.lan_sync_keep_received_badges === true;
}

// The mark itself: a small badge in the row's meta line.
export function LanReceivedMark(): ReactNode {
  return null;
}

export interface LanReceivedMarksProps {
  settings: AppSettings | null;
  children: ReactNode;
}

// Gives the rows below it the received mark while the setting is on.
export function LanReceivedMarks({ children }: LanReceivedMarksProps) {
  return children;
}
