// The appliers of received changes the application's delivery applies with.
#pragma once

#include "lan_sync/data/receive/apply.h"

namespace tova::lan_sync {

// The whole-change check and the image, paste and path-reference appliers, every member set.
ReceivedChangeAppliers application_received_change_appliers();

}  // namespace tova::lan_sync
