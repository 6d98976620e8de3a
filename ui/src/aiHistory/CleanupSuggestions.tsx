// The records an AI client suggested cleaning up, 20 to a page, newest first: each with its
// reason, a mark when the record changed since the suggestion, its text in pages and its image,
// kept (the AI does not suggest it again while its content stays the same) or deleted.
import Button from 'antd/es/button';
import Tag from 'antd/es/tag';
import theme from 'antd/es/theme';
import { useCallback, useEffect, useRef, useState } from 'react';
import type { CleanupRecordView, CleanupSuggestion, CleanupSuggestionPage } from '../client/aiHistory';
import { useClient } from '../client/context';
import { errorDetail } from '../client/errors';
import { useTexts } from '../i18n/catalog';
import InlineNotice, { noticeText, useNotice, type NoticeText } from '../views/InlineNotice';

const PAGE_SIZE = 20;

type View = Extract<CleanupRecordView, { exists: true }>;

function SuggestionImage({ entry }: { entry: CleanupSuggestion }) {
  const client = useClient();
  const texts = useTexts();
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    let live = true;
    let made: string | null = null;
    client.getAiCleanupImage(entry).then(
      (bytes) => {
        if (!live || typeof URL.createObjectURL !== 'function') return;
        made = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>]));
        setUrl(made);
      },
      (failure: unknown) => {
        if (live) setError(failure);
      },
    );
    return () => {
      live = false;
      if (made !== null) URL.revokeObjectURL(made);
    };
  }, [client, entry]);
  if (error !== null) return <div className="ai-cleanup-image-error" role="alert">{errorDetail(error, texts)}</div>;
  return url === null ? null : <img className="ai-cleanup-image" src={url} alt={texts.t('ai_cleanup_image_alt')} style={{ maxWidth: '100%', maxHeight: 240 }} />;
}

function SuggestionReader({ entry, onProblem }: { entry: CleanupSuggestion; onProblem(error: unknown): void }) {
  const client = useClient();
  const { t, tf } = useTexts();
  const { token } = theme.useToken();
  const [answer, setAnswer] = useState<CleanupRecordView | null>(null);
  const [offsets, setOffsets] = useState<number[]>([0]);
  const offset = offsets[offsets.length - 1] ?? 0;
  useEffect(() => {
    let live = true;
    client.getAiCleanupRecord(entry, offset).then(
      (next) => {
        if (live) setAnswer(next);
      },
      (error: unknown) => {
        if (live) onProblem(error);
      },
    );
    return () => {
      live = false;
    };
  }, [client, entry, offset, onProblem]);
  if (answer === null) return null;
  if ('concealed' in answer) return <div className="ai-cleanup-reader-concealed">{t('ai_history_reader_concealed')}</div>;
  if (!answer.exists) return <div className="ai-cleanup-reader-missing">{t('ai_history_reader_missing')}</div>;
  const view = answer as View;
  return (
    <div className="ai-cleanup-reader" style={{ marginTop: token.marginXS }}>
      {view.imageAssetFilePk !== null ? <SuggestionImage entry={entry} /> : null}
      {view.filename ? <div>{view.filename}</div> : null}
      <pre className="ai-cleanup-reader-text" style={{ whiteSpace: 'pre-wrap', wordBreak: 'break-word', maxHeight: 240, overflow: 'auto' }}>{view.text || t('ai_history_reader_empty')}</pre>
      <div style={{ display: 'flex', gap: token.marginXS, alignItems: 'center' }}>
        <Button size="small" className="ai-cleanup-reader-previous" disabled={offsets.length < 2} onClick={() => setOffsets(offsets.slice(0, -1))}>{t('ai_history_previous')}</Button>
        <span className="ai-cleanup-reader-position">{tf('ai_history_reader_position', { from: view.totalCharacters === 0 ? 0 : offset + 1, to: view.nextOffset ?? view.totalCharacters, total: view.totalCharacters })}</span>
        <Button size="small" className="ai-cleanup-reader-next" disabled={view.nextOffset === null} onClick={() => { if (view.nextOffset !== null) setOffsets([...offsets, view.nextOffset]); }}>{t('ai_history_next')}</Button>
      </div>
    </div>
  );
}

export default function CleanupSuggestions() {
  const client = useClient();
  const texts = useTexts();
  const { t, tf, language } = texts;
  const { token } = theme.useToken();
  const { notice, show, showError, closeNotice } = useNotice();
  const [offset, setOffset] = useState(0);
  const [page, setPage] = useState<CleanupSuggestionPage | null>(null);
  const [readError, setReadError] = useState<unknown>(null);
  const [opened, setOpened] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const reads = useRef(0);

  const load = useCallback(async () => {
    reads.current += 1;
    const serial = reads.current;
    try {
      const next = await client.listAiCleanupSuggestions(offset);
      if (serial !== reads.current) return;
      setPage(next);
      setReadError(null);
    } catch (error) {
      if (serial === reads.current) setReadError(error);
    }
  }, [client, offset]);
  useEffect(() => {
    void load();
  }, [load]);
  useEffect(() => client.events.on('ai-workspace-changed', () => void load()), [client, load]);

  const act = async (run: () => Promise<unknown>, done: NoticeText) => {
    setBusy(true);
    try {
      await run();
      setOpened(null);
      show('info', done);
      await load();
    } catch (error) {
      showError(error);
    } finally {
      setBusy(false);
    }
  };
  const problem = useCallback((error: unknown) => showError(error), [showError]);

  const key = (entry: CleanupSuggestion) => `${entry.kind}:${entry.id}`;
  const total = page?.total ?? 0;
  const records = page?.records ?? [];
  return (
    <section className="ai-cleanup-suggestions" style={{ display: 'flex', flexDirection: 'column', gap: token.marginXS }}>
      <div style={{ color: token.colorTextSecondary }}>{t('ai_cleanup_intro')}</div>
      <div><Button size="small" onClick={() => void load()}>{t('ai_cleanup_reload')}</Button></div>
      <InlineNotice notice={notice} onClose={closeNotice} />
      {readError !== null ? <div className="ai-cleanup-read-error" role="alert" style={{ color: token.colorErrorText }}>{tf('ai_cleanup_read_failed', { error: errorDetail(readError, texts) })}</div> : null}
      {page !== null && records.length === 0 ? <div className="ai-cleanup-empty" style={{ color: token.colorTextSecondary }}>{t('ai_cleanup_empty')}</div> : null}
      <ul style={{ listStyle: 'none', margin: 0, padding: 0 }}>
        {records.map((entry) => (
          <li key={key(entry)} className="ai-cleanup-entry" data-record={key(entry)} style={{ borderTop: `1px solid ${token.colorSplit}`, padding: `${token.paddingXS}px 0` }}>
            <div style={{ display: 'flex', gap: token.marginXS, alignItems: 'baseline', flexWrap: 'wrap' }}>
              <Tag>{t(entry.kind === 'ocr' ? 'ai_cleanup_kind_ocr' : 'ai_cleanup_kind_paste')}</Tag>
              <span className="ai-cleanup-label" style={{ fontWeight: 500 }}>{entry.concealed ? t('ai_cleanup_concealed') : entry.label}</span>
              {entry.contentChanged ? <Tag className="ai-cleanup-changed" color="orange">{t('ai_cleanup_changed')}</Tag> : null}
              <span style={{ color: token.colorTextSecondary }}>
                {tf('ai_cleanup_suggested_at', { time: new Date(entry.createdAtMs).toLocaleString(language === 'zh_CN' ? 'zh-CN' : 'en-US') })}
              </span>
            </div>
            {entry.reason ? <div className="ai-cleanup-reason">{entry.reason}</div> : null}
            <div style={{ display: 'flex', gap: token.marginXS, marginTop: token.marginXXS }}>
              <Button size="small" className="ai-cleanup-open" onClick={() => setOpened(opened === key(entry) ? null : key(entry))}>{t('ai_cleanup_open')}</Button>
              <Button size="small" className="ai-cleanup-keep" disabled={busy} onClick={() => void act(() => client.keepAiCleanupRecord(entry), noticeText('ai_cleanup_kept'))}>{t('ai_cleanup_keep')}</Button>
              <Button size="small" danger className="ai-cleanup-delete" disabled={busy} onClick={() => void act(() => client.deleteSuggestedRecord(entry), noticeText('ai_cleanup_deleted'))}>{t('ai_cleanup_delete')}</Button>
            </div>
            {opened === key(entry) ? <SuggestionReader entry={entry} onProblem={problem} /> : null}
          </li>
        ))}
      </ul>
      {total > PAGE_SIZE ? (
        <div style={{ display: 'flex', gap: token.marginXS, alignItems: 'center' }}>
          <Button size="small" className="ai-cleanup-previous" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE_SIZE))}>{t('ai_history_previous')}</Button>
          <span className="ai-cleanup-position">{tf('ai_history_page', { from: Math.min(total, offset + 1), to: Math.min(total, offset + records.length), total })}</span>
          <Button size="small" className="ai-cleanup-next" disabled={offset + PAGE_SIZE >= total} onClick={() => setOffset(offset + PAGE_SIZE)}>{t('ai_history_next')}</Button>
        </div>
      ) : null}
    </section>
  );
}
