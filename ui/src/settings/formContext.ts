// The settings form as the sections of a group see it: the values being edited (saved or not) and
// the change of one of them, for a section whose flow works on those values (the model server
// controls take the engine, host and model as typed, and a chosen model fills its field); the
// record as stored, and the save of keys that a section sets itself (keys the form does not show).
import { createContext, useContext } from 'react';
import type { AppSettings } from '../client/types';
import type { FormValue, FormValues } from './form';

export interface SettingsFormAccess {
  values: FormValues;
  change(key: string, value: FormValue): void;
  // The record as last loaded or saved: the form's values are edits of it.
  loaded: AppSettings;
  // Writes `patch` into the record as it is stored now (`save_settings`) and makes it part of
  // `loaded`, so that the form's own save sends it back rather than the value it was opened with.
  // Rejects with the save's refusal; the form's edits are neither saved nor touched.
  saveKeys(patch: Readonly<Record<string, unknown>>): Promise<void>;
}

export const SettingsFormContext = createContext<SettingsFormAccess | null>(null);

// Null outside the settings dialog.
export function useSettingsForm(): SettingsFormAccess | null {
  return useContext(SettingsFormContext);
}
