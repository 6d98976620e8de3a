// The Markdown mirror's commands: its configuration with the view the settings page shows, the
// folder and filter choices, a sync, the conflict preview and resolution, and the trash cleanup.
// Every command that works on the mirror's files is guarded by the revision and storage revision of
// the last view: a stale screen is refused with "mirror_settings_changed" and must fetch the view
// again.
import { CommandError } from './errors';
import type { RecordKind } from './types';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export type MirrorScope = 'history' | 'favorites' | 'archive';

// The configuration, with its 23 keys in the order the native side writes them. `mirrorId`,
// `startedAt` and `source` are set by the save alone; what is sent for them is ignored.
export interface MirrorConfig {
  enabled: boolean;
  directory: string;
  kinds: RecordKind[];
  scopes: MirrorScope[];
  tagIds: string[];
  groupIds: string[];
  includeHistory: boolean;
  backfillFrom: number | null;
  dailyNotes: boolean;
  includeRedacted: boolean;
  includeRelated: boolean;
  allowExternalImages: boolean;
  maxImageMib: number;
  trashRetentionDays: number | null;
  includeNotes: boolean;
  includeCollected: boolean;
  includeReceived: boolean;
  includeSourceApp: boolean;
  obsidianLinks: boolean;
  keepRemoteImages: boolean;
  startedAt: number | null;
  mirrorId: string;
  source: string;
}

// One item a pass could not finish: `id` is the day for a daily note; `path` its Markdown file.
export interface MirrorIssue {
  daily: boolean;
  kind: RecordKind;
  id: string;
  path: string | null;
  message: string;
}

// The outcome of the last pass (or its progress while `running`).
export interface MirrorStatus {
  revision: string;
  running: boolean;
  scanned: number;
  verified: number;
  written: number;
  retired: number;
  conflicts: number;
  failures: number;
  issues: MirrorIssue[];
  lastSyncAt: number | null;
  error: string | null;
}

export interface MirrorView {
  config: MirrorConfig;
  revision: string;
  storageRevision: number;
  status: MirrorStatus;
  // The output folder, once it exists.
  outputDirectory: string | null;
}

// The two values of the last view that guard a request.
export interface MirrorGuard {
  revision: string;
  storageRevision: number;
}

export function guardOf(view: MirrorView): MirrorGuard {
  return { revision: view.revision, storageRevision: view.storageRevision };
}

export interface MirrorChoice {
  value: string;
  label: string;
}

export interface MirrorChoices {
  tags: MirrorChoice[];
  groups: MirrorChoice[];
}

// One state in conflict: a record (`day` null) or a daily note, and its files (relative to the
// output folder) that no longer hold what the mirror wrote.
export interface ConflictPreview {
  day: string | null;
  kind: RecordKind;
  id: string;
  token: string;
  files: string[];
}

// What emptying the trash would delete; sent back whole as the purge's review.
export interface CleanupPreview {
  token: string;
  count: number;
  bytes: number;
  cutoff: number;
}

// The refusals the page answers on its own: a stale screen, and another mirror operation at work.
export type MirrorRetryCode = 'mirror_settings_changed' | 'mirror_busy';

export function mirrorRetryCode(error: unknown): MirrorRetryCode | null {
  if (!(error instanceof CommandError) || typeof error.value !== 'string') return null;
  const code = error.value.trim();
  return code === 'mirror_settings_changed' || code === 'mirror_busy' ? code : null;
}

// A conflict chosen for the mirror's version: exactly the keys the resolution reads.
function resolutionOf(entry: ConflictPreview) {
  return { day: entry.day, kind: entry.kind, id: entry.id, token: entry.token, files: entry.files };
}

export function mirrorCommands(call: Call) {
  return {
    getMarkdownMirror: () => call<MirrorView>('get_markdown_mirror'),
    saveMarkdownMirror: (config: MirrorConfig, guard: MirrorGuard) =>
      call<MirrorView>('save_markdown_mirror', { config, revision: guard.revision, storageRevision: guard.storageRevision }),
    // The canonical text of a chosen folder; "mirror_directory_unavailable" when it is no folder.
    resolveMarkdownMirrorDirectory: (path: string) => call<string>('resolve_markdown_mirror_directory', { path }),
    getMarkdownMirrorChoices: () => call<MirrorChoices>('get_markdown_mirror_choices'),
    // A full pass now; the view after it.
    syncMarkdownMirror: (guard: MirrorGuard) =>
      call<MirrorView>('sync_markdown_mirror', { revision: guard.revision, storageRevision: guard.storageRevision }),
    previewMarkdownMirrorConflicts: (guard: MirrorGuard) =>
      call<ConflictPreview[]>('preview_markdown_mirror_conflicts', { revision: guard.revision, storageRevision: guard.storageRevision }),
    // The chosen conflicts take the mirror's version: the edited files go to the mirror's trash and
    // a pass writes the mirror's files again; the view after that pass.
    resolveMarkdownMirrorConflicts: (guard: MirrorGuard, chosen: readonly ConflictPreview[]) =>
      call<MirrorView>('resolve_markdown_mirror_conflicts', {
        revision: guard.revision,
        storageRevision: guard.storageRevision,
        selections: chosen.map(resolutionOf),
      }),
    previewMarkdownMirrorCleanup: (guard: MirrorGuard) =>
      call<CleanupPreview>('preview_markdown_mirror_cleanup', { revision: guard.revision, storageRevision: guard.storageRevision }),
    // Deletes the previewed trash, only while it is still the set previewed; the count deleted.
    purgeMarkdownMirrorCleanup: (guard: MirrorGuard, review: CleanupPreview) =>
      call<number>('purge_markdown_mirror_cleanup', {
        revision: guard.revision,
        storageRevision: guard.storageRevision,
        review: { token: review.token, count: review.count, bytes: review.bytes, cutoff: review.cutoff },
      }),
  };
}

function sameValue(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

// The draft over a view read again: every field the person did not edit (equal to what the old view
// held) takes the stored value, every edited one stays as edited.
export function rebaseMirrorDraft(draft: MirrorConfig, before: MirrorConfig, stored: MirrorConfig): MirrorConfig {
  const next = { ...stored } as Record<keyof MirrorConfig, unknown>;
  for (const key of Object.keys(stored) as (keyof MirrorConfig)[]) {
    if (!sameValue(draft[key], before[key])) next[key] = structuredClone(draft[key]);
  }
  return next as unknown as MirrorConfig;
}

export function mirrorDraftChanged(draft: MirrorConfig, stored: MirrorConfig): boolean {
  return !sameValue(draft, stored);
}
