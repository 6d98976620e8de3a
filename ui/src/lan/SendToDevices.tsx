// "Send to devices" in a record's more actions: shown while a room runs; the person picks the
// members to send to, and the record goes with a fresh request id. Also the pieces the drawer's
// transfers share with it: the members to tick and one transfer's row. No style sheet of its own:
// it is drawn in the record drawer too, where the LAN drawer's styles are not loaded.
import Button from 'antd/es/button';
import Flex from 'antd/es/flex';
import Modal from 'antd/es/modal';
import Progress from 'antd/es/progress';
import Typography from 'antd/es/typography';
import CloseOutlined from '@ant-design/icons/es/icons/CloseOutlined';
import { useEffect, useState, useSyncExternalStore } from 'react';
import { formatBytes } from '../cleanup/logic';
import { useClient } from '../client/context';
import { errorDetail, lanStatusErrorText } from '../client/errors';
import type { LanSyncStatus, LanTransferRecordKind, PeerInfo } from '../client/lan';
import type { RecordKind } from '../client/types';
import { useTexts, type TextKey, type Texts } from '../i18n/catalog';
import InlineNotice, { noticeText, useNotice, type NoticeText } from '../views/InlineNotice';
import { DropReadFailed } from './logic/drops';
import MemberPicker from './MemberPicker';
import {
  chosenTargets,
  controllable,
  otherMembers,
  roomRunning,
  transferBoardOf,
  transferOutcome,
  transferTotals,
  type TransferBoard,
  type TransferEntry,
} from './logic/progress';

// The record to send as the more-actions menu knows it.
export interface SendableRecord {
  kind: RecordKind;
  id: string;
  // Its list text or file name, shown in the dialog.
  title: string;
}

export interface SendToDevicesProps {
  record: SendableRecord;
  // The dialog shows while true.
  open: boolean;
  onClose(): void;
  // The result of the send, for the record drawer to show.
  onDone(text: NoticeText, tone: 'info' | 'error'): void;
  // The LAN status the menu read (`useLanRoomStatus`); null while unknown.
  status?: LanSyncStatus | null;
}

// The members to send to, each ticked unless the person unticked it (the drawer's transfers use
// it too).
export function TargetPicker({ members, unticked, onChange, disabled = false }: {
  members: readonly PeerInfo[];
  unticked: ReadonlySet<string>;
  onChange(unticked: ReadonlySet<string>): void;
  disabled?: boolean;
}) {
  return <MemberPicker peers={members} excluded={unticked} onChange={onChange} disabled={disabled} />;
}

const STAGE_TEXT: Readonly<Record<string, TextKey>> = {
  preparing: 'lan_transfers_stage_preparing',
  uploading: 'lan_transfers_stage_uploading',
  delivering: 'lan_transfers_stage_delivering',
};

// A failure as the detail of a sentence: a dropped file that could not be read, a command's
// failure, or a code the progress carries.
export function transferErrorText(error: unknown, texts: Texts): string {
  if (error instanceof DropReadFailed) return texts.tf('lan_transfers_read_failed', { name: error.fileName });
  if (typeof error === 'string') return lanStatusErrorText(error, texts);
  return errorDetail(error, texts);
}

// The line under the name: the stage with its bytes, or how it ended.
function statusLine(entry: TransferEntry, texts: Texts): { text: string; percent: number | null; failed: boolean } {
  const { t, tf } = texts;
  const outcome = transferOutcome(entry);
  if (outcome === 'failed') {
    const error = entry.progress?.error ?? entry.error;
    return { text: tf('lan_transfers_outcome_failed', { error: transferErrorText(error, texts) }), percent: null, failed: true };
  }
  if (outcome !== null) return { text: t(`lan_transfers_outcome_${outcome}`), percent: outcome === 'delivered' ? 100 : null, failed: false };
  const size = entry.size ?? 0;
  if (entry.step === 'streaming') {
    const percent = size > 0 ? Math.floor((entry.streamed * 100) / size) : 0;
    const bytes = tf('lan_transfers_bytes', { done: formatBytes(entry.streamed), total: formatBytes(size) });
    return { text: `${t('lan_transfers_stage_streaming')} · ${bytes}`, percent, failed: false };
  }
  if (entry.progress === null) return { text: t('lan_transfers_stage_waiting'), percent: 0, failed: false };
  const totals = transferTotals(entry.progress);
  const stage = entry.progress.paused ? t('lan_transfers_stage_paused') : t(STAGE_TEXT[totals.stage] ?? 'lan_transfers_stage_preparing');
  const bytes = tf('lan_transfers_bytes', { done: formatBytes(totals.done), total: formatBytes(totals.total) });
  return { text: `${stage} · ${bytes}`, percent: totals.percent, failed: false };
}

// One transfer: its name, whom it goes to, its stage or end, each target's share, and its controls.
export function TransferRow({ entry, board, onError, compact = false }: {
  entry: TransferEntry;
  board: TransferBoard;
  // A pause, resume or cancel that was refused, worded when shown.
  onError(text: NoticeText): void;
  compact?: boolean;
}) {
  const texts = useTexts();
  const { t, tf } = texts;
  const line = statusLine(entry, texts);
  const progress = entry.progress;
  const paused = progress?.paused === true;
  const canControl = controllable(entry);
  const nameOf = (id: string) => entry.targets.find((p) => p.id === id)?.name ?? id;
  const control = (action: () => Promise<void>) => {
    action().catch((error: unknown) => onError(noticeText('lan_transfers_control_failed', { error: (shown) => transferErrorText(error, shown) })));
  };
  const receipts = progress !== null && progress.receipts.length > 0 && !compact ? progress.receipts : [];
  const size = progress?.size ?? entry.size ?? 0;
  return (
    <Flex vertical gap={2} className="lan-transfer" data-request={entry.requestId}>
      <Flex align="center" gap={8} justify="space-between">
        <Typography.Text strong ellipsis style={{ minWidth: 0 }}>{progress?.name || entry.name}</Typography.Text>
        <Flex gap={4} style={{ flex: 'none' }}>
          {canControl && progress !== null ? (
            <Button size="small" disabled={entry.busy} onClick={() => control(() => board.pause(entry.requestId, !paused))}>
              {t(paused ? 'lan_transfers_resume' : 'lan_transfers_pause')}
            </Button>
          ) : null}
          {entry.step !== 'done' ? (
            <Button size="small" danger disabled={entry.busy || (entry.step !== 'streaming' && !canControl)}
              onClick={() => control(() => board.cancel(entry.requestId))}>
              {t('lan_transfers_cancel')}
            </Button>
          ) : (
            <Button size="small" type="text" icon={<CloseOutlined />} aria-label={t('lan_transfers_dismiss')}
              title={t('lan_transfers_dismiss')} onClick={() => board.dismiss(entry.requestId)} />
          )}
        </Flex>
      </Flex>
      <Typography.Text type="secondary" ellipsis>
        {tf('lan_transfers_to', { names: entry.targets.map((p) => p.name).join(', ') })}
      </Typography.Text>
      <Typography.Text type={line.failed ? 'danger' : 'secondary'} role={line.failed ? 'alert' : undefined}>{line.text}</Typography.Text>
      {line.percent !== null ? <Progress percent={line.percent} size="small" status={paused ? 'normal' : undefined} aria-label={progress?.name || entry.name} /> : null}
      {receipts.length > 1 || (receipts.length === 1 && receipts[0]!.error !== null) ? (
        <ul className="lan-transfer-receipts" style={{ margin: 0, paddingInlineStart: 16 }}>
          {receipts.map((r) => (
            <li key={r.peerId}>
              <Typography.Text type={r.error !== null && !r.complete ? 'danger' : 'secondary'}>
                {nameOf(r.peerId)}
                {' · '}
                {r.complete
                  ? t('lan_transfers_target_done')
                  : r.error !== null
                    ? tf('lan_transfers_target_failed', { error: lanStatusErrorText(r.error, texts) })
                    : tf('lan_transfers_bytes', { done: formatBytes(Math.min(r.bytes, size)), total: formatBytes(size) })}
              </Typography.Text>
            </li>
          ))}
        </ul>
      ) : null}
      {progress !== null && progress.receipts.length > 1 ? (
        <Typography.Text type="secondary">
          {tf('lan_transfers_targets_done', { done: transferTotals(progress).targetsDone, count: progress.receipts.length })}
        </Typography.Text>
      ) : null}
    </Flex>
  );
}

const TRANSFER_KIND: Readonly<Record<RecordKind, LanTransferRecordKind>> = { ocr: 'ocr', paste: 'paste', path_ref: 'path' };
// What a record without a text of its own is called in the list of transfers.
const UNTITLED: Readonly<Record<RecordKind, TextKey>> = { ocr: 'lan_transfers_untitled_ocr', paste: 'lan_transfers_untitled_paste', path_ref: 'lan_transfers_untitled_path_ref' };

// The first line of a record's text, short enough for a dialog.
function shortTitle(text: string): string {
  const line = text.trim().split(/\r?\n/, 1)[0] ?? '';
  return line.length > 60 ? `${line.slice(0, 59)}…` : line;
}

export default function SendToDevices({ record, open, onClose, onDone, status = null }: SendToDevicesProps) {
  const client = useClient();
  const { t } = useTexts();
  const board = transferBoardOf(client);
  const entries = useSyncExternalStore(board.subscribe, board.entries);
  const [unticked, setUnticked] = useState<ReadonlySet<string>>(() => new Set());
  const [requestId, setRequestId] = useState<string | null>(null);
  const { notice, show, closeNotice } = useNotice();
  useEffect(() => {
    if (!open) setRequestId(null);
  }, [open]);
  const running = status !== null && roomRunning(status);
  const members = status !== null ? otherMembers(status) : [];
  const targets = chosenTargets(members, unticked);
  const entry = requestId === null ? undefined : entries.find((e) => e.requestId === requestId);
  const title = shortTitle(record.title);

  const send = () => {
    if (status === null || !running || status.localPeerId === null) {
      onDone(noticeText('lan_transfers_send_room_gone'), 'error');
      return;
    }
    if (targets.length === 0) return;
    const id = board.sendRecord(status.localPeerId, { kind: TRANSFER_KIND[record.kind], id: record.id, group: null }, title || t(UNTITLED[record.kind]), targets);
    setRequestId(id);
    onDone(noticeText('lan_transfers_send_started', { count: targets.length }), 'info');
  };

  const footer = requestId === null
    ? [
      <Button key="close" onClick={onClose}>{t('lan_transfers_send_close')}</Button>,
      <Button key="send" type="primary" disabled={!running || targets.length === 0} onClick={send}>{t('lan_transfers_send')}</Button>,
    ]
    : [<Button key="close" type="primary" onClick={onClose}>{t('lan_transfers_send_close')}</Button>];

  return (
    <Modal open={open} title={t('lan_transfers_send_to_devices')} onCancel={onClose} footer={footer} destroyOnHidden>
      <Flex vertical gap={12}>
        {title !== '' ? <Typography.Text strong ellipsis>{title}</Typography.Text> : null}
        {!running ? <Typography.Text type="secondary">{t('lan_transfers_send_room_gone')}</Typography.Text> : null}
        {running && requestId === null ? <TargetPicker members={members} unticked={unticked} onChange={setUnticked} /> : null}
        {running && requestId === null && members.length > 0 && targets.length === 0 ? (
          <Typography.Text type="warning">{t('lan_transfers_no_targets')}</Typography.Text>
        ) : null}
        <InlineNotice notice={notice} onClose={closeNotice} />
        {entry !== undefined ? <TransferRow entry={entry} board={board} onError={(text) => show('error', text)} /> : null}
      </Flex>
    </Modal>
  );
}
