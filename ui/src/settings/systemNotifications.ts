// Desktop notifications of a feature's outcome: posted while desktop notifications are on and the
// feature's own switch is on, beside (and independent of) its notification sound. What the desktop
// does with it (no service, not allowed) is its business: a post that fails or is refused changes
// nothing in the window.
import type { Client } from '../client/client';
import type { AppSettings } from '../client/types';
import type { TextKey, Texts } from '../i18n/catalog';
import type { NotifySwitch } from './featureSound';

// Whether `feature` posts a notification with these settings (never before they are known).
export function notifiesDesktop(settings: AppSettings | null, feature: NotifySwitch): boolean {
  return settings !== null && settings.notification_system_enabled === true && settings[feature] === true;
}

const TITLES: Readonly<Record<NotifySwitch, TextKey>> = Object.freeze({
  notify_screenshot: 'notify_post_screenshot_title',
  notify_ocr_done: 'notify_post_ocr_done_title',
  notify_text_paste: 'notify_post_text_paste_title',
  notify_path_ref: 'notify_post_path_ref_title',
  notify_clipboard_collection_toggle: 'notify_post_clipboard_collection_toggle_title',
});

// Posts `body` under the feature's title when the settings ask for it; true when it was sent.
export function postFeatureNotification(client: Pick<Client, 'sendSystemNotification'>, settings: AppSettings | null, texts: Texts, feature: NotifySwitch, body: string): boolean {
  if (!notifiesDesktop(settings, feature)) return false;
  client.sendSystemNotification(texts.t(TITLES[feature]), body).catch(() => {});
  return true;
}
