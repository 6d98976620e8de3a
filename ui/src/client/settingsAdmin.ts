// The settings window's own maintenance commands: the retention runs with their preview, and the
// move of the data folder with its check.
import { CommandError, withoutCodePrefix } from './errors';
import type { RecordKind } from './types';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

// What the retention rules archive (or would archive) per kind, and how many display units stay in
// the history (a group counts once). Keys are snake_case, as the native side writes them.
export interface RetentionOutcome {
  ocr_archived: number;
  ocr_remaining: number;
  paste_archived: number;
  paste_remaining: number;
  path_ref_archived: number;
  path_ref_remaining: number;
}

// The answer of the age-only run: records archived over all kinds, image units left.
export interface ArchiveOldHistoryResult {
  archived: number;
  remaining: number;
}

// The archived counts of a confirmed preview, in the order the native side checks them: image
// records, snippets, file references. A run whose counts differ is refused and undone.
export type RetentionExpectation = readonly [number, number, number];

export function expectationOf(preview: RetentionOutcome): RetentionExpectation {
  return [preview.ocr_archived, preview.paste_archived, preview.path_ref_archived];
}

// The refusals that ask for a (new) confirmed preview before the run can go ahead: none was
// confirmed, or the records changed so the run would archive other counts than the one confirmed.
// They come as a bare code, or behind the data-format prefix of a storage error.
export type RetentionPreviewRefusal = 'RETENTION_PREVIEW_REQUIRED' | 'RETENTION_PREVIEW_CHANGED';

export function retentionPreviewRefusal(error: unknown): RetentionPreviewRefusal | null {
  if (!(error instanceof CommandError) || typeof error.value !== 'string') return null;
  const code = withoutCodePrefix(error.value);
  return code === 'RETENTION_PREVIEW_REQUIRED' || code === 'RETENTION_PREVIEW_CHANGED' ? code : null;
}

// The answer of the data folder check: the folder as it would be used (real path), whether it is
// the folder in use now, and whether it holds Tovaline data already (set aside by a move).
export interface DataFolderPreview {
  path: string;
  same: boolean;
  containsAppData: boolean;
}

// The detailed answer of a move: the folder now in use, the one left behind (none when nothing
// moved), and where data found in the target was set aside (none when there was none).
export interface DataFolderMove {
  current: string;
  previous: string | null;
  previousTarget: string | null;
}

const ALL_KINDS: readonly RecordKind[] = ['ocr', 'paste', 'path_ref'];

export function settingsAdminCommands(call: Call) {
  return {
    // What the saved retention rules would archive now; writes nothing.
    previewHistoryRetention: () => call<RetentionOutcome>('preview_history_retention'),
    // Every saved rule at once (age and all count limits), only if it archives exactly `expected`.
    enforceHistoryRetention: (expected: RetentionExpectation) =>
      call<RetentionOutcome>('enforce_history_retention', { applyCountKinds: ALL_KINDS, expectedArchived: expected }),
    // The age rule with the image record limit.
    enforceHistoryCountLimit: () => call<RetentionOutcome>('enforce_history_count_limit'),
    // The age rule alone.
    archiveOldHistory: () => call<ArchiveOldHistoryResult>('archive_old_history'),

    getConfigDir: () => call<string>('get_config_dir'),
    previewConfigDir: (path: string) => call<DataFolderPreview>('preview_config_dir', { path }),
    setConfigDir: (path: string) => call<DataFolderMove>('set_config_dir', { path, includeDetails: true }),
    // The folder dialog: the chosen folder, or null when the person cancelled.
    chooseDataFolder: async (title: string, defaultPath?: string) => {
      const options: Record<string, unknown> = { title, directory: true, multiple: false, canCreateDirectories: true };
      if (defaultPath) options.defaultPath = defaultPath;
      const answer = await call<unknown>('plugin:dialog|open', { options });
      return typeof answer === 'string' && answer !== '' ? answer : null;
    },
  };
}
