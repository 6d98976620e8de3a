// The group actions of a selection: group the selected records, add them to a group, take them out,
// rename, dissolve and pin a group. The groups are read when the menu opens, so the choices follow
// the groups as they are.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Dropdown from 'antd/es/dropdown';
import Modal from 'antd/es/modal';
import Select from 'antd/es/select';
import theme from 'antd/es/theme';
import GroupOutlined from '@ant-design/icons/es/icons/GroupOutlined';
import { useCallback, useState } from 'react';
import { useClient } from '../client/context';
import type { GroupMutation, GroupMutationResult, GroupSummary, PinChange } from '../client/groups';
import type { PinScope, RecordKind } from '../client/types';
import { useTexts, type Texts } from '../i18n/catalog';
import { errorText, type NoticeTone } from '../tags/TagPicker';
import { noticeText, shownNotice, type NoticeText } from '../views/noticeText';
import { mutateGroup, queryGroups } from './commands';
import GroupMembers from './GroupMembers';
import GroupTags from './GroupTags';
import TypedInput from '../views/TypedInput';
import { groupChoices, groupFavoriteTarget, groupPinned, removalMutations, type GroupChoices } from './logic';

export { mutateGroup, queryGroups };

export interface GroupActionsResult {
  groups: GroupSummary[];
  // Set after a group was pinned or unpinned.
  pins?: PinChange;
}

export interface GroupActionsButtonProps {
  kind: RecordKind;
  recordIds: readonly string[];
  // The pin scope of the list; without it the group cannot be pinned from here.
  pinScope?: PinScope;
  pinnedIds?: ReadonlySet<string>;
  size?: 'small' | 'middle';
  disabled?: boolean;
  onChanged?(result: GroupActionsResult): void;
  onNotice?(tone: NoticeTone, text: NoticeText): void;
}

type Dialog =
  | { kind: 'create' }
  | { kind: 'rename'; group: GroupSummary }
  | { kind: 'choose'; groups: GroupSummary[] };

type MenuKey = 'create' | 'add-one' | 'add-other' | 'remove' | 'open' | 'rename' | 'favorite' | 'unfavorite' | 'tags' | 'dissolve' | 'pin' | 'unpin';

// `pinned` null: the pins are not known here, so both pin and unpin are offered.
function menuItems(choices: GroupChoices | null, loading: boolean, texts: Texts, pinnable: boolean, pinned: boolean | null) {
  const { t, tf } = texts;
  if (loading || choices === null) return [{ key: 'loading', label: t('groups_loading'), disabled: true }];
  const items: Array<{ key: string; label: string; danger?: boolean; disabled?: boolean }> = [];
  if (choices.create) items.push({ key: 'create', label: t('groups_create') });
  if (choices.addTo.length === 1 && choices.single !== null) items.push({ key: 'add-one', label: tf('groups_add_to', { name: choices.single.name }) });
  else if (choices.addTo.length > 0) items.push({ key: 'add-other', label: t('groups_add_to_other') });
  if (choices.remove) items.push({ key: 'remove', label: t('groups_remove') });
  if (choices.single !== null) {
    items.push({ key: 'open', label: tf('group_members_open', { count: choices.single.recordIds.length }) });
    items.push({ key: 'rename', label: t('groups_rename') });
    items.push(groupFavoriteTarget(choices.single)
      ? { key: 'favorite', label: t('group_favorite') }
      : { key: 'unfavorite', label: t('group_unfavorite') });
    items.push({ key: 'tags', label: t('group_tags') });
    if (pinnable && pinned !== true) items.push({ key: 'pin', label: t('groups_pin') });
    if (pinnable && pinned !== false) items.push({ key: 'unpin', label: t('groups_unpin') });
  }
  if (choices.dissolve.length > 0) items.push({ key: 'dissolve', label: t('groups_dissolve'), danger: true });
  if (items.length === 0) items.push({ key: 'none', label: t('groups_none_available'), disabled: true });
  return items;
}

export function GroupActionsButton({ kind, recordIds, pinScope, pinnedIds, size = 'small', disabled, onChanged, onNotice }: GroupActionsButtonProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const { token } = theme.useToken();
  const [groups, setGroups] = useState<GroupSummary[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [open, setOpen] = useState(false);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [name, setName] = useState('');
  const [target, setTarget] = useState<string | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  // The group whose members or tags are open.
  const [membersOf, setMembersOf] = useState<GroupSummary | null>(null);
  const [tagsOf, setTagsOf] = useState<GroupSummary | null>(null);
  const off = disabled === true || recordIds.length === 0;

  const notify = useCallback((tone: NoticeTone, text: NoticeText) => {
    if (onNotice) onNotice(tone, text);
    else if (tone === 'error') setFailure(shownNotice(text, texts));
  }, [onNotice, texts]);

  const load = useCallback(() => {
    setLoading(true);
    queryGroups(client, kind).then(setGroups, (error: unknown) => {
      setGroups(null);
      setOpen(false);
      notify('error', (shown) => errorText(error, shown));
    }).finally(() => setLoading(false));
  }, [client, kind, notify]);

  const choices = groups === null ? null : groupChoices(recordIds, groups);
  const single = choices?.single ?? null;
  const pinned = single !== null && pinnedIds !== undefined && groupPinned(single, pinnedIds);

  // Runs the requests one after another; the groups the last one answered are the groups now.
  const apply = useCallback(async (mutations: GroupMutation[], success: (result: GroupMutationResult) => NoticeText) => {
    if (mutations.length === 0) return;
    setBusy(true);
    setFailure(null);
    let last: GroupMutationResult | null = null;
    try {
      for (const mutation of mutations) last = await mutateGroup(client, kind, mutation);
      setDialog(null);
      setGroups(last!.groups);
      onChanged?.({ groups: last!.groups });
      notify('info', success(last!));
      if (last!.deferredImageCount !== null) notify('info', noticeText('groups_deferred', { count: last!.deferredImageCount }));
    } catch (error) {
      if (last !== null) onChanged?.({ groups: last.groups });
      if (dialog !== null) setFailure(errorText(error, texts));
      else notify('error', (shown) => errorText(error, shown));
    } finally {
      setBusy(false);
    }
  }, [client, kind, onChanged, notify, tf, texts, dialog]);

  const onMenu = (key: MenuKey) => {
    setOpen(false);
    if (choices === null || groups === null) return;
    setFailure(null);
    switch (key) {
      case 'create':
        setName('');
        setDialog({ kind: 'create' });
        return;
      case 'add-one': {
        const group = choices.single!;
        const ungrouped = recordIds.filter((id) => !groups.some((g) => g.recordIds.includes(id)));
        void apply([{ action: 'add', groupId: group.id, recordIds: ungrouped }], () => noticeText('groups_added', { count: ungrouped.length, name: group.name }));
        return;
      }
      case 'add-other':
        setTarget(undefined);
        setDialog({ kind: 'choose', groups: choices.addTo });
        return;
      case 'remove': {
        const mutations = removalMutations(recordIds, groups);
        const leaving = recordIds.filter((id) => groups.some((g) => g.recordIds.includes(id))).length;
        void apply(mutations, () => noticeText('groups_removed', { count: leaving }));
        return;
      }
      case 'open':
        setMembersOf(choices.single!);
        return;
      case 'tags':
        setTagsOf(choices.single!);
        return;
      case 'favorite':
      case 'unfavorite': {
        const group = choices.single!;
        const favorite = key === 'favorite';
        void apply([{ action: 'favorite', groupId: group.id, favorite }], () => noticeText(favorite ? 'group_favorited' : 'group_unfavorited', { name: group.name }));
        return;
      }
      case 'rename':
        setName(choices.single!.name);
        setDialog({ kind: 'rename', group: choices.single! });
        return;
      case 'dissolve': {
        const count = choices.dissolve.length;
        void apply(choices.dissolve.map((g) => ({ action: 'dissolve', groupId: g.id })), () => noticeText('groups_dissolved', { count }));
        return;
      }
      case 'pin':
      case 'unpin': {
        if (pinScope === undefined || single === null) return;
        const pin = key === 'pin';
        setBusy(true);
        client.setRecordGroupPin(kind, pinScope, single.id, single.recordIds, pin).then((change) => {
          onChanged?.({ groups, pins: change });
          notify('info', noticeText(pin ? 'groups_pinned' : 'groups_unpinned', { count: change.recordIds.length }));
        }, (error: unknown) => notify('error', (shown) => errorText(error, shown))).finally(() => setBusy(false));
        return;
      }
    }
  };

  // `typed`: the field's own text, which Enter hands over before the dialog hears the last keys.
  const confirm = (typed: string = name) => {
    if (dialog === null || busy) return;
    if (dialog.kind === 'create') {
      const members = [...recordIds];
      void apply([{ action: 'create', name: typed, recordIds: members }], (result) => {
        const made = result.groups.find((g) => members.every((id) => g.recordIds.includes(id)));
        return noticeText('groups_created', { name: made?.name ?? typed.trim() });
      });
    } else if (dialog.kind === 'rename') {
      void apply([{ action: 'rename', groupId: dialog.group.id, name: typed }], (result) => {
        const renamed = result.groups.find((g) => g.id === dialog.group.id);
        return noticeText('groups_renamed', { name: renamed?.name ?? typed.trim() });
      });
    } else if (target !== undefined) {
      const group = dialog.groups.find((g) => g.id === target);
      if (!group) return;
      const members = [...recordIds];
      void apply([{ action: 'add', groupId: group.id, recordIds: members }], () => noticeText('groups_added', { count: members.length, name: group.name }));
    }
  };

  const title = dialog === null ? '' : dialog.kind === 'create'
    ? tf('groups_create_title', { count: recordIds.length })
    : dialog.kind === 'rename' ? tf('groups_rename_title', { name: dialog.group.name }) : t('groups_choose_title');

  return (
    <>
      <Dropdown
        trigger={['click']}
        open={open && !off}
        onOpenChange={(next) => {
          setOpen(next);
          if (next) load();
        }}
        menu={{ items: menuItems(choices, loading, texts, pinScope !== undefined, pinnedIds === undefined ? null : pinned), onClick: ({ key }) => onMenu(key as MenuKey) }}
      >
        <Button size={size} icon={<GroupOutlined aria-hidden="true" />} disabled={off || busy} aria-haspopup="menu">
          {t('groups_action')}
        </Button>
      </Dropdown>
      {failure !== null && dialog === null ? (
        <span role="alert" style={{ color: token.colorError, marginInlineStart: token.marginXS }}>{failure}</span>
      ) : null}
      <Modal
        title={title}
        open={dialog !== null}
        okText={t('groups_ok')}
        cancelText={t('groups_cancel')}
        confirmLoading={busy}
        okButtonProps={{ disabled: dialog?.kind === 'choose' ? target === undefined : name.trim() === '' }}
        onOk={() => confirm()}
        onCancel={() => setDialog(null)}
        destroyOnHidden
      >
        {dialog !== null && dialog.kind !== 'choose' ? (
          <TypedInput
            autoFocus
            value={name}
            aria-label={t('groups_name_label')}
            placeholder={t('groups_name_label')}
            onValue={setName}
            onPressEnter={(event) => confirm(event.currentTarget.value)}
          />
        ) : null}
        {dialog !== null && dialog.kind === 'choose' ? (
          <Select<string>
            style={{ width: '100%' }}
            aria-label={t('groups_choose_label')}
            placeholder={t('groups_choose_label')}
            value={target}
            showSearch={{ optionFilterProp: 'label' }}
            options={dialog.groups.map((g) => ({ value: g.id, label: tf('groups_option', { name: g.name, count: g.recordIds.length }) }))}
            onChange={setTarget}
          />
        ) : null}
        {failure !== null && dialog !== null ? <Alert type="error" showIcon title={failure} style={{ marginTop: token.marginXS }} /> : null}
      </Modal>
      <GroupMembers
        kind={kind}
        group={membersOf}
        onClose={() => setMembersOf(null)}
        onChanged={(result) => {
          setGroups(result.groups);
          onChanged?.({ groups: result.groups });
        }}
        onNotice={notify}
      />
      <GroupTags
        kind={kind}
        group={tagsOf}
        onClose={() => setTagsOf(null)}
        onDone={(result) => {
          const group = tagsOf;
          setTagsOf(null);
          setGroups(result.groups);
          onChanged?.({ groups: result.groups });
          if (group !== null) notify('info', noticeText('group_tags_done', { name: group.name, count: group.recordIds.length }));
        }}
      />
    </>
  );
}
