// The title bar's statistics button. The drawer and its chart library are a chunk of their own,
// fetched (`fetch`, not run) once the window is idle after its first rows, and run when the pointer
// or the focus reaches the button (at the latest when it is pressed), so the window holds neither
// their code nor their tables until it is about to draw them.
// Pressing the button also sends the drawer's first request at once, so the command runs while the
// chunk loads, and the drawer's first frame can already hold its figures.
import Button from 'antd/es/button';
import BarChartOutlined from '@ant-design/icons/es/icons/BarChartOutlined';
import { useCallback, useEffect, useRef, useState, type ComponentType } from 'react';
import { useClient } from '../client/context';
import { useTexts } from '../i18n/catalog';
import { fetchView, loadView } from '../views/viewLoader';
import { useMainWindowRestoring } from '../views/mainWindowRestoring';
import { windowPrefetch, type IdlePrefetch } from '../views/idlePrefetch';
import { DEFAULT_PRESET, statsRequest, type RangePreset } from './storageStats';
import type { StatsDrawerProps, StatsOpening } from './StatsDrawer';

export type StatsDrawerModule = { default: ComponentType<StatsDrawerProps> };

const loadStatsDrawer = () => loadView('StatsDrawer') as unknown as Promise<StatsDrawerModule>;
const fetchStatsDrawer = () => fetchView('StatsDrawer');

export interface StatsButtonProps {
  load?: () => Promise<StatsDrawerModule>;
  // The drawer's chunks fetched without running them, by the idle queue.
  fetch?: () => Promise<unknown>;
  prefetch?: IdlePrefetch;
}

export function StatsButton({ load = loadStatsDrawer, fetch = fetchStatsDrawer, prefetch = windowPrefetch() }: StatsButtonProps) {
  const client = useClient();
  const { t } = useTexts();
  const [StatsDrawer, setStatsDrawer] = useState<ComponentType<StatsDrawerProps> | null>(null);
  const [open, setOpen] = useState(false);
  const [opening, setOpening] = useState<StatsOpening | null>(null);
  const [pending, setPending] = useState(false);
  const [failed, setFailed] = useState(false);
  const loading = useRef<Promise<StatsDrawerModule> | null>(null);
  // The period the drawer shows, kept for the next opening.
  const period = useRef<RangePreset>(DEFAULT_PRESET);
  // The window comes back without the drawer left open.
  useMainWindowRestoring(() => setOpen(false));

  const fetchChunk = useCallback(() => {
    if (loading.current === null) {
      const next = load();
      loading.current = next;
      next.then((module) => setStatsDrawer(() => module.default), () => {
        // A failed fetch may be tried again with the next press.
        loading.current = null;
      });
    }
    return loading.current;
  }, [load]);
  useEffect(() => prefetch.add(() => fetch().catch(() => {})), [prefetch, fetch]);

  const show = () => {
    setFailed(false);
    let next: StatsOpening | null = null;
    try {
      const nowMs = Date.now();
      const request = statsRequest(period.current.rangeDays, period.current.granularity, nowMs);
      const reply = client.getStorageStats(request);
      const sent: StatsOpening = { request, nowMs, reply };
      // Kept once it has come, so a drawer first drawn after it draws the figures straight away. Until
      // the drawer reads the answer, a failure is not an unhandled one.
      reply.then((value) => {
        sent.answer = { value };
      }, () => {});
      next = sent;
    } catch {
      // The drawer asks itself and shows why it cannot.
    }
    setOpening(next);
    setOpen(true);
    if (StatsDrawer !== null) return;
    setPending(true);
    fetchChunk().then(() => {}, () => {
      setOpen(false);
      setFailed(true);
    }).finally(() => setPending(false));
  };
  const onPeriodChange = useCallback((next: RangePreset) => {
    period.current = next;
  }, []);

  return (
    <>
      <Button
        size="small"
        type="text"
        icon={<BarChartOutlined aria-hidden="true" />}
        loading={pending}
        aria-label={t('stats_open')}
        title={t('stats_open')}
        aria-haspopup="dialog"
        data-drag-region="false"
        onPointerEnter={() => void fetchChunk().catch(() => {})}
        onFocus={() => void fetchChunk().catch(() => {})}
        onClick={show}
      />
      {failed ? <span className="capture-problem" role="alert">{t('view_load_failed')}</span> : null}
      {StatsDrawer !== null ? (
        <StatsDrawer open={open} opening={opening} onPeriodChange={onPeriodChange} onClose={() => setOpen(false)} />
      ) : null}
    </>
  );
}
