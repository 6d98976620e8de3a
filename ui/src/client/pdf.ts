// The commands of the PDF workspace that its view calls: opening a PDF as a project, the project
// list and one project's header, its outline, deletion guarded by the storage revision, the page
// images (page, thumbnail, preprocessed page), the page texts with their states, versions and
// verified mark, find and replace across the pages, and the export with its progress channel.
// Arguments are camelCase; the answers keep the native side's snake_case keys.
import { channel as shellChannel } from '../shell/core.js';
import { channelObjectOf, type CommandChannel, type Transport } from './transport';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

// What opening a PDF made: the new project.
export interface PdfOpenResult {
  project_id: string;
  page_count: number;
  title: string | null;
  has_bookmarks: boolean;
}

// One project of the list, newest first.
export interface PdfProjectSummary {
  project_id: string;
  title: string | null;
  // The path the person opened, as recorded when the project was made.
  source_path: string;
  page_count: number;
  // Milliseconds since the epoch.
  created_at: number;
  // Pages whose text is done.
  done_count: number;
  // The storage the list was read from; a deletion chosen from this list carries it back.
  storage_revision: number;
}

export interface PdfProjectDetail {
  project_id: string;
  page_count: number;
  source_path: string;
  title: string | null;
  // Why the managed copy of the source could not be found or verified; the project loads anyway.
  source_warning: string | null;
}

// One entry of the outline, in reading order; `level` 0 is the top.
export interface PdfOutlineEntry {
  title: string;
  page_index: number;
  level: number;
}

// A PNG of the page cache and its size in pixels.
export interface PdfPageImage {
  path: string;
  width: number;
  height: number;
}

// Which clean-ups a preprocessed page gets; the keys are the native side's.
export interface PdfPreprocessOptions {
  grayscale: boolean;
  binarize: boolean;
  adaptive_threshold: boolean;
  denoise: boolean;
  contrast: boolean;
}

export const PDF_PREPROCESS_KEYS: ReadonlyArray<keyof PdfPreprocessOptions> = Object.freeze([
  'grayscale', 'binarize', 'adaptive_threshold', 'denoise', 'contrast',
]);

export interface PdfDeleteResult {
  // False when no project had the id (already gone).
  deleted: boolean;
}

// The refusals of a deletion, answered as codes.
export const PDF_PROJECT_STORAGE_CHANGED = 'PDF_PROJECT_STORAGE_CHANGED';

// The state of one page that has a stored row; pages never saved or marked have none.
export interface PdfPageState {
  status: string;
  char_count: number;
  prompt_name: string | null;
  // Milliseconds since the epoch.
  updated_at: number;
  verified: boolean;
  has_text: boolean;
}

// The page states by the page index written in decimal.
export type PdfPagesState = Record<string, PdfPageState>;

// One stored version of a page's text, newest first.
export interface PdfPageVersion {
  id: string;
  text: string;
  prompt_name: string | null;
  source: string;
  timestamp: number;
  is_current: boolean;
}

// One line of a page that holds the search text; `ranges` are [start, end) in UTF-16 code units of
// `text`, as JavaScript strings count.
export interface PdfContextLine {
  line_number: number;
  text: string;
  ranges: Array<[number, number]>;
}

export interface PdfContextPage {
  page_index: number;
  // Occurrences in the whole page, listed lines or not.
  total_count: number;
  lines: PdfContextLine[];
}

export interface PdfFindHit {
  page_index: number;
  count: number;
}

export interface PdfReplaceSummary {
  pages_changed: number;
  total_replaced: number;
}

export type PdfExportFormat = 'txt' | 'md' | 'pdf_text' | 'pdf_searchable';
export const PDF_EXPORT_FORMATS: ReadonlyArray<PdfExportFormat> = Object.freeze(['pdf_text', 'pdf_searchable', 'txt', 'md']);

// What an export writes; the keys are the native side's.
export interface PdfExportOptions {
  format: PdfExportFormat;
  out_path: string;
  // "verified", "custom" or "all".
  range: string;
  // "visible" or "both" draws page numbers in the PDF forms; anything else none.
  page_number: string;
  // Zero-based page indices for the range "custom".
  custom_pages?: number[] | null;
  page_start?: number;
  roman_prefix?: number;
  bookmarks?: boolean;
  title?: string | null;
  author?: string | null;
  image_dpi?: number | null;
}

// One progress message of an export: pages finished of the pages selected.
export interface PdfExportProgress {
  current: number;
  total: number;
}

// What a finished export answers: the path as sent, the pages it wrote and how many of them carry
// recognised text (in a searchable PDF, the pages with a text layer).
export interface PdfExportResult {
  out_path: string;
  page_count: number;
  text_page_count: number;
}

// What a text that names the local text source is stored under when the person edits a page.
export const PDF_MANUAL_SOURCE = 'manual';
// The failure text of an export stopped by `pdfExportCancel`.
export const PDF_EXPORT_CANCELLED = '导出已取消';
// The failure text of a page image whose drawing was stopped (by `pdfCancelRenders`, a newer
// request of the same view or the project's deletion).
export const PDF_RENDER_STOPPED = '页面渲染已取消';
// The views of a project that ask for page images.
export const PDF_PAGE_VIEW = 'page';
export const pdfThumbnailView = (pageIndex: number) => `thumbnail-${pageIndex}`;

const viewKey = (view: string | undefined) => (view !== undefined ? { view } : {});

// A progress message as the channel delivers it (the object, or its JSON text); null for anything
// else.
export function exportProgressOf(message: unknown): PdfExportProgress | null {
  const value = channelObjectOf(message);
  if (value === null) return null;
  const { current, total } = value;
  if (typeof current !== 'number' || typeof total !== 'number' || !Number.isFinite(current) || !Number.isFinite(total)) return null;
  return { current, total };
}

export function pdfCommands(call: Call, transport: Pick<Transport, 'channel'> = {}) {
  const openChannel = (handler: (message: unknown) => void): CommandChannel =>
    transport.channel !== undefined ? transport.channel(handler) : (shellChannel(handler) as CommandChannel);
  return {
    // The open dialog for one PDF; null when the person cancelled.
    choosePdfFile: async (title: string, filterName: string): Promise<string | null> => {
      const answer = await call<unknown>('plugin:dialog|open', {
        options: { title, multiple: false, filters: [{ name: filterName, extensions: ['pdf'] }] },
      });
      if (typeof answer === 'string') return answer;
      if (Array.isArray(answer) && typeof answer[0] === 'string') return answer[0];
      return null;
    },
    pdfOpen: (path: string) => call<PdfOpenResult>('pdf_open', { path }),
    pdfListProjects: () => call<PdfProjectSummary[]>('pdf_list_projects'),
    pdfLoadProject: (projectId: string) => call<PdfProjectDetail>('pdf_load_project', { projectId }),
    pdfGetBookmarks: (projectId: string) => call<PdfOutlineEntry[]>('pdf_get_bookmarks', { projectId }),
    pdfDeleteProject: (projectId: string, storageRevision: number) =>
      call<PdfDeleteResult>('pdf_delete_project', { projectId, storageRevision }),
    // Without `dpi` the native side renders at 300 dots per inch. `view` names what asks for the
    // image: a newer request of the same view stops the drawing of the earlier one, and
    // `pdfCancelRenders` stops a view's drawings.
    pdfRenderPage: (projectId: string, pageIndex: number, dpi?: number, view?: string) =>
      call<PdfPageImage>('pdf_render_page', { projectId, pageIndex, ...(dpi !== undefined ? { dpi } : {}), ...viewKey(view) }),
    pdfThumbnail: (projectId: string, pageIndex: number, view?: string) =>
      call<PdfPageImage>('pdf_thumbnail', { projectId, pageIndex, ...viewKey(view) }),
    pdfPreprocessPage: (projectId: string, pageIndex: number, options: PdfPreprocessOptions, view?: string) =>
      call<PdfPageImage>('pdf_preprocess_page', {
        projectId,
        pageIndex,
        // Exactly the five keys, whatever else the caller's object holds.
        options: Object.fromEntries(PDF_PREPROCESS_KEYS.map((key) => [key, options[key] === true])),
        ...viewKey(view),
      }),
    // Stops the drawings the project's views asked for: those of `view`, or without it every view's.
    pdfCancelRenders: (projectId: string, view?: string) => call<null>('pdf_cancel_renders', { projectId, ...viewKey(view) }),

    pdfGetPagesState: (projectId: string) => call<PdfPagesState>('pdf_get_pages_state', { projectId }),
    // The page's text for display; null when the page has none stored.
    pdfLoadPageText: (projectId: string, pageIndex: number) => call<string | null>('pdf_load_page_text', { projectId, pageIndex }),
    pdfGetPageVersions: (projectId: string, pageIndex: number) => call<PdfPageVersion[]>('pdf_get_page_versions', { projectId, pageIndex }),
    pdfRestorePageVersion: (projectId: string, pageIndex: number, versionId: string) =>
      call<null>('pdf_restore_page_version', { projectId, pageIndex, versionId }),
    // A recognition's outcome: status "done" stores `text` as a new version and clears the
    // verified mark; any other status records a failed recognition.
    pdfSavePageText: (projectId: string, pageIndex: number, text: string, status: string, promptName?: string | null) =>
      call<null>('pdf_save_page_text', { projectId, pageIndex, text, status, ...(promptName != null ? { promptName } : {}) }),
    // Text from elsewhere (the person's edit): stored as it is, the verified mark kept.
    pdfSetPageText: (projectId: string, pageIndex: number, text: string, source: string, promptName?: string | null) =>
      call<null>('pdf_set_page_text', { projectId, pageIndex, text, source, ...(promptName != null ? { promptName } : {}) }),
    pdfSetPageVerified: (projectId: string, pageIndex: number, verified: boolean) =>
      call<null>('pdf_set_page_verified', { projectId, pageIndex, verified }),
    pdfFindAll: (projectId: string, query: string) => call<PdfFindHit[]>('pdf_find_all', { projectId, query }),
    // Without `maxLines` the native side lists five lines a page.
    pdfFindWithContext: (projectId: string, query: string, maxLines?: number) =>
      call<PdfContextPage[]>('pdf_find_with_context', maxLines === undefined ? { projectId, query } : { projectId, query, maxLines }),
    // Without `pageIndices` every page.
    pdfReplaceAll: (projectId: string, find: string, replace: string, pageIndices?: number[]) =>
      call<PdfReplaceSummary>('pdf_replace_all', pageIndices === undefined ? { projectId, find, replace } : { projectId, find, replace, pageIndices }),
    // Runs one export; `onProgress` gets each progress message until the export answers with the
    // written path and its page counts. `requestId` names the run for `pdfExportCancel`.
    pdfExport: async (requestId: string, projectId: string, options: PdfExportOptions, onProgress: (progress: PdfExportProgress) => void): Promise<PdfExportResult> => {
      const progress = openChannel((message) => {
        const value = exportProgressOf(message);
        if (value !== null) onProgress(value);
      });
      try {
        return await call<PdfExportResult>('pdf_export', { requestId, projectId, options, onProgress: progress.id });
      } finally {
        progress.close();
      }
    },
    pdfExportCancel: (requestId: string) => call<null>('pdf_export_cancel', { requestId }),
  };
}

export type PdfCommands = ReturnType<typeof pdfCommands>;
