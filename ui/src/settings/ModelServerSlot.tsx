// Where the model server's controls go in the text recognition settings. Their chunk is fetched
// only once the form names a model engine.
import Alert from 'antd/es/alert';
import { isModelEngine } from '../client/modelOcr';
import { useTexts } from '../i18n/catalog';
import { useSettingsForm } from './formContext';
import { useChunkedControls, type ControlsModule } from './useChunkedControls';

export type ModelServerControlsModule = ControlsModule;

export default function ModelServerSlot({ load }: { load?: () => Promise<ModelServerControlsModule> }) {
  const { t } = useTexts();
  const form = useSettingsForm();
  const wanted = form !== null && isModelEngine(form.values.ocr_engine);
  const { Controls, failed } = useChunkedControls('ModelServerControls', wanted, load);
  if (!wanted) return null;
  if (failed) return <Alert type="error" showIcon role="alert" style={{ marginTop: 8 }} title={t('model_server_chunk_failed')} />;
  return Controls === null ? null : <Controls />;
}
