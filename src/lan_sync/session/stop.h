// Ending a LAN sync session: the plain stop of the UI, a member's own disconnect, the stop other
// parts use (exit, identity reset, recovery), and leaving the remembered group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_record.h"
#include "core/result.h"
#include "lan_sync/status/lan_status.h"

namespace tova {
struct LanSyncState;
}

namespace tova::lan_sync {

struct DiscoveryState;
struct RecoveryState;

// A member's disconnect as the UI asks for it: the session it saw and whether the user agreed to
// break off file transfers under way. All three keys required; the array form is accepted.
struct MemberDisconnect {
  std::string local_peer_id;
  std::uint64_t file_session = 0;
  bool confirmed = false;
  bool operator==(const MemberDisconnect&) const = default;
};
const json::Record<MemberDisconnect>& describe(json::Tag<MemberDisconnect>);

// What a stop leaves of the status's error: a person's stop clears it; the group recovery's stop
// between two rooms keeps it, since the device stays out of every room until the next session's
// status replaces it, and its status must keep saying why.
enum class StopError { Clear, Keep };

// Takes the LAN control lock ("SYNC_STATE_UNAVAILABLE" when poisoned) and stops.
Result<LanSyncStatus> stop_lan_session(LanSyncState& lan, StopError error = StopError::Clear);
// The stop for a caller holding the control lock: the session slot emptied and the session told to
// stop, "stopped" sent, its threads waited for, dropped files cleared, the status cleaned up and
// sent again. The answer is a fresh snapshot; it runs also when no session runs.
Result<LanSyncStatus> stop_lan_session_locked(LanSyncState& lan, StopError error = StopError::Clear);

// Marks the remembered group left (kept remembered) and saves the recovery file; the in-memory
// changes stay when the save fails.
Status<> leave_recovery_group(RecoveryState& recovery);

// Whether `member` still names the running member session and may break off its transfers.
Status<> check_member_disconnect(LanSyncState& lan, const MemberDisconnect& member);

// The body of stop_lan_sync.
Result<LanSyncStatus> stop_lan_sync_session(DiscoveryState& discovery, LanSyncState& lan,
                                            const std::optional<MemberDisconnect>& member);

}  // namespace tova::lan_sync
