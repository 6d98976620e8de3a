// The batch commands of the command bridge: preview, start, status and cancel.
#pragma once

#include <string>

#include "core/json.h"
#include "core/result.h"
#include "privacy_management/batch/candidates.h"
#include "privacy_management/batch/job.h"

namespace tova {
class CommandRegistry;
class StorageState;
}  // namespace tova

namespace tova::privacy {

void register_privacy_batch_commands(CommandRegistry& registry);

// The preview's answer, computed on the calling thread (the command runs it on the blocking pool).
Result<json::Value> load_batch_preview(const StorageState& storage, const BatchFilter& filter);

}  // namespace tova::privacy
