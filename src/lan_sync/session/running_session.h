// The running session's shared state, for the commands that act on it on behalf of the UI.
#pragma once

#include <memory>
#include <string_view>

#include "core/result.h"
#include "lan_sync/session/session_handle.h"

namespace tova {
struct LanSyncState;
}

namespace tova::lan_sync {

// With the session slot locked: "SYNC_STATE_UNAVAILABLE" when it is poisoned, "SYNC_NOT_RUNNING"
// without a handle or when its stop flag is set, "SYNC_SESSION_EXPIRED" when the status has no
// local peer id or another one (byte comparison); otherwise the session's shared state.
Result<std::shared_ptr<LanSessionShared>> running_session_state_for_peer(LanSyncState& lan,
                                                                         std::string_view local_peer_id);

}  // namespace tova::lan_sync
