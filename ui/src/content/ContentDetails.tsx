// The content browser's side panel: the chosen record in full (get_content_record) or the chosen
// group with its members (get_content_group_records), with the group edits that fit it.
import Button from 'antd/es/button';
import Popconfirm from 'antd/es/popconfirm';
import Select from 'antd/es/select';
import dayjs from 'dayjs';
import { useEffect, useState } from 'react';
import type { ContentGroup, ContentItem, ContentGroupMutation, RecordRef } from '../client/content';
import { useClient } from '../client/context';
import type { HistoryRecordDto, PasteItemDto, PathReferenceDto, RecordKind } from '../client/types';
import { useTexts, type TextKey } from '../i18n/catalog';
import TypedInput from '../views/TypedInput';

export type DetailTarget = { type: 'record'; reference: RecordRef } | { type: 'group'; groupId: string };

export const KIND_LABEL: Readonly<Record<RecordKind, TextKey>> = Object.freeze({
  ocr: 'kind_images',
  paste: 'kind_snippets',
  path_ref: 'kind_paths',
});

// The whole text a record shows: recognised text, the snippet's text or the file's path.
export function fullText(item: ContentItem): string {
  switch (item.reference.kind) {
    case 'ocr':
      return (item.record as HistoryRecordDto).result;
    case 'paste': {
      const paste = item.record as PasteItemDto;
      return paste.kind === 'image' ? paste.path : paste.preview;
    }
    case 'path_ref':
      return (item.record as PathReferenceDto).original_path;
  }
}

// The one line a member shows in a group's list: a file by its name.
export function shortText(item: ContentItem): string {
  if (item.reference.kind === 'path_ref') return (item.record as PathReferenceDto).filename;
  if (item.reference.kind === 'paste' && (item.record as PasteItemDto).kind === 'image') return (item.record as PasteItemDto).filename;
  return fullText(item);
}

const sameRef = (a: RecordRef, b: RecordRef) => a.kind === b.kind && a.id === b.id;

export interface ContentDetailsProps {
  target: DetailTarget | null;
  groups: readonly ContentGroup[];
  tagNames: ReadonlyMap<string, string>;
  // Bumped by the browser after a change, so the panel reads its record again.
  version: number;
  onMutate(mutation: ContentGroupMutation): Promise<unknown>;
  onFavorite(references: RecordRef[], favorite: boolean, group?: ContentGroup): Promise<unknown>;
  onShowGroup(groupId: string): void;
  onShowRecord(reference: RecordRef): void;
  onError(error: unknown): void;
}

export default function ContentDetails({ target, groups, tagNames, version, onMutate, onFavorite, onShowGroup, onShowRecord, onError }: ContentDetailsProps) {
  const client = useClient();
  const { t, tf } = useTexts();
  const [record, setRecord] = useState<ContentItem | null>(null);
  const [members, setMembers] = useState<ContentItem[]>([]);
  const [missing, setMissing] = useState(false);
  const [name, setName] = useState('');
  const [addTo, setAddTo] = useState<string | undefined>(undefined);
  const group = target?.type === 'group' ? groups.find((g) => g.id === target.groupId) : undefined;

  useEffect(() => {
    let live = true;
    setMissing(false);
    if (target === null) {
      setRecord(null);
      setMembers([]);
      return undefined;
    }
    const read = target.type === 'record'
      ? client.getContentRecord(target.reference).then((item) => {
          if (!live) return;
          setRecord(item);
          setMembers([]);
          setMissing(item === null);
        })
      : client.getContentGroupRecords(target.groupId).then((found) => {
          if (!live) return;
          setRecord(null);
          setMembers(found.records);
          setName(found.group.name);
        });
    read.catch((error: unknown) => {
      if (!live) return;
      setRecord(null);
      setMembers([]);
      setMissing(true);
      onError(error);
    });
    return () => {
      live = false;
    };
  }, [client, target, version, onError]);

  if (target === null) return <aside id="content-details" tabIndex={-1} className="content-details content-details-empty">{t('content_details_none')}</aside>;
  if (missing) return <aside id="content-details" tabIndex={-1} className="content-details content-details-empty" role="status">{t('content_record_gone')}</aside>;

  if (target.type === 'group') {
    const revision = group?.revision;
    const allFavorite = group !== undefined && group.favoriteCount >= group.members.length;
    return (
      <aside id="content-details" tabIndex={-1} className="content-details" aria-label={t('content_group_details')}>
        <form
          className="content-details-row"
          onSubmit={(event) => {
            event.preventDefault();
            // The field's own text: Enter submits before the form hears the last keys.
            const typed = (event.currentTarget.elements.namedItem('group-name') as HTMLInputElement | null)?.value ?? name;
            void onMutate({ action: 'rename', groupId: target.groupId, name: typed, ...(revision ? { revision } : {}) });
          }}
        >
          <TypedInput size="small" name="group-name" aria-label={t('content_group_name')} value={name} maxLength={120} onValue={setName} />
          <Button size="small" htmlType="submit" disabled={name.trim() === '' || name === group?.name}>{t('content_group_rename')}</Button>
        </form>
        <div className="content-details-meta">
          {tf('content_group_members', { count: group?.members.length ?? members.length })}
          {group?.createdAtMs != null ? <> · <time>{dayjs(group.createdAtMs).format('YYYY-MM-DD HH:mm')}</time></> : null}
        </div>
        <div className="content-details-row">
          {group ? (
            <Button size="small" onClick={() => void onFavorite(group.members, !allFavorite, group)}>
              {t(allFavorite ? 'content_group_unfavorite' : 'content_group_favorite')}
            </Button>
          ) : null}
          <Popconfirm title={t('content_group_dissolve_confirm')} okText={t('content_group_dissolve')} cancelText={t('content_cancel')}
            onConfirm={() => void onMutate({ action: 'dissolve', groupId: target.groupId, ...(revision ? { revision } : {}) })}>
            <Button size="small" danger>{t('content_group_dissolve')}</Button>
          </Popconfirm>
        </div>
        <ul className="content-members" aria-label={t('content_group_member_list')}>
          {members.map((member) => (
            <li key={`${member.reference.kind}:${member.reference.id}`}>
              <span className="record-badge">{t(KIND_LABEL[member.reference.kind])}</span>
              <button type="button" className="content-member-text" title={fullText(member)} onClick={() => onShowRecord(member.reference)}>
                {shortText(member).trim() || t('image_without_text')}
              </button>
              <Button size="small" type="link"
                onClick={() => void onMutate({ action: 'remove', groupId: target.groupId, member: member.reference, ...(revision ? { revision } : {}) })}>
                {t('content_group_remove')}
              </Button>
            </li>
          ))}
        </ul>
      </aside>
    );
  }

  if (record === null) return <aside id="content-details" tabIndex={-1} className="content-details content-details-empty" role="status">{t('view_loading')}</aside>;
  const view = record.record as { favoritedAt?: number | null; tagIds?: string[]; searchExcerpt?: string };
  const favorite = view.favoritedAt != null;
  const recordGroup = record.groupId === null ? undefined : groups.find((g) => g.id === record.groupId);
  const others = groups.filter((g) => g.id !== record.groupId);
  const text = fullText(record);
  return (
    <aside id="content-details" tabIndex={-1} className="content-details" aria-label={t('content_record_details')}>
      <div className="content-details-meta">
        <span className="record-badge">{t(KIND_LABEL[record.reference.kind])}</span>
        <time dateTime={new Date(record.createdAt).toISOString()}>{dayjs(record.createdAt).format('YYYY-MM-DD HH:mm')}</time>
        {record.restoredAt !== null ? <span>{tf('content_restored_at', { time: dayjs(record.restoredAt).format('YYYY-MM-DD HH:mm') })}</span> : null}
        {record.pins.map((scope) => <span className="record-badge" key={scope}>{t(`content_pinned_${scope}` as TextKey)}</span>)}
      </div>
      <div className="content-details-text">{text.trim() === '' ? t('image_without_text') : text}</div>
      {(view.tagIds ?? []).length > 0 ? (
        <div className="content-details-meta">
          {(view.tagIds ?? []).map((id) => <span className="record-tag" key={id}>{tagNames.get(id) ?? id}</span>)}
        </div>
      ) : null}
      <div className="content-details-row">
        <Button size="small" onClick={() => void onFavorite([record.reference], !favorite)}>
          {t(favorite ? 'action_unfavorite' : 'action_favorite')}
        </Button>
      </div>
      {record.groupId !== null ? (
        <div className="content-details-row">
          <Button size="small" type="link" onClick={() => onShowGroup(record.groupId!)}>
            {tf('content_in_group', { name: recordGroup?.name ?? record.groupId })}
          </Button>
          <Button size="small"
            onClick={() => void onMutate({ action: 'remove', groupId: record.groupId!, member: record.reference, ...(recordGroup ? { revision: recordGroup.revision } : {}) })}>
            {t('content_group_remove')}
          </Button>
        </div>
      ) : null}
      {record.groupId === null && others.length > 0 ? (
        <div className="content-details-row">
          <Select<string>
            size="small"
            className="content-group-select"
            aria-label={t('content_group_choose')}
            placeholder={t('content_group_choose')}
            value={addTo}
            options={others.map((g) => ({ value: g.id, label: g.name }))}
            onChange={setAddTo}
          />
          <Button size="small" disabled={addTo === undefined}
            onClick={() => {
              const chosen = others.find((g) => g.id === addTo);
              if (chosen === undefined) return;
              if (chosen.members.some((m) => sameRef(m, record.reference))) return;
              void onMutate({ action: 'add', groupId: chosen.id, members: [record.reference], revision: chosen.revision });
            }}>
            {t('content_group_add')}
          </Button>
        </div>
      ) : null}
    </aside>
  );
}
