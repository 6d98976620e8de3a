// One PDF project: its outline, the column of page thumbnails with each page's state, the chosen
// page, rendered at the default resolution of the settings or, with any preprocessing chosen, as
// the preprocessed page, and beside it the page's text, find and replace, and the export.
// The preprocessing choices start from the settings and are saved there when changed.
import Button from 'antd/es/button';
import Popconfirm from 'antd/es/popconfirm';
import Spin from 'antd/es/spin';
import Switch from 'antd/es/switch';
import ArrowLeftOutlined from '@ant-design/icons/es/icons/ArrowLeftOutlined';
import LeftOutlined from '@ant-design/icons/es/icons/LeftOutlined';
import RightOutlined from '@ant-design/icons/es/icons/RightOutlined';
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type WheelEvent } from 'react';
import { ThumbnailCache, useThumbnail } from '../history/card';
import { useClient } from '../client/context';
import type { AppSettings } from '../client/types';
import { PDF_PAGE_VIEW, PDF_PREPROCESS_KEYS, type PdfOutlineEntry, type PdfPageImage, type PdfPagesState, type PdfPreprocessOptions, type PdfProjectDetail } from '../client/pdf';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useQuitRisk } from '../quit/useQuitRisk';
import { shareSettings, useSettings } from '../settings/useSettings';
import InlineNotice, { errorDetailNotice, noticeText, useNotice, type NoticeModel, type NoticeText } from '../views/InlineNotice';
import { useShown } from '../views/visibility';
import { anyPreprocessing, defaultDpiOf, isRenderStopped, PDF_STILL_DRAWING_MS, preprocessKey, preprocessOptionsOf, projectName } from './logic';
import PdfExportPanel from './PdfExportPanel';
import PdfFindPanel from './PdfFindPanel';
import PdfTextPanel, { entryDirty, type PageTextEntry } from './PdfTextPanel';
import PdfThumbnails from './PdfThumbnails';

type SideTab = 'text' | 'find' | 'export';
const SIDE_TABS: ReadonlyArray<{ tab: SideTab; label: TextKey }> = [
  { tab: 'text', label: 'pdf_tab_text' },
  { tab: 'find', label: 'pdf_tab_find' },
  { tab: 'export', label: 'pdf_tab_export' },
];

const OPTION_LABEL: Readonly<Record<keyof PdfPreprocessOptions, TextKey>> = Object.freeze({
  grayscale: 'pdf_pre_grayscale',
  binarize: 'pdf_pre_binarize',
  adaptive_threshold: 'pdf_pre_adaptive_threshold',
  denoise: 'pdf_pre_denoise',
  contrast: 'pdf_pre_contrast',
});

function PdfOutline({ entries, current, onChoose }: { entries: PdfOutlineEntry[] | null; current: number; onChoose(pageIndex: number): void }) {
  const { t } = useTexts();
  return (
    <nav className="pdf-outline" aria-label={t('pdf_outline')}>
      <div className="pdf-section-title">{t('pdf_outline')}</div>
      {entries !== null && entries.length === 0 ? <div className="pdf-hint">{t('pdf_outline_empty')}</div> : null}
      {entries !== null && entries.length > 0 ? (
        <ul className="pdf-outline-list">
          {entries.map((entry, index) => (
            // Entries may repeat a title and a page; their place in reading order tells them apart.
            <li key={index}>
              <button
                type="button"
                className={`pdf-outline-entry${entry.page_index === current ? ' pdf-outline-entry-current' : ''}`}
                data-page-index={entry.page_index}
                data-level={entry.level}
                style={{ paddingLeft: 8 + Math.min(entry.level, 8) * 14 }}
                onClick={() => onChoose(entry.page_index)}
              >
                <span className="pdf-outline-title">{entry.title.trim() !== '' ? entry.title : t('pdf_outline_untitled')}</span>
                <span className="pdf-outline-page">{entry.page_index + 1}</span>
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </nav>
  );
}

interface PageProps {
  projectId: string;
  pageIndex: number;
  dpi: number | undefined;
  options: PdfPreprocessOptions;
  // While the view is hidden the page's image is let go.
  visible: boolean;
  cache: ThumbnailCache;
  // The file of the image shown for the page, null while none is.
  onImage(pageIndex: number, path: string | null): void;
  onError(error: unknown): void;
  // Go to the previous (-1) or next (1) page.
  onTurn(delta: -1 | 1): void;
}

const NEXT_KEYS = new Set(['PageDown', 'ArrowDown', 'ArrowRight']);
const PREVIOUS_KEYS = new Set(['PageUp', 'ArrowUp', 'ArrowLeft']);
// One turn per wheel gesture: the wheel's further events within this time are the same gesture.
const WHEEL_TURN_MS = 400;


// Whether the page view can scroll no further that way, so a key or the wheel turns the page.
function atEdge(view: HTMLElement, delta: -1 | 1, horizontal: boolean): boolean {
  if (horizontal) return delta < 0 ? view.scrollLeft <= 0 : view.scrollLeft + view.clientWidth >= view.scrollWidth - 1;
  return delta < 0 ? view.scrollTop <= 0 : view.scrollTop + view.clientHeight >= view.scrollHeight - 1;
}

// The chosen page: asked for again when the page, the resolution or the choices change; an answer
// for an earlier request is dropped.
function PdfPage({ projectId, pageIndex, dpi, options, visible, cache, onImage, onError, onTurn }: PageProps) {
  const client = useClient();
  const { t, tf } = useTexts();
  const [image, setImage] = useState<PdfPageImage | null>(null);
  const [slow, setSlow] = useState(false);
  const errorRef = useRef(onError);
  errorRef.current = onError;
  const imageRef = useRef(onImage);
  imageRef.current = onImage;
  const optionsText = preprocessKey(options);
  const processed = anyPreprocessing(options);
  useEffect(() => {
    let live = true;
    setImage(null);
    setSlow(false);
    imageRef.current(pageIndex, null);
    // The page view is one view: this request stops the drawing of the one before it.
    const request = processed
      ? client.pdfPreprocessPage(projectId, pageIndex, options, PDF_PAGE_VIEW)
      : client.pdfRenderPage(projectId, pageIndex, dpi, PDF_PAGE_VIEW);
    const slowTimer = setTimeout(() => {
      if (live) setSlow(true);
    }, PDF_STILL_DRAWING_MS);
    request.then((answer) => {
      if (!live) return;
      setImage(answer);
      imageRef.current(pageIndex, answer.path);
    }, (error: unknown) => {
      if (live && !isRenderStopped(error)) errorRef.current(error);
    }).finally(() => clearTimeout(slowTimer));
    return () => {
      live = false;
      clearTimeout(slowTimer);
    };
    // `optionsText` stands for `options`.
  }, [client, projectId, pageIndex, dpi, optionsText]);
  const url = useThumbnail(cache, image === null || !visible ? undefined : { path: image.path });
  // A page taller or wider than the view scrolls first; at its edge the same key or wheel turns.
  const lastWheelTurn = useRef(-Infinity);
  const turnFrom = (view: HTMLElement, delta: -1 | 1, horizontal: boolean): boolean => {
    if (!atEdge(view, delta, horizontal)) return false;
    onTurn(delta);
    view.scrollTop = 0;
    return true;
  };
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const delta = NEXT_KEYS.has(event.key) ? 1 : PREVIOUS_KEYS.has(event.key) ? -1 : 0;
    if (delta === 0) return;
    const horizontal = event.key === 'ArrowLeft' || event.key === 'ArrowRight';
    const pageKey = event.key === 'PageDown' || event.key === 'PageUp';
    if (pageKey && !atEdge(event.currentTarget, delta, false)) return;
    if (turnFrom(event.currentTarget, delta, horizontal)) event.preventDefault();
  };
  const onWheel = (event: WheelEvent<HTMLDivElement>) => {
    if (event.deltaY === 0 || event.ctrlKey) return;
    const now = performance.now();
    if (now - lastWheelTurn.current < WHEEL_TURN_MS) {
      lastWheelTurn.current = now;
      return;
    }
    if (turnFrom(event.currentTarget, event.deltaY > 0 ? 1 : -1, false)) lastWheelTurn.current = now;
  };
  return (
    <div
      className="pdf-page"
      aria-busy={url === null}
      // Focusable, so the page keys reach it; a click on the page gives it the focus.
      tabIndex={0}
      aria-label={tf('pdf_page_label', { page: pageIndex + 1 })}
      onKeyDown={onKeyDown}
      onWheel={onWheel}
      onMouseDown={(event) => event.currentTarget.focus()}
    >
      {url !== null && image !== null ? (
        <img
          className="pdf-page-image"
          src={url}
          alt={tf('pdf_page_label', { page: pageIndex + 1 })}
          data-page-index={pageIndex}
          data-variant={processed ? 'preprocessed' : 'rendered'}
          width={image.width}
          height={image.height}
          draggable={false}
        />
      ) : (
        <div className="pdf-hint pdf-page-drawing" role="status" data-slow={slow ? 'true' : 'false'}>
          <Spin size="small" />
          <span className="pdf-page-drawing-text">{t(slow ? 'pdf_page_still_drawing' : 'pdf_page_loading')}</span>
        </div>
      )}
    </div>
  );
}

function PdfPreprocessToggles({ options, disabled, onChange }: { options: PdfPreprocessOptions; disabled: boolean; onChange(next: PdfPreprocessOptions): void }) {
  const { t } = useTexts();
  return (
    <div className="pdf-preprocess" role="group" aria-label={t('pdf_preprocess')}>
      <span className="pdf-section-title">{t('pdf_preprocess')}</span>
      {PDF_PREPROCESS_KEYS.map((key) => (
        <label key={key} className="pdf-preprocess-toggle" data-option={key}>
          <Switch size="small" checked={options[key]} disabled={disabled} onChange={(checked) => onChange({ ...options, [key]: checked })} />
          <span>{t(OPTION_LABEL[key])}</span>
        </label>
      ))}
    </div>
  );
}

export interface PdfProjectViewProps {
  projectId: string;
  onBack(): void;
}

export default function PdfProjectView({ projectId, onBack }: PdfProjectViewProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const { notice, show, showError, closeNotice } = useNotice();
  const { settings, loaded } = useSettings();
  const shown = useShown();
  const [detail, setDetail] = useState<PdfProjectDetail | null>(null);
  const [warning, setWarning] = useState<NoticeModel | null>(null);
  const [outline, setOutline] = useState<PdfOutlineEntry[] | null>(null);
  const [page, setPage] = useState(0);
  const [revealSerial, setRevealSerial] = useState(0);
  // Choices being saved; shown until the saved record comes back.
  const [pending, setPending] = useState<PdfPreprocessOptions | null>(null);
  const [states, setStates] = useState<PdfPagesState | null>(null);
  // The page texts read so far, with their drafts, by page index.
  const [entries, setEntries] = useState<Readonly<Record<number, PageTextEntry>>>({});
  const [shownImage, setShownImage] = useState<{ pageIndex: number; path: string } | null>(null);
  const [tab, setTab] = useState<SideTab>('text');
  const [exporting, setExporting] = useState(false);
  // Counts replaces, after which every page's stored text may differ.
  const [textRevision, setTextRevision] = useState(0);

  // One store of object URLs for the thumbnails and the page; each is revoked when nothing shows
  // it any more, and all at once when the project closes.
  // A file that cannot be read shows no image; why is said in the notice.
  const cache = useMemo(() => new ThumbnailCache((image) => client.readImageFile(image.path).catch((error: unknown) => {
    showError(error);
    throw error;
  })), [client, showError]);
  useEffect(() => () => cache.clear(), [cache]);
  // Leaving the project (or the view) stops the drawings its views still wait for.
  useEffect(() => () => {
    client.pdfCancelRenders(projectId).catch(() => {});
  }, [client, projectId]);

  useEffect(() => {
    let live = true;
    setDetail(null);
    setWarning(null);
    setOutline(null);
    setPage(0);
    setStates(null);
    setEntries({});
    setShownImage(null);
    client.pdfLoadProject(projectId).then((answer) => {
      if (!live) return;
      setDetail(answer);
      if (answer.source_warning !== null && answer.source_warning.trim() !== '') {
        setWarning({ serial: 1, tone: 'error', text: noticeText('pdf_source_warning', { detail: answer.source_warning }) });
      }
    }, (error: unknown) => {
      if (live) showError(error);
    });
    client.pdfGetBookmarks(projectId).then((answer) => {
      if (live) setOutline(answer);
    }, (error: unknown) => {
      if (!live) return;
      setOutline([]);
      showError(error);
    });
    return () => {
      live = false;
    };
  }, [client, projectId, tf, showError]);

  // Only the answer of the latest read of the states is kept.
  const statesSerial = useRef(0);
  const reloadStates = useCallback(async () => {
    statesSerial.current += 1;
    const serial = statesSerial.current;
    try {
      const answer = await client.pdfGetPagesState(projectId);
      if (serial === statesSerial.current) setStates(answer);
    } catch (error) {
      if (serial === statesSerial.current) showError(error);
    }
  }, [client, projectId, showError]);
  useEffect(() => {
    void reloadStates();
  }, [reloadStates]);

  // Reads a page's stored text; a draft being edited is kept, the rest follows the stored text.
  const readText = useCallback(async (pageIndex: number, replaceDraft: boolean) => {
    const base = await client.pdfLoadPageText(projectId, pageIndex);
    setEntries((before) => {
      const had = before[pageIndex];
      const keep = !replaceDraft && had !== undefined && entryDirty(had);
      return { ...before, [pageIndex]: { base, draft: keep ? had.draft : base ?? '' } };
    });
  }, [client, projectId]);
  const shownPage = Math.min(page, Math.max(0, (detail?.page_count ?? 1) - 1));
  const haveEntry = entries[shownPage] !== undefined;
  useEffect(() => {
    if (detail === null || detail.page_count === 0 || haveEntry) return;
    readText(shownPage, false).catch(showError);
  }, [detail, shownPage, haveEntry, readText, showError]);

  const onDraft = useCallback((pageIndex: number, text: string) => {
    setEntries((before) => ({ ...before, [pageIndex]: { base: before[pageIndex]?.base ?? null, draft: text } }));
  }, []);
  const onStored = useCallback(async (pageIndex: number) => {
    await Promise.all([readText(pageIndex, true), reloadStates()]);
  }, [readText, reloadStates]);
  // After a replace the stored texts of any page may have changed: texts are read afresh.
  const onReplaced = useCallback(async () => {
    setEntries({});
    setTextRevision((n) => n + 1);
    await reloadStates();
  }, [reloadStates]);
  const onImage = useCallback((pageIndex: number, path: string | null) => {
    setShownImage(path === null ? null : { pageIndex, path });
  }, []);
  const onInfo = useCallback((text: NoticeText) => show('info', text), [show]);
  const statesChanged = useCallback(() => void reloadStates(), [reloadStates]);

  const unsaved = Object.values(entries).some(entryDirty);
  useQuitRisk(unsaved, 'unsaved-text');

  const stored = useMemo(() => preprocessOptionsOf(settings), [settings]);
  const options = pending ?? stored;
  const dpi = defaultDpiOf(settings);

  const changeOptions = async (next: PdfPreprocessOptions) => {
    if (pending !== null) return;
    setPending(next);
    try {
      // Written into the record as it is now, so a change made elsewhere meanwhile is kept.
      const current = await client.loadSettings();
      const record: AppSettings = { ...current, pdf_preprocess: { ...next } };
      await client.saveSettings(record);
      let saved = record;
      try {
        saved = await client.loadSettings();
      } catch {
        // Saved all the same; the record sent is the best knowledge of what is stored.
      }
      shareSettings(client, saved);
    } catch (error) {
      show('error', noticeText('pdf_preprocess_save_failed', { error: errorDetailNotice(error) }));
    }
    setPending(null);
  };

  const choose = useCallback((pageIndex: number) => setPage(pageIndex), []);
  const jump = useCallback((pageIndex: number) => {
    setPage(pageIndex);
    setRevealSerial((n) => n + 1);
  }, []);

  const pageCount = detail?.page_count ?? 0;
  const turn = useCallback((delta: -1 | 1) => {
    const next = shownPage + delta;
    if (next < 0 || next >= pageCount) return;
    jump(next);
  }, [shownPage, pageCount, jump]);
  const name = detail !== null ? projectName(detail) ?? t('pdf_untitled') : '';
  const imagePath = shownImage !== null && shownImage.pageIndex === shownPage ? shownImage.path : null;
  return (
    <div className="pdf-project" data-project-id={projectId}>
      <div className="pdf-toolbar">
        {/* Leaving with edited text asks first; a running export keeps the project open. */}
        <Popconfirm
          title={t('pdf_back_unsaved')}
          okText={t('pdf_back_discard')}
          cancelText={t('pdf_cancel')}
          okButtonProps={{ danger: true, className: 'pdf-back-confirm' }}
          cancelButtonProps={{ className: 'pdf-back-cancel' }}
          disabled={!unsaved || exporting}
          onConfirm={onBack}
        >
          <Button
            size="small"
            type="text"
            className="pdf-back"
            icon={<ArrowLeftOutlined />}
            aria-label={t('pdf_back')}
            title={exporting ? t('pdf_back_exporting') : t('pdf_back')}
            disabled={exporting}
            onClick={unsaved ? undefined : onBack}
          />
        </Popconfirm>
        <span className="pdf-project-name" title={detail?.source_path}>{name}</span>
        {detail !== null && pageCount > 0 ? (
          <span className="pdf-page-turn">
            <Button size="small" type="text" className="pdf-page-previous" icon={<LeftOutlined />} aria-label={t('pdf_page_previous')} title={t('pdf_page_previous')} disabled={shownPage <= 0} onClick={() => turn(-1)} />
            <span className="pdf-hint pdf-page-position">{tf('pdf_page_of', { page: shownPage + 1, count: pageCount })}</span>
            <Button size="small" type="text" className="pdf-page-next" icon={<RightOutlined />} aria-label={t('pdf_page_next')} title={t('pdf_page_next')} disabled={shownPage >= pageCount - 1} onClick={() => turn(1)} />
          </span>
        ) : null}
        <PdfPreprocessToggles options={options} disabled={!loaded || pending !== null} onChange={(next) => void changeOptions(next)} />
      </div>
      {warning !== null ? <div className="pdf-source-warning"><InlineNotice notice={warning} onClose={() => setWarning(null)} /></div> : null}
      <InlineNotice notice={notice} onClose={closeNotice} floating />
      {detail !== null ? (
        <div className="pdf-body">
          <PdfOutline entries={outline} current={page} onChoose={jump} />
          {pageCount > 0 ? (
            <>
              <PdfThumbnails projectId={projectId} pageCount={pageCount} current={page} revealSerial={revealSerial} states={states} visible={shown} cache={cache} onChoose={choose} onError={showError} />
              {loaded ? <PdfPage projectId={projectId} pageIndex={shownPage} dpi={dpi} options={options} visible={shown} cache={cache} onImage={onImage} onError={showError} onTurn={turn} /> : null}
              <aside className="pdf-side">
                <div className="pdf-side-tabs" role="tablist" aria-label={t('pdf_side')}>
                  {SIDE_TABS.map((entry) => (
                    <button
                      key={entry.tab}
                      type="button"
                      role="tab"
                      className={`pdf-side-tab${tab === entry.tab ? ' pdf-side-tab-current' : ''}`}
                      data-tab={entry.tab}
                      aria-selected={tab === entry.tab}
                      onClick={() => setTab(entry.tab)}
                    >
                      {t(entry.label)}
                    </button>
                  ))}
                </div>
                {/* All three stay mounted, so a draft, a search or a running export survives a switch. */}
                <div className="pdf-side-body" hidden={tab !== 'text'}>
                  <PdfTextPanel
                    projectId={projectId}
                    pageIndex={shownPage}
                    state={states?.[String(shownPage)]}
                    entry={entries[shownPage]}
                    imagePath={imagePath}
                    revision={textRevision}
                    onDraft={onDraft}
                    onStored={onStored}
                    onStatesChanged={statesChanged}
                    onInfo={onInfo}
                    onError={showError}
                  />
                </div>
                <div className="pdf-side-body" hidden={tab !== 'find'}>
                  <PdfFindPanel projectId={projectId} unsaved={unsaved} onOpenPage={jump} onReplaced={onReplaced} onInfo={onInfo} onError={showError} />
                </div>
                <div className="pdf-side-body" hidden={tab !== 'export'}>
                  <PdfExportPanel projectId={projectId} projectName={name} pageCount={pageCount} onRunningChange={setExporting} />
                </div>
              </aside>
            </>
          ) : <div className="pdf-hint pdf-page">{t('pdf_page_empty')}</div>}
        </div>
      ) : null}
    </div>
  );
}
