// The first-run introduction: shown while the onboarding is not completed, a short tour of what the
// window does and then the person's choices (roles, tips). Finish saves them with the revision of
// the state shown, Skip the choices as stored; a state changed meanwhile is read again and the
// dialog stays for another look.
import { useEffect, useState } from 'react';
import Button from 'antd/es/button';
import Checkbox from 'antd/es/checkbox';
import Modal from 'antd/es/modal';
import Switch from 'antd/es/switch';
import Typography from 'antd/es/typography';
import { MAX_ROLES, ONBOARDING_ROLES, serviceCode, type OnboardingRole } from '../client/appServices';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useErrorDetail } from '../views/useErrorText';
import { useOnboarding } from './onboarding';

const TOUR: ReadonlyArray<{ id: string; title: TextKey; text: TextKey }> = [
  { id: 'capture', title: 'onboarding_tour_capture_title', text: 'onboarding_tour_capture_text' },
  { id: 'history', title: 'onboarding_tour_history_title', text: 'onboarding_tour_history_text' },
  { id: 'organize', title: 'onboarding_tour_organize_title', text: 'onboarding_tour_organize_text' },
  { id: 'devices', title: 'onboarding_tour_devices_title', text: 'onboarding_tour_devices_text' },
];
// The tour, then the choices.
const STEPS = TOUR.length + 1;

const isRole = (value: string): value is OnboardingRole => (ONBOARDING_ROLES as readonly string[]).includes(value);

export default function OnboardingDialog() {
  const onboarding = useOnboarding();
  const { t, tf } = useTexts();
  const errorDetail = useErrorDetail();
  const preferences = onboarding?.snapshot?.preferences ?? null;
  const open = preferences !== null && !preferences.completed;
  const [step, setStep] = useState(0);
  const [roles, setRoles] = useState<OnboardingRole[]>([]);
  const [tips, setTips] = useState(true);
  const [saving, setSaving] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);

  // Each time the introduction opens it starts at the tour with the stored choices.
  useEffect(() => {
    if (!open || preferences === null) return;
    setStep(0);
    setRoles(preferences.roles.filter(isRole));
    setTips(preferences.tipsEnabled);
    setProblem(null);
    // Only an opening starts it over, not every new snapshot while it is open.
  }, [open]);

  if (onboarding === null) return null;

  const finish = async () => {
    setSaving(true);
    setProblem(null);
    try {
      await onboarding.save((p) => ({ ...p, completed: true, roles: [...roles], tipsEnabled: tips }));
    } catch (error) {
      const code = serviceCode(error);
      // "onboarding_changed": the state was read again; the dialog shows it (or closes, when it
      // was finished elsewhere) and the person finishes once more.
      setProblem(code === 'onboarding_changed' || code === 'onboarding_invalid'
        ? errorDetail(error)
        : tf('onboarding_save_failed', { error: errorDetail(error) }));
    } finally {
      setSaving(false);
    }
  };

  const last = step === STEPS - 1;
  const footer = (
    <div className="onboarding-footer" style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
      <Typography.Text type="secondary" style={{ marginInlineEnd: 'auto' }}>{tf('onboarding_step_of', { step: step + 1, total: STEPS })}</Typography.Text>
      {/* Skipping ends the introduction as it stands: the stored choices are kept and it closes. On
          the last step the button keeps its place, hidden, so that the buttons beside it stay put. */}
      <Button
        type="link"
        loading={!last && saving}
        disabled={last}
        aria-hidden={last ? true : undefined}
        tabIndex={last ? -1 : undefined}
        style={last ? { visibility: 'hidden' } : undefined}
        onClick={() => void finish()}
      >
        {t('onboarding_skip')}
      </Button>
      <Button disabled={step === 0 || saving} onClick={() => setStep((s) => Math.max(0, s - 1))}>{t('onboarding_back')}</Button>
      {/* One button, Next and then Finish, as wide as the wider of the two: a click repeated at
          one place walks the tour and finishes it. */}
      <Button
        type="primary"
        className="onboarding-primary"
        loading={last && saving}
        aria-label={t(last ? 'onboarding_finish' : 'onboarding_next')}
        onClick={() => (last ? void finish() : setStep((s) => Math.min(STEPS - 1, s + 1)))}
      >
        <span className="stable-label">
          <span aria-hidden="true" className={last ? 'stable-label-ghost' : undefined} style={{ textAlign: 'center', ...(last ? { visibility: 'hidden' } : {}) }}>{t('onboarding_next')}</span>
          <span aria-hidden="true" className={last ? undefined : 'stable-label-ghost'} style={{ textAlign: 'center', ...(last ? {} : { visibility: 'hidden' }) }}>{t('onboarding_finish')}</span>
        </span>
      </Button>
    </div>
  );
  // The step shown, and under it every other step drawn unseen in the same place: the dialog is as
  // tall as its tallest step at every step, so its buttons never move.
  const stepView = (index: number, current: boolean) => {
    const tour = TOUR[index];
    if (tour !== undefined) {
      return (
        <section className="onboarding-step" data-step={tour.id} aria-label={t(tour.title)}>
          <Typography.Title level={5}>{t(tour.title)}</Typography.Title>
          <Typography.Paragraph>{t(tour.text)}</Typography.Paragraph>
        </section>
      );
    }
    return (
      <section className="onboarding-step" data-step="choices" aria-label={t('onboarding_choices_title')}>
        <Typography.Title level={5}>{t('onboarding_choices_title')}</Typography.Title>
        <fieldset style={{ border: 'none', padding: 0, margin: '0 0 12px' }}>
          <legend style={{ marginBottom: 6 }}>{t('onboarding_roles_label')}</legend>
          {/* Each box on its own: a group counts a box only once it has registered after being
              drawn, so a quick first click could be lost. */}
          {ONBOARDING_ROLES.map((role) => (
            <Checkbox
              key={role}
              checked={roles.includes(role)}
              disabled={!current}
              onChange={(event) => {
                const on = event.target.checked;
                setRoles((chosen) =>
                  ONBOARDING_ROLES.filter((r) => (r === role ? on : chosen.includes(r))).slice(0, MAX_ROLES));
              }}
            >
              {t(`onboarding_role_${role}` as TextKey)}
            </Checkbox>
          ))}
        </fieldset>
        <label style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
          <Switch size="small" checked={tips} disabled={!current} aria-label={t('onboarding_tips_label')} onChange={setTips} />
          <span>{t('onboarding_tips_label')}</span>
        </label>
      </section>
    );
  };
  return (
    <Modal
      open={open}
      closable={false}
      mask={{ closable: false }}
      keyboard={false}
      width={520}
      rootClassName="onboarding-dialog"
      title={(
        <span style={{ display: 'inline-flex', alignItems: 'center', gap: 8 }}>
          <img className="onboarding-icon" src="/favicon.ico" alt="" width={20} height={20} aria-hidden="true" />
          {t('onboarding_title')}
        </span>
      )}
      footer={footer}
    >
      <div className="onboarding-steps" style={{ display: 'grid' }}>
        <div style={{ gridArea: '1 / 1' }}>{stepView(step, true)}</div>
        {Array.from({ length: STEPS }, (_, index) => index).filter((index) => index !== step).map((index) => (
          <div key={index} className="onboarding-step-sizer" aria-hidden="true" inert style={{ gridArea: '1 / 1', visibility: 'hidden' }}>
            {stepView(index, false)}
          </div>
        ))}
      </div>
      {problem !== null ? <Typography.Text type="danger" role="alert" style={{ display: 'block', marginTop: 8 }}>{problem}</Typography.Text> : null}
    </Modal>
  );
}
