// The notification sound of a feature's outcome: played only while notification sounds are on and
// the feature's own switch is on, with the sound the person chose.
import { useCallback, useRef } from 'react';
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

// A function that plays `feature`'s sound when the window's current settings ask for it. The
// web view may refuse to play; nothing then happens.
export function useFeatureSound(): (feature: NotifySwitch) => void {
  const { settings } = useSettings();
  const current = useRef(settings);
  current.current = settings;
  return useCallback((feature: NotifySwitch) => {
    const name = featureSound(current.current, feature);
    if (name !== null) void playSound(name).started;
  }, []);
}
