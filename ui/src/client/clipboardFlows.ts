// The clipboard flows outside the capture controls: the two global shortcuts that keep what the
// clipboard holds (its text or image, or references to its files), and what the native side says
// about clipboard collection on its own (a switch that failed, records kept by the person).
import type { RecordKind } from './types';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

// The key press a clipboard shortcut event carries: the process in front when it was pressed (0:
// none) and when, in milliseconds since the epoch. Handed back unchanged, so the selection of that
// application can be copied first.
export interface ShortcutContext {
  target: number;
  capturedAt: number;
}

// What the text-paste shortcut kept. `kind` "empty": nothing was found to keep; "file": the
// clipboard's files had been referenced already (this shortcut never references files itself).
export interface TextPasteShortcutResult {
  kind: 'text' | 'image' | 'file' | 'empty';
  primary_path: string;
  all_paths: string[];
  count: number;
  // The records existed before; nothing new was stored.
  reused: boolean;
  // The history that holds them.
  history_kind: 'paste' | 'ocr' | 'path_ref';
  ocr_record_id: string | null;
  // The ids of the records, in the order of `all_paths`; [] for "empty".
  record_ids: string[];
}

// What the path-reference shortcut made: one reference per file of the clipboard.
export interface PathReferenceShortcutResult {
  kind: 'path' | 'empty';
  paths: string[];
  count: number;
  has_backup: boolean;
  // No new reference: every file (or this clipboard change) was referenced already.
  reused: boolean;
  record_ids: string[];
}

// Clipboard content collected while a screenshot recording runs with the clipboard as a source:
// "begin" when the collector starts on a change, then "complete" with what was recorded or
// "cancel" (nothing new was kept). `recordKind` and `recordIds` name the records of a "complete";
// they are null and [] otherwise.
export interface ContentRecordingInput {
  sessionId: string;
  id: string;
  action: 'begin' | 'complete' | 'cancel';
  text: string | null;
  format: 'text' | 'path';
  recordKind: RecordKind | null;
  recordIds: string[];
}

// Why the collection shortcut could not switch: no kind of content is chosen, or the settings
// could not be saved.
export type ClipboardToggleFailure = 'no_types' | 'save_failed';

// Records the collector had made that the person has now kept (a shortcut or a save found them).
export interface CollectedRecordsPromoted {
  kind: RecordKind;
  ids: string[];
}

// The context as the event gave it, or none when the event carried no usable one: the action then
// works on the clipboard as it is, without copying a selection first.
function contextArgs(context: ShortcutContext | null | undefined): Record<string, unknown> {
  return context !== null && typeof context === 'object' ? { shortcutContext: { target: context.target, capturedAt: context.capturedAt } } : {};
}

export function clipboardFlowCommands(call: Call) {
  return {
    handleTextPasteShortcut: (context?: ShortcutContext | null) =>
      call<TextPasteShortcutResult>('handle_text_paste_shortcut', contextArgs(context)),
    handlePathReferenceShortcut: (context?: ShortcutContext | null) =>
      call<PathReferenceShortcutResult>('handle_path_reference_shortcut', contextArgs(context)),
  };
}
