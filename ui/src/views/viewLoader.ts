// Loads a browse mode's view chunk by name, with the chunks and stylesheets it needs, from the
// table the build fills in.
import { loadPage } from '../chunks/runtime.js';
import type { ViewModule } from './BrowseModeSwitch';

export type ViewName = 'FavoritesBrowser' | 'ArchiveBrowser' | 'ContentBrowser' | 'PdfWorkspace' | 'FullscreenDrawer' | 'StatsDrawer' | 'LanSyncDrawer' | 'ModelServerControls' | 'AiRecordChart' | 'PromptTemplateDrawer' | 'AiAssistantView' | 'MarkdownPreview';

export interface ChunkEntry {
  file: string;
  deps: string[];
  css: string[];
}

export type ViewTable = Readonly<Record<string, ChunkEntry | null>>;

declare const __TOVALINE_VIEWS__: ViewTable | undefined;

// The build writes the table only into chunks built after every view (a chunk cannot name its own
// file). When a view's chunk holds this module (a view that loads other views), the table comes
// from the page through `provideViewTable` instead, before any view is asked for.
let views: ViewTable = typeof __TOVALINE_VIEWS__ === 'object' && __TOVALINE_VIEWS__ !== null ? __TOVALINE_VIEWS__ : {};

export function provideViewTable(table: ViewTable): void {
  if (Object.keys(table).length > 0) views = table;
}

export function loadView(name: ViewName): Promise<ViewModule> {
  return loadPage(name, views[name] ?? null) as Promise<ViewModule>;
}
