// The drawer's transfers: files sent to chosen members (picked in the open dialog or dropped on
// the drawer), the progress of each send with pause, resume and cancel, and the files arriving.
// A drop anywhere on the drawer is taken here and goes no further: the window's own drop import
// never sees it. Dropped files the shell knows the paths of go by path; the others (a page's
// image, file data without a file) are streamed into the back end first.
import Button from 'antd/es/button';
import Flex from 'antd/es/flex';
import Progress from 'antd/es/progress';
import Typography from 'antd/es/typography';
import CloseOutlined from '@ant-design/icons/es/icons/CloseOutlined';
import SendOutlined from '@ant-design/icons/es/icons/SendOutlined';
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { formatBytes } from '../cleanup/logic';
import { useClient } from '../client/context';
import type { DescribedLanPath, LanIncomingFile, PeerInfo } from '../client/lan';
import { lanStatusErrorText } from '../client/errors';
import { useTexts, type TextKey } from '../i18n/catalog';
import { droppedFilesOf } from '../pathRefs/importFiles';
import InlineNotice, { noticeText, useNotice } from '../views/InlineNotice';
import { MAX_PENDING_DROPS } from './logic/drops';
import { chosenTargets, otherMembers, roomRunning, transferBoardOf } from './logic/progress';
import { TargetPicker, TransferRow } from './SendToDevices';
import type { LanSectionProps } from './sectionProps';
import './transfers.css';

const INCOMING_PHASE_TEXT: Readonly<Record<string, TextKey>> = {
  receiving: 'lan_transfers_incoming_receiving',
  paused: 'lan_transfers_incoming_paused',
  saving: 'lan_transfers_incoming_saving',
  failed: 'lan_transfers_incoming_failed',
};

const carriesFiles = (event: DragEvent) => event.dataTransfer !== null && Array.from(event.dataTransfer.types).includes('Files');

function IncomingRow({ file }: { file: LanIncomingFile }) {
  const texts = useTexts();
  const { t, tf } = texts;
  const phase = t(INCOMING_PHASE_TEXT[file.phase] ?? 'lan_transfers_incoming_other');
  const percent = file.size > 0 ? Math.min(100, Math.floor((file.bytes * 100) / file.size)) : 0;
  return (
    <li className="lan-transfer">
      <Flex vertical gap={2}>
        <Typography.Text strong ellipsis>{file.name}</Typography.Text>
        <Typography.Text type="secondary" ellipsis>{tf('lan_transfers_from', { name: file.peerName ?? file.peerId })}</Typography.Text>
        <Typography.Text type="secondary">
          {phase}
          {' · '}
          {tf('lan_transfers_bytes', { done: formatBytes(file.bytes), total: formatBytes(file.size) })}
        </Typography.Text>
        {file.error !== null ? <Typography.Text type="danger">{lanStatusErrorText(file.error, texts)}</Typography.Text> : null}
        <Progress percent={percent} size="small" status={file.error !== null ? 'exception' : undefined} aria-label={file.name} />
      </Flex>
    </li>
  );
}

// The files a send refused before it started, each with its reason.
function RefusedFiles({ refused, onClose }: { refused: readonly DescribedLanPath[]; onClose(): void }) {
  const texts = useTexts();
  const { t, tf } = texts;
  if (refused.length === 0) return null;
  return (
    <div className="lan-transfers-refused" role="alert">
      <Flex align="center" justify="space-between" gap={8}>
        <Typography.Text type="danger">{tf('lan_transfers_refused', { count: refused.length })}</Typography.Text>
        <Button size="small" type="text" icon={<CloseOutlined />} aria-label={t('notice_close')} title={t('notice_close')} onClick={onClose} />
      </Flex>
      <ul aria-label={t('lan_transfers_refused_list')}>
        {refused.map((file, i) => (
          <li key={`${i}:${file.id}`}>
            <Typography.Text strong>{file.name}</Typography.Text>
            {' · '}
            <Typography.Text type="secondary">{file.error !== null ? lanStatusErrorText(file.error, texts) : ''}</Typography.Text>
          </li>
        ))}
      </ul>
    </div>
  );
}

export default function TransfersSection({ status, compact }: LanSectionProps) {
  const client = useClient();
  const texts = useTexts();
  const { t } = texts;
  const board = transferBoardOf(client);
  const entries = useSyncExternalStore(board.subscribe, board.entries);
  const { notice, show, showError, closeNotice } = useNotice();
  const [unticked, setUnticked] = useState<ReadonlySet<string>>(() => new Set());
  const [refused, setRefused] = useState<readonly DescribedLanPath[]>([]);
  const [picking, setPicking] = useState(false);
  const [over, setOver] = useState(false);
  const section = useRef<HTMLElement | null>(null);

  const running = roomRunning(status);
  const members = otherMembers(status);
  const targets = chosenTargets(members, unticked);
  const localPeerId = status.localPeerId;
  const incoming = status.incomingFiles ?? [];

  // Describes the paths, sends each file that can go and lists the others.
  const sendPaths = async (peerId: string, paths: string[], to: PeerInfo[]) => {
    if (paths.length === 0) return;
    const described = await client.describeLanPaths(paths);
    for (const file of described) if (file.error === null) board.sendPath(peerId, file.id, file.name, file.size, to);
    setRefused(described.filter((file) => file.error !== null));
  };

  // Whether a send can start now; otherwise says why.
  const ready = (): { peerId: string; to: PeerInfo[] } | null => {
    if (!running || localPeerId === null) {
      show('error', noticeText('lan_transfers_drop_no_room'));
      return null;
    }
    if (targets.length === 0) {
      show('error', noticeText(members.length === 0 ? 'lan_transfers_no_members' : 'lan_transfers_no_targets'));
      return null;
    }
    return { peerId: localPeerId, to: targets };
  };

  const pick = async () => {
    const send = ready();
    if (send === null) return;
    setPicking(true);
    try {
      await sendPaths(send.peerId, await client.choosePathsToOpen(t('lan_transfers_pick_dialog'), true), send.to);
    } catch (error) {
      showError(error);
    } finally {
      setPicking(false);
    }
  };

  const dropped = async (data: DataTransfer) => {
    const files = Array.from(data.files);
    if (files.length === 0) return;
    const send = ready();
    if (send === null) return;
    let paths: string[] | null = null;
    try {
      const { files: infos, uris } = droppedFilesOf(data);
      paths = await client.resolveDroppedFilePaths(infos, uris);
    } catch {
      // No native path for what was dropped: its bytes are streamed in instead.
    }
    if (paths !== null) {
      await sendPaths(send.peerId, paths, send.to).catch(showError);
      return;
    }
    const pending = board.pendingDrops();
    if (files.length + pending > MAX_PENDING_DROPS) {
      show('error', noticeText('lan_transfers_too_many_drops', { max: MAX_PENDING_DROPS, count: pending }));
      return;
    }
    for (const file of files) board.sendDropped(send.peerId, file, send.to);
  };

  // The drop listeners stay put while what they call changes with every render.
  const onDrop = useRef(dropped);
  onDrop.current = dropped;
  useEffect(() => {
    const own = section.current;
    const zone = own?.closest<HTMLElement>('.lan-drawer-body') ?? own;
    if (!zone) return undefined;
    // The whole drawer shows that it takes the drop, wherever it is scrolled to.
    const mark = (on: boolean) => {
      zone.classList.toggle('lan-transfers-dropping', on);
      setOver(on);
    };
    const onOver = (event: DragEvent) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      event.stopPropagation();
      if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
      mark(true);
    };
    const onLeave = (event: DragEvent) => {
      // Leaving for a child of the drawer is no leaving.
      if (!(event.relatedTarget instanceof Node) || !zone.contains(event.relatedTarget)) mark(false);
    };
    const onDropped = (event: DragEvent) => {
      mark(false);
      if (!carriesFiles(event) || event.dataTransfer === null) return;
      event.preventDefault();
      event.stopPropagation();
      void onDrop.current(event.dataTransfer);
    };
    zone.addEventListener('dragover', onOver);
    zone.addEventListener('dragleave', onLeave);
    zone.addEventListener('drop', onDropped);
    return () => {
      zone.removeEventListener('dragover', onOver);
      zone.removeEventListener('dragleave', onLeave);
      zone.removeEventListener('drop', onDropped);
      zone.classList.remove('lan-transfers-dropping');
    };
  }, []);

  return (
    <section ref={section} className={`lan-transfers${over ? ' lan-transfers-over' : ''}`} aria-labelledby="lan-transfers-title">
      <h3 id="lan-transfers-title" className="lan-section-title">{t('lan_transfers_title')}</h3>
      <InlineNotice notice={notice} onClose={closeNotice} />
      {over ? <div className="lan-transfers-drop" role="status">{t(running ? 'lan_transfers_drop_here' : 'lan_transfers_drop_no_room')}</div> : null}
      {running ? (
        <Flex vertical gap={compact ? 4 : 8}>
          <TargetPicker members={members} unticked={unticked} onChange={setUnticked} />
          <Flex align="center" gap={8} wrap>
            <Button size="small" icon={<SendOutlined />} loading={picking} disabled={targets.length === 0} onClick={() => void pick()}>
              {t('lan_transfers_pick_files')}
            </Button>
            {!compact ? <span className="lan-drawer-hint">{t('lan_transfers_drop_hint')}</span> : null}
          </Flex>
        </Flex>
      ) : (
        <span className="lan-drawer-hint">{t('lan_transfers_no_room')}</span>
      )}
      <RefusedFiles refused={refused} onClose={() => setRefused([])} />
      {entries.length > 0 ? (
        <>
          <h4 className="lan-transfers-subtitle">{t('lan_transfers_outgoing')}</h4>
          <Flex component="ul" vertical gap={6} className="lan-transfers-list" aria-label={t('lan_transfers_outgoing')}>
            {entries.map((entry) => (
              <li key={entry.requestId}>
                <TransferRow entry={entry} board={board} compact={compact} onError={(text) => show('error', text)} />
              </li>
            ))}
          </Flex>
        </>
      ) : null}
      {running || incoming.length > 0 ? (
        <>
          <h4 className="lan-transfers-subtitle">{t('lan_transfers_incoming')}</h4>
          {incoming.length > 0 ? (
            <Flex component="ul" vertical gap={6} className="lan-transfers-list" aria-label={t('lan_transfers_incoming')}>
              {incoming.map((file) => <IncomingRow key={`${file.peerId}:${file.sequence}`} file={file} />)}
            </Flex>
          ) : (
            <span className="lan-drawer-hint">{t('lan_transfers_incoming_empty')}</span>
          )}
        </>
      ) : null}
    </section>
  );
}
