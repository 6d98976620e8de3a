// What the library tools' executors share: their outcome type and the record result that the
// adding, favourite and text-edit tools answer.
#pragma once

#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova::automation {

// An executor's outcome: its JSON value, or a StorageError the dispatcher turns into its display
// text.
using ExecutorResult = Result<json::Value, StorageError>;

// {"requestId", "status": "added", "kind", "recordId"} in this order; "added" also for the tools
// that remove or edit.
json::Value record_result(std::string_view request_id, RecordKind kind, std::string_view record_id);

}  // namespace tova::automation
