// The update check as the window runs it: from the About settings on request, and once after the
// start when the settings ask for it. The last answer is kept for the window, so the About group
// shows what the start's check found. An answer's texts come from the update service: they are
// shown as plain text only.
import { useEffect, useRef, useSyncExternalStore } from 'react';
import { serviceCode, updateLanguageOf, type UpdateCheckResult } from '../client/appServices';
import type { Client } from '../client/client';
import type { AppSettings } from '../client/types';
import type { TextKey } from '../i18n/catalog';

export type UpdateOutcome =
  | { kind: 'result'; result: UpdateCheckResult }
  | { kind: 'unavailable' }
  | { kind: 'invalid' }
  | { kind: 'failed'; error: unknown };

// The sentence of an outcome without a result.
export const OUTCOME_TEXTS: Readonly<Record<'unavailable' | 'invalid', TextKey>> = Object.freeze({
  unavailable: 'update_unavailable',
  invalid: 'update_invalid',
});

export async function checkForUpdate(client: Pick<Client, 'checkAppUpdate'>, language: string): Promise<UpdateOutcome> {
  try {
    return { kind: 'result', result: await client.checkAppUpdate(updateLanguageOf(language)) };
  } catch (error) {
    const code = serviceCode(error);
    if (code === 'update_check_unavailable') return { kind: 'unavailable' };
    if (code === 'invalid_update_manifest') return { kind: 'invalid' };
    return { kind: 'failed', error };
  }
}

// The last result per client (the window), and who listens for it.
const lastResults = new WeakMap<object, UpdateCheckResult>();
const listeners = new Set<() => void>();

export function rememberUpdateResult(client: object, result: UpdateCheckResult): void {
  lastResults.set(client, result);
  for (const listener of [...listeners]) listener();
}

export function useLastUpdateResult(client: object): UpdateCheckResult | null {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => lastResults.get(client) ?? null,
  );
}

// The start's check: once per window, after the settings are known and only when they ask for it.
// Silent unless an update is available, which `onUpdate` is told of.
const checkedAtStart = new WeakSet<object>();

export function useStartupUpdateCheck(client: Client, settings: AppSettings | null, language: string, onUpdate: (result: UpdateCheckResult) => void): void {
  const report = useRef(onUpdate);
  report.current = onUpdate;
  const known = settings !== null;
  const wanted = known && settings.check_updates_on_startup === true;
  useEffect(() => {
    // Decided once, by the settings the window started with: a switch turned on later waits for
    // the next start.
    if (!known || checkedAtStart.has(client)) return;
    checkedAtStart.add(client);
    if (!wanted) return;
    void checkForUpdate(client, language).then((outcome) => {
      if (outcome.kind !== 'result') return;
      rememberUpdateResult(client, outcome.result);
      if (outcome.result.updateAvailable) report.current(outcome.result);
    });
  }, [client, known, wanted, language]);
}
