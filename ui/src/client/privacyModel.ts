// The commands of the local privacy model: its status, the download that prepares it and its
// cancel, the model tried on a sample with the privacy settings being edited, and the model
// folders of earlier versions (listed with their sizes, opened, removed). Progress between the
// calls comes as the "privacy-model-status" event. The status keeps the native side's snake_case
// member names.
import type { TextKey } from '../i18n/catalog';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

// The one model provider there is; the commands take it as the default when none is named.
export const PRIVACY_MODEL_PROVIDER = 'morwenda_guard';

export const PRIVACY_MODEL_PHASES = ['not_installed', 'preparing', 'downloading', 'verifying', 'ready', 'error', 'cancelled'] as const;
export type PrivacyModelPhase = (typeof PRIVACY_MODEL_PHASES)[number];

export type PrivacyModelSource = 'huggingface' | 'hf_mirror';

export interface PrivacyModelStatus {
  provider: string;
  phase: PrivacyModelPhase;
  runtime_available: boolean;
  // Never more than `total_bytes`, the size of all the model's files.
  downloaded_bytes: number;
  total_bytes: number;
  // The code of the failure this status reports.
  error: string | null;
  download_source: PrivacyModelSource | null;
}

// While a download is under way: a prepare is refused busy and the download can be cancelled.
export function isDownloadRunning(status: PrivacyModelStatus | null): boolean {
  return status !== null && (status.phase === 'preparing' || status.phase === 'downloading' || status.phase === 'verifying');
}

// What a successful try found in the sample (sorted, each once).
export interface PrivacyModelTestResult {
  categories: string[];
}

export type RetiredModelCacheId = 'gguf' | 'legacy';

// A model folder of an earlier version. `token` fingerprints its contents: a removal names it, and
// is refused when the folder changed after it was listed.
export interface RetiredModelCache {
  id: RetiredModelCacheId;
  bytes: number;
  token: string;
}

// The keys of the settings record the download reads, each time it starts.
export const PRIVACY_DOWNLOAD_KEYS = ['privacy_model_china_mirror', 'privacy_model_proxy_enabled', 'privacy_model_proxy_url'] as const;
export interface PrivacyDownloadSettings {
  privacy_model_china_mirror: boolean;
  privacy_model_proxy_enabled: boolean;
  privacy_model_proxy_url: string;
}

// The download keys as a record holds them; a missing or mistyped value reads as its default.
export function downloadSettingsOf(record: Readonly<Record<string, unknown>>): PrivacyDownloadSettings {
  return {
    privacy_model_china_mirror: record.privacy_model_china_mirror === true,
    privacy_model_proxy_enabled: record.privacy_model_proxy_enabled === true,
    privacy_model_proxy_url: typeof record.privacy_model_proxy_url === 'string' ? record.privacy_model_proxy_url : '',
  };
}

// The sentence of each code a status carries in `error` (the download's and the snapshot's).
// A command's refusal goes through the client's error table instead: "cancelled" here is the
// download's own cancellation, not a recognition's.
const STATUS_ERROR_TEXTS: Readonly<Record<string, TextKey>> = Object.freeze({
  storage_unavailable: 'privacy_model_error_storage_unavailable',
  runtime_missing: 'privacy_model_error_runtime_missing',
  runtime_failed: 'privacy_model_error_runtime_failed',
  proxy_required: 'privacy_model_error_proxy_required',
  proxy_invalid: 'privacy_model_error_proxy_invalid',
  download_failed: 'privacy_model_error_download_failed',
  verification_failed: 'privacy_model_error_verification_failed',
  privacy_model_not_ready: 'privacy_model_error_not_ready',
  cancelled: 'privacy_model_error_cancelled',
  unsupported_platform: 'privacy_model_error_unsupported_platform',
});

export const PRIVACY_STATUS_ERROR_CODES: readonly string[] = Object.freeze(Object.keys(STATUS_ERROR_TEXTS));

// The sentence key of a status's error code; undefined for a code this version does not know.
export function statusErrorKey(code: string): TextKey | undefined {
  return Object.hasOwn(STATUS_ERROR_TEXTS, code) ? STATUS_ERROR_TEXTS[code] : undefined;
}

// Absent, the provider is the default one: the commands are called without it.
export function privacyModelCommands(call: Call) {
  return {
    privacyModelStatus: () => call<PrivacyModelStatus>('privacy_model_status'),
    // Answers once the download has started; how it goes comes as statuses.
    privacyModelPrepare: () => call<null>('privacy_model_prepare'),
    // Asks a running download to stop; it says "cancelled" itself when it has.
    privacyModelCancel: () => call<null>('privacy_model_cancel'),
    // `config`: the privacy part of the settings record as edited; nothing is saved.
    privacyManagementTestModel: (config: unknown) =>
      call<PrivacyModelTestResult>('privacy_management_test_model', { config }),
    privacyRetiredModelCaches: () => call<RetiredModelCache[]>('privacy_retired_model_caches'),
    privacyOpenRetiredModelFolder: (id: RetiredModelCacheId) => call<null>('privacy_open_retired_model_folder', { id }),
    privacyRemoveRetiredModel: (id: RetiredModelCacheId, token: string) =>
      call<null>('privacy_remove_retired_model', { id, token }),
  };
}

export type PrivacyModelCommands = ReturnType<typeof privacyModelCommands>;
