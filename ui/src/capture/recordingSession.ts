// The screenshot recording session the main window runs. The merge shortcut (or the HUD) starts and
// finishes it; while it records, the captures, pastes, file references and collected clipboard
// content whose sources are on join its list, each pending until its records exist. The native side
// keeps no session: every change goes out as the HUD's whole state, one update in flight, ordered by
// epoch and revision. Finishing waits for the pending items, then puts the records the session made
// into one content group. Kept free of the DOM and of React.
import type { RecordingHudAction, RecordingHudSnapshot, RecordingItem } from '../client/capture';
import type { ClientCommands } from '../client/client';
import type { ContentRecordingInput, PathReferenceShortcutResult, TextPasteShortcutResult } from '../client/clipboardFlows';
import type { RecordRef } from '../client/content';
import type { AppSettings, RecordKind } from '../client/types';
import { tf } from '../i18n/texts.js';

export type RecordingPhase = 'idle' | 'recording' | 'finishing';
export type RecordingSource = 'screenshot' | 'paste' | 'path_reference' | 'clipboard';
export type RecordingItemStatus = 'pending' | 'ready' | 'failed';
export type RecordingItemFormat = 'image' | 'text' | 'path';
export type RecordingSources = Record<RecordingSource, boolean>;

// One content group holds at most this many records: a session takes no more items.
export const MAX_RECORDING_ITEMS = 1000;
// A collected input that neither completes nor cancels within this time has failed.
export const PENDING_INPUT_LIMIT_MS = 30_000;
export const MAX_ITEM_TEXT = 200;
// An update of the HUD's state unanswered for this long no longer holds back the states after it:
// the native side orders them by revision, so a late answer cannot bring an older state back.
export const UPDATE_ANSWER_LIMIT_MS = 3_000;
export const PREVIEW_WIDTH = 192;
export const PREVIEW_HEIGHT = 128;
// The group lookup takes at most this many references per call.
const LOOKUP_LIMIT = 1000;

export const RECORDING_ACTION_NAMES: ReadonlySet<string> = new Set<RecordingHudAction['action']>(['clear', 'finish', 'expand', 'collapse', 'dismiss', 'settings']);
const RECORD_KINDS: ReadonlySet<string> = new Set<RecordKind>(['ocr', 'paste', 'path_ref']);

export type RecordingNoticeCode =
  | 'grouped'
  | 'single'
  | 'already_grouped'
  | 'nothing'
  | 'group_failed'
  | 'interrupted'
  | 'update_failed'
  | 'limit';

export interface RecordingNotice {
  serial: number;
  code: RecordingNoticeCode;
  // The records grouped, kept, or the item limit.
  count?: number;
  // Of the records kept, those already in other groups.
  grouped?: number;
  name?: string;
  groupId?: string;
  error?: unknown;
}

export interface RecordingView {
  // The state as it is now (the revision is the one last given out).
  snapshot: RecordingHudSnapshot;
  notice: RecordingNotice | null;
}

// A capture of the road that joined the session: its image, its record, its end (with the kind of
// error that ended it, when one did).
export interface CaptureJoin {
  image(png: Uint8Array): void;
  recorded(recordId: string, text: string | null): void;
  ended(outcome: string, errorKind?: string): void;
}

// A clipboard shortcut's run that joined the session: its answer or its failure.
export interface FlowJoin<Result> {
  answered(result: Result): void;
  failed(error: unknown): void;
}

export type SessionClient = Pick<ClientCommands,
  | 'getScreenshotRecordingHud' | 'updateScreenshotRecordingHud' | 'getContentRecords' | 'mutateContentGroup'
  | 'showMainWindow' | 'readTextSnippet'> & {
  events: Pick<ClientCommands['events'], 'on'>;
};

// What the session needs of the page around it.
export interface SessionHost {
  // The settings as last saved; null before the first answer (the defaults then apply).
  settings(): AppSettings | null;
  // The window's resolved look and language.
  theme(): 'light' | 'dark';
  language(): string;
  // Holds a quit risk until the returned release is called.
  holdQuitRisk(): () => void;
  report(operation: string, error: unknown): void;
  openSettings(group: 'capture'): void;
  // A small JPEG of the PNG as a data address ("" when none can be made).
  preview(png: Uint8Array): Promise<string>;
}

export interface SessionClock {
  now(): number;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface SessionOptions {
  clock?: SessionClock;
  newSessionId?: () => string;
}

export interface RecordingSession {
  // Listens for the toggle, the HUD's actions, collected inputs and the state; then reads the stored
  // state, ending a session a former page load left running.
  start(): Promise<void>;
  stop(): void;
  view(): RecordingView;
  subscribe(listener: (view: RecordingView) => void): () => void;
  // The settings, the look or the language changed: a running session sends them.
  settingsChanged(): void;
  // Each input joins while the session records with its source on; null when it does not.
  joinCapture(captureId: string): CaptureJoin | null;
  joinPaste(): FlowJoin<TextPasteShortcutResult> | null;
  joinPathReference(): FlowJoin<PathReferenceShortcutResult> | null;
  // The title bar's tag: a dismissed HUD comes back.
  showHud(): void;
  dismissNotice(): void;
}

const DEFAULT_CLOCK: SessionClock = {
  now: () => Date.now(),
  setTimeout: (callback, ms) => setTimeout(callback, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

interface Item {
  id: string;
  kind: RecordingSource;
  status: RecordingItemStatus;
  preview: string;
  text: string | null;
  format: RecordingItemFormat;
  records: RecordRef[];
  timer: unknown;
  // Why a failed capture failed: a key of FAILURE_REASONS.
  reason: string | null;
}

// The captures' ends that leave a failed item, by the error kind (or the outcome) the road reports:
// the HUD says why, in the window's language.
const FAILURE_REASONS: ReadonlySet<string> = new Set([
  'timeout', 'clipboard_image_missing', 'tool_invoke_failed', 'clipboard_wait_failed', 'clipboard_read_failed',
  'asset_save_failed', 'history_create_failed', 'scroll_capture_failed',
]);

// The sentence of a failed item in `language`.
export function failureText(reason: string, language: string): string {
  return tf(`recording_failed_${FAILURE_REASONS.has(reason) ? reason : 'unknown'}`, {}, language);
}

const isObject = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === 'object' && !Array.isArray(value);
const isCount = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0;
const isStringList = (value: unknown): value is string[] => Array.isArray(value) && value.every((v) => typeof v === 'string');

// At most MAX_ITEM_TEXT characters (code points, so no character is cut in half).
export function clipText(text: string | null | undefined): string | null {
  if (typeof text !== 'string') return null;
  const points = Array.from(text);
  return points.length <= MAX_ITEM_TEXT ? text : points.slice(0, MAX_ITEM_TEXT).join('');
}

// The sources as the settings hold them: a missing "screenshot" counts as on, any other as off.
export function sourcesOf(settings: AppSettings | null): RecordingSources {
  const stored = isObject(settings?.recording_sources) ? settings.recording_sources : {};
  return {
    screenshot: stored.screenshot !== false,
    paste: stored.paste === true,
    path_reference: stored.path_reference === true,
    clipboard: stored.clipboard === true,
  };
}

// "Recording 2026-03-14 09:30:05" in the window's language, at local time `ms`. The seconds tell
// apart the groups of two sessions begun in the same minute.
export function recordingGroupName(ms: number, language: string): string {
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, '0');
  const time = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  return tf('recording_group_name', { time }, language);
}

// The collected input as the session can use it; null for anything malformed.
export function parseRecordingInput(value: unknown): ContentRecordingInput | null {
  if (!isObject(value)) return null;
  const { sessionId, id, action, text, format } = value;
  if (typeof sessionId !== 'string' || typeof id !== 'string' || id === '') return null;
  if (action !== 'begin' && action !== 'complete' && action !== 'cancel') return null;
  if (format !== 'text' && format !== 'path') return null;
  if (text !== null && text !== undefined && typeof text !== 'string') return null;
  if (action === 'complete' && typeof text !== 'string') return null;
  // Inputs of a back end that names no records carry none.
  const kind = value.recordKind ?? null;
  const ids = value.recordIds ?? [];
  if (kind !== null && (typeof kind !== 'string' || !RECORD_KINDS.has(kind))) return null;
  if (!isStringList(ids)) return null;
  return { sessionId, id, action, text: typeof text === 'string' ? text : null, format, recordKind: kind as RecordKind | null, recordIds: ids };
}

const refKey = (ref: RecordRef) => `${ref.kind}\u0000${ref.id}`;

export function createRecordingSession(client: SessionClient, host: SessionHost, options: SessionOptions = {}): RecordingSession {
  const clock = options.clock ?? DEFAULT_CLOCK;
  const newSessionId = options.newSessionId ?? (() => `rec-${crypto.randomUUID()}`);
  const listeners = new Set<(view: RecordingView) => void>();
  const offs: Array<() => void> = [];

  let phase: RecordingPhase = 'idle';
  let sessionId: string | null = null;
  let startedAt = 0;
  let items: Item[] = [];
  // Captures of the session between their trigger and their image (their items may be cleared).
  const capturing = new Set<string>();
  let expanded = false;
  let dismissed = false;
  let grouping = false;
  // Counters of the ids of the clipboard shortcuts' items, for the page's life.
  let pasteCounter = 0;
  let pathCounter = 0;

  let epoch = 0;
  let nextRevision = 0;
  let seenEpoch = 0;
  let loaded = false;
  let togglesWaiting = 0;
  let stopped = false;

  let notice: RecordingNotice | null = null;
  let noticeSerial = 0;
  let releaseRisk: (() => void) | null = null;

  let sending = false;
  let wanted = false;

  const snapshot = (revision: number): RecordingHudSnapshot => {
    const settings = host.settings();
    const language = host.language();
    // A failed item's text says why it failed; it is written anew each time, so it follows the language.
    const wire: RecordingItem[] = items.map((item) => ({
      id: item.id, kind: item.kind, status: item.status, preview: item.preview,
      text: item.status === 'failed' && item.reason !== null ? failureText(item.reason, language) : item.text,
      format: item.format,
    }));
    const merge = settings?.screenshot_merge_shortcut;
    return {
      epoch,
      revision,
      sessionId,
      sources: sourcesOf(settings),
      items: wire,
      phase,
      mode: null,
      count: wire.length,
      readyCount: wire.filter((i) => i.status === 'ready').length,
      pendingCount: wire.filter((i) => i.status === 'pending').length,
      capturePending: phase !== 'idle' && capturing.size > 0,
      hudVisible: settings?.recording_hud_enabled !== false && !dismissed,
      hudExpanded: expanded,
      hideOnCapture: settings?.recording_hud_hide_on_capture === true,
      showTooltips: settings?.show_tooltips !== false,
      language,
      shortcut: settings?.screenshot_merge_shortcut_enabled === true && typeof merge === 'string' ? merge : '',
      theme: host.theme(),
    };
  };

  let shown: RecordingView = { snapshot: snapshot(0), notice: null };
  const publish = () => {
    shown = { snapshot: snapshot(Math.max(0, nextRevision - 1)), notice };
    for (const listener of [...listeners]) listener(shown);
  };

  const tell = (code: RecordingNoticeCode, about: Omit<RecordingNotice, 'serial' | 'code'> = {}) => {
    noticeSerial += 1;
    notice = { serial: noticeSerial, code, ...about };
    publish();
  };

  // One update in flight; whatever changed meanwhile goes out whole in the next one. An update
  // that stays unanswered (its window step never ran) must not keep the HUD and the stored state
  // at the state it carried, say a capture still pending: after UPDATE_ANSWER_LIMIT_MS the next
  // state goes out, and once more the same state when nothing changed meanwhile.
  const pump = async () => {
    sending = true;
    let retried = false;
    while (wanted && !stopped) {
      wanted = false;
      const next = snapshot(nextRevision);
      nextRevision += 1;
      let timer: unknown = null;
      const answered = await new Promise<boolean>((resolve) => {
        timer = clock.setTimeout(() => resolve(false), UPDATE_ANSWER_LIMIT_MS);
        client.updateScreenshotRecordingHud(next).then(() => resolve(true), (error: unknown) => {
          host.report('frontend_error', error);
          tell('update_failed', { error });
          resolve(true);
        });
      });
      clock.clearTimeout(timer);
      if (answered) {
        retried = false;
      } else if (!wanted && !retried) {
        retried = true;
        wanted = true;
      }
    }
    sending = false;
  };
  const send = () => {
    wanted = true;
    if (!sending) void pump();
  };

  const holdRisk = () => {
    const risky = phase === 'finishing' || (phase === 'recording' && items.length > 0);
    if (risky && releaseRisk === null) releaseRisk = host.holdQuitRisk();
    if (!risky && releaseRisk !== null) {
      releaseRisk();
      releaseRisk = null;
    }
  };

  // Every change of the state: sent, shown, the quit risk kept in line.
  const change = () => {
    holdRisk();
    send();
    publish();
  };

  const find = (session: string | null, id: string): Item | undefined =>
    (session !== null && session === sessionId ? items.find((i) => i.id === id) : undefined);

  const dropTimer = (item: Item) => {
    if (item.timer !== null) clock.clearTimeout(item.timer);
    item.timer = null;
  };

  const settle = (item: Item, status: 'ready' | 'failed', fields: Partial<Pick<Item, 'text' | 'format' | 'records' | 'reason'>> = {}) => {
    dropTimer(item);
    item.status = status;
    if (fields.reason !== undefined) item.reason = fields.reason;
    if (fields.text !== undefined) item.text = clipText(fields.text);
    if (fields.format !== undefined) item.format = fields.format;
    if (fields.records !== undefined) item.records = fields.records;
    change();
    checkFinished();
  };

  const remove = (item: Item) => {
    dropTimer(item);
    items = items.filter((i) => i !== item);
    change();
    checkFinished();
  };

  const takes = (source: RecordingSource): boolean => phase === 'recording' && sourcesOf(host.settings())[source];

  // A new pending item, unless the list is full.
  const admit = (id: string, kind: RecordingSource, format: RecordingItemFormat): Item | null => {
    if (items.some((i) => i.id === id)) return null;
    if (items.length >= MAX_RECORDING_ITEMS) {
      tell('limit', { count: MAX_RECORDING_ITEMS });
      return null;
    }
    const item: Item = { id, kind, status: 'pending', preview: '', text: null, format, records: [], timer: null, reason: null };
    items.push(item);
    return item;
  };

  // A clipboard shortcut's run that joined the session: a pending item, which `read` settles or
  // removes from the run's answer while it still waits; a failed run leaves it failed.
  const joinFlow = <Result>(
    kind: 'paste' | 'path_reference', id: string, format: RecordingItemFormat,
    read: (result: Result, current: Item, session: string | null) => void,
  ): FlowJoin<Result> | null => {
    if (admit(id, kind, format) === null) return null;
    const session = sessionId;
    change();
    const waiting = () => {
      const current = find(session, id);
      return current !== undefined && current.status === 'pending' ? current : undefined;
    };
    return {
      answered(result) {
        const current = waiting();
        if (current !== undefined) read(result, current, session);
      },
      failed() {
        const current = waiting();
        if (current !== undefined) settle(current, 'failed');
      },
    };
  };

  const end = () => {
    for (const item of items) dropTimer(item);
    items = [];
    capturing.clear();
    phase = 'idle';
    sessionId = null;
    expanded = false;
    dismissed = false;
    grouping = false;
    change();
  };

  // The session's records into one group, then idle. The records stay whatever happens.
  const group = async () => {
    const seen = new Set<string>();
    const references: RecordRef[] = [];
    for (const item of items) {
      if (item.status !== 'ready') continue;
      for (const ref of item.records) {
        if (seen.has(refKey(ref))) continue;
        seen.add(refKey(ref));
        references.push(ref);
      }
    }
    const language = host.language();
    let outcome: { code: RecordingNoticeCode; about?: Omit<RecordingNotice, 'serial' | 'code'> };
    try {
      const live: Array<{ reference: RecordRef; groupId: string | null }> = [];
      for (let at = 0; at < references.length; at += LOOKUP_LIMIT) {
        live.push(...await client.getContentRecords(references.slice(at, at + LOOKUP_LIMIT), true));
      }
      // The answer keeps the order asked; a record already in a group stays where it is.
      const found = new Map(live.map((item) => [refKey(item.reference), item]));
      const kept = references.filter((ref) => found.has(refKey(ref)));
      const members = kept.filter((ref) => found.get(refKey(ref))?.groupId == null);
      if (members.length >= 2) {
        const name = recordingGroupName(startedAt, language);
        const result = await client.mutateContentGroup({ action: 'create', name, members });
        outcome = { code: 'grouped', about: { count: members.length, name, groupId: result.groupId } };
      } else if (kept.length === 0) {
        outcome = { code: 'nothing' };
      } else if (kept.length === 1) {
        outcome = { code: 'single' };
      } else {
        outcome = { code: 'already_grouped', about: { count: kept.length, grouped: kept.length - members.length } };
      }
    } catch (error) {
      host.report('history_write', error);
      outcome = { code: 'group_failed', about: { error } };
    }
    if (stopped) return;
    end();
    tell(outcome.code, outcome.about);
  };

  function checkFinished() {
    if (phase !== 'finishing' || grouping || items.some((i) => i.status === 'pending')) return;
    grouping = true;
    void group();
  }

  const begin = () => {
    startedAt = clock.now();
    epoch = Math.max(Math.trunc(startedAt), seenEpoch + 1);
    seenEpoch = epoch;
    nextRevision = 0;
    sessionId = newSessionId();
    phase = 'recording';
    items = [];
    capturing.clear();
    expanded = false;
    dismissed = false;
    change();
  };

  const finish = () => {
    phase = 'finishing';
    change();
    checkFinished();
  };

  const toggle = () => {
    if (!loaded) {
      togglesWaiting += 1;
      return;
    }
    if (phase === 'idle') begin();
    else if (phase === 'recording') finish();
  };

  const onAction = (payload: unknown) => {
    if (!isObject(payload) || typeof payload.action !== 'string' || typeof payload.sessionId !== 'string') return;
    if (!RECORDING_ACTION_NAMES.has(payload.action)) {
      host.report('frontend_error', new Error(`unknown recording action ${JSON.stringify(payload.action.slice(0, 40))}`));
      return;
    }
    if (phase === 'idle' || payload.sessionId !== sessionId) return;
    switch (payload.action as RecordingHudAction['action']) {
      case 'clear':
        if (items.length === 0) return;
        for (const item of items) dropTimer(item);
        items = [];
        change();
        checkFinished();
        return;
      case 'finish':
        if (phase === 'recording') finish();
        return;
      case 'expand':
      case 'collapse': {
        const want = payload.action === 'expand';
        if (expanded === want) return;
        expanded = want;
        change();
        return;
      }
      case 'dismiss':
        if (dismissed) return;
        dismissed = true;
        change();
        return;
      case 'settings':
        client.showMainWindow().catch((error: unknown) => host.report('frontend_error', error));
        host.openSettings('capture');
        return;
    }
  };

  const onInput = (payload: unknown) => {
    const input = parseRecordingInput(payload);
    if (input === null) return;
    if (input.action === 'begin') {
      if (input.sessionId !== sessionId || !takes('clipboard')) return;
      const item = admit(input.id, 'clipboard', input.format);
      if (item === null) return;
      const session = sessionId;
      item.timer = clock.setTimeout(() => {
        item.timer = null;
        if (find(session, item.id) === item && item.status === 'pending') settle(item, 'failed');
      }, PENDING_INPUT_LIMIT_MS);
      change();
      return;
    }
    const item = find(input.sessionId, input.id);
    if (item === undefined || item.kind !== 'clipboard' || item.status !== 'pending') return;
    if (input.action === 'cancel') {
      remove(item);
      return;
    }
    const kind = input.recordKind;
    settle(item, 'ready', {
      text: input.text,
      format: input.format,
      records: kind === null ? [] : input.recordIds.map((id) => ({ kind, id })),
    });
  };

  const onState = (payload: unknown) => {
    if (isObject(payload) && isCount(payload.epoch)) seenEpoch = Math.max(seenEpoch, payload.epoch);
  };

  return {
    async start() {
      if (offs.length > 0) return;
      stopped = false;
      offs.push(
        client.events.on('screenshot-recording-toggle', toggle),
        client.events.on('screenshot-recording-action', onAction),
        client.events.on('content-recording-input', onInput),
        client.events.on('screenshot-recording-state', onState),
      );
      let stored: unknown = null;
      try {
        stored = await client.getScreenshotRecordingHud();
      } catch (error) {
        host.report('frontend_error', error);
      }
      if (stopped) return;
      if (isObject(stored) && isCount(stored.epoch)) {
        seenEpoch = Math.max(seenEpoch, stored.epoch);
        // A session of a former load of this page: nobody finishes it now, so its HUD is put away.
        if (stored.phase !== 'idle' && phase === 'idle') {
          epoch = seenEpoch + 1;
          seenEpoch = epoch;
          nextRevision = 0;
          change();
          tell('interrupted');
        }
      }
      loaded = true;
      while (togglesWaiting > 0) {
        togglesWaiting -= 1;
        toggle();
      }
    },
    stop() {
      stopped = true;
      for (const off of offs.splice(0)) off();
      for (const item of items) dropTimer(item);
      releaseRisk?.();
      releaseRisk = null;
    },
    view: () => shown,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    settingsChanged() {
      if (phase !== 'idle') change();
      else publish();
    },
    joinCapture(captureId) {
      if (!takes('screenshot')) return null;
      const item = admit(captureId, 'screenshot', 'image');
      if (item === null) return null;
      const session = sessionId;
      capturing.add(captureId);
      change();
      const pictured = () => {
        if (session === sessionId && capturing.delete(captureId)) change();
      };
      return {
        image(png) {
          pictured();
          if (find(session, captureId) === undefined) return;
          host.preview(png).then((url) => {
            const current = find(session, captureId);
            if (current === undefined || typeof url !== 'string' || !url.startsWith('data:image/jpeg')) return;
            current.preview = url;
            change();
          }, (error: unknown) => host.report('frontend_error', error));
        },
        recorded(recordId, text) {
          const current = find(session, captureId);
          if (current === undefined || current.status !== 'pending') return;
          settle(current, 'ready', { text, records: [{ kind: 'ocr', id: recordId }] });
        },
        ended(outcome, errorKind) {
          pictured();
          const current = find(session, captureId);
          if (current === undefined || current.status !== 'pending') return;
          // A capture with a record became ready then; one the person cancelled, or a newer one
          // took over, leaves the list; any other stays as a failed item that says why.
          if (outcome === 'cancelled' || outcome === 'superseded') remove(current);
          else settle(current, 'failed', { reason: errorKind ?? outcome });
        },
      };
    },
    joinPaste() {
      if (!takes('paste')) return null;
      pasteCounter += 1;
      return joinFlow<TextPasteShortcutResult>('paste', `paste-${pasteCounter}`, 'text', (result, current, session) => {
        if (!isObject(result) || !isStringList(result.all_paths)) {
          settle(current, 'failed');
          return;
        }
        if (result.kind === 'empty') {
          remove(current);
          return;
        }
        const kind = RECORD_KINDS.has(result.history_kind) ? result.history_kind : 'paste';
        const records = isStringList(result.record_ids) ? result.record_ids.map((rid) => ({ kind, id: rid })) : [];
        if (result.kind !== 'text') {
          settle(current, 'ready', { text: result.all_paths.join('\n'), format: 'path', records });
          return;
        }
        client.readTextSnippet(result.primary_path).then((text) => {
          const now = find(session, current.id);
          if (now !== undefined && now.status === 'pending') settle(now, 'ready', { text: typeof text === 'string' ? text : null, format: 'text', records });
        }, (error: unknown) => {
          // The snippet is kept all the same; only its words are missing from the list.
          host.report('file_read', error);
          const now = find(session, current.id);
          if (now !== undefined && now.status === 'pending') settle(now, 'ready', { format: 'text', records });
        });
      });
    },
    joinPathReference() {
      if (!takes('path_reference')) return null;
      pathCounter += 1;
      return joinFlow<PathReferenceShortcutResult>('path_reference', `path-${pathCounter}`, 'path', (result, current) => {
        if (!isObject(result) || !isStringList(result.paths)) {
          settle(current, 'failed');
          return;
        }
        if (result.kind === 'empty' || result.paths.length === 0) {
          remove(current);
          return;
        }
        const records = isStringList(result.record_ids) ? result.record_ids.map((rid) => ({ kind: 'path_ref' as const, id: rid })) : [];
        settle(current, 'ready', { text: result.paths.join('\n'), format: 'path', records });
      });
    },
    showHud() {
      if (phase === 'idle' || !dismissed) return;
      dismissed = false;
      change();
    },
    dismissNotice() {
      notice = null;
      publish();
    },
  };
}
