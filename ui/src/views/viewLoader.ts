// Loads a browse mode's view chunk by name, with the chunks and stylesheets it needs, from the
// table the build fills in.
import { loadPage } from '../chunks/runtime.js';
import type { ViewModule } from './BrowseModeSwitch';

export type ViewName = 'FavoritesBrowser' | 'ArchiveBrowser' | 'ContentBrowser' | 'PdfWorkspace' | 'FullscreenDrawer' | 'StatsDrawer' | 'LanSyncDrawer' | 'ModelServerControls' | 'PrivacyModelControls' | 'AiRecordChart' | 'PromptTemplateDrawer' | 'AiAssistantView' | 'MarkdownPreview' | 'PrivacyManagementDrawer' | 'AiHistoryDrawer' | 'PrivacyManagementControls' | 'SettingsDialog';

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

export function loadView(name: ViewName): Promise<ViewModule> {
  return loadPage(name, viewTable()[name] ?? null) as Promise<ViewModule>;
}
