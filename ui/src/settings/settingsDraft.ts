// Settings edited and not yet saved, kept through a reload of the page that the page did not ask
// for: when the web engine's page process ends (it crashes, or goes over its memory limit), the
// window loads the page again and everything in it is gone. The draft lives in the page's session
// storage, which the engine keeps outside that process; it is written while the dialog holds edits
// and dropped when they are saved or dropped, when the dialog closes and when the page is left on
// purpose (a reload the page asked for, the window's end), so only an unasked reload finds one.
import { fieldOf, SETTINGS_GROUPS, type FormValue, type FormValues, type SettingsGroup } from './form';

const KEY = 'tovaline.settings-draft';

export interface SettingsDraft {
  group: SettingsGroup;
  // The edited settings by key, as the form holds them.
  edits: FormValues;
}

// What a reload found: a draft to put back, one that could not be read (the edits are lost and the
// person is told), or none.
export type DraftFound = { kind: 'kept'; draft: SettingsDraft } | { kind: 'lost' } | { kind: 'none' };

type Store = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

function sessionStore(): Store | null {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage;
  } catch {
    // Storage refused by the engine: nothing can be kept.
    return null;
  }
}

const isFormValue = (value: unknown): value is FormValue =>
  value === null || typeof value === 'boolean' || typeof value === 'string' || (typeof value === 'number' && Number.isFinite(value));

// Keeps `edits` (the changed settings) and the group shown; no edits: drops the draft.
export function keepSettingsDraft(group: SettingsGroup, edits: FormValues, store: Store | null = sessionStore()): void {
  if (store === null) return;
  try {
    if (Object.keys(edits).length === 0) store.removeItem(KEY);
    else store.setItem(KEY, JSON.stringify({ group, edits }));
  } catch {
    // A full or refused store keeps nothing; the edits are still in the dialog.
  }
}

export function dropSettingsDraft(store: Store | null = sessionStore()): void {
  try {
    store?.removeItem(KEY);
  } catch {
    // Nothing to drop.
  }
}

// The draft a reload left, read once: it is dropped as it is taken. Only settings the form knows
// are taken back; anything else in it makes it unreadable.
export function takeSettingsDraft(store: Store | null = sessionStore()): DraftFound {
  if (store === null) return { kind: 'none' };
  let text: string | null;
  try {
    text = store.getItem(KEY);
  } catch {
    return { kind: 'none' };
  }
  if (text === null) return { kind: 'none' };
  dropSettingsDraft(store);
  try {
    const value = JSON.parse(text) as { group?: unknown; edits?: unknown };
    const group = SETTINGS_GROUPS.find((g) => g === value.group);
    const edits = value.edits;
    if (group === undefined || typeof edits !== 'object' || edits === null || Array.isArray(edits)) return { kind: 'lost' };
    const entries = Object.entries(edits as Record<string, unknown>);
    if (entries.length === 0 || entries.some(([key, edit]) => fieldOf(key) === undefined || !isFormValue(edit))) return { kind: 'lost' };
    return { kind: 'kept', draft: { group, edits: Object.fromEntries(entries) as FormValues } };
  } catch {
    return { kind: 'lost' };
  }
}

// Whether a reload left a draft, without taking it (the window opens the settings for it).
export function hasSettingsDraft(store: Store | null = sessionStore()): SettingsGroup | null {
  try {
    const text = store?.getItem(KEY) ?? null;
    if (text === null) return null;
    const group = (JSON.parse(text) as { group?: unknown }).group;
    return SETTINGS_GROUPS.find((g) => g === group) ?? 'general';
  } catch {
    return 'general';
  }
}
