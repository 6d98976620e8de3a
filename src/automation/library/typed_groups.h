// The group tools in their content-group form: typed members {kind, id} that may mix kinds, an
// existing group named by `groupId`, an optional `revision` guarding a change. The dispatcher asks
// is_typed_group_call before its own table and hands such calls here whole.
#pragma once

#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace tova {
class Storage;
}

namespace tova::automation {

struct Config;

// True for the seven group tools when the arguments are not an object, hold "members", or lack
// "kind"; false otherwise and for every other tool. "kind" without "members" is the per-kind form.
bool is_typed_group_call(std::string_view tool, const json::Value& arguments);

// Runs one typed group call: "list_groups" (arguments exactly {}) in a read transaction, every
// change in one write transaction under the thread's AI write context. Answers the tool's result
// ({"groups"} or {"requestId", "status", "group", "affectedMembers"}) or its error text: plain
// texts for argument and shape faults, a storage error's display text for everything later.
Result<json::Value> run_typed_group_call(Storage& storage, const Config& settings, std::string_view tool,
                                         const json::Value& arguments);

}  // namespace tova::automation
