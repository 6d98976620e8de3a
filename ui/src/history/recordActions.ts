// The actions on a selection of records, for each kind and list: which command does the work, what
// the list shows afterwards and what the undo calls. The list's state is reached through the
// context the pane hands in, so the same rules serve the row buttons, the toolbar and the keys.
import type { Client } from '../client/client';
import { CommandError } from '../client/errors';
import type { RecordRef } from '../client/recordActions';
import type { HistoryRecordDto, PasteItemDto, RecordKind } from '../client/types';
import type { Texts } from '../i18n/catalog';
import { noticeText, type NoticeText } from '../views/noticeText';
import { setFavorite, type ListRecord, type ListScope, type RowModel } from '../records/sources';

export type RecordAction =
  | 'favorite'
  | 'unfavorite'
  | 'pin'
  | 'unpin'
  | 'archive'
  | 'unarchive'
  | 'restore'
  | 'delete'
  | 'deleteWithFiles';

// The most references one archive call takes, and ids one delete-with-files call takes.
const ARCHIVE_BATCH = 1000;
const DELETE_FILES_BATCH = 10000;

export interface ActionContext {
  client: Client;
  kind: RecordKind;
  scope: ListScope;
  texts: Texts;
  // Whether the list shows archived records next to active ones.
  includesArchived: boolean;
  // The loaded record behind a row.
  record(id: string): ListRecord | undefined;
  // Replaces changed records and drops removed ones, keeping the scroll position.
  update(changed: readonly ListRecord[], removedIds: readonly string[]): void;
  // The pin order after a change, top first.
  setPins(ids: readonly string[]): void;
  // Reads the list from the top again (records moved to places not loaded).
  startOver(): void;
  // An outcome to show, with an undo when the command gave one; said in the window's language when
  // it is drawn.
  notify(text: NoticeText, undo?: () => Promise<unknown>): void;
  fail(error: unknown): void;
}

export interface ActionOptions {
  // Path references: release the backup copy too.
  deleteBackup?: boolean;
}

function chunks<T>(items: readonly T[], size: number): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}

// Actions that cannot be undone ask first.
export function needsConfirmation(kind: RecordKind, action: RecordAction): boolean {
  if (action === 'deleteWithFiles') return true;
  return action === 'delete' && kind !== 'ocr';
}

// The favourite state the favourite button sets: off when every selected record is a favourite.
export const favoriteTarget = (rows: readonly RowModel[]): boolean => !(rows.length > 0 && rows.every((row) => row.favorite));
export const pinTarget = (rows: readonly RowModel[], pins: ReadonlySet<string>): boolean =>
  !(rows.length > 0 && rows.every((row) => pins.has(row.id)));
export const archiveTarget = (rows: readonly RowModel[]): boolean => !(rows.length > 0 && rows.every((row) => row.archived));

async function favorite(ctx: ActionContext, rows: readonly RowModel[], on: boolean): Promise<void> {
  const changed: ListRecord[] = [];
  let failure: unknown = null;
  // One record after another: each answer is the record as stored, and a failure stops the rest.
  for (const row of rows) {
    if (row.favorite === on) continue;
    try {
      changed.push(await setFavorite(ctx.client, ctx.kind, row.id, on));
    } catch (error) {
      failure = error;
      break;
    }
  }
  // A record that stops being a favourite leaves the favourites list.
  if (ctx.scope === 'favorites' && !on) ctx.update([], changed.map((record) => record.id));
  else ctx.update(changed, []);
  if (failure !== null) ctx.fail(failure);
  else if (rows.length > 1) ctx.notify(noticeText(on ? 'selection_favorited' : 'selection_unfavorited', { count: changed.length }));
}

async function pin(ctx: ActionContext, rows: readonly RowModel[], on: boolean): Promise<void> {
  const { client, kind, scope } = ctx;
  const ids = rows.map((row) => row.id);
  const pinScope = scope === 'active' ? 'history' : scope;
  if (scope === 'active' && !on) {
    // Unpinning in the history applies the retention rules, and can be undone.
    const result = await client.unpinHistoryRecords(kind, ids);
    ctx.setPins(result.pins.map((p) => p.id));
    ctx.startOver();
    const count = result.recordIds.length;
    const text = result.archivedCount > 0
      ? noticeText('unpinned_and_archived', { count, archived: result.archivedCount })
      : noticeText('unpinned_records', { count });
    const token = result.undoToken;
    ctx.notify(text, token === null ? undefined : () => client.undoHistoryUnpin(token));
    return;
  }
  if (scope === 'favorites' && kind === 'ocr') {
    // The image favourites keep pins of their own.
    let list: HistoryRecordDto[] | null = null;
    for (const id of ids) list = await client.setHistoryFavoritePin(id, on);
    if (list !== null) ctx.setPins(list.map((record) => record.id));
    ctx.startOver();
    return;
  }
  const pins = ids.length === 1
    ? await client.setRecordPin(kind, ids[0]!, on, pinScope)
    : (await client.setRecordSelectionPins(kind, pinScope, ids, on)).pins;
  ctx.setPins(pins.map((p) => p.id));
  ctx.startOver();
}

async function archive(ctx: ActionContext, rows: readonly RowModel[], on: boolean): Promise<void> {
  const { client, kind } = ctx;
  const refs: RecordRef[] = rows.map((row) => ({ kind, id: row.id }));
  const tokens: string[] = [];
  const changed: string[] = [];
  let autoArchived = 0;
  let failure: unknown = null;
  for (const batch of chunks(refs, ARCHIVE_BATCH)) {
    try {
      const result = await client.setContentArchive(batch, on);
      if (result.undoToken) tokens.push(result.undoToken);
      changed.push(...result.changed.filter((ref) => ref.kind === kind).map((ref) => ref.id));
      autoArchived += result.autoArchived.length;
    } catch (error) {
      failure = error;
      break;
    }
  }
  // Archived records leave the active list unless it shows them; restored ones leave the archive.
  const leaves = (on && ctx.scope === 'active' && !ctx.includesArchived) || (!on && ctx.scope === 'archive');
  if (leaves && autoArchived === 0) ctx.update([], changed);
  else if (changed.length > 0) ctx.startOver();
  if (failure !== null) {
    ctx.fail(failure);
    return;
  }
  const text = on
    ? noticeText('selection_archived', { count: changed.length })
    : autoArchived > 0
      ? noticeText('selection_unarchived_with_retention', { count: changed.length, archived: autoArchived })
      : noticeText('selection_unarchived', { count: changed.length });
  // The undo puts back every call's records, the last call first.
  ctx.notify(text, tokens.length === 0 ? undefined : async () => {
    for (const token of [...tokens].reverse()) await client.undoContentArchive(token);
  });
}

async function restore(ctx: ActionContext, rows: readonly RowModel[]): Promise<void> {
  if (ctx.kind !== 'ocr') {
    await archive(ctx, rows, false);
    return;
  }
  const ids = rows.map((row) => row.id);
  const result = await ctx.client.moveArchivedHistoryToActive(ids);
  ctx.update([], ids);
  ctx.notify(noticeText('returned_records', { count: result.upserted.length }));
}

async function deleteImages(ctx: ActionContext, rows: readonly RowModel[]): Promise<void> {
  const { client } = ctx;
  const ids = rows.map((row) => row.id);
  if (ctx.scope !== 'archive') {
    const result = await client.deleteHistoryRecords(ids);
    ctx.update([], result.removedIds);
    const token = result.undoToken;
    ctx.notify(noticeText('deleted_records', { count: result.removedIds.length }), token === undefined ? undefined : () => client.undoHistoryDelete(token));
    return;
  }
  // Archived images are taken out of their month; the undo brings the copies back into it.
  const byMonth = new Map<string, string[]>();
  for (const id of ids) {
    const month = (ctx.record(id) as HistoryRecordDto | undefined)?.archiveMonth;
    if (month === undefined) continue;
    byMonth.set(month, [...(byMonth.get(month) ?? []), id]);
  }
  const removed: Array<[string, HistoryRecordDto[]]> = [];
  let failure: unknown = null;
  for (const [month, monthIds] of byMonth) {
    try {
      const result = await client.mutateHistoryArchive(month, monthIds);
      removed.push([month, result.removed]);
    } catch (error) {
      failure = error;
      break;
    }
  }
  const removedIds = removed.flatMap(([, records]) => records.map((record) => record.id));
  ctx.update([], removedIds);
  if (failure !== null) ctx.fail(failure);
  if (removedIds.length === 0) return;
  ctx.notify(noticeText('deleted_records', { count: removedIds.length }), async () => {
    for (const [month, records] of removed) await client.mutateHistoryArchive(month, [], records);
  });
}

// Snippets and path references have no undo: the caller asked first.
async function deleteOneByOne(ctx: ActionContext, rows: readonly RowModel[], options: ActionOptions): Promise<void> {
  const { client, kind } = ctx;
  const removed: string[] = [];
  let failure: unknown = null;
  for (const row of rows) {
    try {
      if (kind === 'paste') {
        const record = ctx.record(row.id) as PasteItemDto | undefined;
        if (record === undefined) continue;
        await client.deletePasteSnippet(record.path);
      } else {
        await client.deletePathReference(row.id, options.deleteBackup === true);
      }
      removed.push(row.id);
    } catch (error) {
      failure = error;
      break;
    }
  }
  ctx.update([], removed);
  if (failure !== null) ctx.fail(failure);
  else ctx.notify(noticeText('deleted_records', { count: removed.length }));
}

async function deleteWithFiles(ctx: ActionContext, rows: readonly RowModel[]): Promise<void> {
  const { client, kind } = ctx;
  const removed: string[] = [];
  let deletedFiles = 0;
  let keptFiles = 0;
  const fileErrors: string[] = [];
  let failure: unknown = null;
  for (const batch of chunks(rows.map((row) => row.id), DELETE_FILES_BATCH)) {
    try {
      const result = await client.deleteRecordsWithFiles(kind, batch);
      removed.push(...result.removedIds);
      deletedFiles += result.deletedFiles;
      keptFiles += result.keptFiles;
      fileErrors.push(...result.fileErrors);
    } catch (error) {
      failure = error;
      break;
    }
  }
  ctx.update([], removed);
  if (failure !== null) {
    ctx.fail(failure);
    return;
  }
  ctx.notify(noticeText('deleted_with_files', { count: removed.length, deleted: deletedFiles, kept: keptFiles }));
  // The files the collector could not delete stay queued; their messages are shown as they are.
  if (fileErrors.length > 0) ctx.fail(new CommandError('delete_records_with_files', fileErrors.join('\n')));
}

// Runs `action` on `rows` (in list order); failures reach `ctx.fail`, never the caller.
export async function runRecordAction(ctx: ActionContext, action: RecordAction, rows: readonly RowModel[], options: ActionOptions = {}): Promise<void> {
  if (rows.length === 0) return;
  try {
    switch (action) {
      case 'favorite':
      case 'unfavorite':
        return await favorite(ctx, rows, action === 'favorite');
      case 'pin':
      case 'unpin':
        return await pin(ctx, rows, action === 'pin');
      case 'archive':
      case 'unarchive':
        return await archive(ctx, rows, action === 'archive');
      case 'restore':
        return await restore(ctx, rows);
      case 'delete':
        return ctx.kind === 'ocr' ? await deleteImages(ctx, rows) : await deleteOneByOne(ctx, rows, options);
      case 'deleteWithFiles':
        return await deleteWithFiles(ctx, rows);
    }
  } catch (error) {
    ctx.fail(error);
  }
}
