// The title bar's entry to cleanup and export; the drawer is a chunk of its own (CleanupExport.tsx).
import ClearOutlined from '@ant-design/icons/es/icons/ClearOutlined';
import { useTexts } from '../i18n/catalog';
import type { IdlePrefetch } from '../views/idlePrefetch';
import OnDemandDrawerButton, { type OnDemandDrawerModule } from '../views/OnDemandDrawerButton';
import { fetchView, loadView } from '../views/viewLoader';

const loadCleanupExport = () => loadView('CleanupExportDrawer') as unknown as Promise<OnDemandDrawerModule>;
const fetchCleanupExport = () => fetchView('CleanupExportDrawer');

export function CleanupExportButton({ size = 'small', load = loadCleanupExport, fetch = fetchCleanupExport, prefetch }: {
  size?: 'small' | 'middle';
  load?: () => Promise<OnDemandDrawerModule>;
  fetch?: () => Promise<unknown>;
  prefetch?: IdlePrefetch;
}) {
  const { t } = useTexts();
  return (
    <OnDemandDrawerButton
      size={size}
      icon={<ClearOutlined aria-hidden="true" />}
      label={t('cleanup_export_open')}
      load={load}
      fetch={fetch}
      {...(prefetch !== undefined ? { prefetch } : {})}
    />
  );
}
