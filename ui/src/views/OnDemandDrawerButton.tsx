// A title-bar button whose drawer is a chunk of its own: fetched (`fetch`, not run) once the window
// is idle after its first rows, run (`load`) when the button is first pressed, and drawn once it
// has come. A
// failed fetch closes it again and says so; the next press tries again.
import { useEffect, type ReactNode } from 'react';
import { useTexts } from '../i18n/catalog';
import { useChunkFetch, useOpenedDrawer, type DrawerModule } from './drawerChunk';
import { windowPrefetch, type IdlePrefetch } from './idlePrefetch';
import OpenOnFirstUse from './OpenOnFirstUse';

export interface OnDemandDrawerProps {
  open: boolean;
  onClose(): void;
}

export type OnDemandDrawerModule = DrawerModule<OnDemandDrawerProps>;

export interface OnDemandDrawerButtonProps {
  icon: ReactNode;
  label: string;
  size?: 'small' | 'middle';
  // Each new value opens it as a click would.
  openRequest?: number;
  load(): Promise<OnDemandDrawerModule>;
  // The drawer's chunks fetched without running them, by the idle queue; nothing is fetched ahead
  // without it.
  fetch?: () => Promise<unknown>;
  prefetch?: IdlePrefetch;
}

function OpenedDrawer({ open, close, fetchChunk }: { open: boolean; close(): void; fetchChunk(): Promise<OnDemandDrawerModule> }) {
  const { t } = useTexts();
  const { Drawer, failed } = useOpenedDrawer(open, close, fetchChunk);
  if (Drawer === null) return failed ? <span className="capture-problem" role="alert">{t('view_load_failed')}</span> : null;
  return <Drawer open={open} onClose={close} />;
}

export default function OnDemandDrawerButton({ icon, label, size = 'small', openRequest, load, fetch, prefetch = windowPrefetch() }: OnDemandDrawerButtonProps) {
  const fetchChunk = useChunkFetch(load);
  useEffect(() => (fetch === undefined ? undefined : prefetch.add(() => fetch().catch(() => {}))), [prefetch, fetch]);
  return (
    <OpenOnFirstUse size={size} icon={icon} label={label} {...(openRequest !== undefined ? { openRequest } : {})}>
      {(open, close) => <OpenedDrawer open={open} close={close} fetchChunk={fetchChunk} />}
    </OpenOnFirstUse>
  );
}
