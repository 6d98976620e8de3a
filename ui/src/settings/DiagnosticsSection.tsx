// The diagnostics group's own controls, one panel per log (application errors, capture events): its
// switch, what it holds, its newest entries, export to a file chosen in the save dialog, clearing
// after a confirmation and, for the capture log, how long it is kept, its folder and current file,
// and the steps of each recent capture. After every action the log's status is read again, so the
// panel shows what the log is, not what was asked; a change of a switch or of the retention is also
// a change of the stored settings, which are then read and shared with the rest of the window.
import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import InputNumber from 'antd/es/input-number';
import Popconfirm from 'antd/es/popconfirm';
import Switch from 'antd/es/switch';
import Typography from 'antd/es/typography';
import theme from 'antd/es/theme';
import DeleteOutlined from '@ant-design/icons/es/icons/DeleteOutlined';
import ExportOutlined from '@ant-design/icons/es/icons/ExportOutlined';
import FolderOpenOutlined from '@ant-design/icons/es/icons/FolderOpenOutlined';
import type { Client } from '../client/client';
import { useClient } from '../client/context';
import type {
  AppDiagnosticEventsPage,
  AppDiagnosticsStatus,
  CaptureDiagnosticsErrorCode,
  CaptureDiagnosticsOverview,
  CaptureDiagnosticsStatus,
  CaptureLogRecord,
  CaptureSessionStatus,
  CaptureSessionSummary,
} from '../client/diagnostics';
import { CommandError, describeCommandError } from '../client/errors';
import { formatBytes } from '../cleanup/logic';
import { useErrorText } from '../views/useErrorText';
import { useTexts, type TextKey, type Texts } from '../i18n/catalog';
import { SETTING_TABLE } from './settingTable';
import SettingTitleWithHelp from './SettingTitleWithHelp';
import { shareSettings } from './useSettings';

// How many of the newest entries a panel lists.
export const RECENT_LIMIT = 5;
// How many steps of a capture one read of its timeline brings.
export const TIMELINE_PAGE = 50;
// The log's retention in days, the range of its key in the settings table.
export const RETENTION_MIN = SETTING_TABLE.capture_diagnostics_retention_days.min;
export const RETENTION_MAX = SETTING_TABLE.capture_diagnostics_retention_days.max;

// The capture log commands refuse with a code; the application log's with a bare code as text.
const CAPTURE_ERROR_TEXTS: Readonly<Record<CaptureDiagnosticsErrorCode, TextKey>> = Object.freeze({
  unavailable: 'diagnostics_error_capture_unavailable',
  busy: 'diagnostics_error_busy',
  snapshot_expired: 'diagnostics_error_snapshot_expired',
  invalid_request: 'diagnostics_error_invalid_request',
  malformed_data: 'diagnostics_error_malformed_data',
  io_failed: 'diagnostics_error_io_failed',
  export_failed: 'diagnostics_error_export_failed',
  clear_partial: 'diagnostics_error_clear_partial',
  shutting_down: 'diagnostics_error_shutting_down',
});
const APP_ERROR_TEXTS: Readonly<Record<string, TextKey>> = Object.freeze({
  app_diagnostics_unavailable: 'diagnostics_error_app_unavailable',
  app_diagnostics_destination_invalid: 'diagnostics_error_destination',
  app_diagnostics_io_failed: 'diagnostics_error_export_failed',
});
// The native side's refusal of a retention out of range begins so (in its own language).
const RETENTION_REFUSAL = '诊断日志保留天数必须在';

const SESSION_STATUS_TEXTS: Readonly<Record<CaptureSessionStatus, TextKey>> = Object.freeze({
  success: 'diagnostics_session_success',
  degraded: 'diagnostics_session_degraded',
  failed: 'diagnostics_session_failed',
  cancelled: 'diagnostics_session_cancelled',
  timeout: 'diagnostics_session_timeout',
  no_image: 'diagnostics_session_no_image',
  superseded: 'diagnostics_session_superseded',
  in_progress: 'diagnostics_session_in_progress',
  incomplete: 'diagnostics_session_incomplete',
  lifecycle: 'diagnostics_session_lifecycle',
  unknown: 'diagnostics_session_unknown',
});
const WRITER_STATE_TEXTS: Readonly<Record<string, TextKey>> = Object.freeze({
  ready: 'diagnostics_writer_ready',
  degraded: 'diagnostics_writer_degraded',
  unavailable: 'diagnostics_writer_unavailable',
  shutting_down: 'diagnostics_writer_shutting_down',
});

function isCaptureError(value: unknown): value is { code: CaptureDiagnosticsErrorCode; osErrorCode?: number; refusal?: string } {
  return value !== null && typeof value === 'object' && typeof (value as { code?: unknown }).code === 'string'
    && Object.hasOwn(CAPTURE_ERROR_TEXTS, (value as { code: string }).code);
}

// What a failed diagnostics command says, in the window's language. An export refused as invalid
// was refused for its destination.
function useDiagnosticsErrorText(): (error: unknown, context?: 'export') => string {
  const { t, tf } = useTexts();
  const errorText = useErrorText();
  return useCallback((error: unknown, context?: 'export') => {
    if (error instanceof CommandError) {
      const value = error.value;
      if (typeof value === 'string') {
        const text = value.trim();
        if (Object.hasOwn(APP_ERROR_TEXTS, text)) return t(APP_ERROR_TEXTS[text]!);
        if (text.startsWith(RETENTION_REFUSAL)) return tf('diagnostics_retention_range', { min: RETENTION_MIN, max: RETENTION_MAX });
      } else if (isCaptureError(value)) {
        // What was in the way says more than the step that failed.
        const refusal = typeof value.refusal === 'string' ? describeCommandError(new CommandError('', value.refusal)) : null;
        if (refusal?.kind === 'key') return t(refusal.key);
        const key = value.code === 'invalid_request' && context === 'export' ? 'diagnostics_error_destination' : CAPTURE_ERROR_TEXTS[value.code];
        const text = t(key);
        return typeof value.osErrorCode === 'number' ? tf('diagnostics_error_os', { text, code: value.osErrorCode }) : text;
      }
    }
    return errorText(error);
  }, [t, tf, errorText]);
}

// The export goes to a JSON Lines file: the name the dialog gave gets the extension if it lacks it.
export function withJsonlExtension(path: string): string {
  const trimmed = path.trim();
  if (trimmed === '') return '';
  return /\.jsonl$/i.test(trimmed) && !/[/]\.jsonl$/i.test(trimmed) ? trimmed : `${trimmed}.jsonl`;
}

function exportName(kind: 'app' | 'capture', now: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `tovaline-${kind}-diagnostics-${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}.jsonl`;
}

// Where a log's export goes, as chosen in the save dialog; null when the dialog was cancelled.
async function chooseExportPath(client: Client, t: Texts['t'], kind: 'app' | 'capture'): Promise<string | null> {
  const chosen = await client.chooseSavePath({
    title: t('diagnostics_export_title'),
    defaultPath: exportName(kind, new Date()),
    filters: [{ name: t('diagnostics_export_filter'), extensions: ['jsonl'] }],
  });
  if (typeof chosen !== 'string' || chosen.trim() === '') return null;
  return withJsonlExtension(chosen);
}

function useTimeText(): (ms: number) => string {
  const { language } = useTexts();
  return useCallback((ms: number) => {
    try {
      return new Intl.DateTimeFormat(language.replace('_', '-'), { dateStyle: 'short', timeStyle: 'medium' }).format(new Date(ms));
    } catch {
      return new Date(ms).toISOString();
    }
  }, [language]);
}

interface Notice {
  type: 'success' | 'error';
  text: string;
  // A heading above the text, naming what failed.
  title?: string;
}

// One log's state as last read, read again on request; an answer older than a later request is
// dropped, so a slow read never overwrites a newer one.
function useLogRead<T>(read: (client: Client) => Promise<T>) {
  const client = useClient();
  const [data, setData] = useState<T | null>(null);
  const [readError, setReadError] = useState<unknown>(null);
  const serial = useRef(0);
  const live = useRef(true);
  const refresh = useCallback(async () => {
    const mine = ++serial.current;
    try {
      const value = await read(client);
      if (live.current && mine === serial.current) {
        setData(value);
        setReadError(null);
      }
    } catch (error) {
      if (live.current && mine === serial.current) setReadError(error);
    }
  }, [client, read]);
  useEffect(() => {
    live.current = true;
    void refresh();
    return () => {
      live.current = false;
    };
  }, [refresh]);
  return { client, data, readError, refresh, live };
}

// Runs one action of a panel at a time: its outcome becomes the panel's notice, the log is read
// again afterwards whatever happened, and the settings too when the action changed them.
function useLogActions(client: Client, refresh: () => Promise<void>, live: { current: boolean }) {
  const [busy, setBusy] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const running = useRef(false);
  const errorText = useDiagnosticsErrorText();
  const run = async (action: string, work: () => Promise<Notice | null>, options: { settings?: boolean; context?: 'export'; failureTitle?: string } = {}) => {
    if (running.current) return;
    running.current = true;
    setBusy(action);
    setNotice(null);
    let done = false;
    try {
      const outcome = await work();
      done = true;
      if (live.current) setNotice(outcome);
    } catch (error) {
      if (live.current) setNotice({ type: 'error', text: errorText(error, options.context), ...(options.failureTitle ? { title: options.failureTitle } : {}) });
    }
    await refresh();
    if (done && options.settings) await rereadSettings(client);
    running.current = false;
    if (live.current) setBusy(null);
  };
  return { busy, notice, setNotice, run };
}

async function rereadSettings(client: Client): Promise<void> {
  try {
    shareSettings(client, await client.loadSettings());
  } catch {
    // The change is made; the window keeps its record until its next read.
  }
}

function NoticeView({ notice, onClose }: { notice: Notice | null; onClose(): void }) {
  const { t } = useTexts();
  if (notice === null) return null;
  return (
    <Alert
      type={notice.type}
      showIcon
      role={notice.type === 'error' ? 'alert' : 'status'}
      title={notice.title ?? notice.text}
      description={notice.title !== undefined ? notice.text : undefined}
      closable={{ onClose, 'aria-label': t('notice_close') }}
    />
  );
}

type FactRow = readonly [string, ReactNode] | null;

function Facts({ label, rows }: { label: string; rows: ReadonlyArray<FactRow> }) {
  const { token } = theme.useToken();
  return (
    <dl aria-label={label} style={{ display: 'grid', gridTemplateColumns: 'max-content 1fr', columnGap: token.marginSM, rowGap: token.marginXXS, margin: 0 }}>
      {rows.filter((row): row is NonNullable<FactRow> => row !== null).map(([name, value]) => (
        <div key={name} style={{ display: 'contents' }}>
          <dt style={{ color: token.colorTextSecondary }}>{name}</dt>
          <dd style={{ margin: 0, minWidth: 0, overflowWrap: 'anywhere' }}>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

// One log's panel: its title and switch, what it holds (or why that is not known yet), its own
// parts, its actions and the outcome of the last one. Nothing can be done until the log is read.
function LogPanel({ title, switchLabel, help, enabled, onSwitch, busy, readError, facts, actions, notice, onCloseNotice, children }: {
  title: string;
  switchLabel: string;
  help: string;
  enabled: boolean;
  onSwitch(enabled: boolean): void;
  // The action running, if any.
  busy: string | null;
  readError: unknown;
  // What the log holds; null until its status has been read.
  facts: ReadonlyArray<FactRow> | null;
  actions: ReactNode;
  notice: Notice | null;
  onCloseNotice(): void;
  children?: ReactNode;
}) {
  const { t } = useTexts();
  const { token } = theme.useToken();
  const errorText = useDiagnosticsErrorText();
  return (
    <section
      aria-label={title}
      className="diagnostics-log"
      style={{ display: 'flex', flexDirection: 'column', gap: token.marginXS, marginTop: token.marginSM, padding: token.paddingSM, border: `1px solid ${token.colorBorderSecondary}`, borderRadius: token.borderRadius }}
    >
      <Typography.Title level={5} style={{ margin: 0 }}>{title}</Typography.Title>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
        <SettingTitleWithHelp title={switchLabel} help={help} />
        <Switch size="small" checked={enabled} loading={busy === 'switch'} disabled={facts === null || busy !== null} aria-label={switchLabel} onChange={onSwitch} />
      </div>
      {readError !== null ? <Typography.Text type="danger" role="alert">{`${t('diagnostics_read_failed')} ${errorText(readError)}`}</Typography.Text> : null}
      {facts === null
        ? (readError === null ? <Typography.Text type="secondary" role="status">{t('diagnostics_reading')}</Typography.Text> : null)
        : <Facts label={t('diagnostics_status')} rows={facts} />}
      {children}
      <div style={{ display: 'flex', flexWrap: 'wrap', gap: token.marginXS }}>{actions}</div>
      <NoticeView notice={notice} onClose={onCloseNotice} />
    </section>
  );
}

// The newest entries under a heading that also names the list.
function RecentList({ label, empty, items }: { label: string; empty: string; items: ReadonlyArray<{ key: string; content: ReactNode }> }) {
  const { token } = theme.useToken();
  return (
    <>
      <Typography.Text strong style={{ fontSize: token.fontSizeSM }}>{label}</Typography.Text>
      {items.length === 0 ? <Typography.Text type="secondary">{empty}</Typography.Text> : (
        <ul aria-label={label} style={{ listStyle: 'none', margin: 0, padding: 0, fontSize: token.fontSizeSM }}>
          {items.map((item) => (
            <li key={item.key} style={{ display: 'flex', flexWrap: 'wrap', gap: token.marginXS, padding: `${token.paddingXXS}px 0`, borderBottom: `1px solid ${token.colorBorderSecondary}` }}>
              {item.content}
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

function ExportButton({ busy, disabled, onClick }: { busy: boolean; disabled: boolean; onClick(): void }) {
  const { t } = useTexts();
  return (
    <Button size="small" icon={<ExportOutlined aria-hidden="true" />} loading={busy} disabled={disabled} onClick={onClick}>
      {t('diagnostics_export')}
    </Button>
  );
}

function ClearButton({ title, confirm, disabled, onConfirm }: { title: string; confirm: string; disabled: boolean; onConfirm(): void }) {
  const { t } = useTexts();
  return (
    <Popconfirm
      title={title}
      description={confirm}
      okText={t('diagnostics_clear_ok')}
      cancelText={t('diagnostics_cancel')}
      okButtonProps={{ danger: true }}
      onConfirm={onConfirm}
      disabled={disabled}
    >
      <Button size="small" danger icon={<DeleteOutlined aria-hidden="true" />} disabled={disabled}>{t('diagnostics_clear')}</Button>
    </Popconfirm>
  );
}

// --- the application error log -------------------------------------------------------------------

interface AppLogView {
  status: AppDiagnosticsStatus;
  page: AppDiagnosticEventsPage | null;
  eventsError: unknown;
}

async function readAppLog(client: Client): Promise<AppLogView> {
  try {
    const page = await client.getAppDiagnosticsEvents(RECENT_LIMIT);
    return { status: page.status, page, eventsError: null };
  } catch (eventsError) {
    // The entries could not be read; the status on its own still can.
    return { status: await client.getAppDiagnosticsStatus(), page: null, eventsError };
  }
}

function AppLogPanel() {
  const { t, tf } = useTexts();
  const timeText = useTimeText();
  const errorText = useDiagnosticsErrorText();
  const { client, data, readError, refresh, live } = useLogRead(readAppLog);
  const { busy, notice, setNotice, run } = useLogActions(client, refresh, live);
  const status = data?.status ?? null;

  const toggle = (enabled: boolean) => void run('switch', async () => {
    await client.setAppDiagnosticsEnabled(enabled);
    return null;
  }, { settings: true });

  const exportLog = () => void run('export', async () => {
    const path = await chooseExportPath(client, t, 'app');
    if (path === null) return null;
    const count = await client.exportAppDiagnostics(path);
    return { type: 'success', text: tf('diagnostics_export_done', { count, path }) };
  }, { context: 'export' });

  const clear = () => void run('clear', async () => {
    await client.clearAppDiagnostics();
    return { type: 'success', text: t('diagnostics_app_cleared') };
  });

  const lost = status ? status.droppedEvents + status.ioFailures : 0;
  const idle = status !== null && busy === null;
  return (
    <LogPanel
      title={t('diagnostics_app_title')}
      switchLabel={t('diagnostics_app_switch')}
      help={t('diagnostics_app_switch_help')}
      enabled={status?.enabled === true}
      onSwitch={toggle}
      busy={busy}
      readError={readError}
      facts={status === null ? null : [
        [t('diagnostics_state'), status.enabled ? t('diagnostics_state_on') : t('diagnostics_state_off')],
        status.enabled && !status.writerReady ? [t('diagnostics_writer'), t('diagnostics_writer_unavailable')] : null,
        data?.page ? [t('diagnostics_entries'), tf('diagnostics_entry_count', { count: data.page.totalEvents })] : null,
        lost > 0 ? [t('diagnostics_lost'), tf('diagnostics_lost_count', { count: lost })] : null,
        [t('diagnostics_kept_for'), tf('diagnostics_days', { count: status.retentionDays })],
      ]}
      actions={(
        <>
          <ExportButton busy={busy === 'export'} disabled={!idle} onClick={exportLog} />
          <ClearButton title={t('diagnostics_app_clear_title')} confirm={t('diagnostics_app_clear_confirm')} disabled={!idle} onConfirm={clear} />
        </>
      )}
      notice={notice}
      onCloseNotice={() => setNotice(null)}
    >
      {data?.eventsError ? <Typography.Text type="warning">{`${t('diagnostics_events_failed')} ${errorText(data.eventsError)}`}</Typography.Text> : null}
      {data?.page ? (
        <RecentList
          label={t('diagnostics_app_recent')}
          empty={t('diagnostics_app_recent_none')}
          items={data.page.events.map((event) => ({
            key: `${event.runId}-${event.sequence}`,
            content: (
              <>
                <time dateTime={new Date(event.timestampMs).toISOString()}>{timeText(event.timestampMs)}</time>
                <Typography.Text code>{event.operation}</Typography.Text>
                <Typography.Text code type="danger">{event.errorKind}</Typography.Text>
              </>
            ),
          }))}
        />
      ) : null}
    </LogPanel>
  );
}

// --- the capture diagnostic log -------------------------------------------------------------------

interface CaptureLogView {
  status: CaptureDiagnosticsStatus;
  overview: CaptureDiagnosticsOverview | null;
  sessions: CaptureSessionSummary[] | null;
  detailsError: unknown;
  // The stored retention, for when the overview cannot be read.
  retentionDays: number | null;
  // The file this run writes; null while the log has no folder.
  logPath: string | null;
}

async function readCaptureLog(client: Client): Promise<CaptureLogView> {
  const status = await client.getCaptureDiagnosticsStatus();
  let overview: CaptureDiagnosticsOverview | null = null;
  let sessions: CaptureSessionSummary[] | null = null;
  let detailsError: unknown = null;
  try {
    overview = await client.getCaptureDiagnosticsOverview();
    const page = await client.listCaptureDiagnosticSessions({
      snapshotId: overview.snapshotId, offset: 0, limit: RECENT_LIMIT, filter: 'all', runScope: 'all',
    });
    sessions = page.items;
  } catch (error) {
    detailsError = error;
  }
  let retentionDays = overview?.retentionDays ?? null;
  if (retentionDays === null) {
    try {
      const days = (await client.loadSettings()).capture_diagnostics_retention_days;
      if (typeof days === 'number') retentionDays = days;
    } catch {
      // Shown as unknown.
    }
  }
  let logPath: string | null = null;
  try {
    logPath = await client.getCaptureLogPath();
  } catch {
    // Shown as not available.
  }
  return { status, overview, sessions, detailsError, retentionDays, logPath };
}

// A session of the recent list, known across reads of the log: its key names it only within the
// read that listed it.
const sessionIdentity = (session: CaptureSessionSummary) => `${session.captureId}@${session.firstEventAtMs}`;

function useStepTimeText(): (ms: number) => string {
  const { language } = useTexts();
  return useCallback((ms: number) => {
    try {
      return new Intl.DateTimeFormat(language.replace('_', '-'), { hour: '2-digit', minute: '2-digit', second: '2-digit', fractionalSecondDigits: 3, hour12: false }).format(new Date(ms));
    } catch {
      return new Date(ms).toISOString();
    }
  }, [language]);
}

// The steps of one capture, newest first, read page by page from the read of the log that listed
// the capture. When that read has expired, the log is read again (`onReread`) and the steps with it.
function SessionTimeline({ id, snapshotId, session, label, onReread }: {
  id: string;
  snapshotId: string;
  session: CaptureSessionSummary;
  label: string;
  onReread(): void;
}) {
  const client = useClient();
  const { t, tf } = useTexts();
  const { token } = theme.useToken();
  const stepTime = useStepTimeText();
  const errorText = useDiagnosticsErrorText();
  const [items, setItems] = useState<CaptureLogRecord[]>([]);
  const [total, setTotal] = useState<number | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const serial = useRef(0);
  const live = useRef(true);
  const { sessionKey } = session;

  // Only the newest request is shown: a page of an older read never mixes with a newer one.
  const load = useCallback(async (offset: number) => {
    const mine = ++serial.current;
    setLoading(true);
    setError(null);
    try {
      const page = await client.getCaptureDiagnosticTimeline({ snapshotId, sessionKey, offset, limit: TIMELINE_PAGE });
      if (!live.current || mine !== serial.current) return;
      setItems((before) => [...before.slice(0, offset), ...page.items]);
      setTotal(page.total);
    } catch (failure) {
      if (live.current && mine === serial.current) setError(failure);
    } finally {
      if (live.current && mine === serial.current) setLoading(false);
    }
  }, [client, snapshotId, sessionKey]);

  useEffect(() => {
    live.current = true;
    setItems([]);
    setTotal(null);
    void load(0);
    return () => {
      live.current = false;
    };
  }, [load]);

  const expired = error instanceof CommandError && isCaptureError(error.value) && error.value.code === 'snapshot_expired';
  return (
    <div id={id} role="region" aria-label={label} className="diagnostics-timeline" style={{ flexBasis: '100%', display: 'flex', flexDirection: 'column', gap: token.marginXXS, paddingInlineStart: token.paddingSM }}>
      {total !== null ? (
        <Typography.Text type="secondary">
          {total === 0 ? t('diagnostics_timeline_empty') : tf('diagnostics_timeline_shown', { shown: items.length, total })}
        </Typography.Text>
      ) : null}
      {items.length > 0 ? (
        <ol style={{ listStyle: 'none', margin: 0, padding: 0 }}>
          {items.map((event) => (
            <li key={`${event.runId}-${event.eventSequence}`} style={{ display: 'flex', flexWrap: 'wrap', gap: token.marginXS }}>
              <time dateTime={new Date(event.timestampMs).toISOString()}>{stepTime(event.timestampMs)}</time>
              <Typography.Text code>{event.stage}</Typography.Text>
              {event.outcome ? <Typography.Text type={event.errorKind ? 'warning' : undefined}>{event.outcome}</Typography.Text> : null}
              {typeof event.elapsedMs === 'number' ? <Typography.Text type="secondary">{tf('diagnostics_timeline_elapsed', { ms: event.elapsedMs })}</Typography.Text> : null}
              {event.errorKind ? <Typography.Text code type="danger">{event.errorKind}</Typography.Text> : null}
            </li>
          ))}
        </ol>
      ) : null}
      {error !== null ? (
        <span style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', gap: token.marginXS }}>
          <Typography.Text type="danger" role="alert">{`${t('diagnostics_timeline_failed')} ${errorText(error)}`}</Typography.Text>
          {expired ? <Button size="small" onClick={onReread}>{t('diagnostics_timeline_reread')}</Button> : null}
        </span>
      ) : null}
      {loading ? <Typography.Text type="secondary" role="status">{t('diagnostics_reading')}</Typography.Text> : null}
      {total !== null && items.length < total && !loading ? (
        <Button size="small" style={{ alignSelf: 'flex-start' }} onClick={() => void load(items.length)}>{t('diagnostics_timeline_more')}</Button>
      ) : null}
    </div>
  );
}

function CaptureLogPanel() {
  const { t, tf } = useTexts();
  const { token } = theme.useToken();
  const timeText = useTimeText();
  const errorText = useDiagnosticsErrorText();
  const { client, data, readError, refresh, live } = useLogRead(readCaptureLog);
  const { busy, notice, setNotice, run } = useLogActions(client, refresh, live);
  const [draft, setDraft] = useState<number | null | undefined>(undefined);
  const [retentionError, setRetentionError] = useState<string | null>(null);
  const retentionId = useId();
  const timelineId = useId();
  // The capture whose steps are shown, by its identity (it stays open when the log is read again).
  const [openSession, setOpenSession] = useState<string | null>(null);
  const status = data?.status ?? null;
  const overview = data?.overview ?? null;
  const current = data?.retentionDays ?? null;
  const shownDays = draft === undefined ? current : draft;

  const toggle = (enabled: boolean) => void run('switch', async () => {
    await client.setCaptureDiagnosticsEnabled(enabled);
    return null;
  }, { settings: true });

  const saveRetention = () => {
    const days = shownDays;
    if (typeof days !== 'number' || !Number.isInteger(days) || days < RETENTION_MIN || days > RETENTION_MAX) {
      setRetentionError(tf('diagnostics_retention_range', { min: RETENTION_MIN, max: RETENTION_MAX }));
      return;
    }
    setRetentionError(null);
    void run('retention', async () => {
      try {
        await client.setCaptureDiagnosticsRetentionDays(days);
      } catch (error) {
        // Shown by the field it is about, not as the panel's notice.
        if (live.current) setRetentionError(errorText(error));
        return null;
      }
      if (live.current) setDraft(undefined);
      return { type: 'success', text: tf('diagnostics_retention_saved', { count: days }) };
    }, { settings: true });
  };

  const exportLog = () => void run('export', async () => {
    const path = await chooseExportPath(client, t, 'capture');
    if (path === null) return null;
    // The export writes a read of the log; a fresh one, so it holds what the log holds now.
    const fresh = await client.getCaptureDiagnosticsOverview();
    const result = await client.exportCaptureDiagnostics(fresh.snapshotId, path);
    return { type: 'success', text: tf('diagnostics_export_done', { count: result.eventCount, path }) };
  }, { context: 'export' });

  const clear = () => void run('clear', async () => {
    const reply = await client.clearCaptureDiagnostics();
    return { type: 'success', text: tf('diagnostics_capture_cleared', { count: reply.removedFileCount, size: formatBytes(reply.removedBytes) }) };
  });

  const openFolder = () => void run('folder', async () => {
    await client.openCaptureDiagnosticsFolder();
    return null;
  }, { failureTitle: t('diagnostics_open_folder_failed') });

  const writerText = status ? t(WRITER_STATE_TEXTS[status.writerState] ?? 'diagnostics_writer_unavailable') : '';
  const retentionChanged = typeof shownDays === 'number' && shownDays !== current;
  const described = retentionError !== null ? { 'aria-invalid': true, 'aria-describedby': `${retentionId}-error` } : {};
  const idle = status !== null && busy === null;
  return (
    <LogPanel
      title={t('diagnostics_capture_title')}
      switchLabel={t('diagnostics_capture_switch')}
      help={t('diagnostics_capture_switch_help')}
      enabled={status?.recordingEnabled === true}
      onSwitch={toggle}
      busy={busy}
      readError={readError}
      facts={status === null ? null : [
        [t('diagnostics_state'), status.recordingEnabled ? t('diagnostics_state_on') : t('diagnostics_state_off')],
        [t('diagnostics_writer'), status.writerFailureCount > 0
          ? tf('diagnostics_writer_failures', { state: writerText, count: status.writerFailureCount })
          : writerText],
        overview ? [t('diagnostics_size'), tf('diagnostics_files_size', { count: overview.fileCount, size: formatBytes(overview.totalBytes) })] : null,
        overview ? [t('diagnostics_entries'), tf('diagnostics_capture_counts', { count: overview.eventCount, captures: overview.captureSessionCount })] : null,
        overview && overview.attentionCount > 0 ? [t('diagnostics_attention'), tf('diagnostics_attention_count', { count: overview.attentionCount })] : null,
        overview && overview.droppedEvents > 0 ? [t('diagnostics_lost'), tf('diagnostics_lost_count', { count: overview.droppedEvents })] : null,
        overview ? [t('diagnostics_folder'), <Typography.Text key="folder" code>{overview.logDirectory}</Typography.Text>] : null,
        [t('diagnostics_log_file'), data?.logPath ? <Typography.Text key="file" code>{data.logPath}</Typography.Text> : t('diagnostics_writer_unavailable')],
      ]}
      actions={(
        <>
          <ExportButton busy={busy === 'export'} disabled={!idle} onClick={exportLog} />
          <Button size="small" icon={<FolderOpenOutlined aria-hidden="true" />} loading={busy === 'folder'} disabled={!idle} onClick={openFolder}>
            {t('diagnostics_open_folder')}
          </Button>
          <ClearButton title={t('diagnostics_capture_clear_title')} confirm={t('diagnostics_capture_clear_confirm')} disabled={!idle} onConfirm={clear} />
        </>
      )}
      notice={notice}
      onCloseNotice={() => setNotice(null)}
    >
      {data?.detailsError ? <Typography.Text type="warning">{`${t('diagnostics_details_failed')} ${errorText(data.detailsError)}`}</Typography.Text> : null}
      <div className="settings-field" data-setting="capture_diagnostics_retention_days">
        <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
          <SettingTitleWithHelp title={t('diagnostics_retention_label')} help={t('diagnostics_retention_help')} />
          <span style={{ display: 'inline-flex', gap: token.marginXS }}>
            <InputNumber
              size="small"
              value={shownDays}
              precision={0}
              controls={false}
              disabled={!idle}
              status={retentionError !== null ? 'error' : undefined}
              aria-label={t('diagnostics_retention_label')}
              {...described}
              style={{ width: 100 }}
              onChange={(next) => {
                setDraft(typeof next === 'number' ? next : null);
                setRetentionError(null);
              }}
              onPressEnter={saveRetention}
            />
            <Button size="small" disabled={!retentionChanged || busy !== null} onClick={saveRetention}>
              {t('diagnostics_retention_apply')}
            </Button>
          </span>
        </div>
        {retentionError !== null ? (
          <Typography.Text type="danger" id={`${retentionId}-error`} role="alert" style={{ display: 'block', fontSize: 12 }}>
            {retentionError}
          </Typography.Text>
        ) : null}
      </div>
      {data?.sessions ? (
        <RecentList
          label={t('diagnostics_capture_recent')}
          empty={t('diagnostics_capture_recent_none')}
          items={data.sessions.map((session, index) => {
            const errorKind = session.finalErrorKind ?? session.firstErrorKind;
            const identity = sessionIdentity(session);
            const open = openSession === identity && overview !== null;
            const regionId = `${timelineId}-${index}`;
            return {
              key: session.sessionKey,
              content: (
                <>
                  <time dateTime={new Date(session.firstEventAtMs).toISOString()}>{timeText(session.firstEventAtMs)}</time>
                  <Typography.Text type={session.status === 'success' || session.status === 'lifecycle' || session.status === 'in_progress' ? undefined : 'warning'}>
                    {t(SESSION_STATUS_TEXTS[session.status] ?? 'diagnostics_session_unknown')}
                  </Typography.Text>
                  <Typography.Text type="secondary">{tf('diagnostics_event_count', { count: session.eventCount })}</Typography.Text>
                  {errorKind ? <Typography.Text code type="danger">{errorKind}</Typography.Text> : null}
                  {overview !== null ? (
                    <Button
                      size="small"
                      type="link"
                      aria-expanded={open}
                      aria-controls={open ? regionId : undefined}
                      style={{ padding: 0, height: 'auto' }}
                      onClick={() => setOpenSession(open ? null : identity)}
                    >
                      {t(open ? 'diagnostics_timeline_close' : 'diagnostics_timeline_open')}
                    </Button>
                  ) : null}
                  {open ? (
                    <SessionTimeline
                      id={regionId}
                      snapshotId={overview.snapshotId}
                      session={session}
                      label={tf('diagnostics_timeline_label', { time: timeText(session.firstEventAtMs) })}
                      onReread={() => void refresh()}
                    />
                  ) : null}
                </>
              ),
            };
          })}
        />
      ) : null}
    </LogPanel>
  );
}

export default function DiagnosticsSection() {
  return (
    <div className="diagnostics-section">
      <AppLogPanel />
      <CaptureLogPanel />
    </div>
  );
}
