// The title bar's LAN sync button. Its icon and label say whether this device runs no room, hosts
// one or is connected to one: one cheap status read when the window starts, then the
// "lan-sync-status" events and the drawer's own reads. The drawer is a chunk of its own, fetched
// the first time it is opened.
import theme from 'antd/es/theme';
import ClusterOutlined from '@ant-design/icons/es/icons/ClusterOutlined';
import LinkOutlined from '@ant-design/icons/es/icons/LinkOutlined';
import WifiOutlined from '@ant-design/icons/es/icons/WifiOutlined';
import { useEffect, useState, type ComponentType } from 'react';
import type { LanSyncStatus } from '../client/lan';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useChunkFetch, useOpenedDrawer } from '../views/drawerChunk';
import OpenOnFirstUse from '../views/OpenOnFirstUse';
import { loadView } from '../views/viewLoader';
import { onLanSyncDrawerOpen } from './opener';
import { useLanRoomStatus } from './roomStatus';
import type { LanSyncDrawerProps } from './LanSyncDrawer';

export type LanSyncDrawerModule = { default: ComponentType<LanSyncDrawerProps> };

export type LanRoomState = 'stopped' | 'hosting' | 'connected';

// The room state a status shows; anything unknown reads as no room.
export function roomStateOf(status: Pick<LanSyncStatus, 'state'> | null | undefined): LanRoomState {
  const state = status?.state;
  return state === 'hosting' || state === 'connected' ? state : 'stopped';
}

const LABELS: Readonly<Record<LanRoomState, TextKey>> = {
  stopped: 'lan_frame_button_stopped',
  hosting: 'lan_frame_button_hosting',
  connected: 'lan_frame_button_connected',
};

const loadLanSyncDrawer = () => loadView('LanSyncDrawer') as unknown as Promise<LanSyncDrawerModule>;

function StateIcon({ state }: { state: LanRoomState }) {
  const { token } = theme.useToken();
  const common = { 'aria-hidden': true, 'data-lan-state': state } as const;
  if (state === 'hosting') return <ClusterOutlined {...common} style={{ color: token.colorPrimary }} />;
  if (state === 'connected') return <LinkOutlined {...common} style={{ color: token.colorSuccess }} />;
  return <WifiOutlined {...common} />;
}

interface DrawerChunkProps {
  open: boolean;
  close(): void;
  fetchChunk(): Promise<LanSyncDrawerModule>;
  onStatus(status: LanSyncStatus): void;
}

// Shows the drawer once its chunk is here, fetching it when first opened (again on the next
// opening after a failed fetch).
function DrawerChunk({ open, close, fetchChunk, onStatus }: DrawerChunkProps) {
  const { t } = useTexts();
  const { Drawer, failed } = useOpenedDrawer(open, close, fetchChunk);
  if (Drawer === null) return failed ? <span className="capture-problem" role="alert">{t('view_load_failed')}</span> : null;
  return <Drawer open={open} onClose={close} onStatus={onStatus} />;
}

export function LanSyncButton({ load = loadLanSyncDrawer }: { load?: () => Promise<LanSyncDrawerModule> }) {
  const { t } = useTexts();
  // The icon stays at "no room" while the status is unknown; the drawer shows why it cannot be read.
  const { status, take } = useLanRoomStatus();
  const state = roomStateOf(status);
  const [openRequest, setOpenRequest] = useState<number | undefined>(undefined);

  useEffect(() => onLanSyncDrawerOpen(() => setOpenRequest((n) => (n ?? 0) + 1)), []);

  const fetchChunk = useChunkFetch(load);
  // The pointer or the focus on the button starts the fetch, so a press finds the chunk here.
  const prefetch = () => void fetchChunk().catch(() => {});

  return (
    <span className="lan-sync-button" style={{ display: 'contents' }} onPointerEnter={prefetch} onFocus={prefetch}>
      <OpenOnFirstUse icon={<StateIcon state={state} />} label={t(LABELS[state])} {...(openRequest !== undefined ? { openRequest } : {})}>
        {(open, close) => <DrawerChunk open={open} close={close} fetchChunk={fetchChunk} onStatus={take} />}
      </OpenOnFirstUse>
    </span>
  );
}
