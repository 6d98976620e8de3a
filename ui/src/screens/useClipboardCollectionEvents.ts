// What clipboard collection says on its own, for the title bar's controls: a switch from the tray
// or the collection shortcut that failed becomes the controls' notice (with the reason when the
// shortcut gave one), and a switch made from the shortcut or the tray plays the notification sound
// and posts the desktop notification when the settings ask for them.
import { useEffect, useRef, type Dispatch, type SetStateAction } from 'react';
import { useClient } from '../client/context';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useFeatureOutcome } from '../settings/featureSound';

const REASON_TEXTS: Readonly<Record<string, TextKey>> = Object.freeze({
  no_types: 'clipboard_toggle_no_types',
  save_failed: 'clipboard_toggle_save_failed',
});

// `setNotice` is the controls' own notice; it is cleared again when a later switch succeeds, if it
// still shows what was put there.
export function useClipboardCollectionEvents(setNotice: Dispatch<SetStateAction<string | null>>): void {
  const client = useClient();
  const texts = useTexts();
  const { play, notify } = useFeatureOutcome();
  const current = useRef({ texts, setNotice });
  current.current = { texts, setNotice };
  // The text last put up here.
  const shown = useRef<string | null>(null);

  useEffect(() => {
    const put = (key: TextKey) => {
      const text = current.current.texts.t(key);
      shown.current = text;
      current.current.setNotice(text);
    };
    const offFailed = client.events.on('clipboard-collection-toggle-failed', () => put('clipboard_toggle_failed'));
    // Sent after the failure above when the shortcut switched: it names why.
    const offReason = client.events.on('clipboard-collection-shortcut-toggle-failed', (reason) => {
      if (typeof reason === 'string' && Object.hasOwn(REASON_TEXTS, reason)) put(REASON_TEXTS[reason]!);
    });
    const offToggled = client.events.on('clipboard-collection-shortcut-toggled', (enabled) => {
      const stale = shown.current;
      if (stale !== null) {
        shown.current = null;
        current.current.setNotice((now) => (now === stale ? null : now));
      }
      play('notify_clipboard_collection_toggle');
      notify('notify_clipboard_collection_toggle', current.current.texts.t(enabled === true ? 'notify_post_clipboard_on' : 'notify_post_clipboard_off'));
    });
    return () => {
      offFailed();
      offReason();
      offToggled();
    };
  }, [client, play, notify]);
}
