#include "automation/endpoint/host.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "automation/audit/audit.h"
#include "automation/codes.h"
#include "automation/config/load.h"
#include "automation/protocol/mcp.h"
#include "automation/state/lock.h"
#include "commands/managed_state.h"
#include "core/runtime.h"

namespace tova::automation::endpoint {

Result<Config> AutomationHost::current_automation_config() const {
  const auto automation = app_.states ? app_.states->try_get<AutomationState>() : nullptr;
  if (!automation) return err(std::string(kTransferStateUnavailable));
  TOVA_TRY(LockedAutomation locked, lock_automation_state(*automation));
  TOVA_TRY(const Config* loaded, load_automation_settings(locked));
  // A copy: the cache is only valid while the lock is held, which ends on return.
  return Config(*loaded);
}

Result<json::Value> AutomationHost::call_tool(std::string_view name, const json::Value& arguments) const {
  return call_automation_tool(app_, name, arguments);
}

Result<std::optional<json::Value>> AutomationHost::handle_request(json::Value request, const Config& admitted) const {
  return handle_audited_mcp_request(app_, std::move(request), admitted);
}

namespace {

// Rides along with a pool task: tells whether the task was destroyed without having run, which is
// how a runtime that is shutting down refuses work.
struct HostTaskWitness {
  std::atomic<bool> ran{false};
  std::atomic<bool> dropped{false};
};

struct HostTaskDropMark {
  explicit HostTaskDropMark(std::shared_ptr<HostTaskWitness> w) : witness(std::move(w)) {}
  HostTaskDropMark(const HostTaskDropMark&) = delete;
  HostTaskDropMark& operator=(const HostTaskDropMark&) = delete;
  std::shared_ptr<HostTaskWitness> witness;
  ~HostTaskDropMark() {
    if (!witness->ran.load()) witness->dropped.store(true);
  }
};

}  // namespace

bool AutomationHost::spawn_blocking(std::function<void()> task) const {
  if (!app_.runtime) return false;
  auto witness = std::make_shared<HostTaskWitness>();
  auto mark = std::make_shared<HostTaskDropMark>(witness);
  app_.runtime->spawn_blocking([task = std::move(task), mark = std::move(mark)]() {
    mark->witness->ran.store(true);
    task();
  });
  return !witness->dropped.load();
}

}  // namespace tova::automation::endpoint
