// The settings commands' bodies, callable without the command layer: the snapshot, the MCP client
// configuration for the main window, the token reset and the realtime-text switch. The handlers in
// settings_commands.cpp decode the arguments and run the blocking ones on the blocking pool.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "automation/state/view.h"
#include "core/json.h"
#include "core/result.h"

namespace tova {
struct AutomationState;
class CallContext;
class Reply;
class CommandError;
}

namespace tova::automation {

// The MCP client configuration the main window pastes into an AI client:
// {"mcpServers":{"tovaline":{"type":"http","url":...,"headers":{"Authorization":"Bearer ..."}}}}.
struct McpAuthorizationHeaders {
  std::string authorization;  // "Authorization": "Bearer " + the token
};
struct McpServerEntry {
  std::string type = "http";
  std::string url;
  McpAuthorizationHeaders headers;
};
struct McpServers {
  McpServerEntry tovaline;
};
struct McpClientConfig {
  McpServers mcp_servers;  // "mcpServers"
};
const json::Record<McpAuthorizationHeaders>& describe(json::Tag<McpAuthorizationHeaders>);
const json::Record<McpServerEntry>& describe(json::Tag<McpServerEntry>);
const json::Record<McpServers>& describe(json::Tag<McpServers>);
const json::Record<McpClientConfig>& describe(json::Tag<McpClientConfig>);

// get_device_transfer_settings: the snapshot, taken under the automation lock.
Result<DeviceTransferSettingsView> read_device_transfer_settings(AutomationState& state);

// get_device_transfer_ai_config: "TRANSFER_ACCESS_DENIED" unless `caller_label` is exactly "main";
// then the loaded settings' endpoint and token, or "TRANSFER_AI_DISABLED" while AI access is off.
Result<McpClientConfig> device_transfer_ai_config(AutomationState& state, std::string_view caller_label);

// reset_device_transfer_ai_token's blocking work (the window check is the handler's): under
// settings_write_lock() and the automation lock, a new token saved, cached and handed to a running
// endpoint; the event emitted; the snapshot after the change.
Result<DeviceTransferSettingsView> reset_ai_token(AutomationState& state);

// Runs a settings command's body on the blocking pool and answers its snapshot's JSON; a body that
// ends abnormally answers "TRANSFER_STATE_UNAVAILABLE" (the worker delivered no result).
Result<Reply, CommandError> run_settings_task(CallContext& ctx, std::function<Result<DeviceTransferSettingsView>()> body);

// set_device_transfer_realtime's blocking work: the switch saved, cached and handed to a running
// endpoint; the event emitted (also when the value did not change); the snapshot after the change.
Result<DeviceTransferSettingsView> set_realtime_text(AutomationState& state, bool enabled);

}  // namespace tova::automation
