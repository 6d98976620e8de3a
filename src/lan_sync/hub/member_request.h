// The hub's handler of one member request: it checks the request against the room, answers the
// membership requests itself and hands the others to the hub parts that own them; afterwards it
// brings the LAN status (members, interval) and, after an exchange that changed the room scope,
// the host's own member record, storage session and status scope up to date.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/transport/keys.h"

namespace tova {
struct LanSyncState;
}  // namespace tova

namespace tova::lan_sync {

struct HubRoom;
struct SharedHubRoom;
struct HostStorageLock;
struct LanSyncStatusHandle;
class ReplayCache;

// One per hosting session, shared by the listener and every connection thread; built by the host
// start. Lock order: `storage`, then the room, then the status.
struct HubHandlerContext {
  // The host's storage session; taken only by an exchange that carries a scope change.
  std::shared_ptr<HostStorageLock> storage;
  std::shared_ptr<SharedHubRoom> room;
  SyncStopFlag stop;
  std::shared_ptr<LanSyncStatusHandle> status;
  // What the connections of the room are served with: the group key (secret, never logged) and
  // the room's one replay cache.
  SyncKey group_key{};
  std::shared_ptr<ReplayCache> replay_cache;
  // The runtime and the session's number, so a failing listener can take its session down; no
  // runtime: the session is only stopped and its status set.
  std::shared_ptr<LanSyncState> lan;
  std::uint64_t session_number = 0;
};

// Whether the request can change the membership (join, resume_join, join_approved,
// exchange_partial, exchange, transfer, leave): the status member list is refreshed after it.
bool refreshes_member_status(const Request& request);

// The answer to a request that failed: the error passed through as_sync_error_code, interval 5,
// the default scope, everything else empty.
Response hub_error_answer(std::string_view error);

// Handles one request under the room mutex (and, for an exchange with a scope change, the storage
// session before it): the dispatch's answer or its error code; "SYNC_STATE_UNAVAILABLE" for a
// poisoned lock, "SYNC_STOPPED" once the stop flag is set. An error skips every follow-up step.
Result<Response> handle_member_request(HubHandlerContext& context, Request request);

// handle_member_request with its error turned into hub_error_answer (a handler that throws is
// answered "SYNC_LOCAL_DATA_ERROR"): what the protocol server calls for every decoded request.
Response answer_member_request(HubHandlerContext& context, Request request);

}  // namespace tova::lan_sync
