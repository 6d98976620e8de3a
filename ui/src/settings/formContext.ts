// The settings form as the sections of a group see it: the values being edited (saved or not) and
// the change of one of them, for a section whose flow works on those values (the model server
// controls take the engine, host and model as typed, and a chosen model fills its field).
import { createContext, useContext } from 'react';
import type { FormValue, FormValues } from './form';

export interface SettingsFormAccess {
  values: FormValues;
  change(key: string, value: FormValue): void;
}

export const SettingsFormContext = createContext<SettingsFormAccess | null>(null);

// Null outside the settings dialog.
export function useSettingsForm(): SettingsFormAccess | null {
  return useContext(SettingsFormContext);
}
