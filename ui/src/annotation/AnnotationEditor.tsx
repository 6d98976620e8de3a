// The annotation editor: the image on a canvas with the marks drawn over it, the drawing tools,
// selection, moving, deleting, undo and redo, and saving (the rendered PNG, then the document).
// A stored document of another version is never opened for editing, so it is never written over
// without the person choosing to start over.
import Button from 'antd/es/button';
import Input from 'antd/es/input';
import InputNumber from 'antd/es/input-number';
import Popconfirm from 'antd/es/popconfirm';
import Segmented from 'antd/es/segmented';
import Alert from 'antd/es/alert';
import UndoOutlined from '@ant-design/icons/es/icons/UndoOutlined';
import RedoOutlined from '@ant-design/icons/es/icons/RedoOutlined';
import DeleteOutlined from '@ant-design/icons/es/icons/DeleteOutlined';
import SaveOutlined from '@ant-design/icons/es/icons/SaveOutlined';
import CloseOutlined from '@ant-design/icons/es/icons/CloseOutlined';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { useClient } from '../client/context';
import { readStoredAnnotation, type StoredAnnotation } from '../client/annotation';
import { useTexts, type TextKey } from '../i18n/catalog';
import InlineNotice, { noticeText, useNotice } from '../views/InlineNotice';
import {
  canRedo, canUndo, createEditorState, editorReducer, emptyAnnotationDocument, hitTest, isDirty, moveShape, nextShapeId, shapeBounds, TEXT_LINE_HEIGHT,
  type AnnotationDocument, type AnnotationErrorCode, type AnnotationShape, type EditorAction, type EditorState, type MeasureText, type Point,
} from './document';
import { renderAnnotations, textFont, type Canvas2D, type Pixels } from './render';
import { readPixels, renderAnnotatedPng, saveAnnotation, type SaveOutcome } from './save';
import { DEFAULT_STYLE, dragShape, extendStroke, keyAction, PALETTE, penShape, textShape, TOOLS, type Tool, type ToolStyle } from './tools';
// Why a stored annotation cannot be edited, by its refusal's code: the refusal's own message is a
// program's English (the JSON reader's among them).
const UNREADABLE_REASONS: Readonly<Record<AnnotationErrorCode, TextKey>> = {
  not_json: 'annotate_reason_not_json',
  not_object: 'annotate_reason_not_object',
  unsupported_version: 'annotate_reason_unsupported_version',
  missing_field: 'annotate_reason_missing_field',
  unknown_field: 'annotate_reason_unknown_field',
  bad_value: 'annotate_reason_bad_value',
  unknown_shape_type: 'annotate_reason_unknown_shape_type',
  duplicate_id: 'annotate_reason_duplicate_id',
  too_large: 'annotate_reason_too_large',
};

// Its styles are in the window's sheet (imported with the drawer's), which the drawer chunk does not carry.

export interface AnnotationEditorProps {
  sourceAssetFilePk: number;
  // Reads the source image's bytes.
  read: () => Promise<Uint8Array>;
  // A name for the stored PNG (only its stem is used).
  fileName?: string;
  onClose(): void;
  onSaved?(outcome: SaveOutcome): void;
  // Unsaved marks, for the quit guard.
  onDirtyChange?(dirty: boolean): void;
  // How the bytes become an image to draw; `decodeImage` unless given.
  decode?: (bytes: Uint8Array) => Promise<DecodedImage>;
}

const TOOL_TEXT: Readonly<Record<Tool, TextKey>> = {
  select: 'annotate_tool_select',
  rect: 'annotate_tool_rect',
  ellipse: 'annotate_tool_ellipse',
  arrow: 'annotate_tool_arrow',
  line: 'annotate_tool_line',
  pen: 'annotate_tool_pen',
  text: 'annotate_tool_text',
  highlight: 'annotate_tool_highlight',
  pixelate: 'annotate_tool_pixelate',
};

// Picking tolerance in screen pixels, whatever the zoom.
const PICK_TOLERANCE_PX = 6;
const VIEW_MAX = { width: 1200, height: 800 };

type Gesture =
  | { kind: 'draw'; start: Point; end: Point }
  | { kind: 'pen'; points: Array<[number, number]> }
  | { kind: 'move'; id: string; start: Point; dx: number; dy: number };

interface TextDraft {
  at: Point;
  text: string;
}

export interface DecodedImage {
  source: CanvasImageSource;
  naturalWidth: number;
  naturalHeight: number;
  release(): void;
}

// Decodes image bytes off the page's thread where the browser can.
export async function decodeImage(bytes: Uint8Array): Promise<DecodedImage> {
  const blob = new Blob([bytes as Uint8Array<ArrayBuffer>]);
  if (typeof createImageBitmap === 'function') {
    const bitmap = await createImageBitmap(blob);
    return { source: bitmap, naturalWidth: bitmap.width, naturalHeight: bitmap.height, release: () => bitmap.close() };
  }
  const url = URL.createObjectURL(blob);
  const element = document.createElement('img');
  try {
    await new Promise<void>((resolve, reject) => {
      element.onload = () => resolve();
      element.onerror = () => reject(new Error('the image could not be decoded'));
      element.src = url;
    });
  } finally {
    URL.revokeObjectURL(url);
  }
  return { source: element, naturalWidth: element.naturalWidth, naturalHeight: element.naturalHeight, release: () => {} };
}

function useImage(read: () => Promise<Uint8Array>, decode: (bytes: Uint8Array) => Promise<DecodedImage>): DecodedImage | 'failed' | null {
  const [image, setImage] = useState<DecodedImage | 'failed' | null>(null);
  useEffect(() => {
    let live = true;
    let decoded: DecodedImage | null = null;
    setImage(null);
    read().then(decode).then((result) => {
      if (!live) return result.release();
      decoded = result;
      setImage(result);
    }, () => live && setImage('failed'));
    return () => {
      live = false;
      decoded?.release();
    };
  }, [read, decode]);
  return image;
}

// The text box where the text goes, kept inside the image: a click near the right or bottom edge
// moves the box in rather than letting the stage cut it off. It reaches to the image's right edge,
// where the placed text's lines break too, and shows the text in the size it will be drawn.
const TEXT_BOX_MIN = 160;
export function textBoxPlace(at: { x: number; y: number }, fontSize: number, scale: number, size: { width: number; height: number }) {
  const width = size.width * scale;
  const height = size.height * scale;
  const minWidth = Math.min(TEXT_BOX_MIN, width);
  const left = Math.max(0, Math.min(at.x * scale, width - minWidth));
  const top = Math.max(0, Math.min((at.y - fontSize) * scale, height - fontSize * scale * 1.6));
  return {
    position: 'absolute' as const, left, top, minWidth, maxWidth: Math.max(minWidth, width - left),
    font: textFont(fontSize * scale), lineHeight: TEXT_LINE_HEIGHT,
  };
}

// Where the typed text is placed: where its box stands, which a click near the right edge moved in.
export function placedTextAt(at: { x: number; y: number }, fontSize: number, scale: number, size: { width: number; height: number }): Point {
  return { x: textBoxPlace(at, fontSize, scale, size).left / scale, y: at.y };
}

export default function AnnotationEditor({ sourceAssetFilePk, read, fileName, onClose, onSaved, onDirtyChange, decode = decodeImage }: AnnotationEditorProps) {
  const { t, tf } = useTexts();
  const client = useClient();
  const image = useImage(read, decode);
  const [stored, setStored] = useState<StoredAnnotation | null>(null);
  const [state, setState] = useState<EditorState | null>(null);
  const [tool, setTool] = useState<Tool>('rect');
  const [style, setStyle] = useState<ToolStyle>(DEFAULT_STYLE);
  const [gesture, setGesture] = useState<Gesture | null>(null);
  const [textDraft, setTextDraftState] = useState<TextDraft | null>(null);
  // The text being typed, read by the blur that follows Enter or Escape: a draft placed or dropped
  // once is gone for it.
  const textDraftRef = useRef<TextDraft | null>(null);
  const setTextDraft = useCallback((draft: TextDraft | null) => {
    textDraftRef.current = draft;
    setTextDraftState(draft);
  }, []);
  const [busy, setBusy] = useState(false);
  // What a save or a removal came to: a notice floating over the editor, which moves nothing.
  const { notice, show, showError, closeNotice } = useNotice();
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  // The image's pixels at the document's size, read once when a pixelated region first needs them.
  const pixelsRef = useRef<{ width: number; height: number; pixels: Pixels | undefined } | null>(null);

  const dispatch = useCallback((action: EditorAction) => setState((s) => (s === null ? s : editorReducer(s, action))), []);

  // The stored annotation, read once per image.
  useEffect(() => {
    let live = true;
    client.getImageAnnotationDocument(sourceAssetFilePk).then(
      (reply) => live && setStored(readStoredAnnotation(reply)),
      (error: unknown) => live && showError(error),
    );
    return () => {
      live = false;
    };
  }, [client, sourceAssetFilePk, showError]);

  // The editing state starts once both the image and the stored annotation are known.
  useEffect(() => {
    if (state !== null || stored === null || image === null || image === 'failed') return;
    if (stored.kind === 'marks') setState(createEditorState(stored.document));
    else if (stored.kind === 'none') setState(createEditorState(emptyAnnotationDocument(image.naturalWidth, image.naturalHeight)));
  }, [state, stored, image]);

  const dirty = state !== null && isDirty(state);
  useEffect(() => {
    onDirtyChange?.(dirty);
  }, [dirty, onDirtyChange]);

  const size = state?.document.image ?? { width: 1, height: 1 };
  const scale = Math.min(1, VIEW_MAX.width / size.width, VIEW_MAX.height / size.height);

  const measure = useMemo<MeasureText>(() => {
    const ctx = typeof document === 'undefined' ? null : document.createElement('canvas').getContext('2d');
    if (ctx === null) return (line, fontSize) => line.length * fontSize * 0.6;
    return (line, fontSize) => {
      ctx.font = textFont(fontSize);
      return ctx.measureText(line).width;
    };
  }, []);

  const pixelsFor = useCallback((shapes: readonly AnnotationShape[]): Pixels | undefined => {
    if (image === null || image === 'failed' || !shapes.some((s) => s.type === 'pixelate')) return undefined;
    const cached = pixelsRef.current;
    if (cached !== null && cached.width === size.width && cached.height === size.height) return cached.pixels;
    const pixels = readPixels(image.source, size.width, size.height);
    pixelsRef.current = { width: size.width, height: size.height, pixels };
    return pixels;
  }, [image, size.width, size.height]);

  // What the canvas shows: the document, with a gesture in progress applied.
  const shown = useMemo((): { document: AnnotationDocument; selected: AnnotationShape | undefined } | null => {
    if (state === null) return null;
    let shapes = state.document.shapes;
    if (gesture?.kind === 'move') shapes = shapes.map((s) => (s.id === gesture.id ? moveShape(s, gesture.dx, gesture.dy) : s));
    const id = nextShapeId(state.document);
    const draft = gesture?.kind === 'draw' ? dragShape(tool, id, gesture.start, gesture.end, style) : gesture?.kind === 'pen' ? penShape(id, gesture.points, style) : null;
    if (draft !== null) shapes = [...shapes, draft];
    return { document: { ...state.document, shapes }, selected: shapes.find((s) => s.id === state.selectedId) };
  }, [state, gesture, tool, style]);

  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    if (canvas === null || shown === null || image === null || image === 'failed') return;
    const ratio = globalThis.devicePixelRatio || 1;
    canvas.width = Math.round(size.width * scale * ratio);
    canvas.height = Math.round(size.height * scale * ratio);
    const ctx = canvas.getContext('2d');
    if (ctx === null) return;
    ctx.setTransform(scale * ratio, 0, 0, scale * ratio, 0, 0);
    ctx.drawImage(image.source, 0, 0, size.width, size.height);
    renderAnnotations(ctx as unknown as Canvas2D, shown.document, pixelsFor(shown.document.shapes));
    if (shown.selected !== undefined) {
      const box = shapeBounds(shown.selected, measure, size.width);
      ctx.save();
      ctx.setLineDash([6 / scale, 4 / scale]);
      ctx.lineWidth = 1.5 / scale;
      ctx.strokeStyle = '#1677ff';
      ctx.strokeRect(box.x - 3 / scale, box.y - 3 / scale, box.width + 6 / scale, box.height + 6 / scale);
      ctx.restore();
    }
  }, [shown, image, size.width, size.height, scale, measure, pixelsFor]);

  const toImage = (event: PointerEvent<HTMLCanvasElement>): Point => {
    const rect = event.currentTarget.getBoundingClientRect();
    return { x: (event.clientX - rect.left) / scale, y: (event.clientY - rect.top) / scale };
  };

  const onPointerDown = (event: PointerEvent<HTMLCanvasElement>) => {
    if (state === null || event.button !== 0) return;
    const p = toImage(event);
    event.currentTarget.setPointerCapture?.(event.pointerId);
    if (tool === 'select') {
      const id = hitTest(state.document, p, PICK_TOLERANCE_PX / scale, measure);
      dispatch({ type: 'select', id });
      if (id !== null) setGesture({ kind: 'move', id, start: p, dx: 0, dy: 0 });
    } else if (tool === 'text') {
      // Keeps the focus from moving to the stage after the text field has taken it.
      event.preventDefault();
      setTextDraft({ at: p, text: '' });
    } else if (tool === 'pen') {
      setGesture({ kind: 'pen', points: extendStroke([], p) });
    } else {
      setGesture({ kind: 'draw', start: p, end: p });
    }
  };

  const onPointerMove = (event: PointerEvent<HTMLCanvasElement>) => {
    if (gesture === null) return;
    const p = toImage(event);
    if (gesture.kind === 'move') setGesture({ ...gesture, dx: p.x - gesture.start.x, dy: p.y - gesture.start.y });
    else if (gesture.kind === 'pen') setGesture({ kind: 'pen', points: extendStroke(gesture.points, p) });
    else setGesture({ ...gesture, end: p });
  };

  // The gesture becomes one edit (one undo step) when the pointer is let go.
  const onPointerUp = () => {
    if (gesture === null || state === null) return;
    setGesture(null);
    if (gesture.kind === 'move') {
      dispatch({ type: 'move', id: gesture.id, dx: Math.round(gesture.dx * 100) / 100, dy: Math.round(gesture.dy * 100) / 100 });
      return;
    }
    const id = nextShapeId(state.document);
    const shape = gesture.kind === 'pen' ? penShape(id, gesture.points, style) : dragShape(tool, id, gesture.start, gesture.end, style);
    if (shape !== null) dispatch({ type: 'add', shape });
  };

  const placeText = () => {
    const draft = textDraftRef.current;
    if (draft === null) return;
    setTextDraft(null);
    setState((s) => {
      if (s === null) return s;
      const shape = textShape(nextShapeId(s.document), placedTextAt(draft.at, style.fontSize, scale, size), draft.text, style);
      return shape === null ? s : editorReducer(s, { type: 'add', shape });
    });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const tag = (event.target as HTMLElement).tagName;
    if (state === null || textDraft !== null || tag === 'INPUT' || tag === 'TEXTAREA') return;
    const action = keyAction(event, state);
    if (action === null) return;
    event.preventDefault();
    dispatch(action);
  };

  const save = async () => {
    if (state === null || image === null || image === 'failed') return;
    const document = state.document;
    setBusy(true);
    closeNotice();
    try {
      const outcome = await saveAnnotation(client, sourceAssetFilePk, document, () => renderAnnotatedPng(image.source, document, pixelsFor(document.shapes)), fileName);
      dispatch({ type: 'saved', document });
      show('info', noticeText(outcome.kind === 'stored' ? 'annotate_saved' : 'annotate_removed'));
      onSaved?.(outcome);
    } catch (error) {
      showError(error);
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    setBusy(true);
    closeNotice();
    try {
      await client.deleteImageAnnotationDocument(sourceAssetFilePk);
      if (image !== null && image !== 'failed') {
        const empty = emptyAnnotationDocument(image.naturalWidth, image.naturalHeight);
        setState(createEditorState(empty));
      }
      setStored({ kind: 'none' });
      show('info', noticeText('annotate_removed'));
      onSaved?.({ kind: 'removed' });
    } catch (error) {
      showError(error);
    } finally {
      setBusy(false);
    }
  };

  const startOver = () => {
    if (image === null || image === 'failed') return;
    // The stored document stays until this new one is saved over it.
    setState(createEditorState(emptyAnnotationDocument(image.naturalWidth, image.naturalHeight)));
    setStored((s) => (s !== null && s.kind === 'unreadable' ? { kind: 'none' } : s));
  };

  const selected = state?.selectedId ?? null;
  const setStyleValue = <K extends keyof ToolStyle>(key: K, value: ToolStyle[K] | null) => {
    if (value !== null) setStyle((s) => ({ ...s, [key]: value }));
  };

  return (
    <div className="annotation-editor" aria-label={t('annotate_title')} role="region">
      <div className="annotation-toolbar" role="toolbar" aria-label={t('annotate_tools')}>
        <Segmented<Tool>
          size="small"
          value={tool}
          onChange={(value) => {
            setTool(value);
            setGesture(null);
          }}
          options={TOOLS.map((value) => ({ value, label: t(TOOL_TEXT[value]) }))}
        />
        <span className="annotation-swatches">
          {PALETTE.map((color) => (
            <button
              key={color}
              type="button"
              className="annotation-swatch"
              aria-label={tf('annotate_color', { color })}
              aria-pressed={style.color === color}
              style={{ background: color }}
              onClick={() => setStyleValue('color', color)}
            />
          ))}
        </span>
        <label className="annotation-number">
          <span>{t('annotate_stroke_width')}</span>
          <InputNumber size="small" min={1} max={64} value={style.strokeWidth} aria-label={t('annotate_stroke_width')} onChange={(v) => setStyleValue('strokeWidth', v)} />
        </label>
        <label className="annotation-number">
          <span>{t('annotate_font_size')}</span>
          <InputNumber size="small" min={8} max={200} value={style.fontSize} aria-label={t('annotate_font_size')} onChange={(v) => setStyleValue('fontSize', v)} />
        </label>
        <Button size="small" icon={<UndoOutlined />} aria-label={t('annotate_undo')} title={t('annotate_undo')} disabled={state === null || !canUndo(state)} onClick={() => dispatch({ type: 'undo' })} />
        <Button size="small" icon={<RedoOutlined />} aria-label={t('annotate_redo')} title={t('annotate_redo')} disabled={state === null || !canRedo(state)} onClick={() => dispatch({ type: 'redo' })} />
        <Button size="small" icon={<DeleteOutlined />} aria-label={t('annotate_delete')} title={t('annotate_delete')} disabled={selected === null} onClick={() => selected !== null && dispatch({ type: 'delete', id: selected })} />
        <Button size="small" type="primary" icon={<SaveOutlined />} loading={busy} disabled={state === null || !dirty} onClick={save}>
          {t('annotate_save')}
        </Button>
        {stored !== null && stored.kind !== 'none' ? (
          <Popconfirm title={t('annotate_remove_confirm')} onConfirm={remove}>
            <Button size="small" danger disabled={busy}>{t('annotate_remove')}</Button>
          </Popconfirm>
        ) : null}
        <Button size="small" icon={<CloseOutlined />} aria-label={t('annotate_close')} title={t('annotate_close')} onClick={onClose} />
        {dirty ? <span className="annotation-unsaved">{t('annotate_unsaved')}</span> : null}
      </div>
      {stored?.kind === 'unreadable' && state === null ? (
        <Alert
          type="warning"
          showIcon
          title={tf('annotate_unreadable', { reason: t(UNREADABLE_REASONS[stored.error.code]) })}
          action={<Button size="small" onClick={startOver}>{t('annotate_start_over')}</Button>}
        />
      ) : null}
      {image === 'failed' ? <Alert type="error" showIcon title={t('annotate_image_failed')} /> : null}
      <div className="annotation-stage" tabIndex={0} onKeyDown={onKeyDown} style={{ position: 'relative', width: size.width * scale, height: size.height * scale }}>
        {state !== null ? (
          <canvas
            ref={canvasRef}
            aria-label={t('annotate_canvas')}
            style={{ width: size.width * scale, height: size.height * scale, cursor: tool === 'select' ? 'default' : 'crosshair', touchAction: 'none' }}
            onPointerDown={onPointerDown}
            onPointerMove={onPointerMove}
            onPointerUp={onPointerUp}
            onPointerCancel={() => setGesture(null)}
          />
        ) : null}
        {textDraft !== null ? (
          <Input.TextArea
            autoFocus
            autoSize
            className="annotation-text-input"
            placeholder={t('annotate_text_placeholder')}
            aria-label={t('annotate_tool_text')}
            value={textDraft.text}
            style={textBoxPlace(textDraft.at, style.fontSize, scale, size)}
            onChange={(event) => setTextDraft({ ...textDraft, text: event.target.value })}
            onBlur={placeText}
            onKeyDown={(event) => {
              if (event.key === 'Enter' && !event.shiftKey) {
                event.preventDefault();
                placeText();
              } else if (event.key === 'Escape') {
                setTextDraft(null);
              }
            }}
          />
        ) : null}
      </div>
      <InlineNotice notice={notice} onClose={closeNotice} floating />
    </div>
  );
}
