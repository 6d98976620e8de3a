// Following the files and records this device sends: request ids, the figures a transfer's
// progress shows, and the board of transfers that polls them while they run.

// The progress reply's phases that never change again.
export const FINAL_TRANSFER_PHASES: readonly string[] = ['complete', 'cancelled', 'failed'];

// What one transfer shows: its stage, the bytes of that stage against their total, and how many
// targets have the whole file.
export interface TransferTotals {
  stage: 'preparing' | 'uploading' | 'delivering' | 'complete' | 'cancelled' | 'failed';
  done: number;
  total: number;
  // 0 to 100, whole.
  percent: number;
  targetsDone: number;
  targetsTotal: number;
}

// A fresh request id (letters, digits and '-', at most 64 characters): one per send.
export function newRequestId(): string {
  throw new Error('not yet');
}
