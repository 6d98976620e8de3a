/*
 * Wraps a command body as a blocking task, turns its Result into the command's answer and gathers
 * the managed states it works on; the first lookup that fails ends the gathering with its error.
 */
#include "lan_sync/command_support.h"

#include <string>
#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/runtime_types.h"
#include "storage/store.h"

namespace tova::lan_sync {

CommandResult run_lan_task(CallContext& ctx, std::function<CommandResult()> body) {
  return ctx.run_blocking([body = std::move(body)]() -> CommandResult {
    try {
      return body();
    } catch (...) {
      return err(std::string(kSyncTaskFailed));
    }
  });
}

CommandResult lan_reply(Result<json::Value> result) {
  if (!result) return err(std::move(result).error());
  return std::move(result).value();
}

Result<LanStates> lan_states(CallContext& ctx) {
  LanStates states;
  TOVA_TRY(states.lan, ctx.state<LanSyncState>("lan"));
  TOVA_TRY(states.discovery, ctx.state<DiscoveryState>("discovery"));
  TOVA_TRY(states.storage, ctx.state<StorageState>("storage"));
  // Must follow the lookups because it dereferences states.lan; a failed check returns its error
  // and hands out none of the states.
  TOVA_CHECK(check_lan_sync_state(*states.lan));
  return states;
}

}  // namespace tova::lan_sync
