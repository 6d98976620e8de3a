// The commands of privacy management: which records are private and why, their masked and unmasked
// texts, the private-record list by day and its counters, the running checks, batch checks over
// older records, and the detection rules (the built-in list and a try of rules being edited).
// Results keep the native side's snake_case member names, except where the native side itself
// answers camelCase (`tagIds`, `privacyReviewPending`, `pathRef`).
import type { RecordKind } from './types';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

// The reasons an automatic mark waits for a decision; such a record has no masked view yet.
export const PENDING_PRIVACY_REASONS = ['unreadable', 'model_pending', 'batch_pending', 'model_error', 'review_required', 'too_large'] as const;
export function isPendingPrivacyReason(reason: string): boolean {
  return (PENDING_PRIVACY_REASONS as readonly string[]).includes(reason);
}

export const PRIVATE_TAG = 'system:private';

export interface PrivacyRecordStates {
  tagIds: string[];
  privacyReviewPending: boolean;
}
// One member per record found, named by its id.
export type PrivacyRecordStatesMap = Record<string, PrivacyRecordStates>;

// One piece of a masked text: `concealed` pieces are shown as a mask, never as their text.
export interface RedactedSegment {
  text: string;
  concealed: boolean;
}

// The mark shown in place of every concealed piece of a masked text.
export const REDACTION_MARK = '[REDACTED]';

// The masked text of a preview: concealed pieces never show their text.
export function maskedText(segments: readonly RedactedSegment[]): string {
  return segments.map((s) => (s.concealed ? REDACTION_MARK : s.text)).join('');
}

export interface PrivacyRecordContent {
  text: string;
  // Absent when the record has no image.
  image_asset_file_pk?: number;
}

export interface PrivacyRuleMatch {
  id: string;
  name: string;
}
export interface PrivacyMatchDetails {
  rules: PrivacyRuleMatch[];
  model_categories: string[];
}

export interface PrivateRecordEntry {
  kind: RecordKind;
  id: string;
  // Null for an undated record.
  marked_at_ms: number | null;
  reason: string;
  categories: string[];
  matches?: PrivacyMatchDetails;
  preview: null;
}
export interface PrivateRecordsPage {
  total: number;
  records: PrivateRecordEntry[];
}
export interface PrivateRecordsQuery {
  offset: number;
  limit: number;
  startMs?: number | null;
  endMs?: number | null;
  undatedOnly?: boolean;
}

export interface PrivacyTimelineBucket {
  // The local date, "YYYY-MM-DD".
  key: string;
  ocr: number;
  paste: number;
  pathRef: number;
}
export interface PrivacyTimeline {
  buckets: PrivacyTimelineBucket[];
  undated_count: number;
}

export interface PrivacyOverview {
  today_count: number;
  total_count: number;
  automatic_count: number;
  pending_count: number;
  model_error_count: number;
}

export type PrivacyActivitySource = 'automatic' | 'batch';
export type PrivacyActivityStage = 'rules' | 'model_waiting' | 'model' | 'committing';
export interface PrivacyActivitySnapshot {
  revision: number;
  active: { source: PrivacyActivitySource; stage: PrivacyActivityStage; count: number }[];
  last_finished: {
    source: PrivacyActivitySource;
    engine: 'model' | 'rules';
    outcome: 'completed' | 'failed' | 'cancelled';
    finished_at_ms: number;
  } | null;
}

export type BatchKind = 'ocr' | 'paste';
export type BatchScope = 'history' | 'archive' | 'all';
export interface BatchFilter {
  kinds?: BatchKind[];
  scope?: BatchScope;
  start_ms?: number | null;
  end_ms?: number | null;
  include_private?: boolean;
}
export interface BatchKindCount {
  kind: BatchKind;
  scope: 'history' | 'archive';
  count: number;
}
export interface BatchPreview {
  total: number;
  counts: BatchKindCount[];
  available_counts: BatchKindCount[];
  model_enabled: boolean;
  combine_rules: boolean;
  model_ready: boolean;
  model_provider: string | null;
  model_categories: string[] | null;
  has_private: boolean;
}
export type BatchPhase = 'preparing' | 'running' | 'cancelling' | 'completed' | 'failed' | 'cancelled';
export interface BatchSkipCounts {
  already_private: number;
  dismissed: number;
  no_text: number;
  incomplete: number;
  too_large: number;
  changed: number;
  missing: number;
}
export interface PrivacyBatchJob {
  job_id: string;
  revision: number;
  phase: BatchPhase;
  stage: PrivacyActivityStage | null;
  filter: Required<BatchFilter>;
  engine: 'rules' | 'model' | 'rules_and_model';
  model_provider: string | null;
  model_categories: string[] | null;
  total: number;
  processed: number;
  checked: number;
  matched: number;
  marked: number;
  skipped: number;
  failed: number;
  pending: number;
  current_kind: BatchKind | null;
  error: string | null;
  skip_counts: BatchSkipCounts;
}

// While a job is active a new one is refused; a finished job stays until the next start.
export function isBatchJobActive(job: PrivacyBatchJob | null): boolean {
  return job !== null && (job.phase === 'preparing' || job.phase === 'running' || job.phase === 'cancelling');
}

// A custom rule or a built-in override ("builtin:" + category).
export interface PrivacyRegexRule {
  id: string;
  name: string;
  pattern: string;
  enabled: boolean;
}
export interface RegexRuleTestResult {
  valid: boolean;
  // An empty `rule_id` concerns the whole test (busy, sample too large, too many overrides).
  errors: { rule_id: string; code: string }[];
  matched_rule_ids: string[];
}

// The payload of "privacy-management-changed": one record, or several of one kind.
export type PrivacyManagementChanged = { kind: RecordKind; id: string } | { kind: RecordKind; ids: string[] };

export function privacyCommands(call: Call) {
  return {
    privacyRecordStates: (kind: RecordKind, recordIds: string[]) =>
      call<PrivacyRecordStatesMap>('privacy_management_record_states', { kind, recordIds }),
    // Null when the record has no masked view (not private, or its check still pending).
    privacyTextPreview: (kind: RecordKind, recordId: string) =>
      call<RedactedSegment[] | null>('privacy_management_text_preview', { kind, recordId }),
    // The unmasked text and image of a private record; the main window alone may ask.
    privacyRecordContent: (kind: RecordKind, recordId: string) =>
      call<PrivacyRecordContent>('privacy_management_record_content', { kind, recordId }),
    privacyRecords: (query: PrivateRecordsQuery) => {
      const args: Record<string, unknown> = { offset: query.offset, limit: query.limit };
      if (query.startMs !== undefined && query.startMs !== null) args.startMs = query.startMs;
      if (query.endMs !== undefined && query.endMs !== null) args.endMs = query.endMs;
      if (query.undatedOnly === true) args.undatedOnly = true;
      return call<PrivateRecordsPage>('privacy_management_records', args);
    },
    privacyTimeline: () => call<PrivacyTimeline>('privacy_management_timeline'),
    privacyOverview: () => call<PrivacyOverview>('privacy_management_overview'),
    privacyActivity: () => call<PrivacyActivitySnapshot>('privacy_management_activity'),
    privacyBatchPreview: (filter: BatchFilter) => call<BatchPreview>('privacy_management_batch_preview', { filter }),
    privacyBatchStart: (filter: BatchFilter) => call<PrivacyBatchJob>('privacy_management_batch_start', { filter }),
    // Null before the first job of this run of the application.
    privacyBatchStatus: () => call<PrivacyBatchJob | null>('privacy_management_batch_status'),
    privacyBatchCancel: (jobId: string) => call<PrivacyBatchJob>('privacy_management_batch_cancel', { jobId }),
    privacyBuiltinRegexRules: () => call<PrivacyRegexRule[]>('privacy_management_builtin_regex_rules'),
    privacyTestRegexRules: (rules: PrivacyRegexRule[], sample: string, builtinOverrides?: PrivacyRegexRule[]) =>
      call<RegexRuleTestResult>('privacy_management_test_regex_rules', builtinOverrides === undefined ? { rules, sample } : { rules, sample, builtinOverrides }),
    // Checks the model refused or left for review again, under the current settings.
    privacyRetryModelChecks: () => call<null>('privacy_management_retry_model_checks'),
  };
}

export type PrivacyCommands = ReturnType<typeof privacyCommands>;
