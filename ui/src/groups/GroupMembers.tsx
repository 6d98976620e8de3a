// One group's members in member order: each can be opened in the record drawer or taken out of the
// group. Image groups answer whole image records; snippet and file groups answer their members'
// files, and their records are read through the content lookup so the drawer can show them.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Modal from 'antd/es/modal';
import Spin from 'antd/es/spin';
import Typography from 'antd/es/typography';
import theme from 'antd/es/theme';
import dayjs from 'dayjs';
import { useCallback, useEffect, useState } from 'react';
import { useClient } from '../client/context';
import type { Client } from '../client/client';
import type { GroupMemberRecord, GroupMutationResult, GroupSummary } from '../client/groups';
import type { RecordKind } from '../client/types';
import { useRecordOpener } from '../records/opener';
import { rowModel, type ListRecord } from '../records/sources';
import { useTexts } from '../i18n/catalog';
import { errorText, type NoticeTone } from '../tags/TagPicker';
import { noticeText, type NoticeText } from '../views/noticeText';
import { mutateGroup } from './commands';
import { memberLine, type GroupMemberRow } from './logic';

// The members of a group with, where it could be read, the record the drawer shows.
export async function loadGroupMembers(client: Client, kind: RecordKind, groupId: string): Promise<GroupMemberRow[]> {
  if (kind === 'ocr') {
    const records = await client.getImageGroupRecords(groupId);
    return records.map((record) => ({ id: record.id, record }));
  }
  const members: GroupMemberRecord[] = await client.getRecordGroupRecords(kind, groupId);
  if (members.length === 0) return [];
  // The lookup leaves out records it cannot read; those members are listed without opening.
  const items = await client.getContentRecords(members.map((m) => ({ kind, id: m.id })), true);
  const byId = new Map(items.map((item) => [item.reference.id, item.record as ListRecord]));
  return members.map((member) => {
    const record = byId.get(member.id);
    return record !== undefined ? { id: member.id, member, record } : { id: member.id, member };
  });
}

export interface GroupMembersProps {
  kind: RecordKind;
  // The group shown; null keeps the dialog closed.
  group: GroupSummary | null;
  onClose(): void;
  // The groups as a removal left them.
  onChanged?(result: GroupMutationResult): void;
  onNotice?(tone: NoticeTone, text: NoticeText): void;
}

export default function GroupMembers({ kind, group, onClose, onChanged, onNotice }: GroupMembersProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const { token } = theme.useToken();
  const openRecord = useRecordOpener();
  const [rows, setRows] = useState<GroupMemberRow[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busyId, setBusyId] = useState<string | null>(null);
  const [current, setCurrent] = useState<GroupSummary | null>(group);
  const groupId = group?.id ?? null;

  const load = useCallback((id: string) => {
    setFailure(null);
    loadGroupMembers(client, kind, id).then(setRows, (error: unknown) => {
      setRows([]);
      setFailure(errorText(error, texts));
    });
  }, [client, kind, texts]);

  useEffect(() => {
    setRows(null);
    setCurrent(group);
    if (groupId !== null) load(groupId);
    // Read again only when another group is opened.
  }, [groupId, load]);

  const remove = (recordId: string) => {
    if (current === null || busyId !== null) return;
    setBusyId(recordId);
    setFailure(null);
    mutateGroup(client, kind, { action: 'remove', groupId: current.id, recordId }).then((result) => {
      onChanged?.(result);
      onNotice?.('info', noticeText('groups_removed', { count: 1 }));
      const still = result.groups.find((g) => g.id === current.id);
      if (still === undefined) {
        onClose();
        return;
      }
      setCurrent(still);
      load(still.id);
    }, (error: unknown) => setFailure(errorText(error, texts))).finally(() => setBusyId(null));
  };

  const openable = (rows ?? []).filter((row) => row.record !== undefined);
  const open = (row: GroupMemberRow) => {
    if (openRecord === null || row.record === undefined) return;
    const records = openable.map((r) => r.record!);
    onClose();
    openRecord({ kind, records, index: records.indexOf(row.record) });
  };

  return (
    <Modal
      open={group !== null}
      title={current === null ? '' : tf('group_members_title', { name: current.name, count: current.recordIds.length })}
      footer={<Button onClick={onClose}>{t('group_members_close')}</Button>}
      onCancel={onClose}
      destroyOnHidden
      width={640}
    >
      {failure !== null ? <Alert type="error" showIcon title={failure} style={{ marginBottom: token.marginXS }} /> : null}
      {rows === null ? <Spin /> : (
        <ul className="group-members" aria-label={t('group_members_list')}>
          {rows.map((row) => {
            const line = row.record !== undefined ? rowModel(kind, row.record) : null;
            const { text, detail } = memberLine(line, row.member);
            return (
              <li key={row.id} className="group-member" data-record-id={row.id}>
                <div className="group-member-text">
                  <Typography.Text ellipsis={{ tooltip: text }}>{text === '' ? t('group_member_no_text') : text}</Typography.Text>
                  <Typography.Text type="secondary" ellipsis={{ tooltip: detail }} className="group-member-detail">
                    {line !== null && line.timestamp > 0 ? <time dateTime={new Date(line.timestamp).toISOString()}>{dayjs(line.timestamp).format('YYYY-MM-DD HH:mm')}</time> : null}
                    {line !== null && line.timestamp > 0 && detail !== '' ? ' · ' : null}
                    {detail}
                  </Typography.Text>
                </div>
                <Button size="small" disabled={openRecord === null || row.record === undefined} onClick={() => open(row)}>
                  {t('group_member_open')}
                </Button>
                <Button size="small" danger loading={busyId === row.id} disabled={busyId !== null && busyId !== row.id}
                  onClick={() => remove(row.id)}>
                  {t('group_member_remove')}
                </Button>
              </li>
            );
          })}
        </ul>
      )}
    </Modal>
  );
}
