// The AI operation history: the operations an AI client made with their field changes, their
// confirmation and undo, a changed record read page by page, the cleanup of old history, the
// cleanup suggestions an AI client made, and the manual review that lets a manual edit pass
// pending AI changes once the person approved them.
import { CommandError, withoutCodePrefix } from './errors';
import type { ManualReview } from './tags';
import type { RecordKind } from './types';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
type Bytes = (command: string, args: Record<string, unknown>) => Promise<Uint8Array>;

export type AiOperationStatus = 'running' | 'pending' | 'failed' | 'completed' | 'partial' | 'confirmed' | 'undone' | 'superseded';
export const AI_OPERATION_STATUSES: readonly AiOperationStatus[] = ['pending', 'running', 'partial', 'confirmed', 'undone', 'superseded', 'failed', 'completed'];

export type AiChangeStatus = 'pending' | 'confirmed' | 'undone' | 'superseded' | 'failed';

export interface HistoryFilter {
  fromMs?: number | null;
  toMs?: number | null;
  statuses?: AiOperationStatus[];
  offset?: number;
  limit?: number | null;
  changeIds?: string[];
  operationIds?: string[] | null;
}

export interface AiChange {
  id: string;
  kind: string;
  recordId: string;
  label: string;
  recordLabel: string;
  tagName: string | null;
  undoReason: string | null;
  field: string;
  before: unknown;
  after: unknown;
  status: AiChangeStatus;
  reason: string | null;
  isPrivate: boolean;
  privacyState: 'current' | 'checking' | 'historical' | null;
  automatic: 'archive' | 'privacy' | null;
  truncated: boolean;
  bundleId: string;
  undoBlockedByLater: boolean;
  canUndo: boolean;
}

export interface AiOperation {
  id: string;
  taskId: string;
  taskName: string;
  tool: string;
  createdAtMs: number;
  status: AiOperationStatus;
  resolvedAtMs: number | null;
  category: string;
  activity: Record<string, unknown>;
  changes: AiChange[];
  changesTruncated: boolean;
  changeCount: number;
  undoBlockedByLater: boolean;
  pendingChangeCount: number;
  undoableChangeCount: number;
}

export interface AiHistoryPage {
  items: AiOperation[];
  total: number;
  pendingCount: number;
}

export type AiHistoryRecord =
  | { concealed: true }
  | { exists: false }
  | {
    exists: true;
    kind: string;
    filename: string;
    text: string;
    archiveMonth: string | null;
    imageAssetFilePk: number | null;
    version: string;
    totalCharacters: number;
    nextOffset: number | null;
  };

export interface EditTarget {
  kind: RecordKind;
  recordIds: string[];
  fields: string[];
  tagIds?: string[] | null;
  favorite?: boolean | null;
  archiveActive?: boolean | null;
}

export interface AiEditConflict {
  id: string;
  label: string;
  field: string;
}

export interface AiEditConflicts {
  count: number;
  changes: AiEditConflict[];
}

export interface CleanupSuggestion {
  kind: 'ocr' | 'paste';
  id: string;
  reason: string;
  label: string;
  recordAtMs: number | null;
  concealed: boolean;
  contentVersion: string;
  contentChanged: boolean;
  createdAtMs: number;
}

export interface CleanupSuggestionPage {
  records: CleanupSuggestion[];
  total: number;
}

export type CleanupRecordView = AiHistoryRecord;

// A suggestion as its list entry pins it down for the review commands.
export interface SuggestionRef {
  kind: 'ocr' | 'paste';
  id: string;
  createdAtMs: number;
  contentVersion: string;
}

// Only keys that are set travel: the filter refuses keys it does not define and nulls where none is allowed.
function filterArg(filter: HistoryFilter): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(filter)) if (value !== undefined) out[key] = value;
  return out;
}

export function aiHistoryCommands(call: Call, bytes: Bytes) {
  return {
    listAiOperationHistory: (filter: HistoryFilter) => call<AiHistoryPage>('list_ai_operation_history', { filter: filterArg(filter) }),
    getAiOperationDetail: (id: string, revealPrivate = false) =>
      call<AiOperation>('get_ai_operation_detail', { id, revealPrivate }),
    resolveAiOperationHistory: (action: 'confirm' | 'undo', selection: { operationIds?: string[]; changeIds?: string[] }) =>
      call<{ changed: number }>('resolve_ai_operation_history', {
        action,
        ...(selection.operationIds !== undefined ? { operationIds: selection.operationIds } : {}),
        ...(selection.changeIds !== undefined ? { changeIds: selection.changeIds } : {}),
      }),
    // A page of the record a change touched; a later page names the version of the first.
    getAiHistoryRecord: (changeId: string, offset: number, expectedVersion: string | undefined, revealPrivate = false) =>
      call<AiHistoryRecord>('get_ai_history_record', {
        changeId,
        offset,
        ...(expectedVersion !== undefined ? { expectedVersion } : {}),
        revealPrivate,
      }),
    previewAiHistoryCleanup: (filter: HistoryFilter) =>
      call<{ count: number; token: string }>('preview_ai_history_cleanup', { filter: filterArg(filter) }),
    cleanupAiOperationHistory: (filter: HistoryFilter, previewToken: string) =>
      call<{ removed: number }>('cleanup_ai_operation_history', { filter: filterArg(filter), previewToken }),
    getAiEditConflicts: (targets: EditTarget[]) => call<AiEditConflicts>('get_ai_edit_conflicts', { targets }),

    // The cleanup suggestions an AI client made, and their review.
    listAiCleanupSuggestions: (offset: number) => call<CleanupSuggestionPage>('list_ai_cleanup_suggestions', { offset }),
    getAiCleanupRecord: (ref: SuggestionRef, offset: number) => call<CleanupRecordView>('get_ai_cleanup_record', {
      kind: ref.kind, recordId: ref.id, suggestedAtMs: ref.createdAtMs, expectedVersion: ref.contentVersion, offset,
    }),
    getAiCleanupImage: (ref: SuggestionRef) => bytes('get_ai_cleanup_image', {
      kind: ref.kind, recordId: ref.id, suggestedAtMs: ref.createdAtMs, expectedVersion: ref.contentVersion,
    }),
    keepAiCleanupRecord: (ref: SuggestionRef, aiReview?: ManualReview) => call<{ kept: true }>('keep_ai_cleanup_record', {
      kind: ref.kind, recordId: ref.id, expectedVersion: ref.contentVersion, suggestedAtMs: ref.createdAtMs,
      ...(aiReview !== undefined ? { aiReview } : {}),
    }),
    // Deletes a suggested record: an image record as the history deletes it (it can be restored),
    // a paste item with its file.
    deleteSuggestedRecord: (ref: Pick<SuggestionRef, 'kind' | 'id'>) => (ref.kind === 'ocr'
      ? call<unknown>('delete_history_records', { ids: [ref.id] })
      : call<unknown>('delete_records_with_files', { kind: 'paste', ids: [ref.id] })),
  };
}

export type AiHistoryCommands = ReturnType<typeof aiHistoryCommands>;

// ---- Manual review ----------------------------------------------------------------------------

// Asks the person whether the listed pending AI changes may be passed by the edit; true approves.
export type AiReviewApprover = (command: string, changes: AiEditConflict[]) => Promise<boolean>;

// The code a failed command carries, or undefined.
export function commandErrorCode(error: unknown): string | undefined {
  if (!(error instanceof CommandError)) return undefined;
  const value = error.value;
  let text: string | undefined;
  if (typeof value === 'string') text = value;
  else if (value !== null && typeof value === 'object') {
    const code = (value as { code?: unknown }).code;
    if (typeof code === 'string') return code;
    const message = (value as { message?: unknown }).message;
    if (typeof message === 'string') text = message;
  }
  if (text === undefined) return undefined;
  return withoutCodePrefix(text);
}

export function isAiReviewRequired(error: unknown): boolean {
  return commandErrorCode(error) === 'AI_REVIEW_REQUIRED';
}

type Ref = { kind: RecordKind; id: string };
// What the review needs to read of groups whose members the edit's arguments do not name.
export interface ReviewReads {
  imageGroupMembers(groupId: string): Promise<string[]>;
  recordGroupMembers(kind: RecordKind, groupId: string): Promise<string[]>;
  contentGroupMembers(groupId: string): Promise<Ref[]>;
}

const obj = (value: unknown): Record<string, unknown> =>
  (value !== null && typeof value === 'object' && !Array.isArray(value) ? value as Record<string, unknown> : {});
const strings = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : []);
const refsOf = (value: unknown): Ref[] => (Array.isArray(value)
  ? value.map(obj).filter((r) => typeof r['kind'] === 'string' && typeof r['id'] === 'string').map((r) => ({ kind: r['kind'] as RecordKind, id: r['id'] as string }))
  : []);

// One target per kind, in the order the kinds first appear.
function byKind(refs: Ref[], fields: string[], extra: Partial<EditTarget> = {}): EditTarget[] {
  const kinds = new Map<RecordKind, string[]>();
  for (const ref of refs) {
    const ids = kinds.get(ref.kind) ?? [];
    if (!ids.includes(ref.id)) ids.push(ref.id);
    kinds.set(ref.kind, ids);
  }
  return [...kinds].map(([kind, recordIds]) => ({ kind, recordIds, fields, ...extra }));
}

// The fields a group change touches: its favourite, its members' tags, or the membership itself.
function groupChange(mutation: Record<string, unknown>): { fields: string[]; extra: Partial<EditTarget> } {
  if (mutation['action'] === 'favorite' && typeof mutation['favorite'] === 'boolean') return { fields: ['favorite'], extra: { favorite: mutation['favorite'] } };
  if (mutation['action'] === 'tags') return { fields: ['tags'], extra: { tagIds: [...strings(mutation['addTagIds']), ...strings(mutation['removeTagIds'])] } };
  return { fields: ['group'], extra: {} };
}

// The records a legacy group change names, or its group's members when it names none.
async function legacyGroupIds(mutation: Record<string, unknown>, members: (groupId: string) => Promise<string[]>): Promise<string[]> {
  const named = [...strings(mutation['recordIds']), ...(typeof mutation['recordId'] === 'string' ? [mutation['recordId']] : [])];
  const groupId = mutation['groupId'];
  const current = typeof groupId === 'string' ? await members(groupId) : [];
  return [...new Set([...named, ...current])];
}

// For each command that accepts `aiReview`: the records and fields its edit changes, as
// `get_ai_edit_conflicts` asks for them.
export const AI_REVIEW_TARGETS: Readonly<Record<string, (args: Record<string, unknown>, reads: ReviewReads) => Promise<EditTarget[]>>> = Object.freeze({
  save_ocr_text_revision: async (args) => [{ kind: 'ocr', recordIds: strings([args['recordId']]), fields: ['text'] }],
  set_history_favorite: async (args) => [{ kind: 'ocr', recordIds: strings([args['recordId']]), fields: ['favorite'], favorite: args['favorite'] === true }],
  mutate_paste_text: async (args) => [{ kind: 'paste', recordIds: strings([obj(args['mutation'])['recordId']]), fields: ['text'] }],
  set_paste_favorite: async (args) => [{ kind: 'paste', recordIds: strings([args['recordId']]), fields: ['favorite'], favorite: args['favorite'] === true }],
  set_path_reference_favorite: async (args) => [{ kind: 'path_ref', recordIds: strings([args['recordId']]), fields: ['favorite'], favorite: args['favorite'] === true }],
  mutate_records_tags: async (args) => [{ kind: args['kind'] as RecordKind, recordIds: strings(args['recordIds']), fields: ['tags'], tagIds: strings(args['tagIds']) }],
  // The record's tags become exactly the list: any of its tags may change, so no tag ids narrow it.
  set_record_tags: async (args) => [{ kind: args['kind'] as RecordKind, recordIds: strings([args['recordId']]), fields: ['tags'] }],
  mutate_image_group: async (args, reads) => {
    const mutation = obj(args['mutation']);
    const { fields, extra } = groupChange(mutation);
    return [{ kind: 'ocr', recordIds: await legacyGroupIds(mutation, reads.imageGroupMembers), fields, ...extra }];
  },
  mutate_record_group: async (args, reads) => {
    const mutation = obj(args['mutation']);
    const kind = args['kind'] as RecordKind;
    const { fields, extra } = groupChange(mutation);
    return [{ kind, recordIds: await legacyGroupIds(mutation, (groupId) => reads.recordGroupMembers(kind, groupId)), fields, ...extra }];
  },
  mutate_content_group: async (args, reads) => {
    const mutation = obj(args['mutation']);
    const named = [...refsOf(mutation['members']), ...refsOf([mutation['member']])];
    const groupId = mutation['groupId'];
    const current = typeof groupId === 'string' ? await reads.contentGroupMembers(groupId) : [];
    const { fields, extra } = groupChange(mutation);
    return byKind([...named, ...current], fields, extra);
  },
  set_content_archive: async (args) => byKind(refsOf(args['references']), ['archive'], { archiveActive: args['archived'] !== true }),
  set_content_favorite: async (args) => byKind(refsOf(args['references']), ['favorite'], { favorite: args['favorite'] === true }),
  move_archived_history_to_active: async (args) => [{ kind: 'ocr', recordIds: strings(args['ids']), fields: ['archive'], archiveActive: true }],
  keep_ai_cleanup_record: async (args) => [{ kind: args['kind'] as RecordKind, recordIds: strings([args['recordId']]), fields: ['cleanup'] }],
});

export interface ManualReviewGate {
  // Who asks the person; without one, a refused edit stays refused.
  setApprover(approver: AiReviewApprover | null): void;
  // Runs the command; when its edit meets pending AI changes, lists them, and once approved
  // repeats it with their ids. An edit that already carries a review runs as it is.
  run<T>(command: string, args: Record<string, unknown>, send: (args: Record<string, unknown>) => Promise<T>): Promise<T>;
}

export function manualReviewGate(call: Call, reads: ReviewReads): ManualReviewGate {
  let approver: AiReviewApprover | null = null;
  return {
    setApprover(next) {
      approver = next;
    },
    async run<T>(command: string, args: Record<string, unknown>, send: (args: Record<string, unknown>) => Promise<T>): Promise<T> {
      const targetsOf = AI_REVIEW_TARGETS[command];
      if (targetsOf === undefined || args['aiReview'] !== undefined) return send(args);
      try {
        return await send(args);
      } catch (refusal) {
        const ask = approver;
        if (!isAiReviewRequired(refusal) || ask === null) throw refusal;
        let conflicts: AiEditConflicts;
        try {
          const targets = (await targetsOf(args, reads)).filter((target) => target.recordIds.length > 0);
          conflicts = await call<AiEditConflicts>('get_ai_edit_conflicts', { targets });
        } catch {
          // The review could not be prepared: the person still learns why the edit was refused.
          throw refusal;
        }
        // Nothing to approve (the changes were settled meanwhile, or the edit names no record):
        // the refusal stands as it came.
        if (conflicts.changes.length === 0) throw refusal;
        if (!(await ask(command, conflicts.changes))) throw refusal;
        return send({ ...args, aiReview: { changeIds: conflicts.changes.map((change) => change.id) } });
      }
    },
  };
}
