// What arrives over LAN sync while the window is open, drawer or not: the clipboard copies of
// received items as a notice, the receive sound, and the lists reading themselves again after the
// history changed. Mounted once by the application page.
import type { AppSettings } from '../client/types';
import type { Texts } from '../i18n/catalog';
import type { SoundName } from '../settings/sounds';

// The payload of "lan-sync-clipboard" and "lan-transfer-clipboard".
export interface ClipboardReport {
  kind: string;
  success: boolean;
  count: number;
  name: string;
}

// The payload of "lan-sync-history-changed".
export interface HistoryChangeSummary {
  receivedIds: string[];
  createdImageIds: string[];
  receivedPasteIds: string[];
  createdPasteIds: string[];
  receivedPathIds: string[];
  createdPathIds: string[];
  archivedIds: string[];
  auxiliaryChanged: boolean;
}

// The notice of a clipboard copy of received items: what was copied, or that copying failed.
export function clipboardNotice(report: ClipboardReport, texts: Texts): { tone: 'info' | 'error'; text: string } {
  void report;
  void texts;
  throw new Error('not built yet');
}

// The sound a receive plays with these settings, or null (switched off, or settings not known).
export function receiveSound(settings: AppSettings | null): SoundName | null {
  void settings;
  throw new Error('not built yet');
}

// Whether the summary reports any change of the history (an empty one asks no list to read again).
export function historyChanged(summary: HistoryChangeSummary): boolean {
  void summary;
  throw new Error('not built yet');
}

export interface LanReceivedEventsProps {
  // The window's settings (the page's own useSettings), for the sound switch and its sound.
  settings: AppSettings | null;
}

export default function LanReceivedEvents(_props: LanReceivedEventsProps) {
  return null;
}
