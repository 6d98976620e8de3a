#include "automation/tools/device_tools.h"

#include <array>
#include <string>

#include "automation/config/load.h"
#include "automation/state/fields.h"
#include "automation/state/lock.h"
#include "automation/tools/device_services.h"
#include "automation/tools/permission.h"
#include "lan_sync/status/lan_status.h"

namespace tova::automation {

namespace {

constexpr std::array<std::string_view, 10> kDeviceRoadTools = {
    "get_ai_access", "list_devices", "fill_text", "send_text", "send_files",
    "get_transfer", "cancel_transfer", "find_files", "search_app_guide", "get_settings_diagnosis",
};

// Unreachable in practice: the permission gate refuses every name it does not know.
constexpr std::string_view kDeviceRoadUnknownTool = "Unknown tool";

}  // namespace

bool is_device_road_tool(std::string_view tool) noexcept {
  for (std::string_view name : kDeviceRoadTools)
    if (name == tool) return true;
  return false;
}

Result<json::Value> run_device_tool(const DeviceToolCall& call, std::string_view tool, const json::Value& arguments) {
  if (tool == "get_ai_access") return get_ai_access(call, arguments);
  if (tool == "list_devices") return list_devices(call, arguments);
  if (tool == "fill_text" || tool == "send_text") return run_text_tool(call, tool, arguments);
  if (tool == "send_files") return send_files(call, arguments);
  if (tool == "get_transfer" || tool == "cancel_transfer") return run_transfer_report_tool(call, tool, arguments);
  if (tool == "find_files") return find_files_tool(call, arguments);
  if (tool == "search_app_guide" || tool == "get_settings_diagnosis") return run_guide_tool(call, tool, arguments);
  return err(std::string(kDeviceRoadUnknownTool));
}

Result<CallTargets> resolve_targets_of_call(const DeviceToolCall& call, const std::optional<Target>& target) {
  const lan_sync::LanSyncStatus status = call.services->status_snapshot();
  Target fallback;
  {
    TOVA_TRY(LockedAutomation locked, lock_automation_state(*call.automation));
    fallback = default_transfer_target(status, locked.fields().device_targets);
  }
  CallTargets targets{.used = target.value_or(std::move(fallback)), .resolved = {}};
  TOVA_TRY(targets.resolved, resolve_call_targets(status, targets.used));
  return targets;
}

Result<Config> recheck_tool_permission(LockedAutomation& locked, std::string_view tool) {
  TOVA_TRY(const Config* loaded, load_automation_settings(locked));
  Config settings = *loaded;
  TOVA_CHECK(check_tool_permission(settings, tool));
  return settings;
}

}  // namespace tova::automation
