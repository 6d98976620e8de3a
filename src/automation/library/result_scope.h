// The last step of every library tool call that is not a typed group call: the result as it may
// leave the system under the AI-access scope of this moment. A fresh call that now names hidden
// records, groups or tags is reduced to a bare acknowledgement; a replay (the client repeated its
// requestId) is refused instead, so it cannot learn what has since become hidden.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "records/ai_scope.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::automation {

struct Config;

// Checks every record, group and tag that `result` or `arguments` name in one read transaction
// on a pooled read connection, after the tool's own write has committed. Returns the value to
// send: unchanged, rebuilt from what is visible (tag records, cleanup state, group, tag) or the
// bare acknowledgement; on a replay AI_RECORD_UNAVAILABLE instead of a reduction. "Invalid record
// kind" for a kind value that does not parse.
Result<json::Value, StorageError> scope_tool_result(Storage& storage, std::string_view tool,
                                                    const json::Value& arguments, const json::Value& result,
                                                    const Config& settings, bool replay);

// {"requestId": the result's requestId or null, "status": "added"}.
json::Value bare_acknowledgement(const json::Value& result);

// {"requestId", "status": "added", "tag": {"id", "name"}} for a visible tag, else the bare
// acknowledgement.
json::Value tag_result(const std::optional<VisibleTag>& tag, const json::Value& result);

}  // namespace tova::automation
