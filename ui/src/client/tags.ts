// The commands of the tag catalogue and of the tags on records.
import type { RecordKind, TagUsage } from './types';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

// A tag as the catalogue commands answer it (the same record `list_tags` lists).
export type TagDto = TagUsage;

// The user's approval of pending AI changes, sent with a manual edit that meets them.
export interface ManualReview {
  changeIds: string[];
}

export type TagAction = 'add' | 'remove';

// One record's tag ids after a batch change.
export interface RecordTagIds {
  id: string;
  tagIds: string[];
}

// How many records of each kind carry a tag.
export interface KindCounts {
  ocr: number;
  paste: number;
  path_ref: number;
}

// Tag id → its counts per kind; stored tags and every system tag.
export type TagUsageSummary = Record<string, KindCounts>;

export interface TagMutation {
  kind: RecordKind;
  recordIds: string[];
  tagIds: string[];
  action: TagAction;
  aiReview?: ManualReview;
}

export function tagCommands(call: Call) {
  return {
    createTag: (name: string) => call<TagDto>('create_tag', { name }),
    renameTag: (tagId: string, expectedRowVersion: number, name: string) =>
      call<TagDto>('rename_tag', { tagId, expectedRowVersion, name }),
    deleteTag: (tagId: string, expectedRowVersion: number) => call<null>('delete_tag', { tagId, expectedRowVersion }),
    getTagUsageSummary: () => call<TagUsageSummary>('get_tag_usage_summary'),
    getRecordsTagIds: (kind: RecordKind, recordIds: string[]) =>
      call<Record<string, string[]>>('get_records_tag_ids', { kind, recordIds }),
    // Adds the tags to, or removes them from, up to 200 records of one kind, all or nothing.
    mutateRecordsTags: (mutation: TagMutation) => call<RecordTagIds[]>('mutate_records_tags', {
      kind: mutation.kind,
      recordIds: mutation.recordIds,
      tagIds: mutation.tagIds,
      action: mutation.action,
      ...(mutation.aiReview !== undefined ? { aiReview: mutation.aiReview } : {}),
    }),
    // Makes one record's tags exactly `tagIds`.
    setRecordTags: (kind: RecordKind, recordId: string, tagIds: string[], aiReview?: ManualReview) =>
      call<string[]>('set_record_tags', { kind, recordId, tagIds, ...(aiReview !== undefined ? { aiReview } : {}) }),
  };
}

export type TagCommands = ReturnType<typeof tagCommands>;
