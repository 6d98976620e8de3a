// Where privacy management's settings go in the privacy group. Their chunk is fetched when the
// group is first shown.
import Alert from 'antd/es/alert';
import { useTexts } from '../i18n/catalog';
import { useSettingsForm } from './formContext';
import { useChunkedControls, type ControlsModule } from './useChunkedControls';

export default function PrivacyManagementSlot({ load }: { load?: () => Promise<ControlsModule> }) {
  const { t } = useTexts();
  const wanted = useSettingsForm() !== null;
  const { Controls, failed } = useChunkedControls('PrivacyManagementControls', wanted, load);
  if (!wanted) return null;
  if (failed) return <Alert type="error" showIcon role="alert" style={{ marginTop: 8 }} title={t('privacy_chunk_failed')} />;
  return Controls === null ? <div className="privacy-management-loading" aria-busy="true">{t('privacy_model_reading')}</div> : <Controls />;
}
