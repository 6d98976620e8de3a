// What every record listing (the History lists, the content browser) draws in its toolbar and reads
// beside its pages: the tag filter, the labelled switches, the tags the filter offers and the new
// records the listing follows.
import Select from 'antd/es/select';
import Switch from 'antd/es/switch';
import { useEffect, useRef, useState } from 'react';
import type { Client } from '../client/client';
import type { RecordKind, TagFilterScope } from '../client/types';
import { useTexts } from '../i18n/catalog';
import { useCarriedTagsRevision } from '../tags/catalogue';
import { eventConcerns, RefreshScheduler } from './refresh';

export interface TagFilterProps {
  value: readonly string[];
  options: ReadonlyArray<{ value: string; label: string }>;
  onChange(tagIds: string[]): void;
}

export function TagFilter({ value, options, onChange }: TagFilterProps) {
  const { t } = useTexts();
  return (
    <Select
      mode="multiple"
      allowClear
      className="record-tag-filter"
      aria-label={t('tag_filter_label')}
      placeholder={t('tag_filter_placeholder')}
      value={value as string[]}
      options={options as { value: string; label: string }[]}
      maxTagCount="responsive"
      onChange={(next: string[]) => onChange(next)}
    />
  );
}

export function RecordSwitch({ checked, label, onChange }: { checked: boolean; label: string; onChange(on: boolean): void }) {
  return (
    <label className="record-switch">
      <Switch size="small" checked={checked} onChange={(on) => onChange(on)} />
      <span>{label}</span>
    </label>
  );
}

// The tags the filter offers (those the listing's records of `kinds` in `scope` carry) and the
// user's tag names; read again when a tag changes.
export function useFilterTags(client: Client, kinds: readonly RecordKind[], scope: TagFilterScope, showError: (error: unknown) => void) {
  const [filterTags, setFilterTags] = useState<string[]>([]);
  const [userTags, setUserTags] = useState<ReadonlyMap<string, string>>(new Map());
  const tagRevision = useCarriedTagsRevision(client.events);
  const kindList = kinds.join(' ');
  useEffect(() => {
    let live = true;
    const shown = kindList.split(' ') as RecordKind[];
    Promise.all([Promise.all(shown.map((k) => client.getAvailableFilterTags(k, scope))), client.listTags()]).then(
      ([available, tags]) => {
        if (!live) return;
        setFilterTags([...new Set(available.flat())]);
        setUserTags(new Map(tags.map((tag) => [tag.id, tag.name])));
      },
      (error: unknown) => {
        if (live) showError(error);
      },
    );
    return () => {
      live = false;
    };
  }, [client, kindList, scope, showError, tagRevision]);
  return { filterTags, userTags };
}

// New records of `kinds` (captured, collected) while `follows`: `refreshHead` reads the listing's
// first page again, once for a burst of them. The latest `refreshHead` is the one called.
export function useNewRecords(client: Client, follows: boolean, kinds: readonly RecordKind[], refreshHead: () => Promise<void>, showError: (error: unknown) => void) {
  const refreshRef = useRef(refreshHead);
  refreshRef.current = refreshHead;
  const kindList = kinds.join(' ');
  useEffect(() => {
    if (!follows) return undefined;
    const followed = kindList.split(' ') as RecordKind[];
    const scheduler = new RefreshScheduler(() => refreshRef.current().catch(showError));
    const offAdded = client.events.on('workspace-content-added', (payload) => {
      if (followed.some((kind) => eventConcerns(kind, 'workspace-content-added', payload))) scheduler.request();
    });
    const offSaved = client.events.on('clipboard-collection-saved', (payload) => {
      if (followed.some((kind) => eventConcerns(kind, 'clipboard-collection-saved', payload))) scheduler.request();
    });
    return () => {
      offAdded();
      offSaved();
      scheduler.stop();
    };
  }, [client, follows, kindList, showError]);
}
