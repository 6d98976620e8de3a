// get_device_transfer_ai_record_counts: the record counts for the main window's AI-access page.
#pragma once

#include "core/json.h"
#include "core/result.h"

namespace tova {
struct AutomationState;
class StorageState;
}  // namespace tova

namespace tova::automation {

// The command's work on a blocking thread: settings_write_lock(), the automation lock and the
// loaded settings copied, the storage read lock, the counts. Errors are the command's texts
// ("TRANSFER_STATE_UNAVAILABLE", the loader's text, "存储状态读锁已损坏", a storage error's display
// text). The caller has already checked the window.
Result<json::Value> get_device_transfer_ai_record_counts_blocking(AutomationState& automation, StorageState& storage);

}  // namespace tova::automation
