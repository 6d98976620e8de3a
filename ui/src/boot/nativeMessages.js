// The few texts the inline failure page needs when the text module itself could not be loaded.
import { resolveLanguage } from '../i18n/languages.js';

export const NATIVE_MESSAGES = Object.freeze({
  zh_CN: Object.freeze({ main_window_failed: 'Tovaline 界面出现错误', reload_interface: '重新加载界面' }),
  en_US: Object.freeze({ main_window_failed: 'Tovaline could not display the main window', reload_interface: 'Reload interface' }),
});

export function nativeMessage(key, language) {
  return NATIVE_MESSAGES[resolveLanguage(language)][key];
}
