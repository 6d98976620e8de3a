// The onboarding state of the main window: whether the first-run introduction is finished, whether
// tips show and which were dismissed, and the copies counted towards the copy tip. One provider
// holds the last snapshot for the whole window (the introduction, the tips, the settings), so a
// change made anywhere shows everywhere. Every change goes through a save guarded by the snapshot's
// revision.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import { useClient } from '../client/context';
import { COPY_TIP_AT, serviceCode, type OnboardingPreferences, type OnboardingSnapshot, type TipId } from '../client/appServices';
import { useTexts } from '../i18n/catalog';
import { useErrorDetail } from '../views/useErrorText';

// Whether the tip `id` shows with these preferences: only after the introduction, while tips are
// on and until it is dismissed; the copy tip only once enough copies were counted.
export function tipShown(preferences: OnboardingPreferences, id: TipId): boolean {
  if (!preferences.completed || !preferences.tipsEnabled || preferences.dismissedTips.includes(id)) return false;
  return id !== 'copy' || preferences.copyCount >= COPY_TIP_AT;
}

export function withTipDismissed(preferences: OnboardingPreferences, id: TipId): OnboardingPreferences {
  return preferences.dismissedTips.includes(id) ? preferences : { ...preferences, dismissedTips: [...preferences.dismissedTips, id] };
}

// How a change is made of the state it applies to.
export type OnboardingEdit = (current: OnboardingPreferences) => OnboardingPreferences;

export interface OnboardingState {
  // Null until read, and while the state cannot be read.
  snapshot: OnboardingSnapshot | null;
  // The failure of the last read, when there is no snapshot.
  error: unknown;
  // Saves the edit of the current state. `rebase`: a save refused as stale is made again once over
  // the state read again (for edits that mean the same on any state, such as dismissing a tip);
  // otherwise the state is read again and the refusal is passed on. Rejects with the failure.
  save(edit: OnboardingEdit, options?: { rebase?: boolean }): Promise<OnboardingSnapshot>;
  // One copy action of the window, counted towards the copy tip; never fails.
  noteCopy(): void;
  reload(): Promise<OnboardingSnapshot | null>;
}

const OnboardingContext = createContext<OnboardingState | null>(null);

// Null outside the provider: the views then show no tips and count nothing.
export function useOnboarding(): OnboardingState | null {
  return useContext(OnboardingContext);
}

export function OnboardingProvider({ children }: { children: ReactNode }) {
  const client = useClient();
  const [snapshot, setSnapshot] = useState<OnboardingSnapshot | null>(null);
  const [error, setError] = useState<unknown>(null);
  const current = useRef<OnboardingSnapshot | null>(null);
  const live = useRef(true);
  const take = useCallback((next: OnboardingSnapshot) => {
    current.current = next;
    if (live.current) {
      setSnapshot(next);
      setError(null);
    }
    return next;
  }, []);

  const reload = useCallback(async () => {
    try {
      return take(await client.getOnboarding());
    } catch (failure) {
      if (live.current) setError(failure);
      return null;
    }
  }, [client, take]);

  useEffect(() => {
    live.current = true;
    void reload();
    return () => {
      live.current = false;
    };
  }, [reload]);

  const save = useCallback(async (edit: OnboardingEdit, { rebase = false } = {}) => {
    const base = current.current ?? take(await client.getOnboarding());
    try {
      return take(await client.saveOnboarding(edit(base.preferences), base.revision));
    } catch (failure) {
      if (serviceCode(failure) !== 'onboarding_changed') throw failure;
      const again = take(await client.getOnboarding());
      if (!rebase) throw failure;
      return take(await client.saveOnboarding(edit(again.preferences), again.revision));
    }
  }, [client, take]);

  const noteCopy = useCallback(() => {
    client.noteOnboardingCopy().then(take, () => {});
  }, [client, take]);

  const state = useMemo<OnboardingState>(() => ({ snapshot, error, save, noteCopy, reload }), [snapshot, error, save, noteCopy, reload]);
  return <OnboardingContext.Provider value={state}>{children}</OnboardingContext.Provider>;
}

// Whether the tip `id` shows now.
export function useTipShown(id: TipId): boolean {
  const preferences = useOnboarding()?.snapshot?.preferences;
  return preferences !== undefined && tipShown(preferences, id);
}

const TIP_TEXTS = {
  organize: 'onboarding_tip_organize',
  devices: 'onboarding_tip_devices',
  copy: 'onboarding_tip_copy',
} as const;

// One tip, while the onboarding state says it shows; "Got it" dismisses it for good.
export function OnboardingTip({ id, className }: { id: TipId; className?: string }) {
  const onboarding = useOnboarding();
  const { t, tf } = useTexts();
  const errorDetail = useErrorDetail();
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const preferences = onboarding?.snapshot?.preferences;
  if (onboarding === null || preferences === undefined || !tipShown(preferences, id)) return null;
  const dismiss = async () => {
    setBusy(true);
    setFailure(null);
    try {
      await onboarding.save((p) => withTipDismissed(p, id), { rebase: true });
    } catch (error) {
      setFailure(tf('onboarding_tip_dismiss_failed', { error: errorDetail(error) }));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Alert
      className={`onboarding-tip${className ? ` ${className}` : ''}`}
      data-tip={id}
      type="info"
      showIcon
      role="note"
      title={t(TIP_TEXTS[id])}
      {...(failure !== null ? { description: <span role="alert">{failure}</span> } : {})}
      action={<Button size="small" loading={busy} onClick={() => void dismiss()}>{t('onboarding_tip_dismiss')}</Button>}
      style={{ margin: '4px 0' }}
    />
  );
}
