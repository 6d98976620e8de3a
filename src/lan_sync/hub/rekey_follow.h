// A member's following of its host to a new room after a revocation: the host's answer carried
// the new room's invitation sealed for this device. The member opens it with the link secret it
// shares with the host, remembers the new room (forced), ends its session quietly and joins the
// new room by `resume_join` under its old peer id.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "lan_sync/model/response.h"
#include "lan_sync/hub/join_session.h"

namespace tova {
struct LanSyncState;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

// The member session the hand-over reached.
struct RekeyFollowSession {
  std::shared_ptr<LanSyncState> lan;
  std::shared_ptr<StorageState> storage;
  std::string room_id;        // of the room that handed over
  std::string local_peer_id;  // the member's peer id, kept in the new room
};

// Opens the hand-over and remembers the new room; on success a thread of its own stops the
// session (its threads ended) and joins the new room by `resume_join`, then remembers the joined
// room as a join does. The caller (the member worker) then ends its loop without an error.
// "SYNC_STATE_UNAVAILABLE" without a trust store, "SYNC_AUTH_FAILED" without a link for the
// host's device or for a seal that does not open, "SYNC_INVALID_RESPONSE" for a malformed value,
// and the recovery save's errors.
// `room_peers` are the peers of the answer that carried the hand-over: those the member goes on
// remembering (remember_rekeyed_room).
Status<> follow_room_rekey(const RekeyFollowSession& session, const SyncRekey& rekey,
                           const std::vector<PeerInfo>& room_peers);

// Waits for a follow in flight (tests, shutdown).
void finish_rekey_follow();

// How the follower joins; the real one is run_lan_join_session. Tests replace it.
using RekeyJoin = std::function<Result<LanSyncStatus>(const LanJoinInputs&)>;
void set_rekey_join(RekeyJoin join);

}  // namespace tova::lan_sync
