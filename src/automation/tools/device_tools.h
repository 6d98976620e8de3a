// The tools the executor routes by name when they are not library tools: the access report, the
// device tools of LAN sync, the file search and the two guide tools. Each flow takes the call and
// the arguments as received and answers a JSON value or the error text the client sees; each
// checks the permission again under its own locks.
#pragma once

#include <optional>
#include <string_view>

#include "automation/config/model.h"
#include "automation/tools/device_args.h"
#include "automation/tools/device_call.h"
#include "core/json.h"
#include "core/result.h"

namespace tova::automation {

// The ten names: get_ai_access, list_devices, fill_text, send_text, send_files, get_transfer,
// cancel_transfer, find_files, search_app_guide, get_settings_diagnosis.
bool is_device_road_tool(std::string_view tool) noexcept;

// Routes `tool` to its flow below; a name of no flow answers "Unknown tool".
Result<json::Value> run_device_tool(const DeviceToolCall& call, std::string_view tool, const json::Value& arguments);

// Flows (each in the file of its part).
Result<json::Value> get_ai_access(const DeviceToolCall& call, const json::Value& arguments);      // access.cpp
Result<json::Value> list_devices(const DeviceToolCall& call, const json::Value& arguments);       // access.cpp
Result<json::Value> run_guide_tool(const DeviceToolCall& call, std::string_view tool,
                                   const json::Value& arguments);                                 // access.cpp
// fill_text and send_text.
Result<json::Value> run_text_tool(const DeviceToolCall& call, std::string_view tool,
                                  const json::Value& arguments);                                  // text_tools.cpp
Result<json::Value> send_files(const DeviceToolCall& call, const json::Value& arguments);         // file_tools.cpp
// get_transfer and cancel_transfer.
Result<json::Value> run_transfer_report_tool(const DeviceToolCall& call, std::string_view tool,
                                             const json::Value& arguments);                       // file_tools.cpp
Result<json::Value> find_files_tool(const DeviceToolCall& call, const json::Value& arguments);    // file_search.cpp

// The receiving devices of a text or file call: the LAN status copy, the call's target or (under
// the state lock) the default one, resolved against the connected devices.
struct CallTargets {
  Target used;
  ResolvedTargets resolved;
};
Result<CallTargets> resolve_targets_of_call(const DeviceToolCall& call, const std::optional<Target>& target);

// The common step "check the permission": the AI-access settings loaded again (their error as is)
// and check_tool_permission applied to a copy, which is returned. The caller holds the state lock.
class LockedAutomation;
Result<Config> recheck_tool_permission(LockedAutomation& locked, std::string_view tool);  // device_tools.cpp

}  // namespace tova::automation
