// Changing the running session's sync interval and scope, and the sending rule alone while no
// session runs. The control lock is held for the whole update, including the wait for the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/result.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/status/lan_status.h"

namespace tova {
struct LanSyncState;
}

namespace tova::lan_sync {

inline constexpr std::chrono::seconds kSessionSettingsReplyWait{30};

// The intervals a group may run at.
bool is_valid_sync_interval(std::uint32_t seconds);

// Validates, then hands the change to the running session and waits for its answer (at most
// `reply_wait`), or, without a session, stores a change of the sending rule alone. Answers a
// fresh status snapshot or the first refusal.
Result<LanSyncStatus> update_lan_session_settings(LanSyncState& lan, std::optional<std::uint32_t> interval_seconds,
                                                  const std::optional<ScopePatch>& patch,
                                                  std::chrono::steady_clock::duration reply_wait = kSessionSettingsReplyWait);

}  // namespace tova::lan_sync
