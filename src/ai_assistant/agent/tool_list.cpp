#include "ai_assistant/agent/tool_list.h"

#include <array>
#include <utility>

#include "automation/catalogue/catalogue.h"
#include "automation/config/gate.h"
#include "automation/state/lock.h"
#include "core/crypto.h"
#include "core/text_util.h"
#include "core/json_record.h"

namespace tova::ai_assistant::agent {

namespace tool_list_detail {

// The snapshot's record, keys in the order the prompt shows them.
struct PermissionSnapshotRecord {
  bool guide_only = false;
  bool allow_settings_diagnosis = false;
  automation::Permissions permissions;
  bool restrict_file_access = false;
};

const json::Record<PermissionSnapshotRecord>& describe(json::Tag<PermissionSnapshotRecord>) {
  using S = PermissionSnapshotRecord;
  static const auto& r = json::describe_record<S>("PermissionSnapshot", [](auto& r) {
    r.field("guideOnly", &S::guide_only).required();
    r.field("allowSettingsDiagnosis", &S::allow_settings_diagnosis).required();
    r.field("permissions", &S::permissions).required().write_with(automation::serialize_permissions);
    r.field("restrictFileAccess", &S::restrict_file_access).required();
  });
  return r;
}

constexpr std::array<std::string_view, 3> kVisionModels{"deepseek-flash", "deepseek-v4-flash",
                                                        "deepseek-v4-flash-vision-exp"};

// Mode and ability: which names this turn can offer at all, before the grants are asked.
bool offerable_in_turn(std::string_view name, bool guide_only, bool allow_settings_diagnosis, bool vision) {
  if (guide_only)
    return name == "search_app_guide" || (allow_settings_diagnosis && name == "get_settings_diagnosis");
  if (name == "get_record_image_path") return vision;
  if (name == "get_settings_diagnosis") return allow_settings_diagnosis;
  return true;
}

// The catalogue schema without the arguments the assistant fills in itself.
json::Value schema_for_model(const json::Value* schema) {
  if (!schema) return json::Value();
  json::Value copy = *schema;
  if (!copy.is_object()) return copy;
  json::Object& object = copy.as_object();
  if (json::Value* properties = object.find("properties"); properties && properties->is_object()) {
    properties->as_object().erase("taskId");
    properties->as_object().erase("taskName");
  }
  if (json::Value* required = object.find("required"); required && required->is_array()) {
    json::Array kept;
    for (json::Value& element : required->as_array())
      if (!(element.is_string() && element.as_string() == "requestId")) kept.push_back(std::move(element));
    *required = json::Value(std::move(kept));
  }
  return copy;
}

}  // namespace tool_list_detail

bool turn_has_vision(std::string_view provider_id, std::string_view model_id) {
  if (provider_id != "deepseek") return false;
  const std::string model = ascii_lower(trim_white_space(model_id));
  for (std::string_view vision_model : tool_list_detail::kVisionModels)
    if (model == vision_model) return true;
  return false;
}

const json::Array& tool_catalogue_json() {
  static const json::Array catalogue = [] {
    json::Array out;
    out.reserve(automation::tool_catalogue().size());
    for (const automation::ToolDefinition& definition : automation::tool_catalogue())
      out.push_back(json::encode(definition));
    return out;
  }();
  return catalogue;
}

std::vector<StepTool> step_tool_list(const json::Array& catalogue, const automation::Permissions& permissions,
                                     bool guide_only, bool allow_settings_diagnosis, bool vision) {
  std::vector<StepTool> tools;
  for (const json::Value& entry : catalogue) {
    const json::Value* name = entry.get("name");
    if (!name || !name->is_string()) continue;
    const std::string& tool = name->as_string();
    if (!tool_list_detail::offerable_in_turn(tool, guide_only, allow_settings_diagnosis, vision)) continue;
    if (!automation::tool_permitted(tool, permissions)) continue;
    const json::Value* description = entry.get("description");
    tools.push_back(StepTool{tool, description && description->is_string() ? description->as_string() : std::string(),
                             tool_list_detail::schema_for_model(entry.get("inputSchema"))});
  }
  return tools;
}

json::Value permission_snapshot(const automation::DeviceTransferSettingsView& view, bool guide_only,
                                bool allow_settings_diagnosis) {
  return json::encode(tool_list_detail::PermissionSnapshotRecord{guide_only, allow_settings_diagnosis,
                                                                 view.permissions, view.restrict_file_access});
}

Result<std::string> access_scope_fingerprint(const json::Value& snapshot,
                                             const automation::DeviceTransferSettingsView& view) {
  json::Array folders;
  folders.reserve(view.allowed_folders.size());
  for (const std::string& folder : view.allowed_folders) {
    if (!is_valid_utf8(folder)) return err("path contains invalid UTF-8 characters");
    folders.emplace_back(folder);
  }
  std::string text = "[";
  json::append_compact(text, snapshot);
  text += ',';
  json::append_compact(text, automation::serialize_record_filter(view.record_filter));
  text += ',';
  json::append_compact(text, automation::serialize_record_query_limits(view.record_query_limits));
  text += ',';
  json::append_compact(text, json::Value(std::move(folders)));
  text += ']';
  return sha256_hex_of(text);
}

Result<StepAccess> build_step_access(const automation::DeviceTransferSettingsView& view, bool guide_only,
                                     bool allow_settings_diagnosis, bool vision) {
  StepAccess access;
  access.tools = step_tool_list(tool_catalogue_json(), view.permissions, guide_only, allow_settings_diagnosis, vision);
  access.snapshot = permission_snapshot(view, guide_only, allow_settings_diagnosis);
  TOVA_TRY(std::string fingerprint, access_scope_fingerprint(access.snapshot, view));
  access.fingerprint = std::move(fingerprint);
  return access;
}

bool tool_offered(std::string_view name, const std::vector<StepTool>& tools) {
  for (const StepTool& tool : tools)
    if (tool.name == name) return true;
  return false;
}

Result<automation::DeviceTransferSettingsView> read_ai_access_snapshot(AutomationState& state) {
  TOVA_TRY(automation::LockedAutomation locked, automation::lock_automation_state(state));
  auto view = automation::device_transfer_settings_view(locked);
  locked.release();
  return view;
}

}  // namespace tova::ai_assistant::agent
