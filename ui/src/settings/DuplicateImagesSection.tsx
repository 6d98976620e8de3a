// Duplicate images, in the capture settings: whether a new screenshot of an image already kept
// joins that record, and how two images count as the same (for screenshots and clipboard images
// alike). Both are kept in a file of their own by their own command, which a save of the settings
// record does not write; each change is sent at once, then the record is read again and shared so
// the window goes on from what is stored.
import { useEffect, useId, useRef, useState } from 'react';
import Select from 'antd/es/select';
import Switch from 'antd/es/switch';
import Typography from 'antd/es/typography';
import { useClient } from '../client/context';
import type { ImageDedupMode, ImageDedupPreferences } from '../client/diagnostics';
import type { AppSettings } from '../client/types';
import { useErrorText } from '../views/useErrorText';
import { useTexts, type TextKey } from '../i18n/catalog';
import SettingTitleWithHelp from './SettingTitleWithHelp';
import { shareSettings } from './useSettings';

const MODES: ReadonlyArray<{ mode: ImageDedupMode; label: TextKey }> = [
  { mode: 'sha256', label: 'dedup_mode_sha256' },
  { mode: 'pixels', label: 'dedup_mode_pixels' },
];

// The stored values, with the native side's defaults for a record that lacks them.
function dedupPreferencesOf(settings: AppSettings): ImageDedupPreferences {
  return {
    screenshot_dedup_enabled: settings.screenshot_dedup_enabled !== false,
    image_dedup_mode: settings.image_dedup_mode === 'pixels' ? 'pixels' : 'sha256',
  };
}

export default function DuplicateImagesSection() {
  const client = useClient();
  const { t } = useTexts();
  const errorText = useErrorText();
  const [prefs, setPrefs] = useState<ImageDedupPreferences | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const live = useRef(true);
  const errorId = useId();

  useEffect(() => {
    live.current = true;
    client.loadSettings().then(
      (record) => {
        if (live.current) setPrefs(dedupPreferencesOf(record));
      },
      (failure: unknown) => {
        if (live.current) setLoadError(errorText(failure));
      },
    );
    return () => {
      live.current = false;
    };
  }, [client, errorText]);

  const save = async (next: ImageDedupPreferences) => {
    if (busy || prefs === null) return;
    const before = prefs;
    setBusy(true);
    setError(null);
    setPrefs(next);
    try {
      await client.setImageDedupPreferences(next);
    } catch (failure) {
      if (live.current) {
        setError(errorText(failure));
        setPrefs(before);
        setBusy(false);
      }
      return;
    }
    try {
      const stored = await client.loadSettings();
      if (live.current) setPrefs(dedupPreferencesOf(stored));
      shareSettings(client, stored);
    } catch {
      // Saved all the same; what was sent is the best knowledge of what is stored.
    }
    if (live.current) setBusy(false);
  };

  if (loadError !== null) {
    return (
      <Typography.Text type="danger" role="alert" className="dedup-section" style={{ display: 'block', padding: '6px 0' }}>
        {`${t('dedup_load_failed')} ${loadError}`}
      </Typography.Text>
    );
  }

  const switchLabel = t('dedup_enabled_label');
  const modeLabel = t('dedup_mode_label');
  const described = error !== null ? { 'aria-describedby': errorId } : {};
  return (
    <div className="dedup-section" aria-busy={prefs === null || busy}>
      <div className="settings-field" data-setting="screenshot_dedup_enabled" style={{ padding: '6px 0' }}>
        <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
          <SettingTitleWithHelp title={switchLabel} help={t('dedup_enabled_help')} />
          <Switch
            size="small"
            checked={prefs?.screenshot_dedup_enabled === true}
            disabled={prefs === null || busy}
            aria-label={switchLabel}
            {...described}
            onChange={(checked) => prefs && void save({ ...prefs, screenshot_dedup_enabled: checked })}
          />
        </div>
      </div>
      <div className="settings-field" data-setting="image_dedup_mode" style={{ padding: '6px 0' }}>
        <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
          <SettingTitleWithHelp title={modeLabel} help={t('dedup_mode_help')} />
          <Select<ImageDedupMode>
            size="small"
            value={prefs?.image_dedup_mode}
            disabled={prefs === null || busy}
            aria-label={modeLabel}
            {...described}
            style={{ minWidth: 200 }}
            popupMatchSelectWidth={false}
            options={MODES.map((m) => ({ value: m.mode, label: t(m.label) }))}
            onChange={(mode) => prefs && void save({ ...prefs, image_dedup_mode: mode })}
          />
        </div>
      </div>
      {error !== null ? (
        <Typography.Text type="danger" id={errorId} role="alert" style={{ display: 'block', fontSize: 12 }}>
          {error}
        </Typography.Text>
      ) : null}
    </div>
  );
}
