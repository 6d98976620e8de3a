// The settings window's command: the whole edited record written back (`save_settings`). The
// native side keeps the keys that only their own commands change, checks the rest and answers
// null, or the text of the first check that refused the record.
import type { AppSettings } from './types';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export function settingsCommands(call: Call) {
  return {
    saveSettings: (settingsData: AppSettings) => call<null>('save_settings', { settingsData }),
  };
}

export type SettingsCommands = ReturnType<typeof settingsCommands>;
