// The commands that pause, resume and cancel a device transfer; the job table's side of the
// device-transfer commands is lan_device_transfer_jobs() (files/device_transfer_jobs.h).
#pragma once

#include "commands/command_registry.h"

namespace tova::lan_sync {

// cancel_lan_file_transfer (localPeerId, requestId) and set_lan_file_transfer_paused
// (localPeerId, requestId, paused): the session checks, then the control on the blocking pool;
// null on success.
void register_lan_transfer_control_commands(CommandRegistry& registry);

}  // namespace tova::lan_sync
