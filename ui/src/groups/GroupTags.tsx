// Tags for a whole group: added to or removed from every member in one request, which the command
// refuses when the members changed since the group was read.
import Alert from 'antd/es/alert';
import Modal from 'antd/es/modal';
import Select from 'antd/es/select';
import theme from 'antd/es/theme';
import { useState } from 'react';
import { useClient } from '../client/context';
import type { GroupMutationResult, GroupSummary } from '../client/groups';
import type { RecordKind } from '../client/types';
import { useTexts } from '../i18n/catalog';
import { isAssignable } from '../tags/logic';
import { errorText, useTagDisplayName, useTagList } from '../tags/TagPicker';
import { mutateGroup } from './commands';
import { groupTagMutation } from './logic';

export interface GroupTagsProps {
  kind: RecordKind;
  // The group edited; null keeps the dialog closed.
  group: GroupSummary | null;
  onClose(): void;
  onDone(result: GroupMutationResult): void;
}

export default function GroupTags({ kind, group, onClose, onDone }: GroupTagsProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const { token } = theme.useToken();
  const [failure, setFailure] = useState<string | null>(null);
  const [tags] = useTagList((error) => setFailure(errorText(error, texts)));
  const display = useTagDisplayName();
  const [add, setAdd] = useState<string[]>([]);
  const [remove, setRemove] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const options = (tags ?? []).filter((tag) => isAssignable(tag.id)).map((tag) => ({ value: tag.id, label: display(tag) }));
  const mutation = group === null ? null : groupTagMutation(group, add, remove);

  const confirm = () => {
    if (mutation === null || mutation.action !== 'tags' || busy) return;
    setBusy(true);
    setFailure(null);
    mutateGroup(client, kind, mutation).then(onDone, (error: unknown) => setFailure(errorText(error, texts))).finally(() => setBusy(false));
  };

  return (
    <Modal
      open={group !== null}
      title={group === null ? '' : tf('group_tags_title', { name: group.name, count: group.recordIds.length })}
      okText={t('groups_ok')}
      cancelText={t('groups_cancel')}
      confirmLoading={busy}
      okButtonProps={{ disabled: mutation === null }}
      onOk={confirm}
      onCancel={onClose}
      afterClose={() => {
        setAdd([]);
        setRemove([]);
        setFailure(null);
      }}
      destroyOnHidden
    >
      <label className="group-tags-field">
        <span>{t('group_tags_add')}</span>
        <Select<string[]>
          mode="multiple"
          style={{ width: '100%' }}
          aria-label={t('group_tags_add')}
          placeholder={t('group_tags_choose')}
          loading={tags === null}
          value={add}
          options={options.filter((o) => !remove.includes(o.value))}
          optionFilterProp="label"
          onChange={setAdd}
        />
      </label>
      <label className="group-tags-field">
        <span>{t('group_tags_remove')}</span>
        <Select<string[]>
          mode="multiple"
          style={{ width: '100%' }}
          aria-label={t('group_tags_remove')}
          placeholder={t('group_tags_choose')}
          loading={tags === null}
          value={remove}
          options={options.filter((o) => !add.includes(o.value))}
          optionFilterProp="label"
          onChange={setRemove}
        />
      </label>
      {failure !== null ? <Alert type="error" showIcon title={failure} style={{ marginTop: token.marginXS }} /> : null}
    </Modal>
  );
}
