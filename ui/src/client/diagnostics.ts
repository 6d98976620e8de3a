// The commands behind the settings' diagnostics, start-at-login and duplicate-image sections: the
// two diagnostic logs (application errors, capture events), the shell's autostart plug-in and the
// image deduplication preferences.
type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export interface AppDiagnosticsStatus {
  enabled: boolean;
  writerReady: boolean;
  queuedEvents: number;
  droppedEvents: number;
  suppressedEvents: number;
  ioFailures: number;
  retentionDays: number;
  maxBytes: number;
}

// One entry of the application error log: what failed and how, never the data it worked on.
export interface AppDiagnosticEvent {
  schemaVersion: number;
  appVersion: string;
  runId: string;
  sequence: number;
  timestampMs: number;
  source: string;
  operation: string;
  errorKind: string;
  durationMs?: number;
  httpStatus?: number;
  osCode?: number;
  ocrEngine?: string;
  sourceModule?: string;
  sourceLine?: number;
  sourceColumn?: number;
  droppedEvents: number;
  suppressedEvents: number;
  ioFailures: number;
}

// The newest entries first, with the status read at the same time.
export interface AppDiagnosticEventsPage {
  events: AppDiagnosticEvent[];
  totalEvents: number;
  malformedLines: number;
  status: AppDiagnosticsStatus;
}

export interface CaptureDiagnosticsStatus {
  available: boolean;
  recordingEnabled: boolean;
  revision: number;
  currentRunId: string;
  captureInProgress: boolean;
  queueDepth: number;
  writerFailureCount: number;
  writerState: string;
}

// A read of the capture log, kept for a while under `snapshotId`: the session list and the export
// work on it.
export interface CaptureDiagnosticsOverview {
  snapshotId: string;
  generatedAtMs: number;
  expiresAtMs: number;
  revision: number;
  currentRunId: string;
  captureInProgress: boolean;
  fileCount: number;
  totalBytes: number;
  eventCount: number;
  captureSessionCount: number;
  attentionCount: number;
  incompleteCount: number;
  lifecycleEventCount: number;
  unattributedEventCount: number;
  malformedLineCount: number;
  unsupportedSchemaCount: number;
  droppedEvents: number;
  currentRunDroppedEvents: number;
  oldestEventAtMs?: number;
  newestEventAtMs?: number;
  logDirectory: string;
  retentionDays: number;
  maxFileBytes: number;
}

export type CaptureSessionStatus =
  | 'success'
  | 'degraded'
  | 'failed'
  | 'cancelled'
  | 'timeout'
  | 'no_image'
  | 'superseded'
  | 'in_progress'
  | 'incomplete'
  | 'lifecycle'
  | 'unknown';

export interface CaptureSessionSummary {
  sessionKey: string;
  isLifecycle: boolean;
  captureId: string;
  captureSequence?: number;
  currentRun: boolean;
  appVersion: string;
  firstEventAtMs: number;
  lastEventAtMs: number;
  durationMs?: number;
  eventCount: number;
  status: CaptureSessionStatus;
  lastStage: string;
  finalOutcome?: string;
  firstErrorKind?: string;
  finalErrorKind?: string;
  terminalCount: number;
  hasConflictingTerminals: boolean;
  sessionKnown: boolean;
  hasPreviewOverwrite: boolean;
  hasError: boolean;
  retentionTruncated?: boolean;
}

export interface CaptureSessionsRequest {
  snapshotId: string;
  offset: number;
  limit: number;
  filter: 'all' | 'attention' | 'unfinished';
  runScope: 'current' | 'all';
  captureId?: string;
}

// Newest first.
export interface CaptureSessionPage {
  snapshotId: string;
  total: number;
  offset: number;
  limit: number;
  items: CaptureSessionSummary[];
}

// One step of a capture as the log holds it. Only the fields the timeline shows are typed; a line
// carries more (window state, clipboard details, scrolling capture facts).
export interface CaptureLogRecord {
  timestampMs: number;
  eventSequence: number;
  runId: string;
  source: string;
  captureId: string;
  stage: string;
  outcome?: string;
  elapsedMs?: number;
  errorKind?: string;
  osErrorCode?: number;
  [key: string]: unknown;
}

// One page of a session's steps, read from the same snapshot as the session list.
export interface CaptureTimelineRequest {
  snapshotId: string;
  sessionKey: string;
  // Steps to skip, counted from the newest.
  offset: number;
  // 1 to 200.
  limit: number;
}

// Newest first; `total` counts every step of the session.
export interface CaptureTimelinePage {
  snapshotId: string;
  sessionKey: string;
  total: number;
  offset: number;
  limit: number;
  items: CaptureLogRecord[];
}

export interface CaptureLogClearReply {
  removedFileCount: number;
  removedBytes: number;
  revision: number;
}

export interface CaptureExportResult {
  eventCount: number;
  byteLength: number;
}

// How the capture log commands refuse: a code, whether a later try can succeed and the system's
// error number when the failure came from it.
export type CaptureDiagnosticsErrorCode =
  | 'unavailable'
  | 'busy'
  | 'snapshot_expired'
  | 'invalid_request'
  | 'malformed_data'
  | 'io_failed'
  | 'export_failed'
  | 'clear_partial'
  | 'shutting_down';

export interface CaptureDiagnosticsError {
  code: CaptureDiagnosticsErrorCode;
  retryable: boolean;
  osErrorCode?: number;
  // What was in the way, as a code of the error table: an export's target that is no regular
  // file, or no program to open folders.
  refusal?: string;
}

export type ImageDedupMode = 'sha256' | 'pixels';

// Stored in a file of its own; both keys are always sent.
export interface ImageDedupPreferences {
  screenshot_dedup_enabled: boolean;
  image_dedup_mode: ImageDedupMode;
}

export function diagnosticsCommands(call: Call) {
  return {
    // The application error log.
    getAppDiagnosticsStatus: () => call<AppDiagnosticsStatus>('get_app_diagnostics_status'),
    getAppDiagnosticsEvents: (limit?: number) =>
      call<AppDiagnosticEventsPage>('get_app_diagnostics_events', limit === undefined ? {} : { limit }),
    // Answers the number of entries written; the destination is an absolute .jsonl file.
    exportAppDiagnostics: (destinationPath: string) => call<number>('export_app_diagnostics', { destinationPath }),
    clearAppDiagnostics: () => call<null>('clear_app_diagnostics'),
    setAppDiagnosticsEnabled: (enabled: boolean) => call<null>('set_app_diagnostics_enabled', { enabled }),

    // The capture diagnostic log.
    getCaptureDiagnosticsStatus: () => call<CaptureDiagnosticsStatus>('get_capture_diagnostics_status'),
    getCaptureDiagnosticsOverview: () => call<CaptureDiagnosticsOverview>('get_capture_diagnostics_overview'),
    listCaptureDiagnosticSessions: (request: CaptureSessionsRequest) =>
      call<CaptureSessionPage>('list_capture_diagnostic_sessions', { request }),
    getCaptureDiagnosticTimeline: (request: CaptureTimelineRequest) =>
      call<CaptureTimelinePage>('get_capture_diagnostic_timeline', { request }),
    // The file this run writes (it need not exist yet); refused while the log has no folder.
    getCaptureLogPath: () => call<string>('get_capture_log_path'),
    exportCaptureDiagnostics: (snapshotId: string, destinationPath: string) =>
      call<CaptureExportResult>('export_capture_diagnostics', { request: { snapshotId, destinationPath } }),
    clearCaptureDiagnostics: () => call<CaptureLogClearReply>('clear_capture_diagnostics'),
    openCaptureDiagnosticsFolder: () => call<null>('open_capture_diagnostics_folder'),
    setCaptureDiagnosticsEnabled: (enabled: boolean) => call<null>('set_capture_diagnostics_enabled', { enabled }),
    // Also the application error log's retention; 1 to 365 days.
    setCaptureDiagnosticsRetentionDays: (days: number) => call<null>('set_capture_diagnostics_retention_days', { days }),

    // Start at login, through the shell's autostart plug-in; the tray's check mark follows by hand.
    isAutostartEnabled: () => call<boolean>('plugin:autostart|is_enabled'),
    enableAutostart: () => call<null>('plugin:autostart|enable'),
    disableAutostart: () => call<null>('plugin:autostart|disable'),
    syncTrayAutostart: (checked: boolean) => call<null>('sync_tray_autostart', { checked }),

    // Duplicate images.
    setImageDedupPreferences: (preferences: ImageDedupPreferences) =>
      call<null>('set_image_dedup_preferences', { preferences }),
  };
}
