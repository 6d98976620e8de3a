// The main window's first reads: its settings and the History list's first page, asked for as soon
// as the entry module runs, so they are answered while the page module is still loading (and the
// list's query runs beside it) rather than after. The views take them as early answers.
import type { Client } from '../client/client';
import { openingPage } from '../history/sources';

let asked: Promise<void> | null = null;

export function askFirstReads(client: Client): void {
  asked = client.askEarly((early) => Promise.all([early.loadSettings(), openingPage(early, 'active', 'ocr')]));
}

// Settled once the first reads have answered (or failed); null when none were asked.
export function firstReads(): Promise<void> | null {
  return asked;
}
