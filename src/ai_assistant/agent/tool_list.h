// What the model may call in one step of a turn, and under which access it works: the tools left of
// the automation catalogue after the mode, the model's abilities and the user's grants have had
// their say, the permission snapshot the system prompt shows, and the access-scope fingerprint
// stored with every tool result so that a retry never replays results gained under other grants.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai_assistant/client/provider_client.h"
#include "automation/config/model.h"
#include "automation/state/view.h"
#include "core/json.h"
#include "core/result.h"

namespace tova {
struct AutomationState;
}

namespace tova::ai_assistant::agent {

// One offered tool as the provider request carries it: name, description (empty when the
// catalogue has none) and the argument schema (null when the catalogue has none).
using StepTool = client::ToolSpec;

// Whether the turn's model can look at images: only provider "deepseek" (exactly) with one of the
// three Flash model ids (trimmed, ASCII letters lowered). Every other model is text only.
bool turn_has_vision(std::string_view provider_id, std::string_view model_id);

// The automation catalogue as the JSON array `tools/list` serves, built once per process.
const json::Array& tool_catalogue_json();

// The step's tools, in catalogue order. Entries that are not objects with a text "name" are
// passed over. Guide-only mode offers only "search_app_guide" and, when the diagnosis is allowed,
// "get_settings_diagnosis"; otherwise every tool but "get_record_image_path" without vision and
// "get_settings_diagnosis" without the diagnosis switch. The grants decide in both modes. The
// schema loses "taskId"/"taskName" of its properties and every "requestId" of its required list:
// the assistant fills those itself.
std::vector<StepTool> step_tool_list(const json::Array& catalogue, const automation::Permissions& permissions,
                                     bool guide_only, bool allow_settings_diagnosis, bool vision);

// The permission snapshot: {"guideOnly","allowSettingsDiagnosis","permissions","restrictFileAccess"}.
json::Value permission_snapshot(const automation::DeviceTransferSettingsView& view, bool guide_only,
                                bool allow_settings_diagnosis);

// 64 lower-case hexadecimal digits: SHA-256 of the compact
// [snapshot,recordFilter,recordQueryLimits,allowedFolders]. An allowed folder that is not valid
// UTF-8 fails with "path contains invalid UTF-8 characters".
Result<std::string> access_scope_fingerprint(const json::Value& snapshot,
                                             const automation::DeviceTransferSettingsView& view);

// Everything one step needs to know about its access.
struct StepAccess {
  std::vector<StepTool> tools;
  json::Value snapshot;
  std::string fingerprint;
};

// The step's access from the view of this step and the turn's flags, over the process catalogue.
Result<StepAccess> build_step_access(const automation::DeviceTransferSettingsView& view, bool guide_only,
                                     bool allow_settings_diagnosis, bool vision);

// Whether the model's function name is exactly one of the step's tools.
bool tool_offered(std::string_view name, const std::vector<StepTool>& tools);

// The AI-access settings view, copied under the automation lock and released before returning.
// A poisoned lock answers "TRANSFER_STATE_UNAVAILABLE"; a view that cannot be built, its text.
Result<automation::DeviceTransferSettingsView> read_ai_access_snapshot(AutomationState& state);

}  // namespace tova::ai_assistant::agent
