// What can be done with an opened file reference besides reading it: ask whether the file changed
// since it was filed, point the reference at a file that was moved (prepared first, shown, then
// done only when confirmed), and delete the reference with or without its backup copy.
import Button from 'antd/es/button';
import Modal from 'antd/es/modal';
import Radio from 'antd/es/radio';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useClient } from '../client/context';
import { CommandError } from '../client/errors';
import type { RelocationPlan } from '../client/pathRefs';
import type { PathReferenceDto } from '../client/types';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useErrorText } from './useErrorText';

// The refusals of a relocation arrive as a code behind the data-format prefix.
const RELOCATION_CODES: Readonly<Record<string, TextKey>> = {
  UNSUPPORTED: 'pathref_relocation_unsupported',
  SOURCE_PRESENT: 'pathref_relocation_source_present',
  SOURCE_UNREADABLE: 'pathref_relocation_source_unreadable',
  UNSAFE_PATH: 'pathref_relocation_unsafe_path',
  TARGET_UNREADABLE: 'pathref_relocation_target_unreadable',
  TARGET_NOT_FILE: 'pathref_relocation_target_not_file',
  TARGET_CHANGED: 'pathref_relocation_target_changed',
  STORAGE_CHANGED: 'pathref_relocation_storage_changed',
  RECORD_CHANGED: 'pathref_relocation_record_changed',
  EXPIRED: 'pathref_relocation_expired',
  FAILED: 'pathref_relocation_failed',
};

const IDENTITY_TEXT: Readonly<Record<RelocationPlan['identity'], TextKey>> = {
  matched: 'pathref_identity_matched',
  different: 'pathref_identity_different',
  unverified: 'pathref_identity_unverified',
};

export interface PathReferenceActionsProps {
  recordId: string;
  // Whether the reference has a backup copy, so deleting asks what becomes of it.
  hasBackup: boolean;
  // The preview found the file gone and the reference may be pointed elsewhere.
  canRelocate: boolean;
  onRelocated(record: PathReferenceDto): void;
  onDeleted(): void;
}

type Modified = 'asking' | 'changed' | 'unchanged' | 'unknown';
const MODIFIED_TEXT: Readonly<Record<Modified, TextKey>> = {
  asking: 'pathref_modified_asking',
  changed: 'pathref_modified_changed',
  unchanged: 'pathref_modified_unchanged',
  unknown: 'pathref_modified_unknown',
};

export default function PathReferenceActions({ recordId, hasBackup, canRelocate, onRelocated, onDeleted }: PathReferenceActionsProps) {
  const client = useClient();
  const { t, tf } = useTexts();
  const errorText = useErrorText();
  const [modified, setModified] = useState<Modified | null>(null);
  const [plan, setPlan] = useState<RelocationPlan | null>(null);
  const [working, setWorking] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [deleteBackup, setDeleteBackup] = useState(false);
  const live = useRef(true);
  useEffect(() => () => {
    live.current = false;
  }, []);

  const fail = useCallback((error: unknown) => {
    if (!live.current) return;
    const value = error instanceof CommandError && typeof error.value === 'string' ? error.value : '';
    const code = /PATH_RELOCATION_([A-Z_]+)/.exec(value)?.[1];
    setProblem(code !== undefined && Object.hasOwn(RELOCATION_CODES, code) ? t(RELOCATION_CODES[code]!) : errorText(error));
  }, [t, errorText]);

  const check = () => {
    setModified('asking');
    setProblem(null);
    client.checkPathReferenceModified(recordId).then((answer) => {
      if (live.current) setModified(answer === true ? 'changed' : answer === false ? 'unchanged' : 'unknown');
    }, (error: unknown) => {
      if (live.current) setModified(null);
      fail(error);
    });
  };

  // Step one: the new place is picked and checked; nothing changes until the plan is confirmed.
  const prepare = async () => {
    setProblem(null);
    setDone(null);
    try {
      const [path] = await client.choosePathsToOpen(t('pathref_relocate_dialog'), false);
      if (path === undefined) return;
      setWorking(true);
      const prepared = await client.preparePathReferenceRelocation(recordId, path);
      if (live.current) setPlan(prepared);
    } catch (error) {
      fail(error);
    } finally {
      if (live.current) setWorking(false);
    }
  };

  // Step two: the prepared token, once; a refusal means preparing again.
  const relocate = async () => {
    if (plan === null) return;
    setWorking(true);
    try {
      const record = await client.relocatePathReference(plan.token);
      if (!live.current) return;
      setDone(tf('pathref_relocated', { path: plan.replacementPath }));
      setModified(null);
      onRelocated(record);
    } catch (error) {
      fail(error);
    } finally {
      if (live.current) {
        setPlan(null);
        setWorking(false);
      }
    }
  };

  const remove = async () => {
    setWorking(true);
    try {
      await client.deletePathReference(recordId, hasBackup && deleteBackup);
      if (!live.current) return;
      setDeleting(false);
      onDeleted();
    } catch (error) {
      setDeleting(false);
      fail(error);
    } finally {
      if (live.current) setWorking(false);
    }
  };

  return (
    <section className="drawer-pathref" aria-label={t('pathref_actions')}>
      <div className="drawer-row">
        <Button size="small" onClick={check} loading={modified === 'asking'}>{t('pathref_check_modified')}</Button>
        {canRelocate ? <Button size="small" onClick={() => void prepare()} disabled={working}>{t('pathref_relocate')}</Button> : null}
        <Button size="small" danger onClick={() => {
          setDeleteBackup(false);
          setDeleting(true);
        }} disabled={working}>{t('pathref_delete')}</Button>
      </div>
      {modified !== null && modified !== 'asking' ? <div className="drawer-hint" role="status">{t(MODIFIED_TEXT[modified])}</div> : null}
      {done !== null ? <div className="drawer-hint" role="status">{done}</div> : null}
      {problem !== null ? <div className="drawer-problem" role="alert">{problem}</div> : null}
      <Modal
        open={plan !== null}
        title={t('pathref_relocate_title')}
        okText={t('pathref_relocate_confirm')}
        cancelText={t('action_cancel')}
        confirmLoading={working}
        onOk={() => void relocate()}
        onCancel={() => setPlan(null)}
        destroyOnHidden
      >
        {plan !== null ? (
          <dl className="drawer-pathref-plan">
            <dt>{t('pathref_relocate_from')}</dt>
            <dd><code>{plan.originalPath}</code></dd>
            <dt>{t('pathref_relocate_to')}</dt>
            <dd><code>{plan.replacementPath}</code></dd>
            <dt>{t('pathref_relocate_size')}</dt>
            <dd>{tf('drawer_file_size', { size: plan.size.toLocaleString() })}</dd>
            <dt>{t('pathref_relocate_identity')}</dt>
            {/* Another content than the backup kept: possibly not the same file, so it stands out. */}
            <dd>{plan.identity === 'different'
              ? <span className="record-badge record-badge-warn">{t(IDENTITY_TEXT[plan.identity])}</span>
              : t(IDENTITY_TEXT[plan.identity])}</dd>
          </dl>
        ) : null}
      </Modal>
      <Modal
        open={deleting}
        title={t('pathref_delete_title')}
        okText={t('action_delete')}
        okButtonProps={{ danger: true }}
        cancelText={t('action_cancel')}
        confirmLoading={working}
        onOk={() => void remove()}
        onCancel={() => setDeleting(false)}
        destroyOnHidden
      >
        <p>{t('pathref_delete_question')}</p>
        {hasBackup ? (
          <Radio.Group className="drawer-pathref-choice" value={deleteBackup} onChange={(event) => setDeleteBackup(event.target.value === true)} aria-label={t('pathref_delete_backup_choice')}>
            <Radio value={false}>{t('pathref_delete_keep_backup')}</Radio>
            <Radio value={true}>{t('pathref_delete_with_backup')}</Radio>
          </Radio.Group>
        ) : null}
      </Modal>
    </section>
  );
}
