// What the two clipboard shortcuts tell the person: what was kept (which kind, how many, whether
// records that already existed were used) or why nothing was. The shortcut is pressed in another
// application, so the answer is a notice of the main window and, when the settings ask, a sound.
import type { PathReferenceShortcutResult, TextPasteShortcutResult } from '../client/clipboardFlows';
import { CommandError, errorDetail } from '../client/errors';
import type { TextKey, Texts } from '../i18n/catalog';
import type { NotifySwitch } from '../settings/featureSound';

// The pasted-content shortcut (text or image) and the file-reference shortcut.
export type ShortcutFlow = 'textPaste' | 'pathReference';

// Each flow's own sound switch.
export const FLOW_SOUND: Readonly<Record<ShortcutFlow, NotifySwitch>> = Object.freeze({
  textPaste: 'notify_text_paste',
  pathReference: 'notify_path_ref',
});

// The codes the actions refuse with in place of a sentence: the copy of the selection, the
// clipboard changing under them, and the size limits of images and backup copies.
const REFUSAL_TEXTS: Readonly<Record<string, TextKey>> = Object.freeze({
  __SELECTION_BUSY__: 'shortcut_error_busy',
  __SELECTION_FOCUS_CHANGED__: 'shortcut_error_focus_changed',
  __SELECTION_KEYS_HELD__: 'shortcut_error_keys_held',
  __SELECTION_ACCESSIBILITY__: 'shortcut_error_accessibility',
  __SELECTION_COPY_UNAVAILABLE__: 'shortcut_error_copy_unavailable',
  __SELECTION_CLIPBOARD_CHANGED__: 'shortcut_error_clipboard_changed',
  __PASTE_IMAGE_SYSTEM_LIMIT__: 'shortcut_error_image_system_limit',
  __PASTE_IMAGE_CUSTOM_LIMIT__: 'shortcut_error_image_custom_limit',
  __OVER_SIZE__: 'shortcut_error_over_size',
});

// What the pasted-content shortcut kept.
export function textPasteOutcome(result: TextPasteShortcutResult, { t, tf }: Texts): string {
  switch (result.kind) {
    case 'empty':
      return t('shortcut_text_paste_empty');
    case 'text':
      return t(result.reused ? 'shortcut_text_reused' : 'shortcut_text_saved');
    case 'image':
      if (result.history_kind === 'ocr') return t(result.reused ? 'shortcut_image_reused_ocr' : 'shortcut_image_saved_ocr');
      return t(result.reused ? 'shortcut_image_reused_paste' : 'shortcut_image_saved_paste');
    case 'file':
      // Files are never referenced by this shortcut: they had been, by the other one or the collector.
      return tf('shortcut_files_reused', { count: result.count });
  }
}

// What the file-reference shortcut made.
export function pathReferenceOutcome(result: PathReferenceShortcutResult, { t, tf }: Texts): string {
  if (result.kind === 'empty' || result.count === 0) return t('shortcut_path_empty');
  const key: TextKey = result.reused
    ? (result.has_backup ? 'shortcut_path_reused_backup' : 'shortcut_path_reused')
    : (result.has_backup ? 'shortcut_path_saved_backup' : 'shortcut_path_saved');
  return tf(key, { count: result.count });
}

// Why a flow kept nothing, in the window's language: a refusal code gets its own sentence, any
// other failure is described as every command's is.
export function shortcutFailure(flow: ShortcutFlow, error: unknown, texts: Texts): string {
  const { t, tf } = texts;
  const code = error instanceof CommandError && typeof error.value === 'string' ? error.value.trim() : null;
  const reason = code !== null && Object.hasOwn(REFUSAL_TEXTS, code) ? t(REFUSAL_TEXTS[code]!) : errorDetail(error, texts);
  return tf(flow === 'textPaste' ? 'shortcut_text_paste_failed' : 'shortcut_path_failed', { error: reason });
}
