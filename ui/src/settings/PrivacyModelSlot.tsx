// Where the privacy model's controls go in the privacy settings. Their chunk is fetched when the
// group is first shown and kept for later openings; a failed fetch is said and tried again the
// next time the group shows.
import { useEffect, useState, type ComponentType } from 'react';
import Alert from 'antd/es/alert';
import { useTexts } from '../i18n/catalog';
import { loadView } from '../views/viewLoader';
import { useSettingsForm } from './formContext';

export type PrivacyModelControlsModule = { default: ComponentType };

const loadControls = () => loadView('PrivacyModelControls') as unknown as Promise<PrivacyModelControlsModule>;
let fetched: Promise<PrivacyModelControlsModule> | null = null;

export default function PrivacyModelSlot({ load = loadControls }: { load?: () => Promise<PrivacyModelControlsModule> }) {
  const { t } = useTexts();
  const wanted = useSettingsForm() !== null;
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
  if (failed) return <Alert type="error" showIcon role="alert" style={{ marginTop: 8 }} title={t('privacy_model_chunk_failed')} />;
  return Controls === null ? <div className="privacy-model-loading" aria-busy="true">{t('privacy_model_reading')}</div> : <Controls />;
}
