// Where the model server's controls go in the text recognition settings. Their chunk is fetched
// only once the form names a model engine, and kept for later openings; a failed fetch is said and
// tried again the next time the slot shows.
import { useEffect, useState, type ComponentType } from 'react';
import Alert from 'antd/es/alert';
import { isModelEngine } from '../client/modelOcr';
import { useTexts } from '../i18n/catalog';
import { loadView } from '../views/viewLoader';
import { useSettingsForm } from './formContext';

export type ModelServerControlsModule = { default: ComponentType };

const loadControls = () => loadView('ModelServerControls') as unknown as Promise<ModelServerControlsModule>;
let fetched: Promise<ModelServerControlsModule> | null = null;

export default function ModelServerSlot({ load = loadControls }: { load?: () => Promise<ModelServerControlsModule> }) {
  const { t } = useTexts();
  const form = useSettingsForm();
  const wanted = form !== null && isModelEngine(form.values.ocr_engine);
  const [Controls, setControls] = useState<ComponentType | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!wanted || Controls !== null) return undefined;
    let live = true;
    const shared = load === loadControls;
    const next = (shared ? fetched : null) ?? load();
    if (shared) fetched = next;
    setFailed(false);
    next.then((module) => {
      if (live) setControls(() => module.default);
    }, () => {
      if (shared && fetched === next) fetched = null;
      if (live) setFailed(true);
    });
    return () => {
      live = false;
    };
  }, [wanted, Controls, load]);
  if (!wanted) return null;
  if (failed) return <Alert type="error" showIcon role="alert" style={{ marginTop: 8 }} title={t('model_server_chunk_failed')} />;
  return Controls === null ? null : <Controls />;
}
