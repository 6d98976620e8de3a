// The application services: the first-run introduction and its tips, desktop notifications, start
// at login and the update check. The onboarding state is guarded by a revision: a save carries the
// revision of the snapshot it edits and is refused with "onboarding_changed" once another change
// moved the state on; the screen then reads it again.
import { CommandError } from './errors';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export const ONBOARDING_ROLES = ['office', 'writer', 'developer', 'research'] as const;
export type OnboardingRole = (typeof ONBOARDING_ROLES)[number];
// The tips this version shows; the stored list may hold ids of later versions, which are kept.
export const KNOWN_TIPS = ['organize', 'devices', 'copy'] as const;
export type TipId = (typeof KNOWN_TIPS)[number];
export const MAX_ROLES = 4;
// Copies counted before the copy tip shows.
export const COPY_TIP_AT = 3;

// The record, with its five keys in the order the native side writes them.
export interface OnboardingPreferences {
  completed: boolean;
  roles: string[];
  tipsEnabled: boolean;
  dismissedTips: string[];
  copyCount: number;
}

export interface OnboardingSnapshot {
  preferences: OnboardingPreferences;
  revision: string;
}

export type NotificationPermissionState = 'not_determined' | 'denied' | 'granted';

export interface NotificationPermission {
  permission: NotificationPermissionState;
  alertsEnabled: boolean;
}

export interface StartupStatus {
  enabled: boolean;
  administrator: boolean;
}

export type UpdateLanguage = 'zh' | 'en';

export interface ReleaseNote {
  title: string;
  text: string;
}

export interface UpdateRelease {
  version: string;
  date: string;
  dateLabel: string;
  summary: string;
  notes: ReleaseNote[];
}

// `releases`: the notes of the versions after the running one, newest first; `notesComplete`
// false when some of them are missing.
export interface UpdateCheckResult {
  language: UpdateLanguage;
  currentVersion: string;
  latestVersion: string | null;
  updateAvailable: boolean;
  releases: UpdateRelease[];
  notesComplete: boolean;
}

// The record exactly as the save decodes it: the five keys, nothing else, whatever the caller's
// object carries besides.
export function preferencesArg(p: OnboardingPreferences): OnboardingPreferences {
  return { completed: p.completed, roles: [...p.roles], tipsEnabled: p.tipsEnabled, dismissedTips: [...p.dismissedTips], copyCount: p.copyCount };
}

// The bare code of a refusal of these commands, or null for any other failure.
export function serviceCode(error: unknown): string | null {
  if (!(error instanceof CommandError) || typeof error.value !== 'string') return null;
  return error.value.trim();
}

// The update service's language for the window's language.
export function updateLanguageOf(language: string): UpdateLanguage {
  return language === 'zh_CN' ? 'zh' : 'en';
}

export function appServiceCommands(call: Call) {
  return {
    getOnboarding: () => call<OnboardingSnapshot>('get_onboarding'),
    saveOnboarding: (preferences: OnboardingPreferences, revision: string) =>
      call<OnboardingSnapshot>('save_onboarding', { preferences: preferencesArg(preferences), revision }),
    // Counts one copy towards the copy tip (only while the tips can show it); the state after.
    noteOnboardingCopy: () => call<OnboardingSnapshot>('note_onboarding_copy'),
    // True when handed to the desktop, false when notifications are not allowed.
    sendSystemNotification: (title: string, body: string) => call<boolean>('send_system_notification', { title, body }),
    getNotificationPermission: () => call<NotificationPermission>('get_notification_permission'),
    requestNotificationPermission: () => call<NotificationPermission>('request_notification_permission'),
    openNotificationSettings: () => call<null>('open_notification_settings'),
    getStartupStatus: () => call<StartupStatus>('get_startup_status'),
    setStartupMode: (enabled: boolean, administrator: boolean) => call<StartupStatus>('set_startup_mode', { enabled, administrator }),
    checkAppUpdate: (language: UpdateLanguage) => call<UpdateCheckResult>('check_app_update', { language }),
    // The version of the running application.
    appVersion: () => call<string>('plugin:app|version'),
  };
}
