// The statistics drawer: records per day, ISO week or month of a chosen period as stacked bars,
// the period's totals per kind, and the archive overview. The chart data is shaped once when a
// reply arrives (storageStats.ts); rendering only hands the finished points to the chart, so a
// period of three years costs one command call and no work per bucket in render.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Drawer from 'antd/es/drawer';
import Segmented from 'antd/es/segmented';
import Spin from 'antd/es/spin';
import theme from 'antd/es/theme';
import ReloadOutlined from '@ant-design/icons/es/icons/ReloadOutlined';
import { memo, useCallback, useEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { StatsBars } from './StatsBars';
import { useClient } from '../client/context';
import type { StatsGranularity, StorageStatsRequest } from '../client/stats';
import { windowLanguageText } from '../client/errors';
import { useErrorText } from '../views/useErrorText';
import { useTexts, type TextKey } from '../i18n/catalog';
import {
  archiveOverview,
  bucketTitle,
  dayKey,
  DEFAULT_PRESET,
  defaultGranularity,
  GRANULARITIES,
  granularityChoices,
  localDay,
  RANGE_PRESETS,
  shapeStorageStats,
  statsRequest,
  StorageStatsError,
  type ArchiveOverview,
  type RangePreset,
  type StatsPoint,
  type StatsSeries,
} from './storageStats';

// The first statistics request of an opening, sent by the button when it is pressed, so the
// command runs while this chunk is still being fetched.
export interface StatsOpening {
  request: StorageStatsRequest;
  nowMs: number;
  reply: Promise<unknown>;
  // The reply once it has come.
  answer?: { value: unknown };
}

export interface StatsDrawerProps {
  open: boolean;
  onClose(): void;
  // The request already on its way for this opening; used when it asks for the period shown.
  opening?: StatsOpening | null;
  // Told of every period chosen, so the next opening can ask for it straight away.
  onPeriodChange?(period: RangePreset): void;
  // A fixed chart width in pixels; by default the chart follows the drawer's width.
  chartWidth?: number;
}

type KindKey = 'ocr' | 'paste' | 'pathRef';

// Drawing order of the stacks, bottom to top, with each kind's name in the text table.
const KINDS: readonly { key: KindKey; label: TextKey }[] = [
  { key: 'ocr', label: 'kind_images' },
  { key: 'paste', label: 'kind_snippets' },
  { key: 'pathRef', label: 'kind_paths' },
];
// The period's counts take an image once its text is recognised (or found to hold none), not one
// still waiting for recognition; their label and the note under them say so. The archive overview
// counts every archived image.
const PERIOD_KINDS: readonly { key: KindKey; label: TextKey }[] = KINDS.map((kind) => (kind.key === 'ocr' ? { ...kind, label: 'stats_kind_images' } : kind));

const RANGE_LABELS: Readonly<Record<number, TextKey>> = {
  7: 'stats_range_7',
  30: 'stats_range_30',
  90: 'stats_range_90',
  365: 'stats_range_365',
  1095: 'stats_range_1095',
};

const GRANULARITY_LABELS: Readonly<Record<StatsGranularity, TextKey>> = {
  day: 'stats_granularity_day',
  week: 'stats_granularity_week',
  month: 'stats_granularity_month',
};

const CHART_TITLES: Readonly<Record<StatsGranularity, TextKey>> = {
  day: 'stats_chart_day',
  week: 'stats_chart_week',
  month: 'stats_chart_month',
};

const CHART_HEIGHT = 260;
const DAY_MS = 86_400_000;
const DRAWER_WIDTH = 640;

type StatsState =
  // The previous series stays on screen while the next one loads, so switching does not flash.
  | { phase: 'loading'; series: ShownSeries | null }
  | { phase: 'ready'; series: ShownSeries }
  | { phase: 'error'; message: string };

// A series with the days it covers as the period names them: from the period's first day (for every
// record, the first bucket's) to today, within the buckets drawn.
interface ShownSeries extends StatsSeries {
  firstDay: string;
  lastDay: string;
}

function shownSeries(series: StatsSeries, nowMs: number, offsetMinutes: number): ShownSeries {
  const first = series.points[0];
  const last = series.points[series.points.length - 1];
  const today = dayKey(localDay(nowMs, offsetMinutes));
  const start = series.rangeDays === 0 ? '' : dayKey(localDay(nowMs - series.rangeDays * DAY_MS, offsetMinutes));
  const firstDay = first === undefined ? start : first.firstDay > start ? first.firstDay : start;
  const lastDay = last === undefined || last.lastDay > today ? today : last.lastDay;
  return { ...series, firstDay, lastDay };
}

type ArchiveState = { phase: 'loading' } | { phase: 'ready'; overview: ArchiveOverview } | { phase: 'error'; message: string };

// Bar colours from the theme's palettes, which the dark algorithm tunes for dark surfaces; none of
// them is an accent colour, so the chart reads the same whatever accent the window uses.
function useKindColors(): Record<KindKey, string> {
  const { token } = theme.useToken();
  return useMemo(() => ({ ocr: token.blue6, paste: token.gold6, pathRef: token.purple6 }), [token.blue6, token.gold6, token.purple6]);
}

function useNumberFormat(language: string): (value: number) => string {
  return useMemo(() => {
    const format = new Intl.NumberFormat(language.replace('_', '-'));
    return (value: number) => format.format(value);
  }, [language]);
}

function BucketTooltip({ point, granularity }: { point: StatsPoint; granularity: StatsGranularity }) {
  const { token } = theme.useToken();
  const { t, language } = useTexts();
  const colors = useKindColors();
  const number = useNumberFormat(language);
  return (
    <div
      className="stats-tooltip"
      style={{
        background: token.colorBgElevated,
        color: token.colorText,
        border: `1px solid ${token.colorBorderSecondary}`,
        borderRadius: token.borderRadius,
        boxShadow: token.boxShadowSecondary,
        padding: `${token.paddingXS}px ${token.paddingSM}px`,
        fontSize: token.fontSizeSM,
        minWidth: 160,
      }}
    >
      <div style={{ fontWeight: token.fontWeightStrong, marginBottom: token.marginXXS }}>{bucketTitle(point, granularity, language)}</div>
      {PERIOD_KINDS.map((kind) => (
        <div key={kind.key} style={{ display: 'flex', alignItems: 'center', gap: token.marginXS }}>
          <span aria-hidden="true" style={{ width: 8, height: 8, borderRadius: 2, background: colors[kind.key] }} />
          <span style={{ flex: 1 }}>{t(kind.label)}</span>
          <span style={{ fontVariantNumeric: 'tabular-nums' }}>{number(point[kind.key])}</span>
        </div>
      ))}
      <div style={{ display: 'flex', gap: token.marginXS, marginTop: token.marginXXS, borderTop: `1px solid ${token.colorBorderSecondary}`, paddingTop: token.marginXXS }}>
        <span style={{ flex: 1 }}>{t('stats_total')}</span>
        <span style={{ fontVariantNumeric: 'tabular-nums' }}>{number(point.total)}</span>
      </div>
    </div>
  );
}

// The value axis's width for labels up to `max`: the widest label is that of the axis's top, at
// most a quarter above the highest bar, in digits of about 0.6 em, plus the gap to the plot.
export function valueAxisWidth(max: number, fontSize: number): number {
  const digits = String(Math.ceil(Math.max(1, max) * 1.25)).length;
  return Math.ceil(digits * fontSize * 0.6) + 12;
}

// The chart redraws only when its series, size or colours change, not on every state change of
// the drawer around it.
const StatsChart = memo(function StatsChart({ series, width }: { series: StatsSeries; width: number }) {
  const { token } = theme.useToken();
  const { t } = useTexts();
  const colors = useKindColors();
  const highest = useMemo(() => series.points.reduce((most, point) => Math.max(most, point.total), 0), [series.points]);
  const kinds = useMemo(() => PERIOD_KINDS.map((kind) => ({ key: kind.key, name: t(kind.label), color: colors[kind.key] })), [t, colors]);
  const tooltip = useCallback((point: StatsPoint) => <BucketTooltip point={point} granularity={series.granularity} />, [series.granularity]);
  return (
    <StatsBars points={series.points} series={kinds} width={width} height={CHART_HEIGHT} axisWidth={valueAxisWidth(highest, token.fontSizeSM)}
      label={t(CHART_TITLES[series.granularity])} tooltip={tooltip} />
  );
});

// The chart at the width of its frame. The first drawing takes the width the drawer gives its
// content (the drawer's width within the window, less its padding), so it is drawn without
// reading any layout; an observer corrects it when the frame turns out otherwise or is resized.
function SizedChart({ series, width }: { series: StatsSeries; width: number | undefined }) {
  const { token } = theme.useToken();
  const frame = useRef<HTMLDivElement | null>(null);
  const [measured, setMeasured] = useState(() => Math.max(0, Math.min(DRAWER_WIDTH, window.innerWidth) - 2 * token.paddingLG));
  useEffect(() => {
    const element = frame.current;
    if (width !== undefined || element === null || typeof ResizeObserver !== 'function') return undefined;
    const observer = new ResizeObserver((entries) => {
      const box = entries[entries.length - 1]?.contentRect;
      if (box !== undefined && box.width > 0) setMeasured(Math.round(box.width));
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [width]);
  const shown = width ?? measured;
  return (
    <div ref={frame} className="stats-chart" style={{ width: '100%', height: CHART_HEIGHT }}>
      {shown > 0 ? <StatsChart series={series} width={shown} /> : null}
    </div>
  );
}

function Figure({ label, value, color }: { label: string; value: string; color?: string }) {
  const { token } = theme.useToken();
  return (
    <div className="stats-figure" style={{ display: 'flex', flexDirection: 'column', minWidth: 0 }}>
      <span style={{ display: 'flex', alignItems: 'center', gap: token.marginXXS, color: token.colorTextSecondary, fontSize: token.fontSizeSM }}>
        {color !== undefined ? <span aria-hidden="true" style={{ width: 8, height: 8, borderRadius: 2, background: color, flex: 'none' }} /> : null}
        {label}
      </span>
      <span style={{ fontSize: token.fontSizeHeading4, fontVariantNumeric: 'tabular-nums', lineHeight: token.lineHeightHeading4 }}>{value}</span>
    </div>
  );
}

function Totals({ label, totals, number, colors, kinds = KINDS }: {
  label: string;
  totals: Record<KindKey | 'total', number>;
  number: (value: number) => string;
  colors?: Record<KindKey, string>;
  kinds?: readonly { key: KindKey; label: TextKey }[];
}) {
  const { token } = theme.useToken();
  const { t } = useTexts();
  return (
    <div role="group" aria-label={label} style={{ display: 'grid', gridTemplateColumns: 'repeat(4, minmax(0, 1fr))', gap: token.marginSM }}>
      {kinds.map((kind) => (
        <Figure key={kind.key} label={t(kind.label)} value={number(totals[kind.key])} {...(colors ? { color: colors[kind.key] } : {})} />
      ))}
      <Figure label={t('stats_total')} value={number(totals.total)} />
    </div>
  );
}

function ArchiveSection({ state, number }: { state: ArchiveState; number: (value: number) => string }) {
  const { token } = theme.useToken();
  const { t } = useTexts();
  const muted: CSSProperties = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  const cell: CSSProperties = { padding: `${token.paddingXXS}px ${token.paddingXS}px`, borderBottom: `1px solid ${token.colorBorderSecondary}`, textAlign: 'right', fontVariantNumeric: 'tabular-nums' };
  return (
    <section aria-label={t('stats_archive')} style={{ display: 'flex', flexDirection: 'column', gap: token.marginSM }}>
      <h3 style={{ margin: 0, fontSize: token.fontSizeLG, fontWeight: token.fontWeightStrong }}>{t('stats_archive')}</h3>
      {state.phase === 'loading' ? <div role="status" style={muted}>{t('stats_archive_loading')}</div> : null}
      {state.phase === 'error' ? <Alert type="error" showIcon title={state.message} /> : null}
      {state.phase === 'ready' ? (
        <>
          <Totals label={t('stats_archived_total')} totals={state.overview.archived} number={number} />
          {state.overview.months.length === 0 ? (
            <div style={muted}>{t('stats_archive_none')}</div>
          ) : (
            <table style={{ width: '100%', borderCollapse: 'collapse', fontSize: token.fontSizeSM }}>
              <caption style={{ ...muted, textAlign: 'left', paddingBottom: token.paddingXXS }}>{t('stats_archive_months')}</caption>
              <thead>
                <tr style={{ color: token.colorTextSecondary }}>
                  <th scope="col" style={{ ...cell, textAlign: 'left', fontWeight: 'normal' }}>{t('stats_archive_month')}</th>
                  {KINDS.map((kind) => <th key={kind.key} scope="col" style={{ ...cell, fontWeight: 'normal' }}>{t(kind.label)}</th>)}
                  <th scope="col" style={{ ...cell, fontWeight: 'normal' }}>{t('stats_total')}</th>
                </tr>
              </thead>
              <tbody>
                {state.overview.months.map((row) => (
                  <tr key={row.month}>
                    <th scope="row" style={{ ...cell, textAlign: 'left', fontWeight: 'normal' }}>{row.month}</th>
                    {KINDS.map((kind) => <td key={kind.key} style={cell}>{number(row[kind.key])}</td>)}
                    <td style={cell}>{number(row.total)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </>
      ) : null}
    </section>
  );
}

export default function StatsDrawer({ open, onClose, opening = null, onPeriodChange, chartWidth }: StatsDrawerProps) {
  const client = useClient();
  const { t, tf, language } = useTexts();
  const errorText = useErrorText();
  const { token } = theme.useToken();
  const colors = useKindColors();
  const number = useNumberFormat(language);
  const [rangeDays, setRangeDays] = useState(opening?.request.rangeDays ?? DEFAULT_PRESET.rangeDays);
  const [granularity, setGranularity] = useState<StatsGranularity>(opening?.request.granularity ?? DEFAULT_PRESET.granularity);
  // The opening whose request was used; each is used once, a reload or another period asks anew.
  const usedOpening = useRef<StatsOpening | null>(null);
  const periodChanged = useRef(onPeriodChange);
  periodChanged.current = onPeriodChange;
  const [reloads, setReloads] = useState(0);
  // An opening whose reply came before the drawer was first drawn (its chunk was still on its way) is
  // drawn with its figures at once, rather than loading first and again a frame later.
  const drawnAtOnce = useRef<StatsOpening | null>(null);
  const [stats, setStats] = useState<StatsState>(() => {
    if (!open || opening?.answer === undefined) return { phase: 'loading', series: null };
    try {
      const series = shownSeries(shapeStorageStats(opening.answer.value, opening.request, opening.nowMs), opening.nowMs, opening.request.timezoneOffsetMinutes);
      usedOpening.current = opening;
      drawnAtOnce.current = opening;
      return { phase: 'ready', series };
    } catch {
      // Not readable: the opening's reply is read as any other, and the drawer says why.
      return { phase: 'loading', series: null };
    }
  });
  const [archive, setArchive] = useState<ArchiveState>({ phase: 'loading' });
  // The failure texts are read through a ref, so a change of language does not ask again.
  const describe = useRef({ errorText, t, tf });
  describe.current = { errorText, t, tf };

  useEffect(() => {
    if (!open) return;
    let live = true;
    const fail = (error: unknown) => {
      if (!live) return;
      const { errorText: commandText, t: text, tf: format } = describe.current;
      setStats({ phase: 'error', message: error instanceof StorageStatsError
        ? format('stats_reply_invalid', { reason: windowLanguageText(error.message, { t: text, tf: format }) }) : commandText(error) });
    };
    periodChanged.current?.({ rangeDays, granularity });
    if (drawnAtOnce.current !== null) {
      const drawn = drawnAtOnce.current;
      drawnAtOnce.current = null;
      if (drawn === opening) return undefined;
    }
    // Already loading, the drawer is not drawn again for it.
    setStats((shown) => (shown.phase === 'loading' ? shown : { phase: 'loading', series: shown.phase === 'error' ? null : shown.series }));
    let now: number;
    let request: StorageStatsRequest;
    let answer: Promise<unknown>;
    if (opening !== null && usedOpening.current !== opening && opening.request.rangeDays === rangeDays && opening.request.granularity === granularity) {
      usedOpening.current = opening;
      ({ request, nowMs: now, reply: answer } = opening);
    } else {
      now = Date.now();
      try {
        request = statsRequest(rangeDays, granularity, now);
      } catch (error) {
        fail(error);
        return;
      }
      answer = client.getStorageStats(request);
    }
    answer.then((reply) => {
      if (!live) return;
      try {
        setStats({ phase: 'ready', series: shownSeries(shapeStorageStats(reply, request, now), now, request.timezoneOffsetMinutes) });
      } catch (error) {
        fail(error);
      }
    }, fail);
    return () => {
      live = false;
    };
  }, [client, open, opening, rangeDays, granularity, reloads]);

  useEffect(() => {
    if (!open) return;
    let live = true;
    setArchive((shown) => (shown.phase === 'loading' ? shown : { phase: 'loading' }));
    Promise.all([client.listArchiveMonths(), client.getHistoryScopeSummary()]).then(([months, summary]) => {
      if (!live) return;
      try {
        setArchive({ phase: 'ready', overview: archiveOverview(months, summary) });
      } catch (error) {
        setArchive({ phase: 'error', message: describe.current.tf('stats_reply_invalid', { reason: (error as Error).message }) });
      }
    }, (error: unknown) => {
      if (live) setArchive({ phase: 'error', message: describe.current.errorText(error) });
    });
    return () => {
      live = false;
    };
  }, [client, open, reloads]);

  const choices = useMemo(() => granularityChoices(rangeDays), [rangeDays]);
  const series = stats.phase === 'error' ? null : stats.series;
  const loading = stats.phase === 'loading';
  const muted: CSSProperties = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };

  return (
    <Drawer
      title={t('stats_title')}
      placement="right"
      size={DRAWER_WIDTH}
      open={open}
      onClose={onClose}
      destroyOnHidden
      // Closed, its content is gone: the next opening waits for its own reply rather than drawing
      // the chart it held first and again when the reply comes.
      afterOpenChange={(visible) => {
        if (!visible) setStats({ phase: 'loading', series: null });
      }}
      extra={(
        <Button
          size="small"
          type="text"
          icon={<ReloadOutlined aria-hidden="true" />}
          aria-label={t('stats_reload')}
          title={t('stats_reload')}
          disabled={loading}
          onClick={() => setReloads((n) => n + 1)}
        />
      )}
    >
      <div className="stats-drawer" style={{ display: 'flex', flexDirection: 'column', gap: token.marginMD }}>
        <div style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', gap: token.marginSM }}>
          <Segmented
            size="small"
            aria-label={t('stats_range')}
            value={rangeDays}
            options={RANGE_PRESETS.map((preset) => ({ value: preset.rangeDays, label: t(RANGE_LABELS[preset.rangeDays] ?? 'stats_range') }))}
            onChange={(value) => {
              const next = Number(value);
              setRangeDays(next);
              setGranularity(defaultGranularity(next));
            }}
          />
          <Segmented
            size="small"
            aria-label={t('stats_granularity')}
            value={granularity}
            options={GRANULARITIES.map((g) => ({ value: g, label: t(GRANULARITY_LABELS[g]), disabled: !choices.includes(g) }))}
            onChange={(value) => setGranularity(value as StatsGranularity)}
          />
        </div>

        {stats.phase === 'error' ? (
          <Alert
            type="error"
            showIcon
            title={stats.message}
            action={<Button size="small" onClick={() => setReloads((n) => n + 1)}>{t('retry')}</Button>}
          />
        ) : null}

        {series === null && loading ? (
          <div role="status" style={{ ...muted, display: 'flex', alignItems: 'center', gap: token.marginXS, minHeight: CHART_HEIGHT }}>
            <Spin size="small" />
            {t('stats_loading')}
          </div>
        ) : null}

        {series !== null ? (
          <section aria-label={t(CHART_TITLES[series.granularity])} aria-busy={loading} style={{ display: 'flex', flexDirection: 'column', gap: token.marginSM, opacity: loading ? 0.6 : 1 }}>
            <Totals label={t('stats_period_totals')} totals={series.totals} number={number} colors={colors} kinds={PERIOD_KINDS} />
            <div className="stats-counted" style={muted}>{t('stats_images_counted')}</div>
            <div style={{ display: 'flex', justifyContent: 'space-between', gap: token.marginSM, ...muted }}>
              <span>{t(CHART_TITLES[series.granularity])}</span>
              {series.points.length > 0 ? <span>{tf('stats_span', { first: series.firstDay, last: series.lastDay })}</span> : null}
            </div>
            {series.totals.total === 0 ? (
              <div role="status" style={{ ...muted, display: 'flex', alignItems: 'center', justifyContent: 'center', minHeight: CHART_HEIGHT, border: `1px dashed ${token.colorBorderSecondary}`, borderRadius: token.borderRadius }}>
                {t('stats_empty')}
              </div>
            ) : (
              <SizedChart series={series} width={chartWidth} />
            )}
            {series.leftOut > 0 ? <div style={muted}>{tf('stats_left_out', { buckets: series.leftOut, records: series.leftOutRecords })}</div> : null}
            {loading ? <span role="status" style={{ position: 'absolute', width: 1, height: 1, overflow: 'hidden', clip: 'rect(0 0 0 0)' }}>{t('stats_loading')}</span> : null}
          </section>
        ) : null}

        <ArchiveSection state={archive} number={number} />
      </div>
    </Drawer>
  );
}
