// The commands of record groups: listing, changing and pinning the groups of one record kind.
import type { HistoryRecordDto, PinScope, RecordKind, RecordPin } from './types';
import type { ManualReview } from './tags';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

// One group of one kind, members in member order.
export interface GroupSummary {
  id: string;
  name: string;
  recordIds: string[];
  favoriteCount: number;
  // Absent when the group has no creation time.
  createdAtMs?: number;
}

// One change to one group; every field is required by the command.
export type GroupMutation =
  | { action: 'create'; name: string; recordIds: string[] }
  | { action: 'add'; groupId: string; recordIds: string[] }
  | { action: 'rename'; groupId: string; name: string }
  | { action: 'remove'; groupId: string; recordId: string }
  | { action: 'reorder'; groupId: string; recordIds: string[] }
  | { action: 'dissolve'; groupId: string }
  | { action: 'favorite'; groupId: string; favorite: boolean }
  | { action: 'tags'; groupId: string; expectedRecordIds: string[]; addTagIds: string[]; removeTagIds: string[] };

export interface GroupMutationResult {
  groups: GroupSummary[];
  // The kind's retention unit count when the change left more than its limit allows; else null.
  deferredImageCount: number | null;
}

// One member of a snippet or file group as the member listing gives it.
export interface GroupMemberRecord {
  id: string;
  clipboardCollected: boolean;
  tagIds: string[];
  // "text" or "image" for snippets, "file" for path references.
  kind: string;
  path: string;
  favoritedAt: number | null;
}

export interface PinChange {
  pins: RecordPin[];
  previousPins: RecordPin[];
  recordIds: string[];
}

export function groupCommands(call: Call) {
  return {
    queryRecordGroups: (kind: RecordKind) => call<GroupSummary[]>('query_record_groups', { kind }),
    queryImageGroups: () => call<GroupSummary[]>('query_image_groups'),
    mutateRecordGroup: (kind: RecordKind, mutation: GroupMutation, aiReview?: ManualReview) =>
      call<GroupMutationResult>('mutate_record_group', { kind, mutation, ...(aiReview !== undefined ? { aiReview } : {}) }),
    mutateImageGroup: (mutation: GroupMutation, aiReview?: ManualReview) =>
      call<GroupMutationResult>('mutate_image_group', { mutation, ...(aiReview !== undefined ? { aiReview } : {}) }),
    // The members of one group in member order; a group that no longer exists is an error.
    getImageGroupRecords: (groupId: string) => call<HistoryRecordDto[]>('get_image_group_records', { groupId }),
    getRecordGroupRecords: (kind: Exclude<RecordKind, 'ocr'>, groupId: string) =>
      call<GroupMemberRecord[]>('get_record_group_records', { kind, groupId }),
    // Pins or unpins every member of a group, provided its members are still `expectedRecordIds`.
    setRecordGroupPin: (kind: RecordKind, scope: PinScope, groupId: string, expectedRecordIds: string[], pinned: boolean) =>
      call<PinChange>('set_record_group_pin', { kind, scope, groupId, expectedRecordIds, pinned }),
  };
}

export type GroupCommands = ReturnType<typeof groupCommands>;
