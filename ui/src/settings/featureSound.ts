// The notification sound of a feature's outcome: played only while notification sounds are on and
// the feature's own switch is on, with the sound the person chose; and its desktop notification.
import { useMemo, useRef } from 'react';
import { useClient } from '../client/context';
import { useTexts } from '../i18n/catalog';
import { postFeatureNotification } from './systemNotifications';
import type { AppSettings } from '../client/types';
import { playSound, soundFor, type SoundName } from './sounds';
import { useSettings } from './useSettings';

// The features that announce their outcome with the notification sound.
export type NotifySwitch = 'notify_text_paste' | 'notify_path_ref' | 'notify_clipboard_collection_toggle' | 'notify_screenshot' | 'notify_ocr_done';

// The sound `feature` plays with these settings, or null when it plays none (also before the
// settings are known: a sound the person may have switched off is not played on a guess).
export function featureSound(settings: AppSettings | null, feature: NotifySwitch): SoundName | null {
  if (settings === null || settings.notification_sound_enabled !== true || settings[feature] !== true) return null;
  return soundFor('notification', settings.notification_sound);
}

export interface FeatureOutcome {
  // Plays `feature`'s sound when the window's current settings ask for it. The web view may refuse
  // to play; nothing then happens.
  play(feature: NotifySwitch): void;
  // Posts `feature`'s desktop notification with `body` when the settings ask for it, worded in the
  // window's current language.
  notify(feature: NotifySwitch, body: string): void;
}

// How a feature announces its outcome, by the window's current settings (read once for both).
export function useFeatureOutcome(): FeatureOutcome {
  const client = useClient();
  const { settings } = useSettings();
  const texts = useTexts();
  const current = useRef({ settings, texts });
  current.current = { settings, texts };
  return useMemo(() => ({
    play: (feature: NotifySwitch) => {
      const name = featureSound(current.current.settings, feature);
      if (name !== null) void playSound(name).started;
    },
    notify: (feature: NotifySwitch, body: string) => {
      postFeatureNotification(client, current.current.settings, current.current.texts, feature, body);
    },
  }), [client]);
}
