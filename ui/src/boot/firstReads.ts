// The main window's first reads: its settings and the History list's first page, asked for as soon
// as the entry module runs, so they are answered while the page module is still loading (and the
// list's query runs beside it) rather than after. The views take them as early answers.
import type { Client } from '../client/client';
import type { AppSettings, RecordPage } from '../client/types';
import { openingPage, type ListRecord } from '../records/sources';

let asked: Promise<void> | null = null;
let answers: { settings: AppSettings | null; page: RecordPage<ListRecord> } | null = null;
let settled = false;
let generation = 0;

export function askFirstReads(client: Client): void {
  answers = null;
  settled = false;
  const mine = ++generation;
  asked = client.askEarly((early) => Promise.all([early.loadSettings(), openingPage(early, 'active', 'ocr')]).then(([settings, page]) => {
    answers = { settings, page };
  })).then(() => {
    if (generation === mine) settled = true;
  });
}

// Whether the first reads have answered (or failed): a page drawn after that need not wait for them.
export function firstReadsSettled(): boolean {
  return settled;
}

// What the first reads answered, once both have; null before, or when either failed.
export function firstAnswers(): { settings: AppSettings | null; page: RecordPage<ListRecord> } | null {
  return answers;
}

// Settled once the first reads have answered (or failed); null when none were asked.
export function firstReads(): Promise<void> | null {
  return asked;
}
