// The title bar's privacy management button. The drawer is a chunk of its own, fetched when the
// pointer or the focus reaches the button, or at the latest when it is first opened.
import SafetyOutlined from '@ant-design/icons/es/icons/SafetyOutlined';
import type { ComponentType } from 'react';
import { useTexts } from '../i18n/catalog';
import { useChunkFetch, useOpenedDrawer } from '../views/drawerChunk';
import OpenOnFirstUse from '../views/OpenOnFirstUse';
import { loadView } from '../views/viewLoader';
import type { PrivacyManagementDrawerProps } from './PrivacyManagementDrawer';

export type PrivacyDrawerModule = { default: ComponentType<PrivacyManagementDrawerProps> };

const loadPrivacyDrawer = () => loadView('PrivacyManagementDrawer') as unknown as Promise<PrivacyDrawerModule>;

function DrawerChunk({ open, close, fetchChunk }: { open: boolean; close(): void; fetchChunk(): Promise<PrivacyDrawerModule> }) {
  const { t } = useTexts();
  const { Drawer, failed } = useOpenedDrawer(open, close, fetchChunk);
  if (Drawer === null) return failed ? <span className="capture-problem" role="alert">{t('privacy_chunk_failed')}</span> : null;
  return <Drawer open={open} onClose={close} />;
}

export function PrivacyButton({ load = loadPrivacyDrawer }: { load?: () => Promise<PrivacyDrawerModule> }) {
  const { t } = useTexts();
  const fetchChunk = useChunkFetch(load);
  const prefetch = () => void fetchChunk().catch(() => {});
  return (
    <span className="privacy-button" style={{ display: 'contents' }} onPointerEnter={prefetch} onFocus={prefetch}>
      <OpenOnFirstUse icon={<SafetyOutlined aria-hidden="true" />} label={t('privacy_open')}>
        {(open, close) => <DrawerChunk open={open} close={close} fetchChunk={fetchChunk} />}
      </OpenOnFirstUse>
    </span>
  );
}
