// What arrives over LAN sync while the window is open, drawer or not: the clipboard copies of
// received items as a notice, the receive sound, and the lists reading themselves again after the
// history changed. Mounted once by the application page.
import { useEffect, useRef } from 'react';
import { useClient } from '../client/context';
import type { LanClipboardReport, LanHistoryChangeSummary } from '../client/lan';
import type { AppSettings } from '../client/types';
import { useTexts, type Texts } from '../i18n/catalog';
import { playSound, soundFor, type SoundName } from '../settings/sounds';
import { announceTagCatalogueChanged } from '../tags/catalogue';
import InlineNotice, { useNotice } from '../views/InlineNotice';
import '../capture/shortcutNotice.css';

// The payloads of "lan-sync-clipboard" / "lan-transfer-clipboard" and "lan-sync-history-changed".
export type ClipboardReport = LanClipboardReport;
export type HistoryChangeSummary = LanHistoryChangeSummary;

// The notice of a clipboard copy of received items: what was copied, or that copying failed.
export function clipboardNotice(report: ClipboardReport, texts: Texts): { tone: 'info' | 'error'; text: string } {
  const { t, tf } = texts;
  const count = Number.isFinite(report.count) && report.count > 0 ? report.count : 0;
  if (report.kind === 'text') return report.success ? { tone: 'info', text: t('lan_live_copied_text') } : { tone: 'error', text: t('lan_live_copy_text_failed') };
  if (!report.success) return { tone: 'error', text: tf('lan_live_copy_files_failed', { count }) };
  if (report.name === '') return { tone: 'info', text: tf('lan_live_copied_files', { count }) };
  if (count <= 1) return { tone: 'info', text: tf('lan_live_copied_named', { name: report.name }) };
  return { tone: 'info', text: tf('lan_live_copied_named_more', { name: report.name, count }) };
}

// The sound a receive plays with these settings, or null (switched off, or settings not known: a
// sound the person may have switched off is not played on a guess).
export function receiveSound(settings: AppSettings | null): SoundName | null {
  if (settings === null || settings.lan_sync_receive_sound_enabled !== true) return null;
  return soundFor('lanReceive', settings.lan_sync_receive_sound);
}

const SUMMARY_LISTS = ['receivedIds', 'createdImageIds', 'receivedPasteIds', 'createdPasteIds', 'receivedPathIds', 'createdPathIds', 'archivedIds'] as const;

// Whether the summary reports any change of the history (an empty one asks no list to read again).
export function historyChanged(summary: HistoryChangeSummary): boolean {
  if (summary.auxiliaryChanged === true) return true;
  return SUMMARY_LISTS.some((key) => Array.isArray(summary[key]) && summary[key].length > 0);
}

export interface LanReceivedEventsProps {
  // The window's settings (the page's own useSettings), for the sound switch and its sound.
  settings: AppSettings | null;
}

export default function LanReceivedEvents({ settings }: LanReceivedEventsProps) {
  const client = useClient();
  const texts = useTexts();
  const { notice, show, closeNotice } = useNotice();
  // Worded in the language, and played with the settings, the window has when the event arrives.
  const textsRef = useRef(texts);
  textsRef.current = texts;
  const settingsRef = useRef(settings);
  settingsRef.current = settings;

  useEffect(() => {
    const copied = (report: ClipboardReport) => {
      const shown = clipboardNotice(report, textsRef.current);
      show(shown.tone, shown.text);
    };
    const offs = [
      client.events.on('lan-sync-clipboard', copied),
      client.events.on('lan-transfer-clipboard', copied),
      client.events.on('lan-sync-received', () => {
        const name = receiveSound(settingsRef.current);
        if (name !== null) void playSound(name).started;
      }),
      client.events.on('lan-sync-history-changed', (summary) => {
        if (!historyChanged(summary)) return;
        client.events.emit('records-changed', { command: 'lan-sync-history-changed' });
        // Received records may bring tags this device did not have: their names are read again.
        if (summary.receivedIds.length + summary.receivedPasteIds.length + summary.receivedPathIds.length > 0) announceTagCatalogueChanged();
      }),
    ];
    return () => {
      for (const off of offs) off();
    };
  }, [client, show]);

  if (notice === null) return null;
  return (
    <div className="shortcut-notice lan-received-notice">
      <InlineNotice notice={notice} onClose={closeNotice} />
    </div>
  );
}
