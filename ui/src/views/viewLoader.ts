// Loads a browse mode's view chunk by name, with the chunks and stylesheets it needs, from the
// table the build fills in.
import { fetchPage, loadPage } from '../chunks/runtime.js';
import type { ViewModule } from './browseModes';

export type ViewName = 'FavoritesBrowser' | 'ArchiveBrowser' | 'ContentBrowser' | 'PdfWorkspace' | 'FullscreenDrawer' | 'StatsDrawer' | 'LanSyncDrawer' | 'ModelServerControls' | 'PrivacyModelControls' | 'AiRecordChart' | 'PromptTemplateDrawer' | 'AiAssistantView' | 'MarkdownPreview' | 'PrivacyManagementDrawer' | 'AiHistoryDrawer' | 'PrivacyManagementControls' | 'SettingsDialog' | 'TagManagerDrawer' | 'CleanupExportDrawer' | 'AiReviewDialog';

interface ChunkEntry {
  file: string;
  deps: string[];
  css: string[];
}

type ViewTable = Readonly<Record<string, ChunkEntry | null>>;

declare const __TOVALINE_VIEWS__: ViewTable | undefined;

// The build writes the table into the chunks built after the views. When this module ends up in
// an earlier chunk (a view that loads another view reaches it first), it reads the table that the
// entry module puts on the page.
function viewTable(): ViewTable {
  if (typeof __TOVALINE_VIEWS__ === 'object' && __TOVALINE_VIEWS__ !== null) return __TOVALINE_VIEWS__;
  const shared = (globalThis as { __tovalineViews?: unknown }).__tovalineViews;
  return typeof shared === 'object' && shared !== null ? (shared as ViewTable) : {};
}

// What every view needs besides its own chunks (the main window's component styles its first page
// did not load), set by the page: fetched beside the first view asked for. Its failure does not
// keep a view from being drawn.
let prerequisite: (() => Promise<unknown>) | null = null;

export function setViewPrerequisite(load: (() => Promise<unknown>) | null): void {
  prerequisite = load;
}

export function loadView(name: ViewName): Promise<ViewModule> {
  const view = loadPage(name, viewTable()[name] ?? null) as Promise<ViewModule>;
  if (prerequisite === null) return view;
  return Promise.all([view, prerequisite().catch(() => {})]).then(([module]) => module);
}

// The chunks and stylesheets of a view fetched, without running it (see fetchPage); loadView runs it
// when it is first shown.
export function fetchView(name: ViewName): Promise<void> {
  return fetchPage(viewTable()[name] ?? null);
}

// The chunk of the component styles the first page does not draw (styles/laterStyles.ts).
export function loadStyleChunk(): Promise<{ default: Readonly<Record<string, unknown>> }> {
  return loadPage('laterStyles', viewTable().laterStyles ?? null) as Promise<{ default: Readonly<Record<string, unknown>> }>;
}

// The same chunk fetched without running it.
export function fetchStyleChunk(): Promise<void> {
  return fetchPage(viewTable().laterStyles ?? null);
}
