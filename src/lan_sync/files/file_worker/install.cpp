/*
 * Registers the receive worker's start function as the hook through which session follow-up
 * launches it.
 */
#include "lan_sync/files/file_worker/install.h"

#include "lan_sync/files/file_worker/receive_worker.h"
#include "lan_sync/hub/follow_up.h"

namespace tova::lan_sync {

void install_lan_file_worker() { set_spawn_file_transfer_worker_hook(start_file_transfer_worker); }

}  // namespace tova::lan_sync
