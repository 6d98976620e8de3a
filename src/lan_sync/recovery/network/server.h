// The answering side of the group recovery protocol: one accepted connection gets this device's
// view after the sender's view was absorbed, or is closed without a byte of answer. Also the two
// steps that follow an absorbed view or a found host: handing the remembered members' peer ids to
// the session this device hosts, and checking a host with one heartbeat.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "core/fs_util.h"
#include "core/result.h"
#include "lan_sync/transport/local_address.h"
#include "lan_sync/trust/invitation.h"

namespace tova {
struct LanSyncState;
}

namespace tova::lan_sync {

struct LanRuntimeContext;
struct View;

// What an admitted recovery connection is handed; `socket` belongs to the server.
struct RecoveryConnection {
  int socket = -1;
  std::shared_ptr<LanRuntimeContext> context;
  std::shared_ptr<std::atomic<bool>> stop;
};

// The recovery listener's handling of an admitted connection: the overload below, the socket
// closed whatever happens.
void serve_recovery_connection(RecoveryConnection connection);

// Serves one connection of the recovery listener: the local view built first, the greeting under
// the recovery key, one request for this device and its group from another device, absorbed
// (handle_recovery_request), then the reply carrying the view from before the absorbing. Every
// failure closes the socket without an answer; the socket is closed when this returns. Codes:
// SYNC_NOT_RUNNING (left, not loaded, no room), SYNC_RECOVERY_UNREACHABLE (no peer address),
// SYNC_AUTH_FAILED (another target, group or runtime stopping, or the sender claims this device's
// id), and the codes of the address check, the view builder, the frames and the absorbing.
Status<> serve_recovery_connection(LanRuntimeContext& context, const std::shared_ptr<std::atomic<bool>>& stop,
                                   UniqueFd socket);

// Absorbs a request's view (not explicit) and then refreshes the hosted session's member peer ids;
// the first failure's code.
Status<> handle_recovery_request(LanRuntimeContext& context, const View& view, const SyncPeerAddress& peer);

// Hands the remembered members' peer ids to a hosted session again (after an absorbed view or a
// forget): when this device hosts a session, its room's device → peer id map becomes the remembered room's members
// when the session runs that room, and empty otherwise; a member session or none is left alone.
// SYNC_STATE_UNAVAILABLE for a poisoned session slot or room (the map then unchanged).
Status<> refresh_hosted_member_peer_ids(LanSyncState& lan);

// Whether a host found in a view runs the group's sync session: one heartbeat with
// `local_peer_id` under the group key itself. Reachable when the answer has no error or
// SYNC_SESSION_EXPIRED. Codes: the address check's, SYNC_RECOVERY_UNREACHABLE (connect failed or
// another error answered), SYNC_RANDOM_FAILED and the greeting's, frames' and socket's codes.
Status<> connect_recovery_peer(const SyncPeerAddress& host, const GroupKey& group_key, std::string_view local_peer_id,
                               const std::shared_ptr<std::atomic<bool>>& stop);

}  // namespace tova::lan_sync
