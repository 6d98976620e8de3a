// The session commands of the UI: start_lan_sync, join_lan_sync, stop_lan_sync,
// set_lan_sync_interval and set_lan_sync_scope.
#pragma once

#include "commands/command_registry.h"

namespace tova::lan_sync {

void register_lan_session_commands(CommandRegistry& registry);

}  // namespace tova::lan_sync
