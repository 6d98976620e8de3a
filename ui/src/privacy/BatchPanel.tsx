// The drawer's batch check: the filter (kinds, scope, days, private records too), the count of what it
// covers, the start, the job's live progress from the batch events and its cancel.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Checkbox from 'antd/es/checkbox';
import DatePicker from 'antd/es/date-picker';
import dayjs, { type Dayjs } from 'dayjs';
import Progress from 'antd/es/progress';
import Segmented from 'antd/es/segmented';
import Switch from 'antd/es/switch';
import theme from 'antd/es/theme';
import { useEffect, useId, useRef, useState } from 'react';
import { useClient } from '../client/context';
import { CommandError, nativeText } from '../client/errors';
import { isBatchJobActive, type BatchFilter, type BatchKind, type BatchPreview, type BatchScope, type PrivacyBatchJob } from '../client/privacy';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useErrorDetail } from '../views/useErrorText';
import { batchPercent, dayRange, newerJob } from './logic';

const BATCH_CODES: ReadonlySet<string> = new Set([
  'privacy_batch_invalid_filter', 'privacy_invalid_time_range', 'privacy_batch_unavailable', 'privacy_batch_settings_changed',
  'privacy_batch_model_not_ready', 'privacy_batch_busy', 'privacy_batch_job_not_found', 'privacy_batch_read_failed',
]);

// The batch commands answer a refusal as its bare code.
function useBatchErrorText() {
  const { t, tf } = useTexts();
  const detail = useErrorDetail();
  return (error: unknown) => {
    const code = error instanceof CommandError ? error.message : typeof error === 'string' ? error : null;
    if (code !== null && BATCH_CODES.has(code)) return t(`privacy_batch_error_${code}` as TextKey);
    return tf('privacy_batch_failed', { error: detail(error) });
  };
}

const KINDS: readonly BatchKind[] = ['ocr', 'paste'];
const SCOPES: readonly BatchScope[] = ['all', 'history', 'archive'];

export function BatchPanel({ open }: { open: boolean }) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const errorText = useBatchErrorText();
  const ids = useId();
  const { token } = theme.useToken();
  const [kinds, setKinds] = useState<BatchKind[]>(['ocr', 'paste']);
  const [scope, setScope] = useState<BatchScope>('all');
  // Whole local days: from the first one's midnight to the midnight after the last one.
  const [days, setDays] = useState<[Dayjs, Dayjs] | null>(null);
  const [includePrivate, setIncludePrivate] = useState(false);
  const [preview, setPreview] = useState<BatchPreview | null>(null);
  const [job, setJob] = useState<PrivacyBatchJob | null>(null);
  const [busy, setBusy] = useState<'preview' | 'start' | 'cancel' | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const take = (next: PrivacyBatchJob | null) => setJob((current) => newerJob(current, next));

  useEffect(() => {
    if (!open) return undefined;
    const off = client.events.on('privacy-management-batch-changed', take);
    client.privacyBatchStatus().then((found) => {
      if (live.current) take(found);
    }, () => {});
    return off;
  }, [client, open]);

  const filter = (): BatchFilter => {
    const first = days ? dayRange(days[0].format('YYYY-MM-DD')) : null;
    const last = days ? dayRange(days[1].format('YYYY-MM-DD')) : null;
    return {
      kinds,
      scope,
      include_private: includePrivate,
      ...(first && last ? { start_ms: first.startMs, end_ms: last.endMs } : {}),
    };
  };
  // A changed filter makes the count out of date.
  useEffect(() => setPreview(null), [kinds, scope, includePrivate, days]);

  const run = async (what: 'preview' | 'start' | 'cancel', action: () => Promise<void>) => {
    if (busy !== null) return;
    setBusy(what);
    setFailure(null);
    try {
      await action();
    } catch (error) {
      if (live.current) setFailure(errorText(error));
    } finally {
      if (live.current) setBusy(null);
    }
  };
  const countRecords = () => run('preview', async () => {
    const answer = await client.privacyBatchPreview(filter());
    if (live.current) setPreview(answer);
  });
  const start = () => run('start', async () => take(await client.privacyBatchStart(filter())));
  const cancel = () => {
    if (job === null) return;
    const id = job.job_id;
    void run('cancel', async () => take(await client.privacyBatchCancel(id)));
  };

  const active = isBatchJobActive(job);
  const muted = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  return (
    <section className="privacy-batch" aria-label={t('privacy_batch_title')} style={{ display: 'flex', flexDirection: 'column', gap: token.marginXS }}>
      <div style={{ fontWeight: 600 }}>{t('privacy_batch_title')}</div>
      <div style={muted}>{t('privacy_batch_hint')}</div>
      <div role="group" aria-label={t('privacy_batch_kinds')} style={{ display: 'flex', gap: token.marginSM, alignItems: 'center' }}>
        <span>{t('privacy_batch_kinds')}</span>
        {KINDS.map((kind) => (
          <Checkbox
            key={kind}
            className="privacy-batch-kind"
            data-kind={kind}
            checked={kinds.includes(kind)}
            disabled={active}
            onChange={(event) => setKinds((current) => (event.target.checked ? KINDS.filter((k) => k === kind || current.includes(k)) : current.filter((k) => k !== kind)))}
          >
            {t(`privacy_batch_kind_${kind}` as TextKey)}
          </Checkbox>
        ))}
      </div>
      <div style={{ display: 'flex', gap: token.marginSM, alignItems: 'center' }}>
        <span>{t('privacy_batch_scope')}</span>
        <Segmented
          size="small"
          aria-label={t('privacy_batch_scope')}
          value={scope}
          disabled={active}
          options={SCOPES.map((s) => ({ value: s, label: t(`privacy_batch_scope_${s}` as TextKey) }))}
          onChange={(value) => setScope(value as BatchScope)}
        />
      </div>
      <div style={{ display: 'flex', gap: token.marginSM, alignItems: 'center' }}>
        <span>{t('privacy_batch_days')}</span>
        <DatePicker.RangePicker
          size="small"
          className="privacy-batch-days"
          aria-label={t('privacy_batch_days')}
          placeholder={[t('privacy_batch_days_from'), t('privacy_batch_days_to')]}
          value={days}
          disabled={active}
          onChange={(value) => setDays(value?.[0] && value?.[1] ? [dayjs(value[0]), dayjs(value[1])] : null)}
        />
      </div>
      <div style={{ display: 'flex', gap: token.marginSM, alignItems: 'center' }}>
        <span id={`${ids}-private`}>{t('privacy_batch_include_private')}</span>
        <Switch size="small" aria-labelledby={`${ids}-private`} checked={includePrivate} disabled={active} onChange={setIncludePrivate} />
      </div>
      <div style={{ display: 'flex', gap: token.marginXS }}>
        <Button size="small" className="privacy-batch-preview" loading={busy === 'preview'} disabled={active || (busy !== null && busy !== 'preview')} onClick={() => void countRecords()}>{t('privacy_batch_preview')}</Button>
        {active ? (
          <Button size="small" danger className="privacy-batch-cancel" loading={busy === 'cancel'} disabled={job?.phase === 'cancelling' || (busy !== null && busy !== 'cancel')} onClick={cancel}>{t('privacy_batch_cancel')}</Button>
        ) : (
          <Button size="small" type="primary" className="privacy-batch-start" loading={busy === 'start'} disabled={busy !== null && busy !== 'start'} onClick={() => void start()}>{t('privacy_batch_start')}</Button>
        )}
      </div>
      {preview !== null ? (
        <div className="privacy-batch-counted" role="status">
          <div>{tf('privacy_batch_preview_total', { count: preview.total })}</div>
          {!preview.model_enabled ? <div style={muted}>{t('privacy_batch_preview_model_off')}</div> : null}
          {preview.model_enabled && !preview.model_ready ? <div style={{ ...muted, color: token.colorWarning }}>{t('privacy_batch_preview_model_not_ready')}</div> : null}
        </div>
      ) : null}
      {failure !== null ? <Alert className="privacy-batch-failure" type="error" showIcon title={failure} /> : null}
      {job !== null ? (
        <div className="privacy-batch-job" data-phase={job.phase}>
          <div style={{ display: 'flex', justifyContent: 'space-between' }}>
            <span className="privacy-batch-phase">{t(`privacy_batch_phase_${job.phase}` as TextKey)}</span>
            <span className="privacy-batch-progress-text">{tf('privacy_batch_progress', { processed: job.processed, total: job.total })}</span>
          </div>
          <Progress
            className="privacy-batch-progress"
            percent={batchPercent(job)}
            size="small"
            status={job.phase === 'failed' ? 'exception' : job.phase === 'completed' ? 'success' : active ? 'active' : 'normal'}
            aria-label={t('privacy_batch_title')}
          />
          <div className="privacy-batch-counters" style={muted}>
            {tf('privacy_batch_counters', { checked: job.checked, matched: job.matched, marked: job.marked, skipped: job.skipped, failed: job.failed, pending: job.pending })}
          </div>
          {job.error !== null ? <div style={{ ...muted, color: token.colorError }}>{tf('privacy_batch_job_error', { error: BATCH_CODES.has(job.error) ? t(`privacy_batch_error_${job.error}` as TextKey) : nativeText(job.error, texts) })}</div> : null}
        </div>
      ) : null}
    </section>
  );
}
