// An opened record over the whole window: its image or text, its recognised text with versions, its
// note and surroundings. Previous and next move through the list it was opened from without
// closing; the left and right arrow keys do the same, Escape closes.
import Button from 'antd/es/button';
import Drawer from 'antd/es/drawer';
import LeftOutlined from '@ant-design/icons/es/icons/LeftOutlined';
import RightOutlined from '@ant-design/icons/es/icons/RightOutlined';
import dayjs from 'dayjs';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useClient } from '../client/context';
import type { AnnotationDocument, PathReferencePreview } from '../client/drawer';
import type { HistoryRecordDto, PasteItemDto, PathReferenceDto, RecordKind } from '../client/types';
import { useTexts, type TextKey } from '../i18n/catalog';
import type { ListRecord } from '../records/sources';
import InlineNotice, { type NoticeModel } from '../views/InlineNotice';
import { recordFacts, type RecordFacts } from './facts';
import ImageViewer from './ImageViewer';
import { isoTime, readAnnotationShapes, step } from './logic';
import NotePanel from './NotePanel';
import PathReferenceActions from './PathReferenceActions';
import RecordDetails from './RecordDetails';
import RecordMoreActions from './RecordMoreActions';
import TextEditor from './TextEditor';
import SnippetEditor from './SnippetEditor';
import AnnotationEditor from '../annotation/AnnotationEditor';
import { useQuitRisk } from '../quit/useQuitRisk';
import { useRecognisedRecords } from '../capture/RecognitionQueueProvider';
import { useErrorText } from './useErrorText';
import { PRIVATE_TAG, maskedText } from '../client/privacy';
import { usePrivacyDisplay } from '../records/privateRows';

export interface FullscreenDrawerProps {
  kind: RecordKind;
  // The list's records in its order, and the one to show first.
  records: readonly ListRecord[];
  index: number;
  open: boolean;
  onClose(): void;
  // The record shown changed (so the list can follow).
  onIndexChange?(index: number, record: ListRecord): void;
  // Deletes the record the way its list does (with the list's undo); absent: no delete here.
  onDelete?(record: ListRecord): void;
  // A record changed here (a saved text).
  onRecordChanged?(record: ListRecord): void;
  // The first record opens in the annotation editor.
  startAnnotating?: boolean;
}

const KIND_TEXT: Readonly<Record<RecordKind, TextKey>> = { ocr: 'kind_images', paste: 'kind_snippets', path_ref: 'kind_paths' };

// What a snippet or a file reference shows in place of an image.
type Preview = { kind: 'text'; text: string; truncated: boolean } | { kind: 'image'; path: string } | { kind: 'file'; path: string | null; size: number | null } | { kind: 'missing' }
  // Nothing to show beside the text (an image record without its image, a preview that failed).
  | { kind: 'none' };

function previewOf(preview: PathReferencePreview): Preview {
  if (preview.kind === 'text') return { kind: 'text', text: preview.text ?? '', truncated: preview.truncated };
  if (preview.kind === 'image' && preview.path !== null) return { kind: 'image', path: preview.path };
  if (preview.kind === 'missing') return { kind: 'missing' };
  return { kind: 'file', path: preview.path, size: preview.size };
}

// Controls whose own keys include the arrows.
const ARROW_ROLES = new Set(['textbox', 'combobox', 'slider', 'spinbutton', 'radio', 'tab', 'menuitem', 'option', 'listbox', 'tree', 'treeitem', 'grid']);

function keepsArrows(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || target.tagName === 'TEXTAREA' || target.tagName === 'INPUT' || target.tagName === 'SELECT'
    || ARROW_ROLES.has(target.getAttribute('role') ?? '');
}

export default function FullscreenDrawer(props: FullscreenDrawerProps) {
  const { kind, open, onClose, onIndexChange, onDelete, onRecordChanged } = props;
  const { t, tf } = useTexts();
  // The drawer's own copy of the list (a record deleted here leaves it), started again in the same
  // render whenever another list or kind is opened, so a record is never read as another kind's.
  const [opened, setOpened] = useState({ from: props.records, kind, at: props.index });
  const [records, setRecords] = useState<readonly ListRecord[]>(props.records);
  const [index, setIndex] = useState(props.index);
  if (opened.from !== props.records || opened.kind !== kind || opened.at !== props.index) {
    setOpened({ from: props.records, kind, at: props.index });
    setRecords(props.records);
    setIndex(props.index);
  }
  const current = opened.from === props.records && opened.kind === kind ? records : props.records;

  const record = current[index];
  const facts = useMemo(() => (record ? recordFacts(kind, record) : undefined), [kind, record]);

  const move = useCallback((delta: -1 | 1) => {
    const next = step(index, records.length, delta);
    if (next === null) return;
    setIndex(next);
    onIndexChange?.(next, records[next]!);
  }, [index, records, onIndexChange]);

  // Left and right go to the previous and next record wherever the focus is while the drawer is
  // open (it opens with the focus on its frame, or still on the list behind it), except in a control
  // that uses the arrows itself, in a dialog over the drawer and in another drawer.
  const body = useRef<HTMLDivElement | null>(null);
  const moveRef = useRef(move);
  moveRef.current = move;
  const shown = open && facts !== undefined;
  useEffect(() => {
    if (!shown) return undefined;
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || keepsArrows(event.target)) return;
      if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
      const target = event.target instanceof Element ? event.target : null;
      const own = body.current?.closest('.ant-drawer') ?? null;
      const inDrawer = target?.closest('.ant-drawer') ?? null;
      if (inDrawer !== null && inDrawer !== own) return;
      if ([...document.querySelectorAll<HTMLElement>('.ant-modal-wrap')].some((wrap) => wrap.style.display !== 'none' && wrap.isConnected)) return;
      event.preventDefault();
      moveRef.current(event.key === 'ArrowLeft' ? -1 : 1);
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [shown]);

  // The record leaves the drawer's list (deleted here or by the list); the last one closes it.
  const leave = (record: ListRecord) => {
    const rest = records.filter((r) => r !== record);
    if (rest.length === 0) {
      onClose();
      return;
    }
    const next = Math.min(index, rest.length - 1);
    setRecords(rest);
    setIndex(next);
    onIndexChange?.(next, rest[next]!);
  };
  const remove = onDelete && record ? () => {
    onDelete(record);
    leave(record);
  } : undefined;

  // What was typed and not saved stays with its record while the drawer moves to others and back.
  const drafts = useRef({ text: new Map<string, string>(), note: new Map<string, string>() }).current;

  const changed = useCallback((next: HistoryRecordDto | PathReferenceDto | PasteItemDto) => {
    setRecords((before) => before.map((r) => (r.id === next.id ? next : r)));
    onRecordChanged?.(next);
  }, [onRecordChanged]);
  // A recognised text stored for an image the drawer holds.
  useRecognisedRecords((next) => {
    if (kind === 'ocr' && records.some((r) => r.id === next.id)) changed(next);
  });

  const title = facts ? (
    <div className="drawer-title">
      <span>{t(KIND_TEXT[kind])}</span>
      <time className="drawer-hint" dateTime={isoTime(facts.timestamp)}>{dayjs(facts.timestamp).format('YYYY-MM-DD HH:mm:ss')}</time>
      <span className="drawer-hint" aria-live="polite">{tf('drawer_position', { index: index + 1, count: records.length })}</span>
    </div>
  ) : null;

  return (
    <Drawer
      open={open && facts !== undefined}
      onClose={onClose}
      placement="right"
      size="100%"
      destroyOnHidden
      rootClassName="record-drawer"
      title={title}
      closable={{ 'aria-label': t('drawer_close') }}
      extra={facts ? (
        <div className="drawer-nav">
          <Button size="small" icon={<LeftOutlined />} disabled={step(index, records.length, -1) === null} onClick={() => move(-1)}
            aria-label={t('drawer_previous')} title={t('drawer_previous')} />
          <Button size="small" icon={<RightOutlined />} disabled={step(index, records.length, 1) === null} onClick={() => move(1)}
            aria-label={t('drawer_next')} title={t('drawer_next')} />
          <MoreActionsFor facts={facts} record={record!} {...(remove ? { onDelete: remove } : {})} />
        </div>
      ) : null}
    >
      {facts ? (
        <div className="drawer-body" ref={body}>
          <RecordBody key={`${facts.kind}:${facts.id}`} facts={facts} record={record!} drafts={drafts} onSaved={changed} onRemoved={() => leave(record!)} startAnnotating={props.startAnnotating === true && record === props.records[props.index]} />
        </div>
      ) : null}
    </Drawer>
  );
}

// The more-actions menu, with the result of its last action shown in the title bar beside it.
function MoreActionsFor({ facts, record, onDelete }: { facts: RecordFacts; record: ListRecord; onDelete?(): void }) {
  const client = useClient();
  const [notice, setNotice] = useState<NoticeModel | null>(null);
  const serial = useRef(0);
  const [fullText, setFullText] = useState<string | null>(null);
  // A text snippet's whole text is read for copying and saving; other records carry theirs.
  useEffect(() => {
    setFullText(null);
    if (!facts.textSnippet || facts.path === undefined) return undefined;
    let live = true;
    client.readTextSnippet(facts.path).then((text) => {
      if (live) setFullText(text);
    }, () => undefined);
    return () => {
      live = false;
    };
  }, [client, facts]);
  const text = fullText ?? (facts.kind === 'ocr' ? (record as HistoryRecordDto).result : facts.kind === 'path_ref' ? facts.path ?? facts.text : facts.text);
  return (
    <>
      <RecordMoreActions
        facts={facts}
        text={text}
        {...(onDelete ? { onDelete } : {})}
        onDone={(message, tone, action) => {
          serial.current += 1;
          setNotice({ serial: serial.current, tone, text: message, ...(action ? { action } : {}) });
        }}
      />
      <div className="drawer-notice">
        <InlineNotice notice={notice} onClose={() => setNotice(null)} oneLine />
      </div>
    </>
  );
}

interface Drafts {
  text: Map<string, string>;
  note: Map<string, string>;
}

interface RecordBodyProps {
  facts: RecordFacts;
  record: ListRecord;
  drafts: Drafts;
  onSaved(record: HistoryRecordDto | PathReferenceDto | PasteItemDto): void;
  // The record was deleted from inside its body (a file reference's own delete).
  onRemoved(): void;
  // Opened to be annotated: the editor is shown first.
  startAnnotating?: boolean;
}

// A private record opens as its list shows it: the masked text ("partial") or the concealed line
// ("full"); its content is shown only when the person asks for it.
function PrivateContent({ facts, onReveal }: { facts: RecordFacts; onReveal(): void }) {
  const client = useClient();
  const { t } = useTexts();
  const mode = usePrivacyDisplay();
  const [masked, setMasked] = useState<string | null>(null);
  useEffect(() => {
    setMasked(null);
    if (mode !== 'partial') return undefined;
    let live = true;
    client.privacyTextPreview(facts.kind, facts.id).then((segments) => {
      if (live && segments !== null) setMasked(maskedText(segments));
    }, () => undefined);
    return () => {
      live = false;
    };
  }, [client, facts.kind, facts.id, mode]);
  return (
    <div className="drawer-private" data-display-mode={mode}>
      <div className={`drawer-private-text${masked === null ? ' record-text-concealed' : ''}`}>{masked ?? t('privacy_concealed_line')}</div>
      <Button size="small" onClick={onReveal}>{t('privacy_drawer_reveal')}</Button>
    </div>
  );
}

function RecordBody(props: RecordBodyProps) {
  const [revealed, setRevealed] = useState(false);
  if (props.facts.tagIds.includes(PRIVATE_TAG) && !revealed) {
    return (
      <div className="drawer-layout">
        <div className="drawer-media"><PrivateContent facts={props.facts} onReveal={() => setRevealed(true)} /></div>
        <div className="drawer-side">
          <RecordDetails kind={props.facts.kind} recordId={props.facts.id} tagIds={props.facts.tagIds} />
        </div>
      </div>
    );
  }
  return <RecordContent {...props} />;
}

function RecordContent({ facts, record, drafts, onSaved, onRemoved, startAnnotating = false }: RecordBodyProps) {
  const client = useClient();
  const { t, tf } = useTexts();
  const errorText = useErrorText();
  const [problem, setProblem] = useState<string | null>(null);
  const report = useCallback((error: unknown) => setProblem(errorText(error)), [errorText]);

  // Snippets and file references: their text or preview, as their commands give it.
  const [preview, setPreview] = useState<Preview | null>(null);
  // A file reference whose file is gone may be pointed at its new place; read again after that.
  const [canRelocate, setCanRelocate] = useState(false);
  const [previewRead, setPreviewRead] = useState(0);
  useEffect(() => {
    let live = true;
    const failed = (error: unknown) => {
      if (!live) return;
      setPreview({ kind: 'none' });
      report(error);
    };
    if (facts.kind === 'paste' && facts.path !== undefined) {
      // A text snippet's editor reads its own text.
      if (facts.textSnippet) {
        setPreview(null);
      } else if (facts.image) {
        setPreview({ kind: 'image', path: facts.image.path });
      } else {
        setPreview({ kind: 'missing' });
      }
    } else if (facts.kind === 'path_ref') {
      client.readPathReferencePreview(facts.id).then((answer) => {
        if (!live) return;
        setPreview(previewOf(answer));
        setCanRelocate(answer.canRelocate);
      }, failed);
    } else {
      setPreview({ kind: 'none' });
    }
    return () => {
      live = false;
    };
  }, [client, facts, report, previewRead]);

  // Image records: their annotations, drawn when this window can read them.
  const [annotation, setAnnotation] = useState<AnnotationDocument | null>(null);
  const [showRendered, setShowRendered] = useState(false);
  // The editor over the image, and whether it holds marks not yet saved.
  const [annotating, setAnnotating] = useState(startAnnotating && facts.kind === 'ocr');
  const [unsavedMarks, setUnsavedMarks] = useState(false);
  useQuitRisk(annotating && unsavedMarks, 'unsaved-annotation');
  // Raised by a save or removal in the editor, so the drawn marks are read again.
  const [annotationRevision, setAnnotationRevision] = useState(0);
  const pk = facts.image?.assetFilePk;
  useEffect(() => {
    if (facts.kind !== 'ocr' || pk === undefined || (!facts.hasAnnotation && annotationRevision === 0)) return undefined;
    let live = true;
    client.getImageAnnotationDocument(pk).then((doc) => {
      if (live) setAnnotation(doc);
    }, report);
    return () => {
      live = false;
    };
  }, [client, facts, pk, report, annotationRevision]);
  const shapes = annotation ? readAnnotationShapes(annotation.documentJson) : undefined;

  const imagePath = facts.kind === 'ocr' ? facts.image?.path : preview?.kind === 'image' ? preview.path : undefined;
  const renderedPk = showRendered ? annotation?.renderedAssetFilePk : undefined;
  const read = useMemo(() => {
    if (renderedPk !== undefined) return () => client.readImageAsset(renderedPk);
    if (facts.kind === 'ocr' && pk !== undefined) return () => client.readImageAsset(pk);
    if (imagePath !== undefined) return () => client.readImageFile(imagePath);
    return null;
  }, [client, facts.kind, pk, imagePath, renderedPk]);

  const readSource = useMemo(() => (pk === undefined ? null : () => client.readImageAsset(pk)), [client, pk]);
  const media = annotating && readSource !== null && pk !== undefined ? (
    <AnnotationEditor
      sourceAssetFilePk={pk}
      read={readSource}
      fileName={`${facts.id}.png`}
      onClose={() => {
        setAnnotating(false);
        setUnsavedMarks(false);
      }}
      onSaved={() => setAnnotationRevision((n) => n + 1)}
      onDirtyChange={setUnsavedMarks}
    />
  ) : facts.kind === 'paste' && facts.textSnippet ? (
    <SnippetEditor recordId={facts.id} {...(facts.path !== undefined ? { path: facts.path } : {})} onSaved={onSaved} onDeleted={onRemoved} drafts={drafts.text} />
  ) : read !== null ? (
    <ImageViewer
      read={read}
      alt={facts.text.trim() === '' ? t('drawer_image') : facts.text.slice(0, 120)}
      shapes={!showRendered ? shapes : undefined}
      shapesSize={annotation ? { width: annotation.sourceWidth, height: annotation.sourceHeight } : undefined}
      onError={report}
    />
  ) : preview?.kind === 'text' ? (
    <div className="drawer-preview">
      <pre className="drawer-preview-text">{preview.text}</pre>
      {preview.truncated ? <div className="drawer-hint">{t('drawer_preview_truncated')}</div> : null}
    </div>
  ) : preview?.kind === 'file' ? (
    <div className="drawer-preview">
      <div className="drawer-preview-path">{preview.path ?? facts.path}</div>
      {preview.size !== null ? <div className="drawer-hint">{tf('drawer_file_size', { size: preview.size.toLocaleString() })}</div> : null}
    </div>
  ) : preview?.kind === 'missing' ? (
    <div className="drawer-preview"><span className="record-badge record-badge-warn">{t('file_missing')}</span></div>
  ) : preview?.kind === 'none' || (preview === null && facts.kind === 'ocr') ? (
    <div className="drawer-preview drawer-hint">{t('drawer_no_image')}</div>
  ) : (
    <div className="drawer-preview drawer-hint" role="status">{t('view_loading')}</div>
  );

  return (
    <div className="drawer-layout">
      <div className="drawer-media">
        {facts.path !== undefined && facts.kind !== 'ocr' && !facts.textSnippet ? <div className="drawer-path" title={facts.path}>{facts.path}</div> : null}
        {facts.kind === 'ocr' && pk !== undefined && !annotating ? (
          <div className="drawer-row drawer-annotation">
            {annotation ? (
              <>
                <span className="drawer-hint">{shapes ? t('drawer_annotations_shown') : t('drawer_annotated_elsewhere')}</span>
                <Button size="small" onClick={() => setShowRendered((on) => !on)}>
                  {t(showRendered ? 'drawer_show_original' : 'drawer_show_annotated')}
                </Button>
              </>
            ) : null}
            <Button size="small" onClick={() => {
              setShowRendered(false);
              setAnnotating(true);
            }}>
              {t('annotate_title')}
            </Button>
          </div>
        ) : null}
        {media}
        {problem !== null ? <div className="drawer-problem" role="alert">{problem}</div> : null}
      </div>
      <div className="drawer-side">
        {facts.kind === 'ocr' ? <TextEditor recordId={facts.id} onSaved={onSaved} drafts={drafts.text} /> : null}
        {facts.kind === 'path_ref' ? (
          <PathReferenceActions
            recordId={facts.id}
            hasBackup={(record as PathReferenceDto).backup_path != null}
            canRelocate={canRelocate}
            onRelocated={(next) => {
              onSaved(next);
              setPreviewRead((n) => n + 1);
            }}
            onDeleted={onRemoved}
          />
        ) : null}
        <NotePanel kind={facts.kind} recordId={facts.id} drafts={drafts.note} />
        <RecordDetails kind={facts.kind} recordId={facts.id} tagIds={facts.tagIds} />
      </div>
    </div>
  );
}
