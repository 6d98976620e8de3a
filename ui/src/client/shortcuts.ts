// The global shortcut commands: recording a new key combination (a leased session during which
// every registered shortcut is reported to the page instead of acting), the key, switch and mode
// of each action's shortcut, the screenshot output shortcuts of both recognition engines, and the
// state of their registration with the desktop.
type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

// The settings keys of the action shortcuts, each saved by a command of its own.
export type ActionShortcutKey =
  | 'screenshot_shortcut'
  | 'screenshot_annotate_shortcut'
  | 'screenshot_merge_shortcut'
  | 'scroll_capture_shortcut'
  | 'clipboard_collection_shortcut'
  | 'text_paste_shortcut'
  | 'path_ref_shortcut'
  | 'toggle_window_shortcut';

// The names `toggle_shortcut_enabled` and the registration notice use for the actions.
export type ShortcutActionName =
  | 'screenshot'
  | 'screenshot_annotate'
  | 'screenshot_merge'
  | 'scroll_capture'
  | 'clipboard_collection'
  | 'text_paste'
  | 'path_reference'
  | 'toggle_window';

export const SHORTCUT_UPDATE_COMMANDS: Readonly<Record<ActionShortcutKey, string>> = Object.freeze({
  screenshot_shortcut: 'update_global_shortcut',
  screenshot_annotate_shortcut: 'update_screenshot_annotate_shortcut',
  screenshot_merge_shortcut: 'update_screenshot_merge_shortcut',
  scroll_capture_shortcut: 'update_scroll_capture_shortcut',
  clipboard_collection_shortcut: 'update_clipboard_collection_shortcut',
  text_paste_shortcut: 'update_text_paste_shortcut',
  path_ref_shortcut: 'update_path_ref_shortcut',
  toggle_window_shortcut: 'update_toggle_window_shortcut',
});

export type ScreenshotCaptureMode = 'region' | 'scroll_manual' | 'scroll_auto';
export type ScrollCaptureShortcutMode = 'manual' | 'auto';
// "ollama" also serves llama.cpp.
export type OutputEngineName = 'local' | 'ollama';
export type ScreenshotOutputMode = 'none' | 'image' | 'image_path' | 'ocr_markdown' | 'ocr_plaintext';
export type ScreenshotOutputShortcutProfile = Record<ScreenshotOutputMode, string>;

export interface RegistrationFailure {
  // An action name, "output_<mode>" for an output shortcut, or "shortcut" when none matched.
  feature: string;
  // The canonical text: "shift+control+alt+KeyC".
  shortcut: string;
  // "conflict": another program holds the key combination.
  reason: 'conflict' | 'unavailable';
}

export interface RegistrationNotice {
  failures: RegistrationFailure[];
  hasActiveShortcuts: boolean;
  // Some shortcut settings could not be read at all.
  hasOtherErrors: boolean;
}

export interface ScreenshotShortcutStatus {
  enabled: boolean;
  shortcut: string;
  registered: boolean;
  recording: boolean;
  repairing: boolean;
  conflict: boolean;
}

// Sent with "shortcut-recording-captured" while a recording is active: a registered shortcut the
// desktop delivered to the application rather than to the page.
export interface ShortcutRecordingCaptured {
  token: string;
  // The canonical text: "shift+control+alt+KeyC".
  shortcut: string;
  state: 'pressed' | 'released';
}


export function shortcutCommands(call: Call) {
  return {
    // Answers the session's token. With `capturePrintScreen` PrintScreen is registered for the
    // session, so a desktop that keeps it to itself still lets it be recorded; a refusal of that
    // registration starts with "PRINT_SCREEN_CAPTURE_UNAVAILABLE".
    beginShortcutRecording: (capturePrintScreen: boolean) => call<string>('begin_shortcut_recording', { capturePrintScreen }),
    // Extends the lease; false when the session is no longer the active one.
    renewShortcutRecording: (token: string) => call<boolean>('renew_shortcut_recording', { token }),
    endShortcutRecording: (token: string) => call<null>('end_shortcut_recording', { token }),
    updateActionShortcut: (key: ActionShortcutKey, shortcut: string) => call<null>(SHORTCUT_UPDATE_COMMANDS[key], { shortcut }),
    toggleShortcutEnabled: (key: ShortcutActionName, enabled: boolean) => call<null>('toggle_shortcut_enabled', { key, enabled }),
    updateScreenshotShortcutCaptureMode: (mode: ScreenshotCaptureMode) => call<null>('update_screenshot_shortcut_capture_mode', { mode }),
    updateScrollCaptureShortcutMode: (mode: ScrollCaptureShortcutMode) => call<null>('update_scroll_capture_shortcut_mode', { mode }),
    updateScreenshotOutputShortcut: (engine: OutputEngineName, mode: ScreenshotOutputMode, shortcut: string) =>
      call<null>('update_screenshot_output_shortcut', { engine, mode, shortcut }),
    swapScreenshotOutputShortcuts: (engine: OutputEngineName, sourceMode: ScreenshotOutputMode, targetMode: ScreenshotOutputMode) =>
      call<ScreenshotOutputShortcutProfile>('swap_screenshot_output_shortcuts', { engine, sourceMode, targetMode }),
    // Null when every shortcut is registered.
    getShortcutRegistrationNotice: () => call<RegistrationNotice | null>('get_shortcut_registration_notice'),
    retryShortcutRegistration: () => call<RegistrationNotice | null>('retry_shortcut_registration', { automatic: false }),
    getScreenshotShortcutRegistrationStatus: () => call<ScreenshotShortcutStatus>('get_screenshot_shortcut_registration_status'),
    // Refused while the screenshot shortcut is still not registered afterwards.
    repairScreenshotShortcut: () => call<ScreenshotShortcutStatus>('repair_screenshot_shortcut'),
  };
}

export type ShortcutCommands = ReturnType<typeof shortcutCommands>;
