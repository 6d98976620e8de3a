// How the endpoint reaches the rest of the application: the configuration in effect, one tool call
// and one audited JSON-RPC request. Shared by the serving task and every request; every operation
// blocks (locks, file reads, the database), so the endpoint calls them on the blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "automation/app_handle.h"
#include "automation/config/model.h"
#include "core/json.h"
#include "core/result.h"

namespace tova::automation::endpoint {

class AutomationHost {
 public:
  explicit AutomationHost(AppHandle app) : app_(app) {}
  virtual ~AutomationHost() = default;

  // A copy of the cached configuration (load_automation_settings under AutomationState's lock), or
  // the loader's error text; a poisoned lock gives "TRANSFER_STATE_UNAVAILABLE". (endpoint/host.cpp)
  virtual Result<Config> current_automation_config() const;
  // One tool call, handed on unchanged to call_automation_tool. (endpoint/host.cpp)
  virtual Result<json::Value> call_tool(std::string_view name, const json::Value& arguments) const;
  // handle_audited_mcp_request: nothing for a notification, a response object, or an error text
  // that the endpoint answers with 503. (endpoint/host.cpp → audit/)
  virtual Result<std::optional<json::Value>> handle_request(json::Value request, const Config& admitted) const;

  // Runs `task` on the runtime's blocking pool; false when the runtime refused it (shutting down).
  virtual bool spawn_blocking(std::function<void()> task) const;

  const AppHandle& app() const { return app_; }

 private:
  AppHandle app_;
};

}  // namespace tova::automation::endpoint
