// The permission gate: whether a tool of the automation catalogue may run under a set of grants,
// and the readers of the two grant sub-records the settings command takes from the window.
#pragma once

#include <span>
#include <string_view>

#include "automation/config/model.h"
#include "core/result.h"

namespace tova::automation {

// True when the tool may run under these grants; false for every name the gate does not know.
// Names are compared byte for byte (case matters, no trimming).
bool tool_permitted(std::string_view tool, const Permissions& permissions);

// Every tool name the gate knows, in its table's order.
std::span<const std::string_view> gated_tool_names();

// A `readText`/`imagePaths` value or an `actions` value: an object of booleans (unlisted or repeated
// keys refused, missing ones false) or an array of booleans in member order (shorter leaves the
// rest false, longer refused); otherwise the JSON reader's message.
Result<ContentWorkspaces> read_content_workspaces(const json::Value& value);
Result<ActionPermissions> read_action_permissions(const json::Value& value);

}  // namespace tova::automation
