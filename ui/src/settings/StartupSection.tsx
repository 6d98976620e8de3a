// Start at login, in the general settings. The shell's autostart entry is the truth: the switch
// shows what it answers, a change goes through the plug-in, and after every change (and every
// failed one) the entry is read again, so the switch never shows a state the system does not have.
// The tray's check mark is told the state read; a change made from the tray is read again.
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import Switch from 'antd/es/switch';
import Typography from 'antd/es/typography';
import { useClient } from '../client/context';
import { useErrorDetail, useErrorText } from '../views/useErrorText';
import { useTexts } from '../i18n/catalog';
import SettingTitleWithHelp from './SettingTitleWithHelp';

export default function StartupSection() {
  const client = useClient();
  const { t } = useTexts();
  const errorText = useErrorText();
  const errorDetail = useErrorDetail();
  // null until the first answer, and when the state could not be read at all.
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [reading, setReading] = useState(true);
  const [busy, setBusy] = useState(false);
  // The last failure, worded when shown: after "could not read the state:" when the state is unknown.
  const [error, setError] = useState<{ failure: unknown } | null>(null);
  const live = useRef(true);
  const errorId = useId();

  const reads = useRef(0);
  // Reads the entry; only the newest read is shown. A successful read replaces an old refusal,
  // which no longer says anything about the state.
  const read = useCallback(() => {
    const mine = ++reads.current;
    client.isAutostartEnabled().then(
      (value) => {
        if (!live.current || mine !== reads.current) return;
        setEnabled(value === true);
        setError(null);
        setReading(false);
      },
      (failure: unknown) => {
        if (!live.current || mine !== reads.current) return;
        setError({ failure });
        setReading(false);
      },
    );
  }, [client]);

  useEffect(() => {
    live.current = true;
    read();
    // The tray's item switches the entry too.
    const off = client.events.on('autostart-changed', read);
    return () => {
      live.current = false;
      off();
    };
  }, [client, read]);

  const change = async (next: boolean) => {
    if (busy) return;
    const before = enabled;
    setBusy(true);
    setError(null);
    setEnabled(next);
    try {
      await (next ? client.enableAutostart() : client.disableAutostart());
    } catch (failure) {
      if (live.current) setError({ failure });
    }
    let real: boolean | null;
    try {
      real = (await client.isAutostartEnabled()) === true;
    } catch {
      real = null;
    }
    if (real !== null) {
      // The tray's mark is a convenience; a failure to move it leaves the entry as it is.
      client.syncTrayAutostart(real).catch(() => {});
    }
    if (!live.current) return;
    // Unreadable afterwards: the state before the attempt is the best knowledge left.
    setEnabled(real ?? before);
    setBusy(false);
  };

  const label = t('startup_label');
  return (
    <div className="settings-field startup-section" data-setting="start_at_login" style={{ padding: '6px 0' }}>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
        <SettingTitleWithHelp title={label} help={t('startup_help')} />
        <Switch
          size="small"
          checked={enabled === true}
          loading={reading || busy}
          disabled={reading || busy || (enabled === null && error !== null)}
          aria-label={label}
          {...(error !== null ? { 'aria-invalid': true, 'aria-describedby': errorId } : {})}
          onChange={(checked) => void change(checked)}
        />
      </div>
      {error !== null ? (
        <Typography.Text type="danger" id={errorId} role="alert" style={{ display: 'block', fontSize: 12 }}>
          {enabled === null ? `${t('startup_unknown')} ${errorDetail(error.failure)}` : errorText(error.failure)}
        </Typography.Text>
      ) : null}
    </div>
  );
}
