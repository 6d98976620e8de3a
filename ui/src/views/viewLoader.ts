// Loads a browse mode's view chunk by name, with the chunks and stylesheets it needs, from the
// table the build fills in.
import { loadPage } from '../chunks/runtime.js';
import type { ViewModule } from './BrowseModeSwitch';

export type ViewName = 'FavoritesBrowser' | 'ArchiveBrowser' | 'ContentBrowser' | 'PdfWorkspace' | 'FullscreenDrawer' | 'StatsDrawer' | 'LanSyncDrawer' | 'ModelServerControls' | 'AiRecordChart' | 'PromptTemplateDrawer' | 'AiAssistantView' | 'MarkdownPreview';

interface ChunkEntry {
  file: string;
  deps: string[];
  css: string[];
}

declare const __TOVALINE_VIEWS__: Readonly<Record<string, ChunkEntry | null>> | undefined;

const VIEWS: Readonly<Record<string, ChunkEntry | null>> =
  typeof __TOVALINE_VIEWS__ === 'object' && __TOVALINE_VIEWS__ !== null ? __TOVALINE_VIEWS__ : {};

export function loadView(name: ViewName): Promise<ViewModule> {
  return loadPage(name, VIEWS[name] ?? null) as Promise<ViewModule>;
}
