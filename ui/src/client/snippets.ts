// The commands of text snippets: writing a new one, and editing an existing one's text with its
// versions through guarded, repeatable requests. Reading a snippet's text (`readTextSnippet`) and
// deleting it (`deletePasteSnippet`) are with the drawer's and the record actions' commands.
import type { PasteItemDto } from './types';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

// One kept version of a snippet's text; its text is not sent, only restoring it shows it.
export interface PasteTextVersion {
  id: string;
  // Grows with every version and is never reused: the highest is the newest.
  ordinal: number;
  savedAt: number;
}

// What the editor works against: the snippet, its current text, the token a change must carry and
// its versions, newest first.
export interface PasteTextSnapshot {
  record: PasteItemDto;
  text: string;
  token: string;
  storageRevision: number;
  versionHistoryEnabled: boolean;
  versions: PasteTextVersion[];
}

export type PasteTextAction =
  | { kind: 'save'; text: string }
  | { kind: 'select'; versionId: string }
  | { kind: 'delete'; versionId: string };

export interface PasteTextMutation {
  recordId: string;
  storageRevision: number;
  // 1 to 80 characters of A-Z, a-z, 0-9 and "-"; the same request sent again is applied once.
  requestId: string;
  token: string;
  action: PasteTextAction;
}

// The action as the native side reads it (its version key is snake_case).
function actionArg(action: PasteTextAction): Record<string, string> {
  return action.kind === 'save' ? { kind: 'save', text: action.text } : { kind: action.kind, version_id: action.versionId };
}

export function snippetCommands(call: Call) {
  return {
    // Answers the path of the snippet's file: a new one, or the one that already held this text.
    saveTextSnippet: (content: string) => call<string>('save_text_snippet', { content }),
    getPasteTextSnapshot: (recordId: string) => call<PasteTextSnapshot>('get_paste_text_snapshot', { recordId }),
    // `approvedChangeIds`: pending AI changes of the snippet the person approved for this edit.
    mutatePasteText: (mutation: PasteTextMutation, approvedChangeIds?: string[]) => call<PasteTextSnapshot>('mutate_paste_text', {
      mutation: {
        recordId: mutation.recordId,
        storageRevision: mutation.storageRevision,
        requestId: mutation.requestId,
        action: actionArg(mutation.action),
        token: mutation.token,
      },
      ...(approvedChangeIds !== undefined ? { aiReview: { changeIds: approvedChangeIds } } : {}),
    }),
  };
}

export type SnippetCommands = ReturnType<typeof snippetCommands>;
