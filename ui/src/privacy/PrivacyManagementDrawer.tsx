// The privacy management drawer: the counters, the private records by day with their masked
// previews and a review of each (unmasked, in this window only, where the mark is kept or
// removed), a batch check over older records with its live progress, and the checks running now.
// Open, it reads again after "privacy-management-changed"; the batch and activity events are shown
// as they come.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Drawer from 'antd/es/drawer';
import Spin from 'antd/es/spin';
import Tag from 'antd/es/tag';
import theme from 'antd/es/theme';
import ReloadOutlined from '@ant-design/icons/es/icons/ReloadOutlined';
import { useCallback, useEffect, useRef, useState, type CSSProperties } from 'react';
import { useClient } from '../client/context';
import type {
  PrivacyActivitySnapshot,
  PrivacyOverview,
  PrivacyTimeline,
  PrivateRecordEntry,
} from '../client/privacy';
import { useTexts, type TextKey } from '../i18n/catalog';
import InlineNotice, { useNotice, type NoticeText } from '../views/InlineNotice';
import { useErrorDetail } from '../views/useErrorText';
import { bucketTotal, listRange, timelineTotal, type TimelineSelection } from './logic';
import { PrivateRecordRow, ReviewPanel } from './PrivateRecords';
import { BatchPanel } from './BatchPanel';

export interface PrivacyManagementDrawerProps {
  open: boolean;
  onClose(): void;
}

const DRAWER_WIDTH = 600;
// One page of the private-record list.
export const PRIVATE_PAGE_SIZE = 20;
// How long after a change of privacy states the drawer reads again, folding the changes between.
const CHANGE_READ_DELAY_MS = 300;

type Loaded<T> = { phase: 'loading' } | { phase: 'ready'; value: T } | { phase: 'error'; message: string };

const OVERVIEW_KEYS: readonly [keyof PrivacyOverview, TextKey][] = [
  ['today_count', 'privacy_overview_today'],
  ['total_count', 'privacy_overview_total'],
  ['automatic_count', 'privacy_overview_automatic'],
  ['pending_count', 'privacy_overview_pending'],
  ['model_error_count', 'privacy_overview_model_error'],
];

function Counters({ overview }: { overview: Loaded<PrivacyOverview> }) {
  const { t } = useTexts();
  const { token } = theme.useToken();
  if (overview.phase === 'error') return <Alert type="error" showIcon title={overview.message} />;
  return (
    <div className="privacy-overview" aria-busy={overview.phase === 'loading'} style={{ display: 'flex', flexWrap: 'wrap', gap: token.marginSM }}>
      {OVERVIEW_KEYS.map(([key, label]) => (
        <div key={key} className="privacy-counter" data-counter={key} style={{ flex: '1 1 0', minWidth: 84, padding: token.paddingXS, borderRadius: token.borderRadius, background: token.colorFillQuaternary }}>
          <div style={{ color: token.colorTextSecondary, fontSize: token.fontSizeSM }}>{t(label)}</div>
          <div className="privacy-counter-value" style={{ fontSize: token.fontSizeLG, fontWeight: 600 }}>
            {overview.phase === 'ready' ? overview.value[key] : '–'}
          </div>
        </div>
      ))}
    </div>
  );
}

function Activity({ snapshot }: { snapshot: PrivacyActivitySnapshot | null }) {
  const { t, tf } = useTexts();
  const { token } = theme.useToken();
  const muted: CSSProperties = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  return (
    <section className="privacy-activity" aria-label={t('privacy_activity_title')}>
      <div style={{ fontWeight: 600 }}>{t('privacy_activity_title')}</div>
      {snapshot === null || snapshot.active.length === 0 ? <div style={muted}>{t('privacy_activity_idle')}</div> : (
        <ul style={{ margin: 0, paddingLeft: token.paddingLG }}>
          {snapshot.active.map((entry) => (
            <li key={`${entry.source}-${entry.stage}`} className="privacy-activity-entry">
              {tf('privacy_activity_entry', {
                source: t(`privacy_activity_source_${entry.source}` as TextKey),
                stage: t(`privacy_activity_stage_${entry.stage}` as TextKey),
                count: entry.count,
              })}
            </li>
          ))}
        </ul>
      )}
      {snapshot?.last_finished ? (
        <div className="privacy-activity-last" style={muted}>
          {tf('privacy_activity_last', {
            engine: t(`privacy_activity_engine_${snapshot.last_finished.engine}` as TextKey),
            outcome: t(`privacy_activity_outcome_${snapshot.last_finished.outcome}` as TextKey),
          })}
        </div>
      ) : null}
    </section>
  );
}

function Timeline({ timeline, selection, onSelect }: { timeline: Loaded<PrivacyTimeline>; selection: TimelineSelection; onSelect(next: TimelineSelection): void }) {
  const { t, tf } = useTexts();
  const { token } = theme.useToken();
  if (timeline.phase === 'error') return <Alert type="error" showIcon title={timeline.message} />;
  if (timeline.phase === 'loading') return <Spin size="small" />;
  const value = timeline.value;
  const selected = (s: TimelineSelection) => s.type === selection.type && (s.type !== 'day' || (selection.type === 'day' && selection.key === s.key));
  const chip = (s: TimelineSelection, label: string, key: string) => (
    <Button
      key={key}
      size="small"
      className="privacy-day"
      data-day={key}
      type={selected(s) ? 'primary' : 'default'}
      aria-pressed={selected(s)}
      onClick={() => onSelect(s)}
    >
      {label}
    </Button>
  );
  // Newest day first, as the list orders its records.
  const days = [...value.buckets].reverse();
  return (
    <section className="privacy-timeline" aria-label={t('privacy_timeline_title')}>
      <div style={{ fontWeight: 600, marginBottom: token.marginXXS }}>{t('privacy_timeline_title')}</div>
      {timelineTotal(value) === 0 ? <div style={{ color: token.colorTextSecondary }}>{t('privacy_timeline_empty')}</div> : (
        <div style={{ display: 'flex', flexWrap: 'wrap', gap: token.marginXS }}>
          {chip({ type: 'all' }, tf('privacy_timeline_all', { count: timelineTotal(value) }), 'all')}
          {days.map((b) => chip({ type: 'day', key: b.key }, tf('privacy_timeline_day', { day: b.key, count: bucketTotal(b) }), b.key))}
          {value.undated_count > 0 ? chip({ type: 'undated' }, tf('privacy_timeline_undated', { count: value.undated_count }), 'undated') : null}
        </div>
      )}
    </section>
  );
}

interface ListState {
  phase: 'loading' | 'ready' | 'error';
  total: number;
  records: PrivateRecordEntry[];
  message: string;
}

export default function PrivacyManagementDrawer({ open, onClose }: PrivacyManagementDrawerProps) {
  const client = useClient();
  const { t, tf } = useTexts();
  const detail = useErrorDetail();
  const { token } = theme.useToken();
  const [overview, setOverview] = useState<Loaded<PrivacyOverview>>({ phase: 'loading' });
  const [timeline, setTimeline] = useState<Loaded<PrivacyTimeline>>({ phase: 'loading' });
  const [activity, setActivity] = useState<PrivacyActivitySnapshot | null>(null);
  const [selection, setSelection] = useState<TimelineSelection>({ type: 'all' });
  const [list, setList] = useState<ListState>({ phase: 'loading', total: 0, records: [], message: '' });
  const [reviewing, setReviewing] = useState<PrivateRecordEntry | null>(null);
  const [reads, setReads] = useState(0);
  // Each read of the list is numbered: an answer to an older read (another day) is dropped.
  const listRead = useRef(0);
  // Changes are what the previews of the shown rows read again for.
  const [changes, setChanges] = useState(0);
  const { notice, show, closeNotice } = useNotice();

  const readList = useCallback(async (offset: number, sel: TimelineSelection) => {
    const serial = ++listRead.current;
    const range = listRange(sel);
    if (range === null) return;
    if (offset === 0) setList((l) => ({ ...l, phase: 'loading' }));
    try {
      const page = await client.privacyRecords({ offset, limit: PRIVATE_PAGE_SIZE, ...range });
      if (serial !== listRead.current) return;
      setList((l) => ({ phase: 'ready', total: page.total, records: offset === 0 ? page.records : [...l.records, ...page.records], message: '' }));
    } catch (error) {
      if (serial !== listRead.current) return;
      setList((l) => ({ ...l, phase: 'error', message: tf('privacy_read_failed', { error: detail(error) }) }));
    }
  }, [client, detail, tf]);

  useEffect(() => {
    if (!open) return undefined;
    let live = true;
    const fail = (error: unknown) => ({ phase: 'error' as const, message: tf('privacy_read_failed', { error: detail(error) }) });
    client.privacyOverview().then((value) => live && setOverview({ phase: 'ready', value }), (error) => live && setOverview(fail(error)));
    client.privacyTimeline().then((value) => live && setTimeline({ phase: 'ready', value }), (error) => live && setTimeline(fail(error)));
    client.privacyActivity().then((value) => live && setActivity(value), () => {});
    return () => {
      live = false;
    };
  }, [client, open, reads, detail, tf]);

  useEffect(() => {
    if (open) void readList(0, selection);
  }, [open, reads, selection, readList]);

  useEffect(() => {
    if (!open) return undefined;
    // A batch job reports its records a few times a second: one read for each burst.
    let timer: ReturnType<typeof setTimeout> | null = null;
    const offChanged = client.events.on('privacy-management-changed', () => {
      if (timer !== null) return;
      timer = setTimeout(() => {
        timer = null;
        setReads((n) => n + 1);
        setChanges((n) => n + 1);
      }, CHANGE_READ_DELAY_MS);
    });
    const offActivity = client.events.on('privacy-management-activity-changed', (next) => {
      setActivity((current) => (current !== null && current.revision > next.revision ? current : next));
    });
    return () => {
      if (timer !== null) clearTimeout(timer);
      offChanged();
      offActivity();
    };
  }, [client, open]);

  const select = (next: TimelineSelection) => {
    setSelection(next);
    setReviewing(null);
  };
  const afterReview = (message: NoticeText) => {
    setReviewing(null);
    show('info', message);
    setReads((n) => n + 1);
    setChanges((n) => n + 1);
  };

  return (
    <Drawer
      title={t('privacy_drawer_title')}
      placement="right"
      size={DRAWER_WIDTH}
      open={open}
      onClose={onClose}
      destroyOnHidden
      extra={(
        <Button size="small" type="text" icon={<ReloadOutlined aria-hidden="true" />} aria-label={t('privacy_reload')} title={t('privacy_reload')} onClick={() => setReads((n) => n + 1)} />
      )}
    >
      <div className="privacy-drawer" style={{ display: 'flex', flexDirection: 'column', gap: token.marginMD }}>
        <InlineNotice notice={notice} onClose={closeNotice} />
        <Counters overview={overview} />
        <Activity snapshot={activity} />
        <Timeline timeline={timeline} selection={selection} onSelect={select} />
        {reviewing !== null ? (
          <ReviewPanel key={`${reviewing.kind}:${reviewing.id}`} entry={reviewing} onDone={afterReview} onClose={() => setReviewing(null)} />
        ) : null}
        <section className="privacy-records" aria-label={t('privacy_list_title')} aria-busy={list.phase === 'loading'}>
          <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
            <span style={{ fontWeight: 600 }}>{t('privacy_list_title')}</span>
            {list.phase === 'ready' ? <Tag className="privacy-list-total">{tf('privacy_list_count', { count: list.total })}</Tag> : null}
          </div>
          {list.phase === 'error' ? <Alert type="error" showIcon title={list.message} /> : null}
          {list.phase === 'ready' && list.records.length === 0 ? <div style={{ color: token.colorTextSecondary }}>{t('privacy_list_empty')}</div> : null}
          <ul style={{ listStyle: 'none', margin: 0, padding: 0, display: 'flex', flexDirection: 'column', gap: token.marginXS }}>
            {list.records.map((entry) => (
              <PrivateRecordRow key={`${entry.kind}:${entry.id}:${changes}`} entry={entry} onReview={() => setReviewing(entry)} />
            ))}
          </ul>
          {list.phase === 'ready' && list.records.length < list.total ? (
            <Button size="small" className="privacy-list-more" onClick={() => void readList(list.records.length, selection)}>{t('privacy_list_more')}</Button>
          ) : null}
        </section>
        <BatchPanel open={open} />
      </div>
    </Drawer>
  );
}
