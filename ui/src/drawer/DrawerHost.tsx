// Gives the lists inside it a way to open a record, and shows the opened record in the drawer,
// whose chunk is fetched the first time a record is opened.
import { useCallback, useState, type ComponentType, type ReactNode } from 'react';
import InlineNotice, { noticeText, type NoticeModel } from '../views/InlineNotice';
import { loadView } from '../views/viewLoader';
import type { FullscreenDrawerProps } from './FullscreenDrawer';
import { RecordOpenerContext, type OpenRecordRequest } from '../records/opener';
// The drawer's styles come with the window's, so the on-demand chunk brings no stylesheet.
import './drawer.css';
import '../annotation/annotation.css';

export type DrawerModule = { default: ComponentType<FullscreenDrawerProps> };

const loadDrawer = () => loadView('FullscreenDrawer') as unknown as Promise<DrawerModule>;

export default function DrawerHost({ children, load = loadDrawer }: { children: ReactNode; load?: () => Promise<DrawerModule> }) {
  const [Drawer, setDrawer] = useState<ComponentType<FullscreenDrawerProps> | null>(null);
  const [request, setRequest] = useState<OpenRecordRequest | null>(null);
  const [open, setOpen] = useState(false);
  // Every opening starts a fresh drawer, never the place an earlier one was left at.
  const [opening, setOpening] = useState(0);
  const [notice, setNotice] = useState<NoticeModel | null>(null);

  const openRecord = useCallback((next: OpenRecordRequest) => {
    if (next.index < 0 || next.index >= next.records.length) return;
    setRequest(next);
    setOpening((n) => n + 1);
    setOpen(true);
    if (Drawer !== null) return;
    load().then((module) => setDrawer(() => module.default), () => {
      setOpen(false);
      setNotice({ serial: Date.now(), tone: 'error', text: noticeText('view_load_failed') });
    });
  }, [Drawer, load]);
  const close = useCallback(() => setOpen(false), []);

  return (
    <RecordOpenerContext.Provider value={openRecord}>
      {notice ? <InlineNotice notice={notice} onClose={() => setNotice(null)} /> : null}
      {children}
      {Drawer !== null && request !== null ? (
        <Drawer
          key={opening}
          kind={request.kind}
          records={request.records}
          index={request.index}
          open={open}
          onClose={close}
          {...(request.onIndexChange ? { onIndexChange: request.onIndexChange } : {})}
          {...(request.onDelete ? { onDelete: request.onDelete } : {})}
          {...(request.onRecordChanged ? { onRecordChanged: request.onRecordChanged } : {})}
          {...(request.annotate ? { startAnnotating: true } : {})}
        />
      ) : null}
    </RecordOpenerContext.Provider>
  );
}
