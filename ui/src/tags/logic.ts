// What the tag picker and the tag manager decide before they call a command: which tags a person
// may set, the state of a tag across a selection, the batches of a tag change, and the rows of the
// tag manager.
import type { KindCounts, RecordTagIds, TagAction, TagMutation, TagUsageSummary } from '../client/tags';
import type { RecordKind, TagUsage } from '../client/types';

// Tags that follow a record's state (archive, note, text versions, AI cleanup): shown, never set.
export const DERIVED_SYSTEM_TAGS: ReadonlySet<string> = new Set([
  'system:archive',
  'system:paste-versions',
  'system:note',
  'system:ai-cleanup',
]);

export const PRIVATE_TAG = 'system:private';

// The batch tag command takes at most this many records per request.
export const MAX_RECORDS_PER_MUTATION = 200;
// A tag name holds 1 to 40 characters after its white space is collapsed.
export const MAX_TAG_NAME_LENGTH = 40;

export const isSystemTag = (id: string): boolean => id.startsWith('system:');
// Whether a person may add or remove the tag on a record.
export const isAssignable = (id: string): boolean => !isSystemTag(id) || id === PRIVATE_TAG;
// Whether the tag can be renamed or deleted: stored user tags only.
export const isEditable = (id: string): boolean => !isSystemTag(id);

export interface TaggedRecord {
  id: string;
  tagIds: readonly string[];
}

export type SelectionTagState = 'all' | 'some' | 'none';

export function selectionTagState(records: readonly TaggedRecord[], tagId: string): SelectionTagState {
  let carrying = 0;
  for (const record of records) if (record.tagIds.includes(tagId)) carrying += 1;
  if (carrying === 0) return 'none';
  return carrying === records.length ? 'all' : 'some';
}

// The requests that toggle one tag on a selection: removed from every record when all carry it,
// else added to those that lack it. Only the records that change are named, at most 200 a request.
export function tagToggleMutations(kind: RecordKind, records: readonly TaggedRecord[], tagId: string): TagMutation[] {
  const action: TagAction = selectionTagState(records, tagId) === 'all' ? 'remove' : 'add';
  return tagMutations(kind, records, [tagId], action);
}

export function tagMutations(kind: RecordKind, records: readonly TaggedRecord[], tagIds: readonly string[], action: TagAction): TagMutation[] {
  const seen = new Set<string>();
  const ids: string[] = [];
  for (const record of records) {
    if (seen.has(record.id)) continue;
    seen.add(record.id);
    const changes = tagIds.some((tag) => record.tagIds.includes(tag) === (action === 'remove'));
    if (changes) ids.push(record.id);
  }
  const batches: TagMutation[] = [];
  for (let start = 0; start < ids.length; start += MAX_RECORDS_PER_MUTATION) {
    batches.push({ kind, recordIds: ids.slice(start, start + MAX_RECORDS_PER_MUTATION), tagIds: [...tagIds], action });
  }
  return batches;
}

// The records with the tag ids a change answered; records it did not name stay as they are.
export function applyTagResults<T extends TaggedRecord>(records: readonly T[], results: readonly RecordTagIds[]): T[] {
  const fresh = new Map(results.map((entry) => [entry.id, entry.tagIds]));
  return records.map((record) => {
    const tagIds = fresh.get(record.id);
    return tagIds === undefined ? record : { ...record, tagIds };
  });
}

// The stored tags of a record as `set_record_tags` takes them: derived tags left out (leaving them
// out changes nothing), the private tag kept.
export function storedTagIds(tagIds: readonly string[]): string[] {
  return tagIds.filter((id) => !DERIVED_SYSTEM_TAGS.has(id));
}

// The name as the catalogue will store it: white space runs collapsed to one space, ends trimmed.
export function collapseTagName(name: string): string {
  return name.split(/\s+/u).filter((piece) => piece !== '').join(' ');
}

export type NewTagCheck = { ok: true; name: string } | { ok: false; reason: 'empty' | 'too_long' | 'exists'; existingId?: string };

// Whether a typed name can become a new tag; the catalogue has the last word (control characters,
// its own case folding), this only keeps the picker from offering what is plainly refused.
export function checkNewTagName(typed: string, tags: readonly TagUsage[], displayName: (tag: TagUsage) => string): NewTagCheck {
  const name = collapseTagName(typed);
  if (name === '') return { ok: false, reason: 'empty' };
  if ([...name].length > MAX_TAG_NAME_LENGTH) return { ok: false, reason: 'too_long' };
  const key = name.toLowerCase();
  const existing = tags.find((tag) => tag.name.toLowerCase() === key || displayName(tag).toLowerCase() === key);
  if (existing) return { ok: false, reason: 'exists', existingId: existing.id };
  return { ok: true, name };
}

// The tags whose shown name contains the typed text (case-insensitive), in the catalogue's order.
export function filterTags(tags: readonly TagUsage[], typed: string, displayName: (tag: TagUsage) => string): TagUsage[] {
  const needle = collapseTagName(typed).toLowerCase();
  if (needle === '') return [...tags];
  return tags.filter((tag) => displayName(tag).toLowerCase().includes(needle));
}

export interface TagManagerRow {
  id: string;
  name: string;
  rowVersion: number;
  usageCount: number;
  // Records per kind that carry the tag now (deleted images left out); absent when unknown.
  counts?: KindCounts;
  system: boolean;
  editable: boolean;
}

// The tag manager's rows: the catalogue's list in its order, with the per-kind counts beside it.
export function tagManagerRows(tags: readonly TagUsage[], summary: TagUsageSummary | null): TagManagerRow[] {
  return tags.map((tag) => {
    const counts = summary !== null && Object.hasOwn(summary, tag.id) ? summary[tag.id] : undefined;
    return {
      id: tag.id,
      name: tag.name,
      rowVersion: tag.rowVersion,
      usageCount: tag.usageCount,
      ...(counts !== undefined ? { counts } : {}),
      system: isSystemTag(tag.id),
      editable: isEditable(tag.id),
    };
  });
}

// The catalogue list with one tag replaced by its new state (after a rename) or left out.
export function replaceTag(tags: readonly TagUsage[], changed: TagUsage | null, removedId?: string): TagUsage[] {
  const out: TagUsage[] = [];
  for (const tag of tags) {
    if (removedId !== undefined && tag.id === removedId) continue;
    out.push(changed !== null && tag.id === changed.id ? changed : tag);
  }
  return out;
}
