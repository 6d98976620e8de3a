// The notification sounds the front end ships and which one a feature plays for its setting.

export const SOUND_NAMES = ['pluck', 'tap', 'tick', 'soft', 'chime', 'bright'] as const;
export type SoundName = (typeof SOUND_NAMES)[number];

// The two features that play a sound: the notification sound (`notification_sound`) and the sound
// for items received over LAN sync (`lan_sync_receive_sound`).
export type SoundFeature = 'notification' | 'lanReceive';

export const SOUND_PATHS: Readonly<Record<SoundName, string>> = Object.freeze({
  pluck: '/sounds/clipboard-pluck.wav',
  tap: '/sounds/clipboard-tap.wav',
  tick: '/sounds/clipboard-tick.wav',
  soft: '/sounds/receive-soft.wav',
  chime: '/sounds/receive-chime.wav',
  bright: '/sounds/receive-bright.wav',
});

// What a feature plays when its setting names no known sound.
export const DEFAULT_SOUNDS: Readonly<Record<SoundFeature, SoundName>> = Object.freeze({
  notification: 'pluck',
  lanReceive: 'soft',
});

export const SOUND_VOLUME = 0.65;

export function isSoundName(value: unknown): value is SoundName {
  return typeof value === 'string' && (SOUND_NAMES as readonly string[]).includes(value);
}

// The sound `feature` plays for the stored `setting` (any value: the settings file is not trusted).
export function soundFor(feature: SoundFeature, setting: unknown): SoundName {
  return isSoundName(setting) ? setting : DEFAULT_SOUNDS[feature];
}

export function soundPath(name: SoundName): string {
  return SOUND_PATHS[name];
}

// The part of an audio element playback needs.
export interface SoundPlayer {
  volume: number;
  play(): Promise<void> | void;
  pause(): void;
}

// Starts `name` at the shared volume and gives the player (to stop it) and whether playback began;
// the web view may refuse to play (autoplay rules, a missing file), which is reported, not thrown.
export function playSound(name: SoundName): { player: SoundPlayer; started: Promise<boolean> } {
  const player: SoundPlayer = new Audio(soundPath(name));
  player.volume = SOUND_VOLUME;
  let started: Promise<boolean>;
  try {
    started = Promise.resolve(player.play()).then(() => true, () => false);
  } catch {
    started = Promise.resolve(false);
  }
  return { player, started };
}
