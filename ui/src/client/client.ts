// The typed client: every command the main window's views call, as one function each.
import { CommandError } from './errors';
import { EventHub } from './events';
import type { Transport, Unlisten } from './transport';
import { getCurrentWindow } from '../shell/core.js';
import { contentCommands } from './content';
import { drawerCommands } from './drawer';
import { recordActionCommands } from './recordActions';
import { tagCommands } from './tags';
import { groupCommands } from './groups';
import { annotationCommands } from './annotation';
import { captureCommands } from './capture';
import { captureRoadCommands } from './captureRoad';
import { scrollCaptureCommands } from './scrollCapture';
import { bytesCaller } from './bytes';
import { statsCommands } from './stats';
import { settingsCommands } from './settings';
import { snippetCommands } from './snippets';
import { cleanupCommands } from './cleanup';
import { pathRefCommands } from './pathRefs';
import { shortcutCommands } from './shortcuts';
import { settingsAdminCommands } from './settingsAdmin';
import { diagnosticsCommands } from './diagnostics';
import { sourceAppCommands } from './sourceApps';
import { clipboardFlowCommands } from './clipboardFlows';
import { mainWindowCommands } from './mainWindow';
import { recognitionCommands } from './recognition';
import { pdfCommands } from './pdf';
import { modelOcrCommands } from './modelOcr';
import { lanCommands } from './lan';
import { automationCommands } from './automation';
import { aiAssistantCommands } from './aiAssistant';
import { privacyModelCommands } from './privacyModel';
import { privacyCommands } from './privacy';
import { mirrorCommands } from './mirror';
import { appServiceCommands } from './appServices';
import { aiHistoryCommands, AI_REVIEW_TARGETS, manualReviewGate } from './aiHistory';
import type { ManualReview } from './tags';
import { RECORD_MUTATING_COMMANDS } from './mutations';
import { EarlyAnswers, earlyAnswerKey } from './earlyAnswers';
import type {
  ActiveHistoryQuery,
  ActiveListQuery,
  ArchiveMonths,
  ArchiveQuery,
  AppSettings,
  DisplayIndicesQuery,
  FavoriteHistoryQuery,
  HistoryMutationResult,
  HistoryRecordDto,
  HistoryUnpinResult,
  PageRequest,
  PasteItemDto,
  PathReferenceDto,
  PathRefArchiveDto,
  PinScope,
  RecordKind,
  RecordPage,
  RecordPin,
  TagFilterScope,
  TagUsage,
} from './types';

// Leaves out keys whose value is undefined, so optional arguments are absent rather than null.
function compact(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) out[key] = value;
  return out;
}

function pageArgs(query: ActiveListQuery & { includeVersions?: boolean }, page: PageRequest): Record<string, unknown> {
  const search = query.search?.trim();
  return compact({
    search: search ? search : undefined,
    tagIds: query.tagIds && query.tagIds.length > 0 ? query.tagIds : undefined,
    pinnedFirst: query.pinnedFirst,
    includeArchived: query.includeArchived,
    onlyFavorites: query.onlyFavorites,
    groupsOnly: query.groupsOnly,
    includeVersions: query.includeVersions,
    cursor: page.cursor ?? undefined,
    limit: page.limit,
  });
}

function archiveArgs(query: ArchiveQuery, page: PageRequest): Record<string, unknown> {
  const search = query.search?.trim();
  return compact({
    month: query.month,
    search: search ? search : undefined,
    tagIds: query.tagIds && query.tagIds.length > 0 ? query.tagIds : undefined,
    pinnedFirst: query.pinnedFirst,
    cursor: page.cursor ?? undefined,
    limit: page.limit,
  });
}

// What a call that may only take an answer already here gives when there is none: it never
// settles, so whatever waits on it waits for nothing.
const NOT_HERE: Promise<never> = new Promise(() => {});

export function createClient(transport: Transport) {
  const events = new EventHub(transport);
  const send = async <T>(command: string, args: Record<string, unknown>): Promise<T> => {
    let reply: T;
    try {
      reply = (await transport.invoke(command, args)) as T;
    } catch (error) {
      // A failure of the transport itself stays what it is; a command's answer becomes a CommandError.
      if (error instanceof Error) throw error;
      throw new CommandError(command, error);
    }
    if (RECORD_MUTATING_COMMANDS.has(command)) events.emit('records-changed', { command });
    return reply;
  };
  const early = new EarlyAnswers();
  // The early answers that have arrived, by the promise handed out for each.
  const arrived = new WeakMap<Promise<unknown>, unknown>();
  let askingEarly = false;
  let takingArrived = false;
  const direct = <T>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    const key = earlyAnswerKey(command, args);
    if (askingEarly) {
      if (RECORD_MUTATING_COMMANDS.has(command)) return Promise.reject(new Error(`${command} changes records: it is never asked for early`));
      const answer = send<T>(command, args);
      early.put(key, answer);
      answer.then((value) => arrived.set(answer, value), () => {});
      return answer;
    }
    if (takingArrived) {
      // Only an answer that is already here is taken; nothing is asked, and an answer still on
      // its way stays for the call that will wait for it.
      const waiting = early.peek(key);
      if (waiting === undefined || !arrived.has(waiting)) return NOT_HERE as Promise<T>;
      return early.take(key) as Promise<T>;
    }
    return (early.take(key) as Promise<T> | undefined) ?? send<T>(command, args);
  };
  // The commands that take a manual review: a refusal over pending AI changes is put before the
  // person (through the approver the window installs) and the edit repeated once approved.
  const review = manualReviewGate(direct, {
    imageGroupMembers: async (groupId) => (await direct<HistoryRecordDto[]>('get_image_group_records', { groupId })).map((r) => r.id),
    recordGroupMembers: async (kind, groupId) => (kind === 'ocr'
      ? (await direct<HistoryRecordDto[]>('get_image_group_records', { groupId })).map((r) => r.id)
      : (await direct<Array<{ id: string }>>('get_record_group_records', { kind, groupId })).map((r) => r.id)),
    contentGroupMembers: async (groupId) =>
      (await direct<{ records: Array<{ reference: { kind: RecordKind; id: string } }> }>('get_content_group_records', { groupId })).records.map((r) => r.reference),
  });
  const call = <T>(command: string, args: Record<string, unknown> = {}): Promise<T> =>
    (Object.hasOwn(AI_REVIEW_TARGETS, command) ? review.run(command, args, (reviewed) => direct<T>(command, reviewed)) : direct<T>(command, args));
  const withReview = (args: Record<string, unknown>, aiReview: ManualReview | undefined) => (aiReview !== undefined ? { ...args, aiReview } : args);
  // Any change of the records makes the early answers old: a command of this window, or (watched
  // once something was asked early) a record added by the application.
  events.on('records-changed', () => early.clear());
  let watchingAdditions = false;
  const bytes = async (command: string, args: Record<string, unknown>): Promise<Uint8Array> => {
    const reply = await call<unknown>(command, args);
    if (!(reply instanceof Uint8Array)) throw new CommandError(command, `${command}: unexpected reply`);
    return reply;
  };

  const commands = {
    events,
    ...contentCommands(call),
    ...drawerCommands(call, bytes),
    ...recordActionCommands(call),
    ...tagCommands(call),
    ...groupCommands(call),
    ...annotationCommands(call, transport),
    ...captureCommands(call),
    ...captureRoadCommands(call, bytesCaller(transport)),
    ...scrollCaptureCommands(call),
    ...statsCommands(call),
    ...settingsCommands(call),
    ...snippetCommands(call),
    ...cleanupCommands(call),
    ...pathRefCommands(call),
    ...shortcutCommands(call),
    ...settingsAdminCommands(call),
    ...diagnosticsCommands(call),
    ...sourceAppCommands(call),
    ...clipboardFlowCommands(call),
    ...mainWindowCommands(call),
    ...recognitionCommands(call),
    ...pdfCommands(call, transport),
    ...modelOcrCommands(call, bytesCaller(transport), transport),
    ...lanCommands(call, bytesCaller(transport)),
    ...automationCommands(call),
    ...aiAssistantCommands(call),
    ...privacyModelCommands(call),
    ...privacyCommands(call),
    ...aiHistoryCommands(call, bytes),
    ...mirrorCommands(call),
    ...appServiceCommands(call),
    setAiReviewApprover: review.setApprover,

    // The main window itself.
    // `detail`: the window's sentence naming the work it holds, shown in the quit dialog.
    answerQuitRequest: (serial: number, busy: boolean, detail: string | null = null) =>
      call<null>('answer_quit_request', detail === null ? { serial, busy } : { serial, busy, detail }),
    // A web or mail link, in the system's default application.
    openUrl: (url: string) => call<null>('plugin:opener|open_url', { url }),
    currentWindow: () => {
      const w = getCurrentWindow();
      return {
        minimize: () => w.minimize() as Promise<unknown>,
        toggleMaximize: () => w.toggleMaximize() as Promise<unknown>,
        isMaximized: async () => (await w.isMaximized()) === true,
        onResized: (handler: () => void) => w.onResized(handler) as Promise<Unlisten>,
      };
    },

    // Settings.
    loadSettings: () => call<AppSettings>('load_settings'),

    // The three active lists.
    queryActiveHistory: (query: ActiveHistoryQuery, page: PageRequest = {}) =>
      call<RecordPage<HistoryRecordDto>>('query_active_history', pageArgs(query, page)),
    queryActivePasteSnippets: (query: ActiveListQuery, page: PageRequest = {}) =>
      call<RecordPage<PasteItemDto>>('query_active_paste_snippets', pageArgs(query, page)),
    queryActivePathReferences: (query: ActiveListQuery, page: PageRequest = {}) =>
      call<RecordPage<PathReferenceDto>>('query_active_path_references', pageArgs(query, page)),
    // The favourite lists. Pinned image favourites are a list of their own, in pin order.
    queryFavoriteHistory: (query: FavoriteHistoryQuery, page: PageRequest = {}) => {
      const search = query.search?.trim();
      return call<RecordPage<HistoryRecordDto>>('query_favorite_history', compact({
        search: search ? search : undefined,
        tagIds: query.tagIds && query.tagIds.length > 0 ? query.tagIds : undefined,
        startTimestamp: query.startTimestamp,
        endTimestamp: query.endTimestamp,
        includeVersions: query.includeVersions,
        cursor: page.cursor ?? undefined,
        limit: page.limit,
      }));
    },
    queryPinnedFavoriteHistory: () => call<HistoryRecordDto[]>('query_pinned_favorite_history'),
    setHistoryFavoritePin: (recordId: string, pinned: boolean) =>
      call<HistoryRecordDto[]>('set_history_favorite_pin', { recordId, pinned }),
    reorderFavoriteHistoryPins: (recordIds: string[]) =>
      call<HistoryRecordDto[]>('reorder_favorite_history_pins', { recordIds }),
    queryFavoritePasteSnippets: (query: ActiveListQuery, page: PageRequest = {}) =>
      call<RecordPage<PasteItemDto>>('query_favorite_paste_snippets', pageArgs({ ...query, includeArchived: undefined, onlyFavorites: undefined, groupsOnly: undefined }, page)),
    queryFavoritePathReferences: (query: ActiveListQuery, page: PageRequest = {}) =>
      call<RecordPage<PathReferenceDto>>('query_favorite_path_references', pageArgs({ ...query, includeArchived: undefined, onlyFavorites: undefined, groupsOnly: undefined }, page)),
    // The archive, by month.
    listArchiveMonths: () => call<ArchiveMonths>('list_archive_months'),
    queryOcrArchive: (query: ArchiveQuery, page: PageRequest = {}) =>
      call<RecordPage<HistoryRecordDto>>('query_ocr_archive', archiveArgs(query, page)),
    queryPasteArchive: (query: ArchiveQuery, page: PageRequest = {}) =>
      call<RecordPage<PasteItemDto>>('query_paste_archive', archiveArgs(query, page)),
    queryPathRefArchive: (query: ArchiveQuery, page: PageRequest = {}) =>
      call<RecordPage<PathRefArchiveDto>>('query_path_ref_archive', archiveArgs(query, page)),
    moveArchivedHistoryToActive: (ids: string[], aiReview?: ManualReview) =>
      call<HistoryMutationResult>('move_archived_history_to_active', withReview({ ids }, aiReview)),

    queryHistoryDisplayIndices: (query: DisplayIndicesQuery) => {
      const search = query.search?.trim();
      return call<Record<string, number>>('query_history_display_indices', compact({
        recordIds: query.recordIds,
        search: search ? search : undefined,
        tagIds: query.tagIds && query.tagIds.length > 0 ? query.tagIds : undefined,
        includeArchived: query.includeArchived,
        onlyFavorites: query.onlyFavorites,
        groupsOnly: query.groupsOnly,
      }));
    },

    // Images.
    readImageThumbnail: (path: string, assetFilePk?: number) =>
      bytes('read_image_thumbnail_binary', compact({ path, assetFilePk })),

    // Tags.
    getAvailableFilterTags: (kind: RecordKind, scope: TagFilterScope) =>
      call<string[]>('get_available_filter_tags', { kind, scope }),
    listTags: () => call<TagUsage[]>('list_tags'),

    // Favourites.
    setHistoryFavorite: (recordId: string, favorite: boolean, aiReview?: ManualReview) =>
      call<HistoryRecordDto>('set_history_favorite', withReview({ recordId, favorite }, aiReview)),
    setPasteFavorite: (recordId: string, favorite: boolean, aiReview?: ManualReview) =>
      call<PasteItemDto>('set_paste_favorite', withReview({ recordId, favorite }, aiReview)),
    setPathReferenceFavorite: (recordId: string, favorite: boolean, aiReview?: ManualReview) =>
      call<PathReferenceDto>('set_path_reference_favorite', withReview({ recordId, favorite }, aiReview)),

    // Pins. Unpinning in the history list goes through `unpinHistoryRecords`, which can be undone.
    setRecordPin: (kind: RecordKind, recordId: string, pinned: boolean, scope: PinScope = 'history') =>
      call<RecordPin[]>('set_record_pin', { kind, scope, recordId, pinned }),
    queryRecordPins: (kind: RecordKind, scope: PinScope = 'history') =>
      call<RecordPin[]>('query_record_pins', { kind, scope }),
    reorderRecordPins: (kind: RecordKind, recordIds: string[], scope: PinScope = 'history') =>
      call<RecordPin[]>('reorder_record_pins', { kind, scope, recordIds }),
    unpinHistoryRecords: (kind: RecordKind, recordIds: string[], groupId: string | null = null) =>
      call<HistoryUnpinResult>('unpin_history_records', { kind, recordIds, groupId }),
    undoHistoryUnpin: (undoToken: string) => call<null>('undo_history_unpin', { undoToken }),

    // Deletion of image records, with its undo.
    deleteHistoryRecords: (ids: string[]) => call<HistoryMutationResult>('delete_history_records', { ids }),
    undoHistoryDelete: (undoToken: string) => call<HistoryMutationResult>('undo_history_delete', { undoToken }),
  };
  return {
    ...commands,
    // Runs `read` now, keeping the answers of the commands it calls at once for the first later
    // call with the same arguments (see EarlyAnswers). Only reading commands can be asked early.
    // Settles (never fails) once `read` has.
    askEarly(read: (client: typeof commands) => Promise<unknown>): Promise<void> {
      if (!watchingAdditions) {
        watchingAdditions = true;
        events.on('workspace-content-added', () => early.clear());
        events.on('clipboard-collection-saved', () => early.clear());
      }
      askingEarly = true;
      try {
        return read(commands).then(() => {}, () => {});
      } finally {
        askingEarly = false;
      }
    },
    // What `read` answers at once from early answers that have already arrived, taking them as a
    // later call would; undefined when it needs anything that is not here yet. Asks nothing.
    takeArrived<T>(read: (client: typeof commands) => Promise<T>): { value: T } | undefined {
      takingArrived = true;
      let answer: Promise<T>;
      try {
        answer = read(commands);
      } finally {
        takingArrived = false;
      }
      return arrived.has(answer) ? { value: arrived.get(answer) as T } : undefined;
    },
  };
}

export type Client = ReturnType<typeof createClient>;
// The commands alone, as `askEarly` hands them to its reader.
export type ClientCommands = Omit<Client, 'askEarly' | 'takeArrived'>;
