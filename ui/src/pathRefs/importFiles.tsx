// Importing files as file references: picked in the open dialog from the Files list, or dropped
// anywhere on the main window. Both end in the same answer, shown as it is: what is in Files now,
// and each file that was refused with its reason.
import Button from 'antd/es/button';
import Modal from 'antd/es/modal';
import ImportOutlined from '@ant-design/icons/es/icons/ImportOutlined';
import { useCallback, useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useClient } from '../client/context';
import { CommandError, nativeText } from '../client/errors';
import { MAX_IMPORT_PATHS, type DroppedFileInfo, type PathImportResult } from '../client/pathRefs';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useErrorText } from '../views/useErrorText';

// Codes these commands answer with in place of a sentence.
const IMPORT_CODES: Readonly<Record<string, TextKey>> = {
  path_drop_unavailable: 'pathref_drop_unavailable',
  path_drop_limit: 'pathref_import_limit',
};

export type ImportOutcome =
  | { kind: 'done'; result: PathImportResult }
  | { kind: 'failed'; text: string };

// The import state of one place that imports: `run` takes the paths, or a promise of them (a drop
// resolves its paths first), and keeps the outcome for `ImportOutcomeDialog`.
export function usePathImport() {
  const client = useClient();
  const { t } = useTexts();
  const errorText = useErrorText();
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<ImportOutcome | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const textOf = useCallback((error: unknown) => {
    const value = error instanceof CommandError ? error.value : undefined;
    if (typeof value === 'string' && Object.hasOwn(IMPORT_CODES, value.trim())) return t(IMPORT_CODES[value.trim()]!);
    return errorText(error);
  }, [t, errorText]);
  const run = useCallback(async (paths: string[] | Promise<string[]>) => {
    setBusy(true);
    try {
      const chosen = await paths;
      if (chosen.length === 0) return;
      // Refused here rather than sent: the command takes at most this many in one request.
      if (chosen.length > MAX_IMPORT_PATHS) {
        if (live.current) setOutcome({ kind: 'failed', text: t('pathref_import_limit') });
        return;
      }
      const result = await client.importPathReferenceFiles(chosen);
      if (live.current) setOutcome({ kind: 'done', result });
    } catch (error) {
      if (live.current) setOutcome({ kind: 'failed', text: textOf(error) });
    } finally {
      if (live.current) setBusy(false);
    }
  }, [client, t, textOf]);
  const close = useCallback(() => setOutcome(null), []);
  const refuse = useCallback((text: string) => setOutcome({ kind: 'failed', text }), []);
  return { busy, outcome, run, refuse, close };
}

// The answer of one import, in plain sentences and one line per refused file.
export function ImportOutcomeDialog({ outcome, onClose }: { outcome: ImportOutcome | null; onClose(): void }) {
  const texts = useTexts();
  const { t, tf } = texts;
  if (outcome === null) return null;
  const result = outcome.kind === 'done' ? outcome.result : null;
  return (
    <Modal
      open
      title={t('pathref_import_title')}
      onCancel={onClose}
      onOk={onClose}
      okText={t('pathref_import_close')}
      cancelButtonProps={{ style: { display: 'none' } }}
      destroyOnHidden
    >
      {outcome.kind === 'failed' ? <p role="alert">{outcome.text}</p> : null}
      {result !== null && result.count > 0 ? (
        <p role="status">{tf(result.reused ? 'pathref_import_known' : 'pathref_import_added', { count: result.count })}</p>
      ) : null}
      {result !== null && result.failed.length > 0 ? (
        <>
          <p>{tf('pathref_import_refused', { count: result.failed.length })}</p>
          <ul className="pathref-import-failed" aria-label={t('pathref_import_refused_list')}>
            {result.failed.map((failure, i) => (
              <li key={`${i}:${failure.path}`}>
                <code>{failure.path}</code>
                <div>{nativeText(failure.error, texts)}</div>
              </li>
            ))}
          </ul>
        </>
      ) : null}
    </Modal>
  );
}

// The Files list's import button: the open dialog, several files, then the import.
export function ImportFilesButton() {
  const client = useClient();
  const { t } = useTexts();
  const { busy, outcome, run, close } = usePathImport();
  const label = t('pathref_import');
  return (
    <>
      <Button size="small" icon={<ImportOutlined />} loading={busy} aria-label={label} title={label}
        onClick={() => void run(client.choosePathsToOpen(t('pathref_import_dialog'), true))}>
        {label}
      </Button>
      <ImportOutcomeDialog outcome={outcome} onClose={close} />
    </>
  );
}

// The names and sizes of the files a drop carries (what the native side pairs with paths), and
// the drop's file URIs when the page was given them.
export function droppedFilesOf(data: DataTransfer): { files: DroppedFileInfo[]; uris?: string[] } {
  const files = Array.from(data.files, (file) => ({ name: file.name, size: file.size }));
  const uris = data.getData('text/uri-list').split(/\r?\n/).map((line) => line.trim())
    .filter((line) => line !== '' && !line.startsWith('#'));
  // URIs stand for the drop only when there is one per file; otherwise the shell's own record of
  // the drop is asked.
  return uris.length === files.length && uris.every((uri) => uri.startsWith('file:')) ? { files, uris } : { files };
}

const typesOf = (event: DragEvent) => Array.from(event.dataTransfer?.types ?? []);
const carriesFiles = (event: DragEvent) => typesOf(event).includes('Files');
// A drag from another program reaches the page as a URI list without its files or URIs (the
// engine keeps them from the page): the window host reads the drop and tells the page its paths.
const carriesUriList = (event: DragEvent) => typesOf(event).includes('text/uri-list');
// The LAN sync drawer sends what is dropped on it: never imported here, nor opened by the web view.
const onLanDrawer = (event: DragEvent) => event.target instanceof Element && event.target.closest('.lan-drawer-body') !== null;

// Files dropped anywhere on the main window are imported. Without this the web view would open a
// dropped file in place of the window.
export function FileDropImport() {
  const client = useClient();
  const { t } = useTexts();
  const { busy, outcome, run, refuse, close } = usePathImport();
  // Over the window, by the page's own drag events (a drop that carries its files) or by the
  // window host's word (a drop from another program).
  const [pageOver, setPageOver] = useState(false);
  const [hostOver, setHostOver] = useState(false);
  // The host tells of drags in this window: its drops are imported from its word alone, never twice.
  const hostTells = useRef(false);
  // The last place the drag was over was the LAN drawer, whose drops are its own.
  const overLanDrawer = useRef(false);
  useEffect(() => {
    const onOver = (event: DragEvent) => {
      if (!carriesFiles(event) && !carriesUriList(event)) return;
      event.preventDefault();
      overLanDrawer.current = onLanDrawer(event);
      if (overLanDrawer.current) {
        setPageOver(false);
        return;
      }
      if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
      if (carriesFiles(event)) setPageOver(true);
    };
    const onLeave = (event: DragEvent) => {
      // Leaving for a child of the window is no leaving.
      if (event.relatedTarget === null) setPageOver(false);
    };
    const onDrop = (event: DragEvent) => {
      setPageOver(false);
      if ((!carriesFiles(event) && !carriesUriList(event)) || event.dataTransfer === null) return;
      event.preventDefault();
      if (onLanDrawer(event) || hostTells.current) return;
      const { files, uris } = droppedFilesOf(event.dataTransfer);
      if (files.length === 0) return;
      if (files.length > MAX_IMPORT_PATHS) refuse(t('pathref_import_limit'));
      else void run(client.resolveDroppedFilePaths(files, uris));
    };
    const textOfCode = (code: string) =>
      t(Object.hasOwn(IMPORT_CODES, code) ? IMPORT_CODES[code]! : 'pathref_drop_unavailable');
    const offHost = client.events.on('file-drag', (notice) => {
      hostTells.current = true;
      if (notice.phase === 'over') {
        setHostOver(true);
        return;
      }
      setHostOver(false);
      if (notice.phase !== 'dropped' || overLanDrawer.current) return;
      if (notice.error !== undefined) {
        refuse(textOfCode(notice.error));
        return;
      }
      const paths = notice.paths ?? [];
      if (paths.length > MAX_IMPORT_PATHS) refuse(t('pathref_import_limit'));
      else void run(paths);
    });
    window.addEventListener('dragover', onOver);
    window.addEventListener('dragleave', onLeave);
    window.addEventListener('drop', onDrop);
    return () => {
      offHost();
      window.removeEventListener('dragover', onOver);
      window.removeEventListener('dragleave', onLeave);
      window.removeEventListener('drop', onDrop);
    };
  }, [client, run, refuse, t]);
  const over = (pageOver || hostOver) && !busy;
  return (
    <>
      {busy ? <div className="pathref-drop-status" role="status">{t('pathref_drop_importing')}</div> : null}
      {over
        ? createPortal(
          <div className="file-drop-highlight" role="status">
            <span className="file-drop-highlight-text">{t('pathref_drop_here')}</span>
          </div>,
          // Inside the frame, whose palette it takes.
          document.querySelector('.app-frame') ?? document.body,
        )
        : null}
      <ImportOutcomeDialog outcome={outcome} onClose={close} />
    </>
  );
}
