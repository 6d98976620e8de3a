// The tag picker: the tags of one or several selected records, toggled one tag at a time, with
// tags created and renamed in place. Derived system tags are shown as they stand but cannot be set.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Checkbox from 'antd/es/checkbox';
import Input from 'antd/es/input';
import Popover from 'antd/es/popover';
import Tag from 'antd/es/tag';
import theme from 'antd/es/theme';
import EditOutlined from '@ant-design/icons/es/icons/EditOutlined';
import LockOutlined from '@ant-design/icons/es/icons/LockOutlined';
import PlusOutlined from '@ant-design/icons/es/icons/PlusOutlined';
import TagsOutlined from '@ant-design/icons/es/icons/TagsOutlined';
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useClient } from '../client/context';
import { errorMessage } from '../client/errors';
import type { RecordTagIds } from '../client/tags';
import type { RecordKind, TagUsage } from '../client/types';
import { useTexts, type Texts } from '../i18n/catalog';
import { tagName } from '../records/tags';
import { noticeText, type NoticeText } from '../views/noticeText';
import { announceTagCatalogueChanged, useTagCatalogueRevision } from './catalogue';
import {
  applyTagResults,
  checkNewTagName,
  filterTags,
  isAssignable,
  isEditable,
  replaceTag,
  selectionTagState,
  storedTagIds,
  tagMutations,
  tagToggleMutations,
  type TaggedRecord,
} from './logic';

export type NoticeTone = 'info' | 'error';

export function errorText(error: unknown, texts: Texts): string {
  return errorMessage(error, texts);
}

const NO_NAMES: ReadonlyMap<string, string> = new Map();

// The name a tag is shown by: system tags in the window's language, user tags as stored.
export function useTagDisplayName(): (tag: TagUsage) => string {
  const { t } = useTexts();
  return useCallback((tag: TagUsage) => tagName(tag.id, NO_NAMES, t) ?? tag.name, [t]);
}

// The catalogue as `list_tags` gives it, read again whenever a tag is created, renamed or deleted.
export function useTagList(onError: (error: unknown) => void): [TagUsage[] | null, (next: TagUsage[]) => void] {
  const client = useClient();
  const revision = useTagCatalogueRevision();
  const [tags, setTags] = useState<TagUsage[] | null>(null);
  const errorRef = useRef(onError);
  errorRef.current = onError;
  useEffect(() => {
    let live = true;
    client.listTags().then((list) => {
      if (live) setTags(list);
    }, (error: unknown) => {
      if (live) errorRef.current(error);
    });
    return () => {
      live = false;
    };
  }, [client, revision]);
  return [tags, setTags];
}

export interface TagPickerPanelProps {
  kind: RecordKind;
  records: readonly TaggedRecord[];
  // Every record whose tags changed, with its tag ids as they are now.
  onChanged?(results: RecordTagIds[]): void;
  onNotice?(tone: NoticeTone, text: NoticeText): void;
  // Escape asks the surrounding popup to close.
  onClose?(): void;
}

export function TagPickerPanel({ kind, records, onChanged, onNotice, onClose }: TagPickerPanelProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const { token } = theme.useToken();
  const displayName = useTagDisplayName();
  const [error, setError] = useState<string | null>(null);
  const showError = useCallback((e: unknown) => setError(errorText(e, texts)), [texts]);
  const [tags, setTags] = useTagList(showError);
  const [query, setQuery] = useState('');
  const [busy, setBusy] = useState(false);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  // What the commands answered, until the records handed in catch up.
  const [answered, setAnswered] = useState<readonly RecordTagIds[]>([]);
  useEffect(() => setAnswered([]), [records]);
  const current = useMemo(() => applyTagResults(records, answered), [records, answered]);

  const run = useCallback(async (work: () => Promise<RecordTagIds[]>, done: (results: RecordTagIds[]) => NoticeText | null) => {
    setBusy(true);
    setError(null);
    try {
      const results = await work();
      setAnswered((before) => [...before.filter((r) => !results.some((n) => n.id === r.id)), ...results]);
      if (results.length > 0) onChanged?.(results);
      const text = done(results);
      if (text !== null) onNotice?.('info', text);
    } catch (e) {
      showError(e);
    } finally {
      setBusy(false);
    }
  }, [onChanged, onNotice, showError]);

  // Batches run one after another; what the earlier ones changed is kept even when a later one fails.
  const runBatches = useCallback(async (batches: ReturnType<typeof tagMutations>): Promise<RecordTagIds[]> => {
    const all: RecordTagIds[] = [];
    try {
      for (const batch of batches) all.push(...await client.mutateRecordsTags(batch));
    } catch (e) {
      if (all.length > 0) {
        setAnswered((before) => [...before, ...all]);
        onChanged?.(all);
      }
      throw e;
    }
    return all;
  }, [client, onChanged]);

  const toggle = (tag: TagUsage) => {
    if (busy || !isAssignable(tag.id) || current.length === 0) return;
    const removing = selectionTagState(current, tag.id) === 'all';
    const batches = tagToggleMutations(kind, current, tag.id);
    const name = displayName(tag);
    void run(() => runBatches(batches), (results) => noticeText(removing ? 'tags_removed' : 'tags_applied', { name, count: results.length }));
  };

  const check = tags === null ? null : checkNewTagName(query, tags, displayName);
  const create = () => {
    if (busy || check === null || !check.ok) return;
    const typed = query;
    void run(async () => {
      const tag = await client.createTag(typed);
      setTags([...(tags ?? []), tag]);
      announceTagCatalogueChanged();
      setQuery('');
      // A tag made from the picker is meant for the selection.
      return current.length > 0 ? runBatches(tagMutations(kind, current, [tag.id], 'add')) : [];
    }, (results) => (results.length > 0 ? noticeText('tags_applied', { name: check.name, count: results.length }) : noticeText('tags_created', { name: check.name })));
  };

  const saveRename = () => {
    if (busy || renaming === null || tags === null) return;
    const tag = tags.find((x) => x.id === renaming.id);
    if (!tag) return;
    const name = renaming.name;
    setBusy(true);
    setError(null);
    client.renameTag(tag.id, tag.rowVersion, name).then((renamed) => {
      setTags(replaceTag(tags, renamed));
      setRenaming(null);
      announceTagCatalogueChanged();
      onNotice?.('info', noticeText('tags_renamed', { name: renamed.name }));
    }, showError).finally(() => setBusy(false));
  };

  const shown = tags === null ? [] : filterTags(tags, query, displayName);
  const onSearchKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    if (check?.ok) create();
    else if (shown.length === 1 && isAssignable(shown[0]!.id)) toggle(shown[0]!);
  };

  return (
    <div
      className="tag-picker"
      style={{ width: 280, display: 'flex', flexDirection: 'column', gap: token.marginXS }}
      onKeyDown={(event) => {
        if (event.key === 'Escape' && onClose) {
          event.stopPropagation();
          onClose();
        }
      }}
    >
      <Input
        size="small"
        allowClear
        autoFocus
        value={query}
        placeholder={t('tags_search_placeholder')}
        aria-label={t('tags_search_placeholder')}
        onChange={(event) => setQuery(event.target.value)}
        onKeyDown={onSearchKey}
      />
      {error !== null ? <Alert type="error" showIcon title={error} closable={{ onClose: () => setError(null), 'aria-label': t('notice_close') }} /> : null}
      {tags === null && error === null ? <div role="status" style={{ color: token.colorTextSecondary }}>{t('tags_loading')}</div> : null}
      {check !== null && check.ok ? (
        <Button size="small" type="dashed" icon={<PlusOutlined aria-hidden="true" />} disabled={busy} onClick={create}>
          {tf('tags_create', { name: check.name })}
        </Button>
      ) : null}
      {check !== null && !check.ok && check.reason === 'too_long' ? (
        <div style={{ color: token.colorTextSecondary, fontSize: token.fontSizeSM }}>{t('tags_name_too_long')}</div>
      ) : null}
      <div role="group" aria-label={tf('tags_picker_label', { count: current.length })} style={{ maxHeight: 320, overflowY: 'auto' }}>
        {tags !== null && shown.length === 0 && !(check?.ok ?? false) ? <div style={{ color: token.colorTextSecondary }}>{t('tags_none')}</div> : null}
        {shown.map((tag) => {
          const name = displayName(tag);
          const state = selectionTagState(current, tag.id);
          const assignable = isAssignable(tag.id);
          if (renaming !== null && renaming.id === tag.id) {
            return (
              <div key={tag.id} style={{ display: 'flex', gap: token.marginXXS, padding: `${token.paddingXXS}px 0` }}>
                <Input
                  size="small"
                  autoFocus
                  value={renaming.name}
                  aria-label={tf('tags_rename_label', { name })}
                  onChange={(event) => setRenaming({ id: tag.id, name: event.target.value })}
                  onKeyDown={(event) => {
                    if (event.key === 'Enter') {
                      event.preventDefault();
                      saveRename();
                    } else if (event.key === 'Escape') {
                      event.stopPropagation();
                      setRenaming(null);
                    }
                  }}
                />
                <Button size="small" type="primary" disabled={busy} onClick={saveRename}>{t('tags_save')}</Button>
                <Button size="small" onClick={() => setRenaming(null)}>{t('tags_cancel')}</Button>
              </div>
            );
          }
          return (
            <div key={tag.id} className="tag-picker-row" style={{ display: 'flex', alignItems: 'center', gap: token.marginXXS, minHeight: 28 }}>
              <Checkbox
                checked={state === 'all'}
                indeterminate={state === 'some'}
                disabled={!assignable || busy || current.length === 0}
                onChange={() => toggle(tag)}
                style={{ flex: 1, minWidth: 0 }}
                title={assignable ? undefined : t('tags_read_only')}
              >
                <span style={{ overflowWrap: 'anywhere' }}>{name}</span>
              </Checkbox>
              {!assignable ? <LockOutlined aria-label={t('tags_read_only')} title={t('tags_read_only')} style={{ color: token.colorTextTertiary }} /> : null}
              {isEditable(tag.id) ? (
                <Button
                  size="small"
                  type="text"
                  icon={<EditOutlined aria-hidden="true" />}
                  aria-label={tf('tags_rename_label', { name })}
                  title={tf('tags_rename_label', { name })}
                  disabled={busy}
                  onClick={() => setRenaming({ id: tag.id, name: tag.name })}
                />
              ) : null}
            </div>
          );
        })}
      </div>
    </div>
  );
}

export interface TagPickerButtonProps extends TagPickerPanelProps {
  size?: 'small' | 'middle';
  disabled?: boolean;
}

// The toolbar button that opens the picker for the selected records.
export function TagPickerButton({ size = 'small', disabled, ...panel }: TagPickerButtonProps) {
  const { t } = useTexts();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement | null>(null);
  const off = disabled === true || panel.records.length === 0;
  const close = useCallback(() => {
    setOpen(false);
    // Back to where the keyboard was before the picker opened.
    button.current?.focus();
  }, []);
  return (
    <Popover
      trigger="click"
      placement="bottomLeft"
      open={open && !off}
      onOpenChange={setOpen}
      destroyOnHidden
      content={<TagPickerPanel {...panel} onClose={close} />}
    >
      <Button ref={button} size={size} icon={<TagsOutlined aria-hidden="true" />} disabled={off} aria-haspopup="dialog" aria-expanded={open && !off}>
        {t('tags_action')}
      </Button>
    </Popover>
  );
}

export interface RecordTagListProps {
  kind: RecordKind;
  recordId: string;
  tagIds: readonly string[];
  onChanged?(tagIds: string[]): void;
  onNotice?(tone: NoticeTone, text: NoticeText): void;
}

// One record's tags as tags of the component library; the ones a person set can be taken off.
export function RecordTagList({ kind, recordId, tagIds, onChanged, onNotice }: RecordTagListProps) {
  const client = useClient();
  const texts = useTexts();
  const { tf } = texts;
  const displayName = useTagDisplayName();
  const [tags] = useTagList((error) => onNotice?.('error', (shown) => errorText(error, shown)));
  const byId = useMemo(() => new Map((tags ?? []).map((tag) => [tag.id, tag])), [tags]);
  const [busy, setBusy] = useState(false);
  const nameOf = (id: string) => {
    const tag = byId.get(id);
    return tag ? displayName(tag) : tagName(id, NO_NAMES, texts.t) ?? id;
  };
  const remove = (id: string) => {
    setBusy(true);
    client.setRecordTags(kind, recordId, storedTagIds(tagIds).filter((x) => x !== id)).then(
      (next) => onChanged?.(next),
      (error: unknown) => onNotice?.('error', (shown) => errorText(error, shown)),
    ).finally(() => setBusy(false));
  };
  return (
    <div role="list" aria-label={texts.t('tags_record_label')} style={{ display: 'flex', flexWrap: 'wrap', gap: 4 }}>
      {tagIds.map((id) => {
        const name = nameOf(id);
        return (
          <span role="listitem" key={id}>
            <Tag
              variant="filled"
              closable={isAssignable(id) && !busy ? { 'aria-label': tf('tags_remove_from_record', { name }) } : false}
              onClose={(event) => {
                event.preventDefault();
                remove(id);
              }}
            >
              {name}
            </Tag>
          </span>
        );
      })}
    </div>
  );
}
