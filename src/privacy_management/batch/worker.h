// The batch worker: one job from its start checks to its end, on one blocking thread.
#pragma once

#include <memory>

#include "privacy_management/batch/job.h"
#include "settings/settings.h"

namespace tova {
class EventEmitter;
class StorageState;
}  // namespace tova

namespace tova::privacy {

inline constexpr std::string_view kBatchModelNotReady = "privacy_batch_model_not_ready";
inline constexpr std::string_view kBatchRulesUnavailable = "privacy_batch_rules_unavailable";
inline constexpr std::string_view kPrivacyManagementChangedEvent = "privacy-management-changed";

// Everything it learns goes into the job (published through the slot), the records' states and
// the events; `app` null emits nothing.
void run_privacy_batch(const StorageState& storage, PrivacyBatchJob job, std::shared_ptr<BatchCancelFlag> cancel,
                       EventEmitter* app, bool model_ready, const CurrentPrivacySettings& snapshot);

}  // namespace tova::privacy
