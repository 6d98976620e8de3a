// What happens when something arrives from another device (saved, copied, a sound, the mark on
// received records) and the drawer's compact layout: switches over the stored settings, each
// saved on its own into the record as it is stored now, so a change made elsewhere is kept.
import Button from 'antd/es/button';
import Switch from 'antd/es/switch';
import { useId, useState } from 'react';
import { useClient } from '../client/context';
import { errorDetail } from '../client/errors';
import type { AppSettings } from '../client/types';
import { useTexts, type TextKey } from '../i18n/catalog';
import { shareSettings, useSettings } from '../settings/useSettings';
import InlineNotice, { errorDetailNotice, noticeText, useNotice } from '../views/InlineNotice';

export type ReceiveSettingKey =
  | 'lan_transfer_save_received_text'
  | 'lan_transfer_copy_received_text'
  | 'lan_transfer_copy_received_files'
  | 'lan_sync_copy_received_image_paths'
  | 'lan_sync_copy_received_paste_paths'
  | 'lan_sync_copy_received_file_paths'
  | 'lan_sync_receive_sound_enabled'
  | 'lan_sync_keep_received_badges'
  | 'lan_transfer_sidebar_compact';

interface SettingRow {
  key: ReceiveSettingKey;
  label: TextKey;
  hint?: TextKey;
  // What the native side takes while the record has no value.
  fallback: boolean;
}

export const RECEIVE_SETTINGS: readonly SettingRow[] = [
  { key: 'lan_transfer_save_received_text', label: 'lan_frame_set_save_received_text', fallback: false },
  { key: 'lan_transfer_copy_received_text', label: 'lan_frame_set_copy_received_text', fallback: false },
  { key: 'lan_transfer_copy_received_files', label: 'lan_frame_set_copy_received_files', fallback: false },
  { key: 'lan_sync_copy_received_image_paths', label: 'lan_frame_set_copy_image_paths', fallback: false },
  { key: 'lan_sync_copy_received_paste_paths', label: 'lan_frame_set_copy_paste_paths', fallback: false },
  { key: 'lan_sync_copy_received_file_paths', label: 'lan_frame_set_copy_file_paths', fallback: false },
  { key: 'lan_sync_receive_sound_enabled', label: 'lan_frame_set_receive_sound', hint: 'lan_frame_set_receive_sound_hint', fallback: false },
  { key: 'lan_sync_keep_received_badges', label: 'lan_frame_set_keep_badges', fallback: true },
  { key: 'lan_transfer_sidebar_compact', label: 'lan_frame_set_compact', fallback: false },
];

function valueOf(settings: AppSettings | null, row: SettingRow): boolean {
  const value = settings?.[row.key];
  return typeof value === 'boolean' ? value : row.fallback;
}

function SettingSwitch({ row, checked, busy, disabled, onChange }: { row: SettingRow; checked: boolean; busy: boolean; disabled: boolean; onChange(next: boolean): void }) {
  const { t } = useTexts();
  const labelId = useId();
  const hintId = useId();
  return (
    <div className="lan-receive-row" data-setting={row.key}>
      <Switch
        size="small"
        checked={checked}
        loading={busy}
        disabled={disabled}
        aria-labelledby={labelId}
        {...(row.hint ? { 'aria-describedby': hintId } : {})}
        onChange={onChange}
      />
      <span className="lan-receive-text">
        <span id={labelId}>{t(row.label)}</span>
        {row.hint ? <span id={hintId} className="lan-drawer-hint">{t(row.hint)}</span> : null}
      </span>
    </div>
  );
}

export default function ReceiveSettings({ compact }: { compact: boolean }) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const { settings, loaded, error, reload } = useSettings();
  const { notice, show, closeNotice } = useNotice();
  // The key being saved, and the value it is switched to meanwhile.
  const [saving, setSaving] = useState<{ key: ReceiveSettingKey; value: boolean } | null>(null);

  const change = async (row: SettingRow, value: boolean) => {
    if (saving !== null) return;
    setSaving({ key: row.key, value });
    try {
      const current = await client.loadSettings();
      const record: AppSettings = { ...current, [row.key]: value };
      await client.saveSettings(record);
      shareSettings(client, record);
    } catch (failure) {
      show('error', noticeText('lan_frame_receive_failed', { error: errorDetailNotice(failure) }));
    }
    setSaving(null);
  };

  const titleId = useId();
  const unreadable = loaded && settings === null && error !== null;
  return (
    <section className="lan-receive" aria-labelledby={titleId} data-compact={compact ? 'true' : 'false'}>
      <h3 id={titleId} className="lan-section-title">{t('lan_frame_receive_title')}</h3>
      {unreadable ? (
        <div className="lan-drawer-problem" role="alert">
          <span>{tf('lan_frame_receive_unreadable', { error: errorDetail(error, texts) })}</span>
          <Button size="small" type="link" onClick={reload}>{t('retry')}</Button>
        </div>
      ) : null}
      {RECEIVE_SETTINGS.map((row) => (
        <SettingSwitch
          key={row.key}
          row={row}
          checked={saving?.key === row.key ? saving.value : valueOf(settings, row)}
          busy={saving?.key === row.key}
          disabled={settings === null || (saving !== null && saving.key !== row.key)}
          onChange={(next) => void change(row, next)}
        />
      ))}
      <InlineNotice notice={notice} onClose={closeNotice} />
    </section>
  );
}
