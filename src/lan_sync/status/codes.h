// The error codes of the LAN status and the stored sending rule that the protocol's code list
// does not carry. Spelled once, here; callers compare them literally.
#pragma once

#include <string_view>

namespace tova::lan_sync {

inline constexpr std::string_view kSyncSendingLoadFailed = "SYNC_SENDING_LOAD_FAILED";
inline constexpr std::string_view kSyncSendingSaveFailed = "SYNC_SENDING_SAVE_FAILED";

}  // namespace tova::lan_sync
