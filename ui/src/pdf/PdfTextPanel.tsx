// The text of the chosen page: edited and saved as the person's own text, recognised from the page
// shown (the preprocessed one when preprocessing is on) by the local engine, marked as reviewed,
// and its earlier versions listed with a way back to each. The draft lives with the project (it
// survives switching pages); while it differs from the stored text, quitting would lose it.
import Button from 'antd/es/button';
import Input from 'antd/es/input';
import Popconfirm from 'antd/es/popconfirm';
import Switch from 'antd/es/switch';
import dayjs from 'dayjs';
import { useEffect, useRef, useState } from 'react';
import { useLocalEngine } from '../capture/LocalEngineProvider';
import { OCR_CANCELLED } from '../client/capture';
import { useClient } from '../client/context';
import { CommandError } from '../client/errors';
import { PDF_MANUAL_SOURCE, type PdfPageState, type PdfPageVersion } from '../client/pdf';
import { useTexts, type TextKey } from '../i18n/catalog';
import { noticeText, type NoticeText } from '../views/noticeText';

// A page's stored text as last read (null: none stored) and the text in the editor.
export interface PageTextEntry {
  base: string | null;
  draft: string;
}

export const entryDirty = (entry: PageTextEntry | undefined): boolean => entry !== undefined && entry.draft !== (entry.base ?? '');

const STATUS_TEXT: Readonly<Partial<Record<string, TextKey>>> = Object.freeze({ done: 'pdf_status_done', failed: 'pdf_status_failed' });

export interface PdfTextPanelProps {
  projectId: string;
  pageIndex: number;
  state: PdfPageState | undefined;
  entry: PageTextEntry | undefined;
  // The file of the page image shown now; null until it is rendered.
  imagePath: string | null;
  // Changes whenever the page's stored text may have changed elsewhere (a replace), so the
  // versions are read again.
  revision: number;
  onDraft(pageIndex: number, text: string): void;
  // The page's stored text changed: read it (and the states) again.
  onStored(pageIndex: number): Promise<void>;
  onStatesChanged(): void;
  onInfo(text: NoticeText): void;
  onError(error: unknown): void;
}

const isCancelled = (error: unknown) => error instanceof CommandError && error.value === OCR_CANCELLED;

export default function PdfTextPanel({ projectId, pageIndex, state, entry, imagePath, revision, onDraft, onStored, onStatesChanged, onInfo, onError }: PdfTextPanelProps) {
  const client = useClient();
  const { t, tf } = useTexts();
  const { engine } = useLocalEngine();
  const [saving, setSaving] = useState(false);
  const [marking, setMarking] = useState(false);
  const [versions, setVersions] = useState<PdfPageVersion[] | null>(null);
  const [versionsSerial, setVersionsSerial] = useState(0);
  const [restoring, setRestoring] = useState<string | null>(null);
  // The recognition running for this project, with the page it reads.
  const [run, setRun] = useState<{ id: string; pageIndex: number; cancelling: boolean } | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const errorRef = useRef(onError);
  errorRef.current = onError;

  useEffect(() => {
    let current = true;
    setVersions(null);
    client.pdfGetPageVersions(projectId, pageIndex).then((list) => {
      if (current) setVersions(list);
    }, (error: unknown) => {
      if (!current) return;
      setVersions([]);
      errorRef.current(error);
    });
    return () => {
      current = false;
    };
  }, [client, projectId, pageIndex, versionsSerial, revision]);

  const loaded = entry !== undefined;
  const dirty = entryDirty(entry);
  const busy = saving || run !== null || restoring !== null;

  const save = async () => {
    if (entry === undefined || saving) return;
    setSaving(true);
    const page = pageIndex;
    try {
      await client.pdfSetPageText(projectId, page, entry.draft, PDF_MANUAL_SOURCE);
      await onStored(page);
      onInfo(noticeText('pdf_text_saved', { page: page + 1 }));
      setVersionsSerial((n) => n + 1);
    } catch (error) {
      onError(error);
    }
    if (live.current) setSaving(false);
  };

  const recognise = async () => {
    if (imagePath === null || run !== null || dirty) return;
    const page = pageIndex;
    const id = crypto.randomUUID();
    setRun({ id, pageIndex: page, cancelling: false });
    try {
      if (engine !== null) await engine.ensureReady();
      const result = await client.recognizeLocalOcrFile(imagePath, id);
      await client.pdfSavePageText(projectId, page, result.text, 'done');
      await onStored(page);
      onInfo(noticeText('pdf_recognised', { page: page + 1 }));
      setVersionsSerial((n) => n + 1);
    } catch (error) {
      if (!isCancelled(error)) {
        onError(error);
        // A page without text records that its recognition failed; a page with text keeps it.
        if (state === undefined || !state.has_text) {
          try {
            await client.pdfSavePageText(projectId, page, '', 'failed');
            onStatesChanged();
          } catch (saveError) {
            onError(saveError);
          }
        }
      }
    } finally {
      client.finishOcrRequest(id).catch(() => {});
      if (live.current) setRun(null);
    }
  };

  const cancelRecognition = () => {
    if (run === null || run.cancelling) return;
    setRun({ ...run, cancelling: true });
    client.cancelOcr(run.id).catch((error: unknown) => {
      onError(error);
      if (live.current) setRun((shown) => (shown?.id === run.id ? { ...shown, cancelling: false } : shown));
    });
  };

  const setVerified = async (verified: boolean) => {
    setMarking(true);
    try {
      await client.pdfSetPageVerified(projectId, pageIndex, verified);
      onStatesChanged();
    } catch (error) {
      onError(error);
    }
    if (live.current) setMarking(false);
  };

  const restore = async (version: PdfPageVersion) => {
    setRestoring(version.id);
    const page = pageIndex;
    try {
      await client.pdfRestorePageVersion(projectId, page, version.id);
      await onStored(page);
      onInfo(tf('pdf_version_restored', { page: page + 1 }));
      setVersionsSerial((n) => n + 1);
    } catch (error) {
      onError(error);
    }
    if (live.current) setRestoring(null);
  };

  // A row made by the verified mark alone is "done" without text.
  const statusKey = state === undefined || (state.status === 'done' && !state.has_text) ? 'pdf_status_none' : STATUS_TEXT[state.status];
  // A status this version has no word for is shown as stored.
  const status = statusKey !== undefined ? t(statusKey) : state?.status ?? '';
  const runHere = run !== null && run.pageIndex === pageIndex;
  return (
    <section className="pdf-text-panel" data-page-index={pageIndex} data-dirty={dirty ? 'true' : 'false'} aria-label={tf('pdf_text_of', { page: pageIndex + 1 })}>
      <div className="pdf-text-head">
        <span className="pdf-section-title">{tf('pdf_text_of', { page: pageIndex + 1 })}</span>
        <span className="pdf-text-status" data-status={state?.status ?? 'none'}>{status}</span>
        {state !== undefined ? <span className="pdf-hint-inline">{tf('pdf_text_chars', { count: state.char_count })}</span> : null}
        <label className="pdf-verified">
          <Switch size="small" className="pdf-verified-switch" checked={state?.verified === true} loading={marking} disabled={marking} onChange={(checked) => void setVerified(checked)} />
          <span>{t('pdf_verified')}</span>
        </label>
      </div>
      <Input.TextArea
        className="pdf-text-area"
        value={entry?.draft ?? ''}
        disabled={!loaded || busy}
        placeholder={loaded ? t('pdf_text_placeholder') : t('pdf_text_loading')}
        aria-label={tf('pdf_text_of', { page: pageIndex + 1 })}
        autoSize={{ minRows: 8, maxRows: 24 }}
        onChange={(e) => onDraft(pageIndex, e.target.value)}
      />
      <div className="pdf-text-actions">
        <Button size="small" type="primary" className="pdf-text-save" disabled={!dirty || busy} loading={saving} onClick={() => void save()}>{t('pdf_text_save')}</Button>
        <Button size="small" className="pdf-text-revert" disabled={!dirty || busy} onClick={() => entry !== undefined && onDraft(pageIndex, entry.base ?? '')}>{t('pdf_text_revert')}</Button>
        {runHere ? (
          <>
            <span className="pdf-recognise-progress" role="status" aria-busy="true">{run.cancelling ? t('pdf_recognise_cancelling') : t('pdf_recognise_running')}</span>
            <Button size="small" className="pdf-recognise-cancel" disabled={run.cancelling} onClick={cancelRecognition}>{t('pdf_cancel')}</Button>
          </>
        ) : (
          <Button
            size="small"
            className="pdf-recognise"
            disabled={imagePath === null || run !== null || dirty || saving || restoring !== null}
            title={dirty ? t('pdf_recognise_save_first') : undefined}
            onClick={() => void recognise()}
          >
            {t('pdf_recognise')}
          </Button>
        )}
        {dirty ? <span className="pdf-hint-inline pdf-text-unsaved">{t('pdf_text_unsaved')}</span> : null}
      </div>
      <div className="pdf-section-title">{t('pdf_versions')}</div>
      {versions !== null && versions.length === 0 ? <div className="pdf-hint pdf-versions-empty">{t('pdf_versions_empty')}</div> : null}
      {versions !== null && versions.length > 0 ? (
        <ul className="pdf-versions" aria-label={t('pdf_versions')}>
          {versions.map((version) => (
            <li key={version.id} className={`pdf-version${version.is_current ? ' pdf-version-current' : ''}`} data-version-id={version.id} data-current={version.is_current ? 'true' : 'false'}>
              <span className="pdf-version-facts">
                <time dateTime={new Date(version.timestamp).toISOString()}>{dayjs(version.timestamp).format('YYYY-MM-DD HH:mm:ss')}</time>
                <span className="pdf-version-source">{version.source}</span>
                {version.is_current ? <span className="pdf-version-badge">{t('pdf_version_current')}</span> : null}
              </span>
              <span className="pdf-version-text" title={version.text}>{version.text.trim() === '' ? t('pdf_version_empty_text') : version.text}</span>
              {!version.is_current ? (
                <Popconfirm
                  title={dirty ? t('pdf_version_restore_confirm_unsaved') : t('pdf_version_restore_confirm')}
                  okText={t('pdf_version_restore')}
                  cancelText={t('pdf_cancel')}
                  okButtonProps={{ className: 'pdf-version-restore-confirm' }}
                  cancelButtonProps={{ className: 'pdf-version-restore-cancel' }}
                  onConfirm={() => restore(version)}
                >
                  <Button size="small" type="link" className="pdf-version-restore" disabled={busy} loading={restoring === version.id}>{t('pdf_version_restore')}</Button>
                </Popconfirm>
              ) : null}
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}
