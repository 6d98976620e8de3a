// The recognised text of an image record: edited against the snapshot it was read from, saved as a
// new version, with the earlier versions to look at, start from or delete. A save refused because
// the record changed meanwhile is said plainly, with a way to load the stored text again. An image
// without text offers to recognise it, and shows the text once it is stored.
import Button from 'antd/es/button';
import LoadingOutlined from '@ant-design/icons/es/icons/LoadingOutlined';
import Input from 'antd/es/input';
import Popconfirm from 'antd/es/popconfirm';
import dayjs from 'dayjs';
import { useCallback, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { useClient } from '../client/context';
import type { OcrTextEditSnapshot } from '../client/drawer';
import type { HistoryRecordDto } from '../client/types';
import { useTexts, type TextKey } from '../i18n/catalog';
import { isoTime, SaveRequest, staleAnswer, versionRows, type VersionRow } from './logic';
import { useVersionedDraft, type DraftProblem } from './useVersionedDraft';
import { useQuitRisk } from '../quit/useQuitRisk';
import { useRecognisedRecords } from '../capture/RecognitionQueueProvider';
import RecogniseText from './RecogniseText';

export interface TextEditorProps {
  recordId: string;
  // A saved text or a deleted version changed the record.
  onSaved?(record: HistoryRecordDto): void;
  // Unsaved drafts by record, kept while the drawer moves between records.
  drafts?: Map<string, string>;
}

const ORIGIN_TEXT: Readonly<Record<VersionRow['origin'], TextKey>> = {
  manual: 'drawer_version_manual',
  original: 'drawer_version_original',
  recognised: 'drawer_version_recognised',
};

// The engines a version names, as the settings word them.
const ENGINE_TEXT: Readonly<Record<string, TextKey>> = {
  local: 'settings_option_ocr_engine_local',
  ollama: 'settings_option_ocr_engine_ollama',
  llama_cpp: 'settings_option_ocr_engine_llama_cpp',
};

export default function TextEditor({ recordId, onSaved, drafts }: TextEditorProps) {
  const client = useClient();
  const { t } = useTexts();
  // The version the draft started from; null: the record's current text.
  const [baseId, setBaseId] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const request = useRef(new SaveRequest());
  const { snapshot, setSnapshot, draft, problem, setProblem, saved, setSaved, report, load, edit, replaceDraft } = useVersionedDraft<OcrTextEditSnapshot>({
    recordId,
    drafts,
    read: (c, id) => c.getOcrTextEditSnapshot(id),
    textOf: (next) => next.record.result,
    stale: (error) => staleAnswer(error) !== undefined,
    // The request id stays: if a save whose answer was lost is sent again, it is not made twice.
    onRead: () => setBaseId(null),
  });

  const record = snapshot?.record;
  const rows = useMemo(() => (record ? versionRows(record.versions, record.result, record.latestVersionId, (engine) => {
    const key = ENGINE_TEXT[engine];
    return key !== undefined ? t(key) : engine;
  }) : []), [record, t]);
  const baseText = baseId === null ? record?.result ?? '' : rows.find((row) => row.id === baseId)?.text ?? '';
  const canSave = record !== undefined && !saving && draft.trim() !== '' && draft !== baseText;
  // Quitting now would lose the typed text or a save on its way.
  useQuitRisk(record !== undefined && (draft !== baseText || saving), 'unsaved-text');
  // A recognised text was stored: it is read in, over an untouched draft only.
  const typed = useRef(false);
  typed.current = draft !== baseText;
  useRecognisedRecords(useCallback((next: HistoryRecordDto) => {
    if (next.id === recordId) load(typed.current);
  }, [recordId, load]));

  const save = () => {
    if (!snapshot || !canSave) return;
    setSaving(true);
    setProblem(null);
    setSaved(false);
    client.saveOcrTextRevision({
      recordId,
      expectedRowVersion: snapshot.record.rowVersion ?? 0,
      storageRevision: snapshot.storageRevision,
      ...(baseId !== null ? { baseVersionId: baseId } : {}),
      requestId: request.current.idFor(draft),
      text: draft,
    }).then((next) => {
      request.current.done();
      setSnapshot({ record: next, storageRevision: snapshot.storageRevision });
      replaceDraft(next.result);
      setBaseId(null);
      setSaved(true);
      onSaved?.(next);
    }, report).finally(() => setSaving(false));
  };

  const startFrom = (row: VersionRow) => {
    setBaseId(row.current ? null : row.id);
    edit(row.text);
  };

  const deleteVersion = (row: VersionRow) => {
    setProblem(null);
    client.deleteHistoryVersion(recordId, row.id).then((result) => {
      const next = result.upserted.find((r) => r.id === recordId);
      if (next) onSaved?.(next);
      load();
    }, report);
  };

  if (!record) {
    return (
      <section className="drawer-section" aria-label={t('drawer_text')}>
        {problem ? <Problem problem={problem} onReload={() => load()} /> : <div role="status">{t('view_loading')}</div>}
      </section>
    );
  }
  return (
    <section className="drawer-section drawer-text" aria-label={t('drawer_text')}>
      <h3 className="drawer-heading">{t('drawer_text')}</h3>
      {record.result.trim() === '' && (record.imageAssetFilePk !== undefined || record.imagePath !== undefined) ? <RecogniseText recordId={recordId} /> : null}
      <Input.TextArea
        value={draft}
        aria-label={t('drawer_text_editor')}
        autoSize={{ minRows: 4, maxRows: 16 }}
        onChange={(event) => edit(event.target.value)}
        onKeyDown={saveOnCtrlEnter(save)}
      />
      <div className="drawer-row">
        <SaveButton saving={saving} disabled={!canSave} onClick={save}>{t('drawer_save_text')}</SaveButton>
        <Button size="small" disabled={draft === baseText} onClick={() => replaceDraft(baseText)}>{t('drawer_discard')}</Button>
        {baseId !== null ? <span className="drawer-hint">{t('drawer_editing_from_version')}</span> : null}
        {saved ? <span className="drawer-hint" role="status">{t('drawer_saved')}</span> : null}
      </div>
      {problem ? <Problem problem={problem} onReload={() => load(true)} /> : null}
      <VersionList className="drawer-versions" rows={rows}>
        {(row) => (
          <>
            <div className="drawer-version-meta">
              <span>{t(ORIGIN_TEXT[row.origin])}</span>
              <time dateTime={isoTime(row.timestamp)}>{dayjs(row.timestamp).format('YYYY-MM-DD HH:mm')}</time>
              {row.source !== '' ? <span className="drawer-hint">{row.source}</span> : null}
              {row.incomplete ? <span className="record-badge">{t('drawer_version_incomplete')}</span> : null}
              {row.current ? <span className="record-badge">{t('drawer_version_current')}</span> : null}
            </div>
            <div className="drawer-version-text">{row.text}</div>
            <div className="drawer-row">
              <Button size="small" type="link" onClick={() => startFrom(row)}>{t('drawer_edit_from_version')}</Button>
              <DeleteVersionButton disabled={rows.length < 2} onConfirm={() => deleteVersion(row)} />
            </div>
          </>
        )}
      </VersionList>
    </section>
  );
}

function Problem({ problem, onReload }: { problem: DraftProblem; onReload(): void }) {
  const { t } = useTexts();
  return (
    <div className="drawer-problem" role="alert">
      <span>{problem.text}</span>
      {problem.stale ? <Button size="small" onClick={onReload}>{t('drawer_reload')}</Button> : null}
    </div>
  );
}

// The versions of an editor's text, each drawn by `children`, the current one marked; nothing
// while there are none.
function VersionList<Row extends { id: string; current: boolean }>({ className, rows, markIds = false, children }: {
  className: string;
  rows: readonly Row[];
  // Each item names its version's id.
  markIds?: boolean;
  children(row: Row): ReactNode;
}) {
  const { tf } = useTexts();
  if (rows.length === 0) return null;
  return (
    <div className={className}>
      <h4 className="drawer-subheading">{tf('drawer_versions', { count: rows.length })}</h4>
      <ul className="drawer-version-list">
        {rows.map((row) => (
          <li key={row.id} className={`drawer-version${row.current ? ' drawer-version-current' : ''}`} data-version-id={markIds ? row.id : undefined}>
            {children(row)}
          </li>
        ))}
      </ul>
    </div>
  );
}

// A version's delete button, which asks first.
function DeleteVersionButton({ disabled, onConfirm }: { disabled: boolean; onConfirm(): void }) {
  const { t } = useTexts();
  return (
    <Popconfirm title={t('drawer_delete_version_confirm')} okText={t('action_delete')} cancelText={t('drawer_cancel')} onConfirm={onConfirm}>
      <Button size="small" type="link" danger disabled={disabled}>{t('drawer_delete_version')}</Button>
    </Popconfirm>
  );
}

// The key handler of a drawer text field: Ctrl+Enter saves; every key (the arrows too) stays inside
// the field instead of reaching the drawer's record navigation.
function saveOnCtrlEnter(save: () => void) {
  return (event: KeyboardEvent<HTMLTextAreaElement>) => {
    event.stopPropagation();
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      save();
    }
  };
}

// The save button of a drawer section. A plain icon while saving: the animated loading state is
// left half drawn once the button turns disabled.
function SaveButton({ saving, disabled, onClick, children }: { saving: boolean; disabled: boolean; onClick(): void; children: ReactNode }) {
  return <Button type="primary" size="small" disabled={disabled} icon={saving ? <LoadingOutlined spin /> : undefined} aria-busy={saving} onClick={onClick}>{children}</Button>;
}

export { DeleteVersionButton, Problem, SaveButton, saveOnCtrlEnter, VersionList };
