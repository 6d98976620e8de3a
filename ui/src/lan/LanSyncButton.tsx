// The title bar's LAN sync button. Its icon and label say whether this device runs no room, hosts
// one or is connected to one: one cheap status read when the window starts, then the
// "lan-sync-status" events and the drawer's own reads. The drawer is a chunk of its own, fetched
// the first time it is opened.
import theme from 'antd/es/theme';
import ClusterOutlined from '@ant-design/icons/es/icons/ClusterOutlined';
import LinkOutlined from '@ant-design/icons/es/icons/LinkOutlined';
import WifiOutlined from '@ant-design/icons/es/icons/WifiOutlined';
import { useCallback, useEffect, useRef, useState, type ComponentType } from 'react';
import { useClient } from '../client/context';
import type { LanSyncStatus } from '../client/lan';
import { useTexts, type TextKey } from '../i18n/catalog';
import OpenOnFirstUse from '../views/OpenOnFirstUse';
import { loadView } from '../views/viewLoader';
import { onLanSyncDrawerOpen } from './opener';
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
  load(): Promise<LanSyncDrawerModule>;
  onStatus(status: LanSyncStatus): void;
}

// Fetches the drawer's chunk when first opened (again on the next opening after a failed fetch)
// and shows the drawer once it is here.
function DrawerChunk({ open, close, load, onStatus }: DrawerChunkProps) {
  const { t } = useTexts();
  const [Drawer, setDrawer] = useState<ComponentType<LanSyncDrawerProps> | null>(null);
  const [failed, setFailed] = useState(false);
  const loading = useRef(false);
  useEffect(() => {
    if (!open || Drawer !== null || loading.current) return;
    loading.current = true;
    setFailed(false);
    load().then(
      (module) => setDrawer(() => module.default),
      () => {
        setFailed(true);
        close();
      },
    ).finally(() => {
      loading.current = false;
    });
  }, [open, Drawer, load, close]);
  if (Drawer === null) return failed ? <span className="capture-problem" role="alert">{t('view_load_failed')}</span> : null;
  return <Drawer open={open} onClose={close} onStatus={onStatus} />;
}

export function LanSyncButton({ load = loadLanSyncDrawer }: { load?: () => Promise<LanSyncDrawerModule> }) {
  const client = useClient();
  const { t } = useTexts();
  const [state, setState] = useState<LanRoomState>('stopped');
  const [openRequest, setOpenRequest] = useState<number | undefined>(undefined);
  // Once an event or the drawer told the state, the start-up read's answer is older news.
  const told = useRef(false);
  const take = useCallback((status: LanSyncStatus) => {
    told.current = true;
    setState(roomStateOf(status));
  }, []);

  useEffect(() => {
    const off = client.events.on('lan-sync-status', take);
    let live = true;
    client.getLanSyncStatus().then(
      (status) => {
        if (live && !told.current) setState(roomStateOf(status));
      },
      // The icon stays at "no room"; the drawer shows why the status cannot be read.
      () => {},
    );
    return () => {
      live = false;
      off();
    };
  }, [client, take]);

  useEffect(() => onLanSyncDrawerOpen(() => setOpenRequest((n) => (n ?? 0) + 1)), []);

  return (
    <OpenOnFirstUse icon={<StateIcon state={state} />} label={t(LABELS[state])} {...(openRequest !== undefined ? { openRequest } : {})}>
      {(open, close) => <DrawerChunk open={open} close={close} load={load} onStatus={take} />}
    </OpenOnFirstUse>
  );
}
