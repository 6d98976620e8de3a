// The record one AI change touched, read as it is now, one page of its text at a time. Every page
// after the first names the version of the first, so the pages of one reading come from one
// content; when the record changed in between, the reading starts again from its beginning.
import Button from 'antd/es/button';
import theme from 'antd/es/theme';
import { useCallback, useEffect, useRef, useState } from 'react';
import { commandErrorCode, type AiHistoryRecord } from '../client/aiHistory';
import { useClient } from '../client/context';
import { errorMessage } from '../client/errors';
import { useTexts } from '../i18n/catalog';

export interface ReaderTarget {
  changeId: string;
  // The person revealed the operation's private records.
  reveal: boolean;
}

type Page = Extract<AiHistoryRecord, { exists: true }>;

interface ReaderState {
  answer: AiHistoryRecord | null;
  // The offsets of the pages read so far, the shown one last.
  offsets: number[];
  restarted: boolean;
  error: unknown;
}

const START: ReaderState = { answer: null, offsets: [0], restarted: false, error: null };

export default function RecordReader({ target, onClose }: { target: ReaderTarget; onClose(): void }) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const { token } = theme.useToken();
  const [state, setState] = useState<ReaderState>(START);
  const reads = useRef(0);

  const read = useCallback(async (offsets: number[], version: string | undefined) => {
    reads.current += 1;
    const serial = reads.current;
    const offset = offsets[offsets.length - 1] ?? 0;
    try {
      const answer = await client.getAiHistoryRecord(target.changeId, offset, offset === 0 ? undefined : version, target.reveal);
      if (serial === reads.current) setState((s) => ({ ...s, answer, offsets, error: null }));
    } catch (error) {
      if (serial !== reads.current) return;
      if (offset !== 0 && commandErrorCode(error) === 'AI_HISTORY_CONFLICT') {
        // The record changed since the first page: read it again from the start.
        try {
          const answer = await client.getAiHistoryRecord(target.changeId, 0, undefined, target.reveal);
          if (serial === reads.current) setState({ answer, offsets: [0], restarted: true, error: null });
        } catch (again) {
          if (serial === reads.current) setState((s) => ({ ...s, error: again }));
        }
        return;
      }
      setState((s) => ({ ...s, error }));
    }
  }, [client, target]);

  useEffect(() => {
    setState(START);
    void read([0], undefined);
  }, [read]);

  const { answer, offsets, restarted, error } = state;
  const pageOf = answer !== null && 'exists' in answer && answer.exists ? answer as Page : null;
  const offset = offsets[offsets.length - 1] ?? 0;
  return (
    <section className="ai-history-reader" aria-label={t('ai_history_reader_title')} style={{ border: `1px solid ${token.colorBorder}`, borderRadius: token.borderRadius, padding: token.paddingSM, background: token.colorFillQuaternary }}>
      <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
        <strong>{pageOf?.filename || t('ai_history_reader_title')}</strong>
        <Button size="small" onClick={onClose}>{t('ai_history_reader_close')}</Button>
      </div>
      {restarted ? <div className="ai-history-reader-restarted" role="status">{t('ai_history_reader_restarted')}</div> : null}
      {error !== null ? <div className="ai-history-reader-error" role="alert" style={{ color: token.colorErrorText }}>{errorMessage(error, texts)}</div> : null}
      {answer !== null && 'concealed' in answer ? <div className="ai-history-reader-concealed">{t('ai_history_reader_concealed')}</div> : null}
      {answer !== null && 'exists' in answer && !answer.exists ? <div className="ai-history-reader-missing">{t('ai_history_reader_missing')}</div> : null}
      {pageOf !== null ? (
        <>
          {pageOf.archiveMonth !== null ? <div style={{ color: token.colorTextSecondary }}>{tf('ai_history_reader_archived', { month: pageOf.archiveMonth })}</div> : null}
          <pre className="ai-history-reader-text" style={{ whiteSpace: 'pre-wrap', wordBreak: 'break-word', maxHeight: 320, overflow: 'auto', margin: `${token.marginXS}px 0` }}>
            {pageOf.text || t('ai_history_reader_empty')}
          </pre>
          <div style={{ display: 'flex', gap: token.marginXS, alignItems: 'center' }}>
            <Button size="small" className="ai-history-reader-previous" disabled={offsets.length < 2} onClick={() => void read(offsets.slice(0, -1), pageOf.version)}>{t('ai_history_previous')}</Button>
            <span className="ai-history-reader-position">
              {tf('ai_history_reader_position', { from: pageOf.totalCharacters === 0 ? 0 : offset + 1, to: pageOf.nextOffset ?? pageOf.totalCharacters, total: pageOf.totalCharacters })}
            </span>
            <Button size="small" className="ai-history-reader-next" disabled={pageOf.nextOffset === null} onClick={() => { if (pageOf.nextOffset !== null) void read([...offsets, pageOf.nextOffset], pageOf.version); }}>{t('ai_history_next')}</Button>
          </div>
        </>
      ) : null}
    </section>
  );
}
