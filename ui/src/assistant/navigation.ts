// Where an assistant answer's navigation button leads. A guide entry names a surface (`kind`) and,
// for the settings, a page of it (`tab`); the window maps that onto what it has: a settings group,
// a browse mode, the tag manager or the LAN sync drawer. The window (App) provides the handler.
import { createContext, useContext } from 'react';
import type { SettingsGroup } from '../settings/form';

// One button of an answer, as the native side stores it with the message.
export interface AssistantNavTarget {
  kind: string;
  tab?: string | null;
  subtab?: string | null;
  label: string;
}

// The settings group each settings page of the guide opens at. Pages without a group of their own
// open the nearest one: the data pages at history and retention (their first sub-view is the
// retention and archive rules), privacy management at AI access (where private records are hidden
// from AI or redacted for it).
export const SETTINGS_TAB_GROUPS: Readonly<Record<string, SettingsGroup>> = Object.freeze({
  general: 'general',
  data: 'history',
  ocr: 'ocr',
  screenshot: 'capture',
  shortcuts: 'shortcuts',
  output_shortcuts: 'shortcuts',
  paste: 'clipboard',
  privacy_management: 'aiAccess',
  ai_assistant: 'aiAssistant',
  notifications: 'notifications',
});

// What the window does for a target.
export type NavigationAction =
  | { surface: 'settings'; group: SettingsGroup }
  | { surface: 'browse'; mode: 'history' | 'pdf' }
  | { surface: 'tagManager' }
  | { surface: 'lanSync' };

// The action of a target; null for a surface this window does not know. A settings page it does
// not know opens the settings at their first group rather than nowhere.
export function navigationAction(target: Pick<AssistantNavTarget, 'kind' | 'tab'>): NavigationAction | null {
  switch (target.kind) {
    case 'settings': {
      const tab = target.tab ?? '';
      return { surface: 'settings', group: Object.hasOwn(SETTINGS_TAB_GROUPS, tab) ? SETTINGS_TAB_GROUPS[tab]! : 'general' };
    }
    case 'ai_access':
      return { surface: 'settings', group: 'aiAccess' };
    case 'workspace':
      return { surface: 'browse', mode: 'history' };
    case 'pdf':
      return { surface: 'browse', mode: 'pdf' };
    case 'tag_manager':
      return { surface: 'tagManager' };
    case 'lan_sync':
      return { surface: 'lanSync' };
    default:
      return null;
  }
}

export type AssistantNavigate = (target: AssistantNavTarget) => void;

// How the window opens each surface.
export interface NavigationHandlers {
  openSettings(group: SettingsGroup): void;
  showBrowseMode(mode: 'history' | 'pdf'): void;
  openTagManager(): void;
  openLanSync(): void;
}

// The navigation of a window with these handlers; a target it does not know does nothing.
export function navigatorFor(handlers: NavigationHandlers): AssistantNavigate {
  return (target) => {
    const action = navigationAction(target);
    if (action === null) return;
    switch (action.surface) {
      case 'settings':
        handlers.openSettings(action.group);
        return;
      case 'browse':
        handlers.showBrowseMode(action.mode);
        return;
      case 'tagManager':
        handlers.openTagManager();
        return;
      case 'lanSync':
        handlers.openLanSync();
    }
  };
}

// Null outside the main window's page: the buttons then have nowhere to go.
export const AssistantNavigationContext = createContext<AssistantNavigate | null>(null);

export function useAssistantNavigation(): AssistantNavigate | null {
  return useContext(AssistantNavigationContext);
}
