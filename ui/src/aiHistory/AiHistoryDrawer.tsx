// The AI operation history drawer: what AI clients changed, newest first and paged, filtered by
// time and status; each operation with its changes (field, before → after; private records
// hidden until revealed), confirmed or undone whole or change by change; a changed record read in
// pages; and the cleanup of settled history, deleted with the token of the preview that counted it.
import Button from 'antd/es/button';
import Checkbox from 'antd/es/checkbox';
import Drawer from 'antd/es/drawer';
import Tag from 'antd/es/tag';
import theme from 'antd/es/theme';
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  AI_OPERATION_STATUSES,
  type AiChange,
  type AiHistoryPage,
  type AiOperation,
  type AiOperationStatus,
  type HistoryFilter,
} from '../client/aiHistory';
import { useClient } from '../client/context';
import { errorDetail } from '../client/errors';
import { useTexts, type TextKey } from '../i18n/catalog';
import InlineNotice, { noticeText, useNotice } from '../views/InlineNotice';
import RecordReader, { type ReaderTarget } from './RecordReader';
import { HISTORY_PAGE_SIZE, TIME_CHOICES, cleanupFilter, hasRecord, historyFilter, isConcealed, laterBlocker, valueText, type TimeChoice } from './logic';

export interface AiHistoryDrawerProps {
  open: boolean;
  onClose(): void;
  // The pending count of each list read, for the title bar's badge.
  onPending?(count: number): void;
}

const TIME_TEXTS: Readonly<Record<TimeChoice, TextKey>> = {
  all: 'ai_history_time_all', day: 'ai_history_time_day', week: 'ai_history_time_week', month: 'ai_history_time_month',
};
const statusKey = (status: AiOperationStatus | string) => `ai_history_status_${status}` as TextKey;
const STATUS_COLORS: Readonly<Record<string, string>> = { pending: 'gold', running: 'processing', confirmed: 'green', undone: 'default', superseded: 'default', failed: 'red', partial: 'blue', completed: 'default' };

function useTimeText() {
  const { language } = useTexts();
  return useCallback((ms: number) => new Date(ms).toLocaleString(language === 'zh_CN' ? 'zh-CN' : 'en-US'), [language]);
}

interface ChangeRowProps {
  operation: AiOperation;
  change: AiChange;
  page: readonly AiOperation[];
  chosen: boolean;
  onChoose(chosen: boolean): void;
  onOpen(): void;
}

function ChangeRow({ operation, change, page, chosen, onChoose, onOpen }: ChangeRowProps) {
  const { t, tf } = useTexts();
  const { token } = theme.useToken();
  const timeText = useTimeText();
  const concealed = isConcealed(change);
  const label = concealed ? t('ai_history_private_record') : (change.recordLabel || change.label);
  const shown = (value: unknown) => (concealed ? t('ai_history_private_value') : (valueText(value) ?? t('ai_history_value_empty')));
  // A running operation settles nothing yet.
  const settleable = operation.status !== 'running' && (change.status === 'pending' || change.canUndo);
  let blocked: string | null = null;
  if (change.undoBlockedByLater) {
    const later = laterBlocker(operation, change, page);
    blocked = later === null
      ? t('ai_history_blocked')
      : tf('ai_history_blocked_named', { task: later.taskName || later.tool, tool: later.tool, time: timeText(later.createdAtMs) });
  }
  return (
    <li className="ai-history-change" data-change={change.id} style={{ padding: `${token.paddingXXS}px 0`, borderTop: `1px solid ${token.colorSplit}` }}>
      <div style={{ display: 'flex', gap: token.marginXS, alignItems: 'baseline', flexWrap: 'wrap' }}>
        {settleable ? (
          <Checkbox checked={chosen} onChange={(event) => onChoose(event.target.checked)} aria-label={t('ai_history_choose_change')} />
        ) : null}
        <span className="ai-history-change-label" style={{ fontWeight: 500 }}>{label}</span>
        {change.tagName && !concealed ? <Tag>{change.tagName}</Tag> : null}
        <span className="ai-history-change-field" style={{ color: token.colorTextSecondary }}>{change.field}</span>
        <Tag className="ai-history-change-status" color={STATUS_COLORS[change.status] ?? 'default'}>{t(statusKey(change.status))}</Tag>
        {change.automatic !== null ? <Tag>{t(change.automatic === 'archive' ? 'ai_history_automatic_archive' : 'ai_history_automatic_privacy')}</Tag> : null}
        {hasRecord(change) ? <Button size="small" type="link" className="ai-history-open-record" onClick={onOpen}>{t('ai_history_open_record')}</Button> : null}
      </div>
      <div className="ai-history-change-values" style={{ wordBreak: 'break-word', whiteSpace: 'pre-wrap' }}>
        <span className="ai-history-before">{shown(change.before)}</span>
        {' → '}
        <span className="ai-history-after">{shown(change.after)}</span>
        {change.truncated ? <span style={{ color: token.colorTextTertiary }}> {t('ai_history_value_cut')}</span> : null}
      </div>
      {blocked !== null ? <div className="ai-history-blocked" style={{ color: token.colorWarningText }}>{blocked}</div> : null}
    </li>
  );
}

interface OperationCardProps {
  operation: AiOperation;
  page: readonly AiOperation[];
  chosen: ReadonlySet<string>;
  busy: boolean;
  onChoose(changeId: string, chosen: boolean): void;
  onResolve(action: 'confirm' | 'undo', selection: { operationIds?: string[]; changeIds?: string[] }): void;
  onDetail(reveal: boolean): void;
  onOpen(change: AiChange): void;
}

function OperationCard({ operation, page, chosen, busy, onChoose, onResolve, onDetail, onOpen }: OperationCardProps) {
  const { t, tf } = useTexts();
  const { token } = theme.useToken();
  const timeText = useTimeText();
  const [asking, setAsking] = useState(false);
  const hidden = operation.changes.some(isConcealed);
  return (
    <li className="ai-history-operation" data-operation={operation.id} style={{ border: `1px solid ${token.colorBorderSecondary}`, borderRadius: token.borderRadius, padding: token.paddingXS, marginBottom: token.marginXS }}>
      <div style={{ display: 'flex', gap: token.marginXS, alignItems: 'baseline', flexWrap: 'wrap' }}>
        <strong className="ai-history-task">{operation.taskName || operation.tool}</strong>
        <Tag className="ai-history-status" data-status={operation.status} color={STATUS_COLORS[operation.status] ?? 'default'}>{t(statusKey(operation.status))}</Tag>
        <span className="ai-history-meta" style={{ color: token.colorTextSecondary }}>
          {tf('ai_history_operation_meta', { tool: operation.tool, time: timeText(operation.createdAtMs) })}
        </span>
        <span style={{ color: token.colorTextSecondary }}>{tf('ai_history_changes', { count: operation.changeCount })}</span>
      </div>
      <div style={{ display: 'flex', gap: token.marginXS, marginTop: token.marginXXS }}>
        {operation.pendingChangeCount > 0 && operation.status !== 'running' ? (
          <Button size="small" className="ai-history-confirm" disabled={busy} onClick={() => onResolve('confirm', { operationIds: [operation.id] })}>{t('ai_history_confirm')}</Button>
        ) : null}
        {operation.undoableChangeCount > 0 ? (
          <Button size="small" className="ai-history-undo" disabled={busy} onClick={() => onResolve('undo', { operationIds: [operation.id] })}>{t('ai_history_undo')}</Button>
        ) : null}
        {hidden && !asking ? <Button size="small" type="link" className="ai-history-reveal" onClick={() => setAsking(true)}>{t('ai_history_reveal')}</Button> : null}
      </div>
      {asking ? (
        <div className="ai-history-reveal-ask" role="group" style={{ display: 'flex', gap: token.marginXS, alignItems: 'center', marginTop: token.marginXXS }}>
          <span>{t('ai_history_reveal_question')}</span>
          <Button size="small" type="primary" className="ai-history-reveal-confirm" onClick={() => { setAsking(false); onDetail(true); }}>{t('ai_history_reveal_confirm')}</Button>
          <Button size="small" onClick={() => setAsking(false)}>{t('ai_history_cancel')}</Button>
        </div>
      ) : null}
      <ul style={{ listStyle: 'none', margin: `${token.marginXXS}px 0 0`, padding: 0 }}>
        {operation.changes.map((change) => (
          <ChangeRow
            key={change.id}
            operation={operation}
            change={change}
            page={page}
            chosen={chosen.has(change.id)}
            onChoose={(next) => onChoose(change.id, next)}
            onOpen={() => onOpen(change)}
          />
        ))}
      </ul>
      {operation.changesTruncated ? (
        <Button size="small" type="link" className="ai-history-more" onClick={() => onDetail(false)}>{tf('ai_history_more_changes', { count: operation.changeCount })}</Button>
      ) : null}
    </li>
  );
}

interface CleanupState {
  filter: HistoryFilter;
  count: number;
  token: string;
}

export default function AiHistoryDrawer({ open, onClose, onPending }: AiHistoryDrawerProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const { token } = theme.useToken();
  const { notice, show, showError, closeNotice } = useNotice();
  const [time, setTime] = useState<TimeChoice>('all');
  const [statuses, setStatuses] = useState<AiOperationStatus[]>([]);
  const [offset, setOffset] = useState(0);
  const [page, setPage] = useState<AiHistoryPage | null>(null);
  const [readError, setReadError] = useState<unknown>(null);
  // Operations read again through their detail (revealed, or with all their changes), by id.
  const [details, setDetails] = useState<ReadonlyMap<string, AiOperation>>(new Map());
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  const [busy, setBusy] = useState(false);
  const [reader, setReader] = useState<ReaderTarget | null>(null);
  const [cleanup, setCleanup] = useState<CleanupState | null>(null);
  const reads = useRef(0);
  // Operations whose private records the person revealed: shown revealed again after each read.
  const revealed = useRef(new Set<string>());
  const pendingRef = useRef(onPending);
  pendingRef.current = onPending;

  const readDetail = useCallback(async (id: string, reveal: boolean) => {
    if (reveal) revealed.current.add(id);
    try {
      const detail = await client.getAiOperationDetail(id, reveal);
      setDetails((map) => new Map(map).set(id, detail));
    } catch (error) {
      showError(error);
    }
  }, [client, showError]);

  const load = useCallback(async () => {
    reads.current += 1;
    const serial = reads.current;
    try {
      const next = await client.listAiOperationHistory(historyFilter(time, statuses, offset, Date.now()));
      if (serial !== reads.current) return;
      setPage(next);
      setReadError(null);
      setDetails(new Map());
      pendingRef.current?.(next.pendingCount);
      for (const item of next.items) if (revealed.current.has(item.id)) void readDetail(item.id, true);
    } catch (error) {
      if (serial === reads.current) setReadError(error);
    }
  }, [client, time, statuses, offset, readDetail]);

  useEffect(() => {
    if (open) void load();
  }, [open, load]);
  useEffect(() => {
    if (!open) return undefined;
    const again = () => void load();
    const offHistory = client.events.on('ai-operation-history-changed', again);
    const offWorkspace = client.events.on('ai-workspace-changed', again);
    return () => {
      offHistory();
      offWorkspace();
    };
  }, [client, open, load]);

  const refilter = (change: () => void) => {
    change();
    setOffset(0);
    setChosen(new Set());
    setCleanup(null);
  };
  const toggleStatus = (status: AiOperationStatus) => refilter(() => setStatuses((list) => (list.includes(status) ? list.filter((s) => s !== status) : [...list, status])));

  const resolve = async (action: 'confirm' | 'undo', selection: { operationIds?: string[]; changeIds?: string[] }) => {
    setBusy(true);
    try {
      const { changed } = await client.resolveAiOperationHistory(action, selection);
      show('info', noticeText(action === 'confirm' ? 'ai_history_confirmed' : 'ai_history_undone', { count: changed }));
      setChosen(new Set());
      await load();
    } catch (error) {
      showError(error);
    } finally {
      setBusy(false);
    }
  };


  const previewCleanup = async () => {
    const filter = cleanupFilter(time, statuses, Date.now());
    if (filter === null) {
      show('error', noticeText('ai_history_cleanup_pending_only'));
      return;
    }
    try {
      const preview = await client.previewAiHistoryCleanup(filter);
      setCleanup({ filter, ...preview });
    } catch (error) {
      showError(error);
    }
  };
  const runCleanup = async (state: CleanupState) => {
    setBusy(true);
    try {
      const { removed } = await client.cleanupAiOperationHistory(state.filter, state.token);
      setCleanup(null);
      show('info', noticeText('ai_history_cleanup_done', { count: removed }));
      await load();
    } catch (error) {
      // A stale preview deletes nothing: the count shown is no longer the truth.
      setCleanup(null);
      showError(error);
    } finally {
      setBusy(false);
    }
  };

  const items = (page?.items ?? []).map((item) => details.get(item.id) ?? item);
  const chosenChanges = items.flatMap((item) => item.changes).filter((change) => chosen.has(change.id));
  const total = page?.total ?? 0;

  return (
    <Drawer title={t('ai_history_title')} placement="right" size={560} open={open} onClose={onClose} className="ai-history-drawer">
      <div style={{ display: 'flex', flexDirection: 'column', gap: token.marginSM }}>
        <div className="ai-history-filters" style={{ display: 'flex', flexDirection: 'column', gap: token.marginXXS }}>
          <div role="group" aria-label={t('ai_history_time')} style={{ display: 'flex', gap: token.marginXXS, flexWrap: 'wrap' }}>
            {TIME_CHOICES.map((choice) => (
              <Button key={choice} size="small" className="ai-history-time" data-time={choice} type={time === choice ? 'primary' : 'default'} aria-pressed={time === choice} onClick={() => refilter(() => setTime(choice))}>
                {t(TIME_TEXTS[choice])}
              </Button>
            ))}
          </div>
          <div role="group" aria-label={t('ai_history_statuses')} style={{ display: 'flex', gap: token.marginXXS, flexWrap: 'wrap' }}>
            {AI_OPERATION_STATUSES.map((status) => (
              <Button key={status} size="small" className="ai-history-status-filter" data-status={status} type={statuses.includes(status) ? 'primary' : 'default'} aria-pressed={statuses.includes(status)} onClick={() => toggleStatus(status)}>
                {t(statusKey(status))}
              </Button>
            ))}
          </div>
        </div>
        <div style={{ display: 'flex', gap: token.marginXS, flexWrap: 'wrap', alignItems: 'center' }}>
          <Button size="small" onClick={() => void load()}>{t('ai_history_reload')}</Button>
          {chosenChanges.some((c) => c.status === 'pending') ? (
            <Button size="small" className="ai-history-confirm-chosen" disabled={busy} onClick={() => void resolve('confirm', { changeIds: chosenChanges.filter((c) => c.status === 'pending').map((c) => c.id) })}>
              {tf('ai_history_confirm_chosen', { count: chosenChanges.filter((c) => c.status === 'pending').length })}
            </Button>
          ) : null}
          {chosenChanges.some((c) => c.canUndo) ? (
            <Button size="small" className="ai-history-undo-chosen" disabled={busy} onClick={() => void resolve('undo', { changeIds: chosenChanges.filter((c) => c.canUndo).map((c) => c.id) })}>
              {tf('ai_history_undo_chosen', { count: chosenChanges.filter((c) => c.canUndo).length })}
            </Button>
          ) : null}
          <Button size="small" className="ai-history-cleanup" disabled={busy} onClick={() => void previewCleanup()}>{t('ai_history_cleanup')}</Button>
        </div>
        {cleanup !== null ? (
          <div className="ai-history-cleanup-preview" role="group" style={{ display: 'flex', gap: token.marginXS, alignItems: 'center' }}>
            <span>{tf('ai_history_cleanup_preview', { count: cleanup.count })}</span>
            <Button size="small" danger type="primary" className="ai-history-cleanup-delete" disabled={busy || cleanup.count === 0} onClick={() => void runCleanup(cleanup)}>{t('ai_history_cleanup_delete')}</Button>
            <Button size="small" onClick={() => setCleanup(null)}>{t('ai_history_cancel')}</Button>
          </div>
        ) : null}
        <InlineNotice notice={notice} onClose={closeNotice} />
        {readError !== null ? (
          <div className="ai-history-read-error" role="alert" style={{ color: token.colorErrorText }}>{tf('ai_history_read_failed', { error: errorDetail(readError, texts) })}</div>
        ) : null}
        {reader !== null ? <RecordReader target={reader} onClose={() => setReader(null)} /> : null}
        {page !== null && items.length === 0 ? <div className="ai-history-empty" style={{ color: token.colorTextSecondary }}>{t('ai_history_empty')}</div> : null}
        <ul className="ai-history-list" style={{ listStyle: 'none', margin: 0, padding: 0 }}>
          {items.map((operation) => (
            <OperationCard
              key={operation.id}
              operation={operation}
              page={items}
              chosen={chosen}
              busy={busy}
              onChoose={(id, next) => setChosen((set) => {
                const copy = new Set(set);
                if (next) copy.add(id);
                else copy.delete(id);
                return copy;
              })}
              onResolve={(action, selection) => void resolve(action, selection)}
              onDetail={(reveal) => void readDetail(operation.id, reveal || revealed.current.has(operation.id))}
              onOpen={(change) => setReader({ changeId: change.id, reveal: change.isPrivate && !isConcealed(change) })}
            />
          ))}
        </ul>
        {total > 0 ? (
          <div className="ai-history-paging" style={{ display: 'flex', gap: token.marginXS, alignItems: 'center' }}>
            <Button size="small" className="ai-history-previous" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - HISTORY_PAGE_SIZE))}>{t('ai_history_previous')}</Button>
            <span className="ai-history-position">{tf('ai_history_page', { from: Math.min(total, offset + 1), to: Math.min(total, offset + items.length), total })}</span>
            <Button size="small" className="ai-history-next" disabled={offset + HISTORY_PAGE_SIZE >= total} onClick={() => setOffset(offset + HISTORY_PAGE_SIZE)}>{t('ai_history_next')}</Button>
          </div>
        ) : null}
      </div>
    </Drawer>
  );
}

