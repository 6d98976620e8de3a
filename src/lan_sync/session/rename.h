// Renaming this device while it neither hosts nor belongs to a group: the trimmed name is saved to
// lan-device-name.txt in the configuration directory, then shown in the status.
#pragma once

#include <string_view>

#include "core/result.h"

namespace tova {
struct LanSyncState;
}

namespace tova::lan_sync {

inline constexpr std::string_view kDeviceNameFileName = "lan-device-name.txt";

// "SYNC_INVALID_DEVICE_NAME" before any lock; "SYNC_STATE_UNAVAILABLE", "SYNC_ALREADY_RUNNING",
// the system's text when the configuration directory cannot be created, "SYNC_RANDOM_FAILED",
// "SYNC_DEVICE_NAME_SAVE_FAILED". On success the status shows the name and the event is sent.
Status<> apply_lan_device_name(LanSyncState& lan, std::string_view device_name);

}  // namespace tova::lan_sync
