// The settings form as the sections of a group see it: the values being edited (saved or not) and
// the change of one of them, for a section whose flow works on those values (the model server
// controls take the engine, host and model as typed, and a chosen model fills its field); the
// record as stored, and the save of keys that a section sets itself (keys the form does not show).
import { createContext, useContext, useEffect, useId, useRef } from 'react';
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
  // A section with a save button of its own tells the dialog while it holds edits that button has
  // not saved (`save` null: none now), so closing the dialog asks before they are lost. `save`
  // resolves true once they are stored.
  markUnsaved(id: string, save: (() => Promise<boolean>) | null): void;
}

export const SettingsFormContext = createContext<SettingsFormAccess | null>(null);

// Null outside the settings dialog.
export function useSettingsForm(): SettingsFormAccess | null {
  return useContext(SettingsFormContext);
}

// Marks the calling section's edits as unsaved in the dialog while `unsaved` holds; `save` is the
// section's own save (its latest version is the one called).
export function useUnsavedSection(unsaved: boolean, save: () => Promise<boolean>): void {
  const form = useSettingsForm();
  const id = useId();
  const latest = useRef(save);
  latest.current = save;
  const mark = form?.markUnsaved;
  useEffect(() => {
    if (mark === undefined || !unsaved) return undefined;
    mark(id, () => latest.current());
    return () => mark(id, null);
  }, [mark, id, unsaved]);
}
