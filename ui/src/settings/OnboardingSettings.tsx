// The general settings' part of the onboarding: the tips switch and the way back to the first-run
// introduction. Both save the onboarding state at once (it is not part of the settings record).
import { useState } from 'react';
import Button from 'antd/es/button';
import Switch from 'antd/es/switch';
import Typography from 'antd/es/typography';
import { useTexts } from '../i18n/catalog';
import { useOnboarding } from '../onboarding/onboarding';
import { useErrorText, useErrorDetail } from '../views/useErrorText';
import SettingTitleWithHelp from './SettingTitleWithHelp';

export default function OnboardingSettings() {
  const onboarding = useOnboarding();
  const { t, tf } = useTexts();
  const errorText = useErrorText();
  const errorDetail = useErrorDetail();
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  if (onboarding === null) return null;
  const preferences = onboarding.snapshot?.preferences ?? null;

  const change = async (edit: Parameters<typeof onboarding.save>[0]) => {
    setBusy(true);
    setProblem(null);
    try {
      // Either change means the same on whatever state is stored now.
      await onboarding.save(edit, { rebase: true });
    } catch (error) {
      setProblem(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const tipsLabel = t('onboarding_settings_tips');
  return (
    <div className="onboarding-settings" data-setting="onboarding">
      <div className="settings-field" style={{ padding: '6px 0', display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
        <SettingTitleWithHelp title={tipsLabel} help={t('onboarding_settings_tips_help')} />
        <Switch
          size="small"
          aria-label={tipsLabel}
          checked={preferences?.tipsEnabled === true}
          disabled={preferences === null}
          loading={busy}
          onChange={(on) => void change((p) => ({ ...p, tipsEnabled: on }))}
        />
      </div>
      <div className="settings-field" style={{ padding: '6px 0', display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
        <SettingTitleWithHelp title={t('onboarding_settings_restart')} help={t('onboarding_settings_restart_help')} />
        <Button size="small" disabled={preferences === null || busy} onClick={() => void change((p) => ({ ...p, completed: false }))}>
          {t('onboarding_settings_restart')}
        </Button>
      </div>
      {preferences === null && onboarding.error !== null ? (
        <Typography.Text type="danger" role="alert" style={{ display: 'block', fontSize: 12 }}>
          {tf('onboarding_settings_unavailable', { error: errorDetail(onboarding.error) })}
        </Typography.Text>
      ) : null}
      {problem !== null ? <Typography.Text type="danger" role="alert" style={{ display: 'block', fontSize: 12 }}>{problem}</Typography.Text> : null}
    </div>
  );
}
