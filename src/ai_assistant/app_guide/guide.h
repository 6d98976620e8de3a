// The built-in app guide and its search tool.
#pragma once

#include "core/json.h"
#include "core/result.h"

namespace tova::ai_assistant {

// `search_app_guide`: the tool's arguments in, its result object out, or the refusal text.
Result<json::Value> search_app_guide(const json::Value& arguments);

}  // namespace tova::ai_assistant
