// The main window's browse modes, in the tabs' order, and the texts of their tabs.
import type { TextKey } from '../i18n/catalog';

export type BrowseMode = 'history' | 'favorites' | 'archive' | 'content' | 'pdf' | 'assistant';

export const BROWSE_MODES: ReadonlyArray<{ mode: BrowseMode; label: TextKey }> = [
  { mode: 'history', label: 'browse_history' },
  { mode: 'favorites', label: 'browse_favorites' },
  { mode: 'archive', label: 'browse_archive' },
  { mode: 'content', label: 'browse_content' },
  { mode: 'pdf', label: 'browse_pdf' },
  { mode: 'assistant', label: 'browse_assistant' },
];
