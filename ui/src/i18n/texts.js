// The UI texts of the pages shown so far, per UI language.
import { documentLanguage, resolveLanguage } from './languages.js';

export const TEXTS = Object.freeze({
  zh_CN: Object.freeze({
    main_window_failed: 'Tovaline 界面出现错误',
    main_window_failed_hint: '可以重新加载界面，或打开日志目录排查原因。',
    reload_interface: '重新加载界面',
    open_log_directory: '打开日志目录',
    hide_to_tray: '隐藏到托盘',
    diagnostics_open_folder_failed: '无法打开日志目录',
    msg_window_hide_failed: '无法将窗口隐藏到托盘，请稍后重试。',
    scroll_window_init_failed: '滚动截图窗口初始化失败',
    scroll_window_preparing: '正在准备滚动截图…',
    window_minimize: '最小化',
    window_maximize: '最大化',
    window_restore: '还原',
  }),
  en_US: Object.freeze({
    main_window_failed: 'Tovaline could not display the main window',
    main_window_failed_hint: 'Reload the interface or open the log folder for more information.',
    reload_interface: 'Reload interface',
    open_log_directory: 'Open log folder',
    hide_to_tray: 'Hide to tray',
    diagnostics_open_folder_failed: 'Could not open the log folder',
    msg_window_hide_failed: 'Could not hide the window to the tray. Please try again.',
    scroll_window_init_failed: 'Scrolling capture window could not start',
    scroll_window_preparing: 'Preparing scrolling capture…',
    window_minimize: 'Minimize',
    window_maximize: 'Maximize',
    window_restore: 'Restore',
  }),
});

// The text of `key` in `language` (by default the document's language).
export function t(key, language = documentLanguage()) {
  const table = TEXTS[resolveLanguage(language)];
  return Object.hasOwn(table, key) ? table[key] : key;
}
