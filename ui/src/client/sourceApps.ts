// The commands of source applications: the list of applications seen with the two switches, each
// application's rule (its tags, exclusion, trust in foreground guesses), and the preview of an
// application picked by its desktop entry.
import type { RecordKind } from './types';
import type { SourceEvidence } from './drawer';

// The record drawer names the same evidence for a record's source application.
export type { SourceEvidence };

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export interface ApplicationInfo {
  id: string;
  name: string;
  // The application's desktop entry.
  path: string;
  platform: string;
}

export interface SourceApplication extends ApplicationInfo {
  // Milliseconds since the epoch; absent for an application never seen.
  lastSeenAt?: number | null;
  lastEvidence?: SourceEvidence | null;
  excluded: boolean;
  // Whether a foreground guess counts for this application (for its exclusion and its tags).
  allowInferred: boolean;
  tagIds: string[];
  // 0 for an application listed but not stored yet.
  rowVersion: number;
}

// Why the transcription app's history cannot be read (or, while its import runs, why the last
// import failed): not installed or no history, unreadable, a layout not understood, or a
// transcript that could not be saved.
export type HandyProblem = 'not_found' | 'read_failed' | 'schema_changed' | 'save_failed';

// The outside transcription app the list always offers when it is installed.
export interface HandyListing {
  available: boolean;
  // A HandyProblem, or a code this window does not know.
  error?: string | null;
  application?: ApplicationInfo | null;
}

export interface SourceApplicationList {
  // Source applications are recorded at all.
  enabled: boolean;
  // An application without tags of its own gives its records a tag named after it.
  autoTagEnabled: boolean;
  handyEnabled: boolean;
  // By name, case ignored.
  applications: SourceApplication[];
  handy: HandyListing;
}

export interface SourceApplicationRule {
  appId: string;
  // The desktop entry, read again when the application is not stored yet.
  path: string;
  expectedRowVersion: number;
  tagIds: string[];
  excluded: boolean;
  allowInferred: boolean;
}

export interface RecordSource {
  application: SourceApplication;
  evidence: SourceEvidence;
}

// The codes the source-application commands refuse with.
export const SOURCE_APP_CONFLICT = 'SOURCE_APP_CONFLICT';
export const SOURCE_APP_INVALID_TAG = 'SOURCE_APP_INVALID_TAG';
export const SOURCE_APP_INVALID_PATH = 'SOURCE_APP_INVALID_PATH';

function firstPath(answer: unknown): string | null {
  if (typeof answer === 'string') return answer;
  if (Array.isArray(answer) && typeof answer[0] === 'string') return answer[0];
  return null;
}

export function sourceAppCommands(call: Call) {
  return {
    listSourceApplications: () => call<SourceApplicationList>('list_source_applications'),
    setSourceApplicationsEnabled: (enabled: boolean) => call<null>('set_source_applications_enabled', { enabled }),
    setSourceAppAutoTagEnabled: (enabled: boolean) => call<null>('set_source_app_auto_tag_enabled', { enabled }),
    // The import of the transcription app's transcripts; switching it on also records source
    // applications. Refused with a bare HandyProblem when the app or its history cannot be used.
    setHandyCollectionEnabled: (enabled: boolean) => call<null>('set_handy_collection_enabled', { enabled }),
    // Only for a stored application (rowVersion above 0); SOURCE_APP_CONFLICT when it changed.
    setSourceApplicationExcluded: (appId: string, excluded: boolean, expectedRowVersion: number) =>
      call<null>('set_source_application_excluded', { appId, excluded, expectedRowVersion }),
    saveSourceApplicationRule: (rule: SourceApplicationRule) =>
      call<null>('save_source_application_rule', {
        appId: rule.appId,
        path: rule.path,
        expectedRowVersion: rule.expectedRowVersion,
        tagIds: rule.tagIds,
        excluded: rule.excluded,
        allowInferred: rule.allowInferred,
      }),
    // The application of a desktop entry; SOURCE_APP_INVALID_PATH when the file is none.
    previewSourceApplication: (path: string) => call<ApplicationInfo>('preview_source_application', { path }),
    getRecordSourceApplication: (kind: RecordKind, recordId: string) =>
      call<RecordSource | null>('get_record_source_application', { kind, recordId }),
    // The open dialog for one desktop entry; null when the person cancelled.
    chooseApplicationEntry: async (title: string, filterName: string) =>
      firstPath(await call<unknown>('plugin:dialog|open', {
        options: { title, multiple: false, filters: [{ name: filterName, extensions: ['desktop'] }] },
      })),
  };
}
