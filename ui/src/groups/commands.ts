// The group commands of one kind: image groups have commands of their own, the other kinds name
// their kind.
import type { Client } from '../client/client';
import type { GroupMutation, GroupMutationResult, GroupSummary } from '../client/groups';
import type { RecordKind } from '../client/types';

export function mutateGroup(client: Client, kind: RecordKind, mutation: GroupMutation): Promise<GroupMutationResult> {
  return kind === 'ocr' ? client.mutateImageGroup(mutation) : client.mutateRecordGroup(kind, mutation);
}

export function queryGroups(client: Client, kind: RecordKind): Promise<GroupSummary[]> {
  return kind === 'ocr' ? client.queryImageGroups() : client.queryRecordGroups(kind);
}
