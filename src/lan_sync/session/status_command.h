// The command get_lan_sync_status: a status snapshot enriched with the running session's incoming
// files and number, optionally its file activity, after an optional retry of a failed load of the
// sending rule. It never fails.
#pragma once

#include "commands/command_registry.h"
#include "lan_sync/status/lan_status.h"

namespace tova {
struct LanSyncState;
}

namespace tova::lan_sync {

LanSyncStatus collect_lan_sync_status(LanSyncState& lan, bool inspect_file_activity, bool retry_sending);

// get_lan_sync_status and rename_lan_device.
void register_lan_status_commands(CommandRegistry& registry);

}  // namespace tova::lan_sync
