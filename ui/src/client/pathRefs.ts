// The commands of file references that are not reading a list: importing files (picked in the open
// dialog or dropped on the window), the modified check, and moving a reference to a file's new
// place in two steps (prepared, then done with the token the preparation answered).
import type { PathReferenceDto } from './types';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

// A path that could not be imported, exactly as it was sent, with the reason as text.
export interface PathImportFailure {
  path: string;
  error: string;
}

// The answer of an import. Its keys are snake_case, as the native side writes them.
export interface PathImportResult {
  kind: 'path';
  paths: string[];
  record_ids: string[];
  count: number;
  // True when no path made a new reference (each was known already, or none succeeded).
  reused: boolean;
  failed: PathImportFailure[];
}

// One dropped file as the page sees it.
export interface DroppedFileInfo {
  name: string;
  size: number;
}

// The window host's word on a drag of files over the window: the engine shows the page neither
// the files nor the URIs of a drop from another program, so the host tells it. A drop gives the
// files' paths, or the reason they cannot be had ("path_drop_unavailable").
export type FileDragNotice =
  | { phase: 'over' | 'left' }
  | { phase: 'dropped'; paths?: string[]; error?: string };

// What a relocation would change, and the one-time token that carries it out.
export interface RelocationPlan {
  token: string;
  originalPath: string;
  replacementPath: string;
  filename: string;
  size: number;
  // How the new file compares with the reference's backup copy.
  identity: 'matched' | 'different' | 'unverified';
}

// Most paths one import (and one drop) may carry.
export const MAX_IMPORT_PATHS = 100;

// The open dialog answers null (cancelled), one path, or a list of paths.
function pickedPaths(answer: unknown): string[] {
  if (typeof answer === 'string') return [answer];
  if (Array.isArray(answer)) return answer.filter((p): p is string => typeof p === 'string');
  return [];
}

export function pathRefCommands(call: Call) {
  return {
    importPathReferenceFiles: (paths: string[]) => call<PathImportResult>('import_path_reference_files', { paths }),
    // `uris` only when the page has the drop's file URIs; otherwise the shell's last drop is read.
    resolveDroppedFilePaths: (files: DroppedFileInfo[], uris?: string[]) =>
      call<string[]>('resolve_dropped_file_paths', uris !== undefined ? { files, uris } : { files }),
    // True: changed; false: unchanged; null: cannot be told.
    checkPathReferenceModified: (id: string) => call<boolean | null>('check_path_reference_modified', { id }),
    preparePathReferenceRelocation: (id: string, path: string) =>
      call<RelocationPlan>('prepare_path_reference_relocation', { id, path }),
    relocatePathReference: (token: string) => call<PathReferenceDto>('relocate_path_reference', { token }),
    // The open dialog for files to import (several) or for a moved file's new place (one); an
    // empty list when the person cancelled.
    choosePathsToOpen: async (title: string, multiple: boolean) =>
      pickedPaths(await call<unknown>('plugin:dialog|open', { options: { title, multiple } })),
  };
}

export type PathRefCommands = ReturnType<typeof pathRefCommands>;
