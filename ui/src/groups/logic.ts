// What the group actions offer for a selection, and the group requests they send.
import type { GroupMemberRecord, GroupMutation, GroupSummary } from '../client/groups';
import type { ListRecord, RowModel } from '../records/sources';

// The executor refuses groups of fewer than two records and more than 1000.
export const MIN_GROUP_SIZE = 2;
export const MAX_GROUP_SIZE = 1000;

export interface SelectionGroups {
  // The groups that hold at least one selected record, in the listing's order.
  groups: GroupSummary[];
  // Selected records in no group, in selection order.
  ungrouped: string[];
  // Selected records in a group, in selection order.
  grouped: string[];
}

export function selectionGroups(selectedIds: readonly string[], groups: readonly GroupSummary[]): SelectionGroups {
  const groupOf = new Map<string, GroupSummary>();
  for (const group of groups) for (const id of group.recordIds) if (!groupOf.has(id)) groupOf.set(id, group);
  const touched = new Set<GroupSummary>();
  const ungrouped: string[] = [];
  const grouped: string[] = [];
  const seen = new Set<string>();
  for (const id of selectedIds) {
    if (seen.has(id)) continue;
    seen.add(id);
    const group = groupOf.get(id);
    if (group === undefined) ungrouped.push(id);
    else {
      grouped.push(id);
      touched.add(group);
    }
  }
  return { groups: groups.filter((group) => touched.has(group)), ungrouped, grouped };
}

export interface GroupChoices {
  // A new group of the selection: two or more records, none grouped yet.
  create: boolean;
  // Groups the selection's ungrouped records can join.
  addTo: GroupSummary[];
  // Whether some selected records can leave their groups.
  remove: boolean;
  // The one group the selection touches, for rename and pin; null when it touches none or several.
  single: GroupSummary | null;
  // Groups that can be dissolved.
  dissolve: GroupSummary[];
}

export function groupChoices(selectedIds: readonly string[], groups: readonly GroupSummary[]): GroupChoices {
  const found = selectionGroups(selectedIds, groups);
  const { ungrouped } = found;
  const fits = (group: GroupSummary) => group.recordIds.length + ungrouped.length <= MAX_GROUP_SIZE;
  // With records of one group selected beside ungrouped ones, that group is the obvious target;
  // with only ungrouped records, any group can take them.
  let addTo: GroupSummary[] = [];
  if (ungrouped.length > 0) {
    if (found.groups.length === 1) addTo = found.groups.filter(fits);
    else if (found.groups.length === 0) addTo = groups.filter(fits);
  }
  return {
    create: found.grouped.length === 0 && ungrouped.length >= MIN_GROUP_SIZE && ungrouped.length <= MAX_GROUP_SIZE,
    addTo,
    remove: found.grouped.length > 0,
    single: found.groups.length === 1 ? found.groups[0]! : null,
    dissolve: found.groups,
  };
}

// The requests that take the selected records out of their groups. A group would refuse to lose its
// last member, so a group whose every member is selected is dissolved instead.
export function removalMutations(selectedIds: readonly string[], groups: readonly GroupSummary[]): GroupMutation[] {
  const selected = new Set(selectedIds);
  const mutations: GroupMutation[] = [];
  for (const group of selectionGroups(selectedIds, groups).groups) {
    const leaving = group.recordIds.filter((id, index) => selected.has(id) && group.recordIds.indexOf(id) === index);
    if (leaving.length >= new Set(group.recordIds).size) mutations.push({ action: 'dissolve', groupId: group.id });
    else for (const recordId of leaving) mutations.push({ action: 'remove', groupId: group.id, recordId });
  }
  return mutations;
}

// Whether every member of the group is among the pinned records.
export function groupPinned(group: GroupSummary, pinnedIds: ReadonlySet<string>): boolean {
  return group.recordIds.length > 0 && group.recordIds.every((id) => pinnedIds.has(id));
}

// A member of an opened group: the record the drawer shows when it could be read, and for snippet
// and file groups the member as the member listing gives it.
export interface GroupMemberRow {
  id: string;
  record?: ListRecord;
  member?: GroupMemberRecord;
}

const baseName = (path: string): string => path.split(/[\\/]/).filter((part) => part !== '').pop() ?? path;

// The two lines a member shows: its record's own lines, else its file's name and path.
export function memberLine(line: Pick<RowModel, 'text' | 'detail'> | null, member?: GroupMemberRecord): { text: string; detail: string } {
  if (line !== null) return { text: line.text, detail: line.detail ?? '' };
  const path = member?.path ?? '';
  return { text: baseName(path), detail: path };
}

// Whether the group's favourite action favourites it (some member is not a favourite yet).
export function groupFavoriteTarget(group: GroupSummary): boolean {
  return group.favoriteCount < group.recordIds.length;
}

// The request that adds and removes tags on every member, guarded by the members as last read.
// Null when it would change nothing; a tag both added and removed is left alone.
export function groupTagMutation(group: GroupSummary, addTagIds: readonly string[], removeTagIds: readonly string[]): GroupMutation | null {
  const removing = new Set(removeTagIds);
  const add = [...new Set(addTagIds)].filter((id) => !removing.has(id));
  const adding = new Set(addTagIds);
  const remove = [...removing].filter((id) => !adding.has(id));
  if (add.length === 0 && remove.length === 0) return null;
  return { action: 'tags', groupId: group.id, expectedRecordIds: [...group.recordIds], addTagIds: add, removeTagIds: remove };
}
