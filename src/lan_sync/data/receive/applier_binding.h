// The appliers of received changes bound to the batch apply.
#pragma once

namespace tova::lan_sync {

// Binds the whole-change check and the image, paste and path-reference appliers.
void install_received_change_appliers();

}  // namespace tova::lan_sync
