// The commands of the PDF workspace that its view calls: opening a PDF as a project, the project
// list and one project's header, its outline, deletion guarded by the storage revision, and the
// page images (page, thumbnail, preprocessed page). Arguments are camelCase; the answers keep the
// native side's snake_case keys.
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

export function pdfCommands(call: Call) {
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
    // Without `dpi` the native side renders at 300 dots per inch.
    pdfRenderPage: (projectId: string, pageIndex: number, dpi?: number) =>
      call<PdfPageImage>('pdf_render_page', dpi === undefined ? { projectId, pageIndex } : { projectId, pageIndex, dpi }),
    pdfThumbnail: (projectId: string, pageIndex: number) => call<PdfPageImage>('pdf_thumbnail', { projectId, pageIndex }),
    pdfPreprocessPage: (projectId: string, pageIndex: number, options: PdfPreprocessOptions) =>
      call<PdfPageImage>('pdf_preprocess_page', {
        projectId,
        pageIndex,
        // Exactly the five keys, whatever else the caller's object holds.
        options: Object.fromEntries(PDF_PREPROCESS_KEYS.map((key) => [key, options[key] === true])),
      }),
  };
}

export type PdfCommands = ReturnType<typeof pdfCommands>;
