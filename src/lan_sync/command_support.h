// What every LAN command shares: its body runs as one blocking task whose abnormal end answers
// "SYNC_TASK_FAILED", and the managed states it works on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/command_registry.h"
#include "core/json.h"
#include "core/result.h"

namespace tova {
struct LanSyncState;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

struct DiscoveryState;

// Runs `body` on the blocking pool; an exception escaping it answers "SYNC_TASK_FAILED".
CommandResult run_lan_task(CallContext& ctx, std::function<CommandResult()> body);

// A body's outcome as the command's answer: the JSON of a value, or its error text unchanged.
CommandResult lan_reply(Result<json::Value> result);

// The managed states, looked up before the body runs.
struct LanStates {
  std::shared_ptr<LanSyncState> lan;
  std::shared_ptr<DiscoveryState> discovery;
  std::shared_ptr<StorageState> storage;
};
Result<LanStates> lan_states(CallContext& ctx);

}  // namespace tova::lan_sync
