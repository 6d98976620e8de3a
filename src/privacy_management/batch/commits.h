// The write side of batch jobs: the three short write transactions that store what the worker
// decided for one record, each refusing to write when the record changed since it was read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "privacy_management/batch/candidates.h"
#include "privacy_management/batch/job.h"
#include "privacy_management/rules/detection.h"
#include "settings/privacy_settings.h"

namespace tova {
class StorageState;
}

namespace tova::privacy {

inline constexpr std::string_view kBatchSettingsChanged = "privacy_batch_settings_changed";
inline constexpr std::string_view kBatchStorageChanged = "privacy_batch_storage_changed";
inline constexpr std::string_view kBatchReadFailed = "privacy_batch_read_failed";
inline constexpr std::string_view kBatchWriteFailed = "privacy_batch_write_failed";
inline constexpr std::string_view kModelCancelled = "privacy_model_cancelled";

// What a run is fixed to from its start.
struct BatchContext {
  PrivacyManagementSettings settings;
  std::shared_ptr<const CompiledPrivacyRules> rules;
  std::uint64_t settings_generation = 0;
  std::uint64_t storage_generation = 0;
};

// The storage generation first, then the settings and their generation.
Status<> check_batch_context(const StorageState& storage, const BatchContext& context);

struct BatchPendingMark {
  BatchRecord pending_read;
  bool marked_pending = false;
};

// None: the record changed and nothing was written. Errors are codes.
Result<std::optional<BatchPendingMark>> mark_batch_pending(const StorageState& storage, const BatchContext& context,
                                                           const PrivacyBatchJob& job, const BatchRecord& record,
                                                           const BatchCancelFlag& cancel);
// None: changed; otherwise whether the record's privacy state changed in a way the UI shows.
Result<std::optional<bool>> commit_batch_result(const StorageState& storage, const BatchContext& context,
                                                const PrivacyBatchJob& job, const BatchRecord& record,
                                                const PrivacyDetection& detection, bool model_used,
                                                const BatchCancelFlag& cancel);
// Whether it wrote: a record holding "batch_pending" becomes "model_pending" for the scan.
Result<bool> release_batch_pending(const StorageState& storage, const BatchContext& context,
                                   const PrivacyBatchJob& job, const BatchRecord& pending_read);
// Never fails: when it cannot look, true.
bool batch_pending_held(const StorageState& storage, std::uint64_t storage_generation, const BatchRecord& pending_read);
// At the end of a run, without the settings check: every record still holding one of the job's
// tokens is released, in one transaction. The records released.
Result<std::vector<std::pair<BatchKind, std::string>>> release_job_batch_pending(const StorageState& storage,
                                                                                 const std::string& job_id);

}  // namespace tova::privacy
