// The Archive view: archived images, snippets and files by month. Each kind's name carries its
// archived count and says whether archived favourites are among them (get_history_scope_summary).
import { useCallback, useEffect, useMemo, useState } from 'react';
import { RecordKindsView, useRecordsChangedRefresh } from '../history/card';
import type { HistoryScopeSummary } from '../client/content';
import { useClient } from '../client/context';
import type { RecordKind } from '../client/types';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useShown } from '../views/visibility';

const KIND_LABEL: Readonly<Record<RecordKind, TextKey>> = Object.freeze({ ocr: 'kind_images', paste: 'kind_snippets', path_ref: 'kind_paths' });

export default function ArchiveBrowser() {
  const client = useClient();
  const { t, tf } = useTexts();
  const [summary, setSummary] = useState<HistoryScopeSummary | null>(null);
  const reload = useCallback(() => {
    // The overview only decorates the kinds; without it they show their plain names.
    client.getHistoryScopeSummary().then(setSummary, () => setSummary(null));
  }, [client]);
  useEffect(reload, [reload]);
  // Archiving elsewhere changes the counts.
  useRecordsChangedRefresh(client.events, useShown(), useCallback(async () => reload(), [reload]));
  const badges = useMemo(() => {
    if (summary === null) return undefined;
    const out: Partial<Record<RecordKind, string>> = {};
    for (const kind of ['ocr', 'paste', 'path_ref'] as const) {
      const s = summary[kind];
      out[kind] = tf(s.archivedFavorites ? 'archive_summary_kind_favorites' : 'archive_summary_kind', { kind: t(KIND_LABEL[kind]), count: s.archiveCount });
    }
    return out;
  }, [summary, t, tf]);
  return <RecordKindsView scope="archive" onRecordsChanged={reload} {...(badges ? { kindBadges: badges } : {})} />;
}
