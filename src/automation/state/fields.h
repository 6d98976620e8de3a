// The automation server's own record inside AutomationState (state/automation_state.h), guarded
// by its mutex: the cached configuration and the folder it came from, the endpoint and its last
// start failure, the device-transfer editor's targets and pending input, and the tool executor's
// tables of used request ids.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "automation/config/model.h"
#include "automation/device/targets.h"

namespace tova::automation {

// The running endpoint; destroying the last reference signals it to stop and does not wait.
struct ServerHandle;
// The tool executor's keyed tables of request ids already used by AI clients.
struct RequestTables;

struct AutomationFields {
  std::optional<Config> settings;                      // empty until a load succeeds
  std::optional<std::filesystem::path> settings_dir;   // the folder `settings` was read from
  std::shared_ptr<ServerHandle> server;                // present while the endpoint runs
  std::optional<std::string> last_error;               // the endpoint's last start failure
  std::optional<DeviceTransferInput> device_input;
  std::optional<DeviceTargets> device_targets;
  std::shared_ptr<RequestTables> request_tables;       // the tools create it on first use
};

}  // namespace tova::automation
