// A command body on the blocking pool that answers one fixed error whenever it cannot answer
// itself: when it throws, or when a pool that has shut down drops it unrun.
#pragma once

#include <functional>
#include <string>

#include "commands/command_registry.h"

namespace tova {

// Takes the call's reply and runs `work` on the runtime's blocking pool; without a runtime (a
// handler called directly) it runs in place. The first answer wins.
CommandResult run_blocking_or_fail(CallContext& ctx, std::function<CommandResult()> work, std::string failure);

}  // namespace tova
