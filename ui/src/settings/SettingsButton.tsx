// The gear of the window frame. The dialog is a chunk of its own, fetched (`fetch`, not run) once
// the window is idle after its first rows, and run when the gear is first pressed (`load`); a
// `request` opens it at its group. Each opening reads the stored record before the dialog is drawn, so the dialog is drawn
// once with its settings rather than empty first and again when they come.
import SettingOutlined from '@ant-design/icons/es/icons/SettingOutlined';
import { useCallback, useEffect, useRef, useState, type ComponentType } from 'react';
import { useClient } from '../client/context';
import type { AppSettings } from '../client/types';
import { useTexts } from '../i18n/catalog';
import OpenOnFirstUse from '../views/OpenOnFirstUse';
import { windowPrefetch, type IdlePrefetch } from '../views/idlePrefetch';
import { fetchView, loadView } from '../views/viewLoader';
import type { SettingsDialogProps } from './SettingsDialog';
import type { SettingsRequest } from './SettingsPopover';

export type SettingsDialogModule = { default: ComponentType<SettingsDialogProps> };

const loadSettingsDialog = () => loadView('SettingsDialog') as unknown as Promise<SettingsDialogModule>;
const fetchSettingsDialog = () => fetchView('SettingsDialog');

export interface SettingsButtonProps {
  size?: 'small' | 'middle';
  request?: SettingsRequest | null;
  load?: () => Promise<SettingsDialogModule>;
  // The dialog's chunks fetched without running them, by the idle queue.
  fetch?: () => Promise<unknown>;
  prefetch?: IdlePrefetch;
}

export function SettingsButton({ size = 'small', request = null, load = loadSettingsDialog, fetch = fetchSettingsDialog, prefetch = windowPrefetch() }: SettingsButtonProps) {
  const { t } = useTexts();
  const client = useClient();
  const [Dialog, setDialog] = useState<ComponentType<SettingsDialogProps> | null>(null);
  const [failed, setFailed] = useState(false);
  const loading = useRef<Promise<SettingsDialogModule> | null>(null);
  const fetchChunk = useCallback(() => {
    if (loading.current === null) {
      const next = load();
      loading.current = next;
      next.then((module) => {
        setFailed(false);
        setDialog(() => module.default);
      }, () => {
        // A failed fetch is tried again with the next press.
        loading.current = null;
      });
    }
    return loading.current;
  }, [load]);
  // Run, the dialog's chunks (every group's sections, their pickers) would hold their code and
  // tables in the window from its start, opened or not: the idle queue only fetches them.
  useEffect(() => prefetch.add(() => fetch().catch(() => {})), [prefetch, fetch]);

  const record = useRef<AppSettings | null>(null);
  const beforeOpen = useCallback(() => {
    record.current = null;
    const read = client.loadSettings().then((value) => {
      record.current = value;
    });
    const chunk = fetchChunk().then(() => {}, () => setFailed(true));
    return Promise.all([read, chunk]);
  }, [client, fetchChunk]);

  return (
    <>
      <OpenOnFirstUse size={size} icon={<SettingOutlined aria-hidden="true" />} label={t('settings_open')} beforeOpen={beforeOpen} {...(request !== null ? { openRequest: request.serial } : {})}>
        {(open, close, requested) => (Dialog !== null
          ? <Dialog open={open} onClose={close} request={requested ? request : null} record={record.current} />
          : null)}
      </OpenOnFirstUse>
      {failed ? <span className="capture-problem" role="alert">{t('view_load_failed')}</span> : null}
    </>
  );
}
