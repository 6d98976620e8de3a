// "Send to devices" in a record's more actions: shown while a room runs; the person picks the
// members to send to, and the record goes with a fresh request id.
import type { RecordKind } from '../client/types';

// The record to send as the more-actions menu knows it.
export interface SendableRecord {
  kind: RecordKind;
  id: string;
  // Its list text or file name, shown in the dialog.
  title: string;
}

export interface SendToDevicesProps {
  record: SendableRecord;
  // The dialog shows while true.
  open: boolean;
  onClose(): void;
  // The result of the send, for the record drawer to show.
  onDone(text: string, tone: 'info' | 'error'): void;
}

// Whether a room runs (hosting or connected), from one status read and the "lan-sync-status"
// event; false until known.
export function useLanRoomRunning(): boolean {
  return false;
}

export default function SendToDevices(_props: SendToDevicesProps) {
  return null;
}
