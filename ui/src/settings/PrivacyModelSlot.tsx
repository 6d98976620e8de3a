// Where the privacy model's controls go in the privacy settings. Their chunk is fetched when the
// group is first shown.
import Alert from 'antd/es/alert';
import { useTexts } from '../i18n/catalog';
import { useSettingsForm } from './formContext';
import { useChunkedControls, type ControlsModule } from './useChunkedControls';

export type PrivacyModelControlsModule = ControlsModule;

export default function PrivacyModelSlot({ load }: { load?: () => Promise<PrivacyModelControlsModule> }) {
  const { t } = useTexts();
  const wanted = useSettingsForm() !== null;
  const { Controls, failed } = useChunkedControls('PrivacyModelControls', wanted, load);
  if (!wanted) return null;
  if (failed) return <Alert type="error" showIcon role="alert" style={{ marginTop: 8 }} title={t('privacy_model_chunk_failed')} />;
  return Controls === null ? <div className="privacy-model-loading" aria-busy="true">{t('privacy_model_reading')}</div> : <Controls />;
}
