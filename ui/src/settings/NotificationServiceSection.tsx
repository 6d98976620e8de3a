// The desktop notifications of the notifications settings: whether the desktop allows them (or has
// no notification service at all), the desktop's own notification settings, and a test post.
import { useCallback, useEffect, useRef, useState } from 'react';
import Button from 'antd/es/button';
import Typography from 'antd/es/typography';
import type { NotificationPermission } from '../client/appServices';
import { useClient } from '../client/context';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useErrorDetail } from '../views/useErrorText';

type Reading = { kind: 'reading' } | { kind: 'known'; permission: NotificationPermission } | { kind: 'failed'; error: unknown };
type Outcome = { tone: 'success' | 'warning' | 'danger'; text: string } | null;

const NO_SERVICE = 'No desktop notification service is running on the session bus';

function permissionKey(permission: NotificationPermission): TextKey {
  switch (permission.permission) {
    case 'granted':
      return permission.alertsEnabled ? 'notify_permission_granted' : 'notify_permission_granted_silent';
    case 'denied':
      return 'notify_permission_denied';
    default:
      return 'notify_permission_not_determined';
  }
}

const rawText = (error: unknown): string | null => {
  const value = (error as { value?: unknown } | null)?.value;
  return typeof value === 'string' ? value.trim() : null;
};

export default function NotificationServiceSection() {
  const client = useClient();
  const { t, tf } = useTexts();
  const errorDetail = useErrorDetail();
  const [reading, setReading] = useState<Reading>({ kind: 'reading' });
  const [busy, setBusy] = useState<'open' | 'test' | null>(null);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const live = useRef(true);

  const read = useCallback(() => {
    client.getNotificationPermission().then(
      (permission) => live.current && setReading({ kind: 'known', permission }),
      (error: unknown) => live.current && setReading({ kind: 'failed', error }),
    );
  }, [client]);

  useEffect(() => {
    live.current = true;
    read();
    return () => {
      live.current = false;
    };
  }, [read]);

  const openSettings = async () => {
    setBusy('open');
    setOutcome(null);
    try {
      await client.openNotificationSettings();
    } catch (error) {
      if (live.current) setOutcome({ tone: 'danger', text: tf('notify_open_failed', { error: errorDetail(error) }) });
    }
    if (live.current) setBusy(null);
  };

  const sendTest = async () => {
    setBusy('test');
    setOutcome(null);
    let next: Outcome;
    try {
      const sent = await client.sendSystemNotification(t('notify_test_title'), t('notify_test_body'));
      next = sent ? { tone: 'success', text: t('notify_test_sent') } : { tone: 'warning', text: t('notify_test_not_allowed') };
    } catch (error) {
      next = { tone: 'danger', text: tf('notify_test_failed', { error: errorDetail(error) }) };
    }
    if (!live.current) return;
    setOutcome(next);
    setBusy(null);
    // What the desktop said may have changed what it allows.
    read();
  };

  let state: { text: string; tone?: 'secondary' | 'warning' | 'danger' };
  if (reading.kind === 'reading') state = { text: t('notify_permission_reading'), tone: 'secondary' };
  else if (reading.kind === 'known') state = { text: t(permissionKey(reading.permission)), ...(reading.permission.permission === 'granted' && reading.permission.alertsEnabled ? {} : { tone: 'warning' as const }) };
  else if (rawText(reading.error) === NO_SERVICE) state = { text: t('notify_unavailable'), tone: 'warning' };
  else state = { text: tf('notify_unavailable_detail', { error: errorDetail(reading.error) }), tone: 'warning' };
  // Without a notification service a test cannot go anywhere; a service that did not answer may yet.
  const unavailable = reading.kind === 'failed' && rawText(reading.error) === NO_SERVICE;

  return (
    <section className="notification-service-section" aria-label={t('notify_section_title')} style={{ padding: '6px 0' }}>
      <Typography.Title level={5} style={{ marginTop: 8 }}>{t('notify_section_title')}</Typography.Title>
      <div className="settings-field notification-permission" style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12, padding: '6px 0' }}>
        <span>{t('notify_permission_label')}</span>
        <Typography.Text className="notification-permission-state" role="status" aria-busy={reading.kind === 'reading'} {...(state.tone ? { type: state.tone } : {})}>
          {state.text}
        </Typography.Text>
      </div>
      <div style={{ display: 'flex', gap: 8, flexWrap: 'wrap', padding: '6px 0' }}>
        <Button size="small" loading={busy === 'open'} disabled={busy !== null} onClick={() => void openSettings()}>{t('notify_open_settings')}</Button>
        <Button size="small" loading={busy === 'test'} disabled={busy !== null || unavailable} onClick={() => void sendTest()}>{t('notify_send_test')}</Button>
      </div>
      {outcome !== null ? (
        <Typography.Text type={outcome.tone} role={outcome.tone === 'danger' ? 'alert' : 'status'} style={{ display: 'block', fontSize: 12 }}>
          {outcome.text}
        </Typography.Text>
      ) : null}
    </section>
  );
}
