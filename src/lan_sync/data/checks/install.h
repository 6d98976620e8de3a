// Start-up wiring of the change checks: the hub's four data checks and the device transfer's
// image check.
#pragma once

namespace tova::lan_sync {

// Fills set_sync_change_data_checks and the check_transfer_image source of the transfer change
// sources (keeping the other sources as they are).
void install_lan_data_checks();

}  // namespace tova::lan_sync
