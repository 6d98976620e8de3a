// The main window's browse modes, in the tabs' order, and the texts of their tabs; and what each
// mode's view is handed.
import type { ComponentType } from 'react';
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

// A mode asked for by a flow outside the tabs (a recording's group opened from its notice); a new
// serial asks again. The view of that mode is handed the request.
export interface BrowseRequest {
  mode: BrowseMode;
  serial: number;
  groupId?: string;
}

export interface BrowseViewProps {
  request?: BrowseRequest | null;
}

export type ViewModule = { default: ComponentType<BrowseViewProps> };
