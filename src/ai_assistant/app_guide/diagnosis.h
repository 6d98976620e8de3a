// The settings diagnosis tool: switch states by feature area and up to three detected issues.
#pragma once

#include "automation/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace tova::ai_assistant {

// `get_settings_diagnosis`: the tool's arguments in, its result object out, or the refusal text.
Result<json::Value> get_settings_diagnosis(const automation::AppHandle& app, const json::Value& arguments);

}  // namespace tova::ai_assistant
