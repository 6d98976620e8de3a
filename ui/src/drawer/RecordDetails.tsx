// The record's surroundings, shown for reading: its tags, content group and pins, the application
// it came from, and the records related to it.
import dayjs from 'dayjs';
import { useEffect, useState } from 'react';
import { useClient } from '../client/context';
import type { ContentItem } from '../client/content';
import type { RecordSourceApplication, RelatedReason, RelatedRecord } from '../client/drawer';
import type { RecordKind } from '../client/types';
import { useTexts, type TextKey } from '../i18n/catalog';
import { tagName } from '../records/tags';
import { isoTime } from './logic';
import { useErrorText } from './useErrorText';

const REASON_TEXT: Readonly<Record<RelatedReason, TextKey>> = {
  application: 'drawer_related_application',
  file: 'drawer_related_file',
  group: 'drawer_related_group',
  tags: 'drawer_related_tags',
};

const PIN_TEXT: Readonly<Record<string, TextKey>> = {
  history: 'drawer_pinned_history',
  favorites: 'drawer_pinned_favorites',
  archive: 'drawer_pinned_archive',
};

// One line that names a record of any kind.
export function recordLabel(item: ContentItem): string {
  const record = item.record as unknown as Record<string, unknown>;
  for (const key of ['result', 'preview', 'filename']) {
    const value = record[key];
    if (typeof value === 'string' && value.trim() !== '') return value.trim().split('\n')[0]!.slice(0, 120);
  }
  return item.reference.id;
}

interface Loaded {
  item: ContentItem | null;
  groupName: string | undefined;
  source: RecordSourceApplication | null;
  related: RelatedRecord[];
  userTags: ReadonlyMap<string, string>;
}

export default function RecordDetails({ kind, recordId, tagIds }: { kind: RecordKind; recordId: string; tagIds: readonly string[] }) {
  const client = useClient();
  const { t } = useTexts();
  const errorText = useErrorText();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [problem, setProblem] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setLoaded(null);
    setProblem(null);
    const reference = { kind, id: recordId };
    Promise.all([
      client.getContentRecord(reference),
      client.getRecordSourceApplication(kind, recordId),
      client.queryRelatedRecords(reference),
      client.listTags(),
    ]).then(async ([item, source, related, tags]) => {
      // The group's name, only when the record is in one.
      const groupId = item?.groupId ?? null;
      const groupName = groupId === null ? undefined : (await client.queryContentGroups()).find((g) => g.id === groupId)?.name;
      if (live) setLoaded({ item, groupName, source, related, userTags: new Map(tags.map((tag) => [tag.id, tag.name])) });
    }).catch((error: unknown) => {
      if (live) setProblem(errorText(error));
    });
    return () => {
      live = false;
    };
  }, [client, kind, recordId, errorText]);

  if (problem !== null) return <div className="drawer-problem" role="alert">{problem}</div>;
  if (loaded === null) return <div role="status" className="drawer-hint">{t('view_loading')}</div>;
  const names = tagIds.map((id) => tagName(id, loaded.userTags, t)).filter((name): name is string => name !== undefined);
  const pins = loaded.item?.pins ?? [];
  return (
    <section className="drawer-section drawer-details" aria-label={t('drawer_details')}>
      <h3 className="drawer-heading">{t('drawer_details')}</h3>
      <dl className="drawer-facts">
        <dt>{t('drawer_tags')}</dt>
        <dd>{names.length > 0 ? names.map((name) => <span key={name} className="record-tag">{name}</span>) : t('drawer_none')}</dd>
        <dt>{t('drawer_group')}</dt>
        <dd>{loaded.item?.groupId ? loaded.groupName ?? t('drawer_group_unnamed') : t('drawer_none')}</dd>
        <dt>{t('drawer_pins')}</dt>
        <dd>{pins.length > 0 ? pins.map((pin) => <span key={pin} className="record-badge">{PIN_TEXT[pin] ? t(PIN_TEXT[pin]) : pin}</span>) : t('drawer_none')}</dd>
        <dt>{t('drawer_source_app')}</dt>
        <dd>
          {loaded.source ? (
            <span title={loaded.source.application.path}>{loaded.source.application.name}</span>
          ) : t('drawer_none')}
        </dd>
      </dl>
      <h4 className="drawer-subheading">{t('drawer_related')}</h4>
      {loaded.related.length === 0 ? <div className="drawer-hint">{t('drawer_none')}</div> : (
        <ul className="drawer-related">
          {loaded.related.map((entry) => (
            <li key={`${entry.reason}:${entry.item.reference.kind}:${entry.item.reference.id}`}>
              <span className="record-badge">{t(REASON_TEXT[entry.reason])}</span>
              <span className="drawer-related-text">{recordLabel(entry.item)}</span>
              <time className="drawer-hint" dateTime={isoTime(entry.item.createdAt)}>{dayjs(entry.item.createdAt).format('YYYY-MM-DD HH:mm')}</time>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
