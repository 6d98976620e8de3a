// The snippet editor's pure rules: which refusals mean "load the stored state again", the version
// rows, and one request id per change so that a change sent again after a lost answer is made once.
import { CommandError, withoutCodePrefix } from '../client/errors';
import type { PasteTextAction, PasteTextVersion } from '../client/snippets';

// The codes behind the data-format prefix (or bare) of a refused snippet edit.
export function snippetRefusal(error: unknown): string | undefined {
  if (!(error instanceof CommandError) || typeof error.value !== 'string') return undefined;
  const text = withoutCodePrefix(error.value);
  return /^paste_edit_[a-z_]+$/.test(text) ? text : undefined;
}

// Refusals that say the editor's view is no longer what is stored: reading it again (keeping the
// typed text) lets the person save again.
const STALE = new Set(['paste_edit_conflict', 'paste_edit_storage_changed', 'paste_edit_version_missing', 'paste_edit_current_version']);

export function needsReload(error: unknown): boolean {
  const code = snippetRefusal(error);
  return code !== undefined && STALE.has(code);
}

export interface SnippetVersionRow {
  id: string;
  ordinal: number;
  savedAt: number;
  // 'edit': a text saved in the editor; 'original': the text kept when the first edit was made.
  origin: 'edit' | 'original';
  // The snippet holds this version's text now.
  current: boolean;
}

// Newest first, as the snapshot lists them; the selected one is the current one.
export function snippetVersionRows(versions: readonly PasteTextVersion[], selectedVersionId: string | null): SnippetVersionRow[] {
  return [...versions]
    .sort((a, b) => b.ordinal - a.ordinal)
    .map((v) => ({
      id: v.id,
      ordinal: v.ordinal,
      savedAt: v.savedAt,
      origin: v.id.startsWith('paste-base:') ? 'original' : 'edit',
      current: selectedVersionId !== null && v.id === selectedVersionId,
    }));
}

// What makes two changes the same request: the action and its text or version.
export function actionKey(action: PasteTextAction): string {
  return action.kind === 'save' ? `save\u0000${action.text}` : `${action.kind}\u0000${action.versionId}`;
}

// The id of the change being sent: the same change sent again keeps its id (a stored one is then
// answered from its receipt, not made twice); another change gets a new one. Once a change was
// stored, the next one is a new request even when it repeats the earlier action.
export class ChangeRequest {
  #id = '';
  #key: string | undefined;
  readonly #make: () => string;

  constructor(make: () => string = () => crypto.randomUUID()) {
    this.#make = make;
  }

  idFor(action: PasteTextAction): string {
    const key = actionKey(action);
    if (this.#key !== key || this.#id === '') {
      this.#id = this.#make();
      this.#key = key;
    }
    return this.#id;
  }

  done(): void {
    this.#id = '';
    this.#key = undefined;
  }
}
