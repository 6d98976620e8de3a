// The title bar's AI operation history button, with the number of AI changes waiting to be
// confirmed on its badge: read when the window starts and again on each AI change of the library
// or of its history. The drawer is a chunk of its own, fetched when the pointer or the focus
// reaches the button, or at the latest when it is first opened.
import Badge from 'antd/es/badge';
import HistoryOutlined from '@ant-design/icons/es/icons/HistoryOutlined';
import { useCallback, useEffect, useRef, useState, type ComponentType } from 'react';
import { useClient } from '../client/context';
import { useTexts } from '../i18n/catalog';
import { useChunkFetch, useOpenedDrawer } from '../views/drawerChunk';
import OpenOnFirstUse from '../views/OpenOnFirstUse';
import { loadView } from '../views/viewLoader';
import type { AiHistoryDrawerProps } from './AiHistoryDrawer';

export type AiHistoryDrawerModule = { default: ComponentType<AiHistoryDrawerProps> };

const loadAiHistoryDrawer = () => loadView('AiHistoryDrawer') as unknown as Promise<AiHistoryDrawerModule>;

function DrawerChunk({ open, close, fetchChunk, onPending }: { open: boolean; close(): void; fetchChunk(): Promise<AiHistoryDrawerModule>; onPending(count: number): void }) {
  const { t } = useTexts();
  const { Drawer, failed } = useOpenedDrawer(open, close, fetchChunk);
  if (Drawer === null) return failed ? <span className="capture-problem" role="alert">{t('ai_history_chunk_failed')}</span> : null;
  return <Drawer open={open} onClose={close} onPending={onPending} />;
}

// The pending count, re-read on both events; the newest read wins.
function usePendingCount(): [number, (count: number) => void] {
  const client = useClient();
  const [count, setCount] = useState(0);
  const reads = useRef(0);
  const take = useCallback((next: number) => {
    reads.current += 1;
    setCount(next);
  }, []);
  useEffect(() => {
    let live = true;
    const read = () => {
      reads.current += 1;
      const serial = reads.current;
      client.listAiOperationHistory({ limit: 1 }).then(
        (page) => {
          if (live && serial === reads.current) setCount(page.pendingCount);
        },
        // Without an answer the badge keeps what it showed; the drawer tells why the list fails.
        () => {},
      );
    };
    read();
    const offHistory = client.events.on('ai-operation-history-changed', read);
    const offWorkspace = client.events.on('ai-workspace-changed', read);
    return () => {
      live = false;
      offHistory();
      offWorkspace();
    };
  }, [client]);
  return [count, take];
}

export function AiHistoryButton({ load = loadAiHistoryDrawer }: { load?: () => Promise<AiHistoryDrawerModule> }) {
  const { t, tf } = useTexts();
  const fetchChunk = useChunkFetch(load);
  const prefetch = () => void fetchChunk().catch(() => {});
  const [pending, takePending] = usePendingCount();
  const label = pending > 0 ? tf('ai_history_open_pending', { count: pending }) : t('ai_history_open');
  return (
    <span className="ai-history-button" data-pending={pending} style={{ display: 'contents' }} onPointerEnter={prefetch} onFocus={prefetch}>
      <OpenOnFirstUse icon={<Badge count={pending} size="small" overflowCount={99}><HistoryOutlined aria-hidden="true" /></Badge>} label={label}>
        {(open, close) => <DrawerChunk open={open} close={close} fetchChunk={fetchChunk} onPending={takePending} />}
      </OpenOnFirstUse>
    </span>
  );
}
