// The last step a library tool's result takes before it leaves the system: typed group results
// are cut down to what the AI scope shows now; every other result goes to scope_tool_result.
#pragma once

#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::automation {

struct Config;

// `strict` is true when a stored result is handed out again for a repeated request id: then a
// record or group hidden since answers AI_RECORD_UNAVAILABLE instead of a reduced result. The
// error is the text the client sees.
Result<json::Value> filter_group_result(Storage& storage, const Config& settings, std::string_view tool,
                                        const json::Value& arguments, const json::Value& result, bool strict);

// A typed group result whose group or a member is hidden: on a replay the AI_RECORD_UNAVAILABLE
// refusal, otherwise {"requestId", "status"} copied from the result (null where absent).
Result<json::Value, StorageError> reduce_group_result(bool replay, const json::Value& result);

}  // namespace tova::automation
