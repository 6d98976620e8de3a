// Chooses the sound of one feature (notifications or LAN receive) among the six shipped sounds, with
// a preview, and marks the sound the other feature plays so the two can be told apart by ear.
import Button from 'antd/es/button';
import Select from 'antd/es/select';
import Tag from 'antd/es/tag';
import Typography from 'antd/es/typography';
import PlayCircleOutlined from '@ant-design/icons/es/icons/PlayCircleOutlined';
import { useEffect, useRef, useState } from 'react';
import { useTexts, type TextKey } from '../i18n/catalog';
import { playSound, SOUND_NAMES, soundFor, type SoundFeature, type SoundName, type SoundPlayer } from './sounds';

const NAME_KEYS: Readonly<Record<SoundName, TextKey>> = {
  pluck: 'sound_name_pluck',
  tap: 'sound_name_tap',
  tick: 'sound_name_tick',
  soft: 'sound_name_soft',
  chime: 'sound_name_chime',
  bright: 'sound_name_bright',
};

const OTHER: Readonly<Record<SoundFeature, SoundFeature>> = { notification: 'lanReceive', lanReceive: 'notification' };
const SELECT_KEYS: Readonly<Record<SoundFeature, TextKey>> = {
  notification: 'sound_select_notification',
  lanReceive: 'sound_select_lan_receive',
};
const USED_BY_KEYS: Readonly<Record<SoundFeature, TextKey>> = {
  notification: 'sound_used_for_notifications',
  lanReceive: 'sound_used_for_lan_receive',
};

export interface NotificationSoundSelectProps {
  // The feature whose setting this selector edits.
  feature: SoundFeature;
  // The stored setting (anything: an unknown name shows the feature's fallback sound).
  value: unknown;
  // The other feature's stored setting; its sound is marked in the list. Omitted: nothing is marked.
  otherSound?: unknown;
  onChange(name: SoundName): void;
  disabled?: boolean;
}

export default function NotificationSoundSelect({ feature, value, otherSound, onChange, disabled = false }: NotificationSoundSelectProps) {
  const { t, tf } = useTexts();
  const current = soundFor(feature, value);
  const other = otherSound === undefined ? null : soundFor(OTHER[feature], otherSound);
  const usedByOther = t(USED_BY_KEYS[OTHER[feature]]);
  const [failed, setFailed] = useState(false);
  const playing = useRef<SoundPlayer | null>(null);

  // A preview still sounding when the selector goes away is stopped with it.
  useEffect(() => () => playing.current?.pause(), []);

  const preview = () => {
    playing.current?.pause();
    const { player, started } = playSound(current);
    playing.current = player;
    setFailed(false);
    void started.then((ok) => {
      if (!ok && playing.current === player) setFailed(true);
    });
  };

  const currentLabel = t(NAME_KEYS[current]);
  return (
    <span className="sound-select">
      <Select<SoundName>
        className="sound-select-list"
        aria-label={t(SELECT_KEYS[feature])}
        value={current}
        disabled={disabled}
        popupMatchSelectWidth={false}
        options={SOUND_NAMES.map((name) => ({ value: name, label: t(NAME_KEYS[name]) }))}
        optionRender={(option) => (
          <span className="sound-option">
            <span className="sound-option-name">{option.label}</span>
            {option.value === other ? (
              <Tag className="sound-option-used" variant="filled">{usedByOther}</Tag>
            ) : null}
          </span>
        )}
        onChange={(name) => {
          setFailed(false);
          onChange(name);
        }}
      />
      <Button
        size="small"
        type="text"
        icon={<PlayCircleOutlined />}
        disabled={disabled}
        aria-label={tf('sound_preview', { name: currentLabel })}
        title={tf('sound_preview', { name: currentLabel })}
        onClick={preview}
      />
      {failed ? (
        <Typography.Text type="danger" role="alert" className="sound-select-failed">
          {t('sound_preview_failed')}
        </Typography.Text>
      ) : null}
    </span>
  );
}
