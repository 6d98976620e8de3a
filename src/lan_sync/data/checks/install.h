// Start-up wiring of the change checks: the hub's four data checks and the device transfer's
// image check.
#pragma once

namespace tova::lan_sync {

// Fills set_sync_change_data_checks.
void install_lan_data_checks();

}  // namespace tova::lan_sync
