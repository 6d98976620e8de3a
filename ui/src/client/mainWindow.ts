// The shell's commands about the main window and its tray: keeping the window above the others,
// and the language of the tray and the menu bar.
type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export function mainWindowCommands(call: Call) {
  return {
    // The tray's check item follows; the native side sends no event for this change.
    setTopmost: (topmost: boolean) => call<null>('set_topmost', { topmost }),
    // The tray and the menu bar take their texts in `language`; a settings save does not do it.
    updateTrayLanguage: (language: string) => call<null>('update_tray_language', { language }),
  };
}
