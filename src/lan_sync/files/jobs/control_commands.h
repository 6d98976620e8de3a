// The commands that pause, resume and cancel a device transfer, and the start-up binding of the
// device-transfer job and progress hooks.
#pragma once

#include "commands/command_registry.h"

namespace tova::lan_sync {

// cancel_lan_file_transfer (localPeerId, requestId) and set_lan_file_transfer_paused
// (localPeerId, requestId, paused): the session checks, then the control on the blocking pool;
// null on success.
void register_lan_transfer_control_commands(CommandRegistry& registry);

// Fills the run-device-transfer and progress hooks of the device-transfer commands.
void install_lan_transfer_jobs();

}  // namespace tova::lan_sync
