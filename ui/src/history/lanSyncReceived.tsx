// The mark on history rows of records that arrived over LAN sync, shown while
// `lan_sync_keep_received_badges` is on. A chunk of its own: the rows ask for the mark through
// `RecordRowMarks`, which the application page fills with this provider.
import { useCallback, useMemo, type ReactNode } from 'react';
import type { AppSettings } from '../client/types';
import { RecordRowMarks, type RowMarks } from './HistoryList';
import { useTexts } from '../i18n/catalog';
import { keepsReceivedMarks } from '../lan/receivedMarkSetting';

export { keepsReceivedMarks } from '../lan/receivedMarkSetting';

// The mark itself: a small badge in the row's meta line, in the accent colour of either theme.
export function LanReceivedMark({ text, title }: { text: string; title: string }): ReactNode {
  return <span className="record-badge record-badge-lan" title={title}>{text}</span>;
}

export interface LanReceivedMarksProps {
  settings: AppSettings | null;
  children: ReactNode;
}

// Gives the rows below it the received mark while the setting is on.
export function LanReceivedMarks({ settings, children }: LanReceivedMarksProps) {
  const { t } = useTexts();
  const keep = keepsReceivedMarks(settings);
  const text = t('lan_live_received_mark');
  const title = t('lan_live_received_mark_title');
  // One mark element for every row that has it.
  const mark = useMemo(() => <LanReceivedMark text={text} title={title} />, [text, title]);
  const marks = useCallback<RowMarks>((row) => (row.lanSyncReceived === true ? mark : null), [mark]);
  return <RecordRowMarks.Provider value={keep ? marks : null}>{children}</RecordRowMarks.Provider>;
}
