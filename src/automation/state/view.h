// The settings snapshot: the AI-access settings in the one JSON form the web UI receives (command
// results and the "device-transfer-settings-changed" event), with the endpoint's state and the
// automation version. Built fresh from a copy for every use; it never holds the token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "core/json.h"
#include "core/result.h"

namespace tova::automation {

class LockedAutomation;

// The integration's version constant the snapshot reports.
inline constexpr const char* kIntegrationVersion = "1.4.0";

// Members in wire order.
struct DeviceTransferSettingsView {
  std::string integration_version = kIntegrationVersion;  // "integrationVersion"
  bool realtime_text_enabled = true;                      // "realtimeTextEnabled"
  bool ai_enabled = false;                                // "aiEnabled"
  Permissions permissions;                                // "permissions"
  RecordFilter record_filter;                             // "recordFilter"
  RecordQueryLimits record_query_limits;                  // "recordQueryLimits"
  bool running = false;                                   // "running": the endpoint runs
  std::uint16_t port = 19422;                             // "port", also while stopped
  std::string endpoint;                                   // "endpoint": http://127.0.0.1:<port>/mcp
  std::vector<std::string> allowed_folders;               // "allowedFolders"
  bool restrict_file_access = true;                       // "restrictFileAccess"
  std::optional<std::string> error;                       // "error": the last start failure, or null
  std::uint64_t automation_version = 0;                   // "automationVersion"
  bool operator==(const DeviceTransferSettingsView&) const = default;
};
const json::Record<DeviceTransferSettingsView>& describe(json::Tag<DeviceTransferSettingsView>);

// "http://127.0.0.1:<port>/mcp", the endpoint's address (also the MCP client configuration's url).
std::string endpoint_url(std::uint16_t port);

// The snapshot of the state's settings (loaded through load_automation_settings; its error text
// unchanged) and endpoint fields. The caller holds the lock.
Result<DeviceTransferSettingsView> device_transfer_settings_view(LockedAutomation& locked);

// The snapshot of `config` with the state's endpoint fields, for a caller that already has the
// configuration in hand (no load). The caller holds the lock.
DeviceTransferSettingsView settings_view_of(const LockedAutomation& locked, const Config& config);

// The snapshot's JSON object, members in wire order.
json::Value serialize_settings_view(const DeviceTransferSettingsView& view);

// Emits "device-transfer-settings-changed" with the snapshot's JSON to the window "main" only.
void emit_device_transfer_settings_changed(const DeviceTransferSettingsView& view);

}  // namespace tova::automation
