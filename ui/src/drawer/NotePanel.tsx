// A record's note, saved under the version it was read at; a note changed meanwhile is said
// plainly, with a way to load it again that keeps what the user typed.
import Input from 'antd/es/input';
import dayjs from 'dayjs';
import { useCallback, useEffect, useState } from 'react';
import { useClient } from '../client/context';
import type { RecordNote } from '../client/drawer';
import type { RecordKind } from '../client/types';
import { useTexts } from '../i18n/catalog';
import { isoTime, staleAnswer } from './logic';
import { Problem, SaveButton, saveOnCtrlEnter } from './TextEditor';
import { useErrorText } from './useErrorText';
import { useQuitRisk } from '../quit/useQuitRisk';

// Notes are limited to this many UTF-16 units by the store.
const NOTE_LIMIT = 10_000;

// `drafts`: unsaved notes by record, kept while the drawer moves between records.
export default function NotePanel({ kind, recordId, drafts }: { kind: RecordKind; recordId: string; drafts?: Map<string, string> }) {
  const draftKey = `${kind}:${recordId}`;
  const client = useClient();
  const { t } = useTexts();
  const errorText = useErrorText();
  const [note, setNote] = useState<RecordNote | null>(null);
  const [draft, setDraft] = useState('');
  const [problem, setProblem] = useState<{ text: string; stale: boolean } | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);

  const report = useCallback((error: unknown) => setProblem({ text: errorText(error), stale: staleAnswer(error) !== undefined }), [errorText]);
  const load = useCallback((keepDraft = false) => {
    let live = true;
    setProblem(null);
    client.getRecordNote(kind, recordId).then((next) => {
      if (!live) return;
      setNote(next);
      if (!keepDraft) setDraft(drafts?.get(draftKey) ?? next.content);
    }, (error: unknown) => {
      if (live) report(error);
    });
    return () => {
      live = false;
    };
  }, [client, kind, recordId, report, drafts, draftKey]);
  useEffect(() => load(), [load]);

  const save = () => {
    if (!note || saving) return;
    setSaving(true);
    setProblem(null);
    setSaved(false);
    client.saveRecordNote(kind, recordId, note.rowVersion, note.storageRevision, draft).then((next) => {
      setNote(next);
      setDraft(next.content);
      setSaved(true);
      drafts?.delete(draftKey);
    }, report).finally(() => setSaving(false));
  };

  const changed = note !== null && draft !== note.content;
  useQuitRisk(changed || saving, 'unsaved-note');
  return (
    <section className="drawer-section drawer-note" aria-label={t('drawer_note')}>
      <h3 className="drawer-heading">{t('drawer_note')}</h3>
      <Input.TextArea
        value={draft}
        disabled={note === null}
        aria-label={t('drawer_note')}
        placeholder={t('drawer_note_placeholder')}
        maxLength={NOTE_LIMIT}
        autoSize={{ minRows: 2, maxRows: 10 }}
        onChange={(event) => {
          setDraft(event.target.value);
          setSaved(false);
          drafts?.set(draftKey, event.target.value);
        }}
        onKeyDown={saveOnCtrlEnter(save)}
      />
      <div className="drawer-row">
        <SaveButton saving={saving} disabled={!changed || saving} onClick={save}>{t('drawer_save_note')}</SaveButton>
        {note?.updatedAtMs != null ? (
          <span className="drawer-hint">
            <time dateTime={isoTime(note.updatedAtMs)}>{dayjs(note.updatedAtMs).format('YYYY-MM-DD HH:mm')}</time>
          </span>
        ) : null}
        {saved ? <span className="drawer-hint" role="status">{t('drawer_saved')}</span> : null}
      </div>
      {problem ? <Problem problem={problem} onReload={() => load(note !== null)} /> : null}
    </section>
  );
}
