// The text of an opened snippet: edited against the snapshot it was read from and saved as a new
// version; earlier versions can be restored (the editor then shows their text, to keep or to edit
// further) or deleted; the snippet itself can be deleted after a question. A change refused
// because the snippet changed meanwhile is said plainly, with a way to read it again that keeps
// what was typed.
import Button from 'antd/es/button';
import Input from 'antd/es/input';
import Popconfirm from 'antd/es/popconfirm';
import dayjs from 'dayjs';
import { useMemo, useRef, useState } from 'react';
import { useClient } from '../client/context';
import type { PasteTextAction, PasteTextSnapshot } from '../client/snippets';
import type { PasteItemDto } from '../client/types';
import { useTexts } from '../i18n/catalog';
import { isoTime } from './logic';
import { DeleteVersionButton, Problem, SaveButton, saveOnCtrlEnter, VersionList } from './TextEditor';
import { useVersionedDraft } from './useVersionedDraft';
import { useQuitRisk } from '../quit/useQuitRisk';
import { ChangeRequest, needsReload, snippetVersionRows, type SnippetVersionRow } from '../snippets/logic';

export interface SnippetEditorProps {
  recordId: string;
  // The snippet's file as its list gave it: its text is still shown (not editable) when the
  // editor cannot take the snippet (a text over the editor's size limit, an unreadable file).
  path?: string;
  // A change here gave the snippet a new text (and file) or changed its versions.
  onSaved?(record: PasteItemDto): void;
  // The snippet was deleted here.
  onDeleted?(record: PasteItemDto): void;
  // Unsaved drafts by record, kept while the drawer moves between records.
  drafts?: Map<string, string>;
}

export default function SnippetEditor({ recordId, path, onSaved, onDeleted, drafts }: SnippetEditorProps) {
  const client = useClient();
  const { t, tf } = useTexts();
  const [busy, setBusy] = useState(false);
  const [readOnly, setReadOnly] = useState<string | null>(null);
  const request = useRef(new ChangeRequest());
  // The file as first given: a change here moves the snippet to a new file without reading it again.
  const pathRef = useRef(path);
  const { snapshot, setSnapshot, draft, problem, setProblem, saved, setSaved, report, load, edit, replaceDraft } = useVersionedDraft<PasteTextSnapshot>({
    recordId,
    drafts,
    read: (c, id) => c.getPasteTextSnapshot(id),
    textOf: (next) => next.text,
    stale: needsReload,
    // A snippet the editor cannot take still shows its text, read from its file.
    onReadFailed: (error, keptDraft, live) => {
      const file = pathRef.current;
      if (keptDraft || file === undefined || needsReload(error)) return;
      client.readTextSnippet(file).then((text) => {
        if (live()) setReadOnly(text);
      }, () => undefined);
    },
  });

  const stored = snapshot?.text ?? '';
  const dirty = snapshot !== null && draft !== stored;
  const canSave = snapshot !== null && !busy && dirty && draft.trim() !== '';
  // Quitting now would lose the typed text or a change on its way.
  useQuitRisk(dirty || busy, 'unsaved-snippet');

  const rows = useMemo(() => (snapshot ? snippetVersionRows(snapshot.versions, snapshot.record.selectedVersionId) : []), [snapshot]);

  // Sends one change against the snapshot on screen; the answer is the snapshot after it.
  const change = (action: PasteTextAction, after: (next: PasteTextSnapshot) => void) => {
    if (!snapshot || busy) return;
    setBusy(true);
    setProblem(null);
    setSaved(false);
    client.mutatePasteText({
      recordId,
      storageRevision: snapshot.storageRevision,
      requestId: request.current.idFor(action),
      token: snapshot.token,
      action,
    }).then((next) => {
      request.current.done();
      setSnapshot(next);
      after(next);
      onSaved?.(next.record);
    }, report).finally(() => setBusy(false));
  };

  const save = () => {
    if (!canSave) return;
    change({ kind: 'save', text: draft }, (next) => {
      replaceDraft(next.text);
      setSaved(true);
    });
  };
  // The restored version's text is shown; what was typed before was asked about first.
  const restore = (row: SnippetVersionRow) => change({ kind: 'select', versionId: row.id }, (next) => replaceDraft(next.text));
  const deleteVersion = (row: SnippetVersionRow) => change({ kind: 'delete', versionId: row.id }, () => undefined);

  const deleteSnippet = () => {
    if (!snapshot || busy) return;
    const record = snapshot.record;
    setBusy(true);
    setProblem(null);
    // The snippet is found by its file as it is now: a saved edit gave it a new one.
    client.deletePasteSnippet(record.path).then(() => {
      setSnapshot(null);
      replaceDraft('');
      onDeleted?.(record);
    }, report).finally(() => setBusy(false));
  };

  if (!snapshot) {
    return (
      <section className="snippet-editor" aria-label={t('snippet_text')}>
        {problem ? <Problem problem={problem} onReload={() => load()} /> : <div className="drawer-hint" role="status">{t('view_loading')}</div>}
        {readOnly !== null ? <pre className="drawer-preview-text snippet-read-only">{readOnly}</pre> : null}
      </section>
    );
  }
  return (
    <section className="snippet-editor" aria-label={t('snippet_text')}>
      <Input.TextArea
        className="snippet-editor-text"
        value={draft}
        aria-label={t('snippet_editor')}
        onChange={(event) => edit(event.target.value)}
        onKeyDown={saveOnCtrlEnter(save)}
      />
      <div className="drawer-row">
        {/* Without versions a save replaces the text: no new version is made. */}
        <SaveButton saving={busy} disabled={!canSave} onClick={save}>{t(snapshot.versionHistoryEnabled ? 'drawer_save_text' : 'drawer_save_replacing')}</SaveButton>
        <Button size="small" disabled={!dirty} onClick={() => replaceDraft(stored)}>{t('drawer_discard')}</Button>
        {saved ? <span className="drawer-hint" role="status">{t('drawer_saved')}</span> : null}
        <span className="snippet-editor-gap" />
        <Popconfirm title={t('snippet_delete_confirm')} okText={t('action_delete')} okButtonProps={{ danger: true }} cancelText={t('drawer_cancel')} onConfirm={deleteSnippet}>
          <Button size="small" danger disabled={busy}>{t('snippet_delete')}</Button>
        </Popconfirm>
      </div>
      {problem ? <Problem problem={problem} onReload={() => load(true)} /> : null}
      {!snapshot.versionHistoryEnabled ? <div className="drawer-hint">{t('snippet_versions_off')}</div> : null}
      <VersionList className="snippet-versions" rows={rows} markIds>
        {(row) => (
          <>
            <div className="drawer-version-meta">
              <span>{tf('snippet_version_number', { ordinal: row.ordinal })}</span>
              <span>{t(row.origin === 'original' ? 'drawer_version_original' : 'drawer_version_manual')}</span>
              <time dateTime={isoTime(row.savedAt)}>{dayjs(row.savedAt).format('YYYY-MM-DD HH:mm:ss')}</time>
              {row.current ? <span className="record-badge">{t('drawer_version_current')}</span> : null}
            </div>
            {row.current ? null : (
              <div className="drawer-row">
                {/* Restoring replaces the editor's text: with unsaved typing it asks first. */}
                <Popconfirm title={t('snippet_restore_confirm')} okText={t('snippet_restore')} cancelText={t('drawer_cancel')} disabled={!dirty} onConfirm={() => restore(row)}>
                  <Button size="small" type="link" disabled={busy} onClick={dirty ? undefined : () => restore(row)}>{t('snippet_restore')}</Button>
                </Popconfirm>
                <DeleteVersionButton disabled={busy} onConfirm={() => deleteVersion(row)} />
              </div>
            )}
          </>
        )}
      </VersionList>
    </section>
  );
}
