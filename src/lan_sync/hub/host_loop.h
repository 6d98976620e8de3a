// The host's own part in its room: one thread that, at every tick of the room interval and at
// once after a local write, runs the host's exchange through the same hub operations a remote
// member's exchange uses, and between ticks carries out the commands the LAN commands send to the
// hosting session. When the session ends it removes the session's change tracking and leaves the
// storage state behind for the next session of the same room.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "lan_sync/session/session_command.h"
#include "lan_sync/model/response.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/transport/connection.h"

namespace tova {
struct LanSyncState;
}

namespace tova::lan_sync {

struct HubRoom;
struct HostStorageLock;
struct LanSession;
struct SharedHubRoom;
struct LanSyncStatusHandle;
struct StorageSessionCache;
struct SyncStorageSession;
struct TransferTable;

// What start_sync_host hands the loop; the loop owns the receiver, every other part is shared.
struct HostLoopContext {
  SessionCommandReceiver commands;
  // The identity of the room (from its invitation), stored with the storage state at the end.
  std::string room_id;
  SyncStopFlag stop;
  // The LAN state's local-change flag (raised by every record writer), swapped back to false.
  std::shared_ptr<std::atomic<bool>> local_change;
  std::shared_ptr<LanSyncStatusHandle> status;
  // The host's storage session with its database path and the record store, behind one mutex
  // taken before the room mutex.
  std::shared_ptr<HostStorageLock> storage;
  std::shared_ptr<SharedHubRoom> room;
  std::shared_ptr<LanSession> session;
  std::shared_ptr<TransferTable> transfers;
  // Where the ended session's storage state is left for the next session of the same room.
  std::shared_ptr<StorageSessionCache> previous_session;
  // For the clean-up that failing the session starts: the LAN state and the session's number.
  std::shared_ptr<LanSyncState> lan;
  std::uint64_t session_number = 0;
};

// The intervals a room may run at; anything else in an interval command is refused with
// "SYNC_INVALID_INTERVAL" as that command's reply, and the session goes on.
Status<> check_host_interval(std::uint32_t seconds);

// The body of the host loop thread; returns once the stop flag is found set or after the loop
// failed the session (state "error").
void run_host_loop(HostLoopContext context);

// The host's own exchange, with the storage lock already held by the caller (`session` is the
// storage session it guards): collect and send the host's
// changes into the room, take what the room holds for the host, deliver it and refresh the
// status. Batches that the hub has not taken stay in the storage session's outbox and go again
// first next time. Success or the first error text.
Status<> run_host_member_exchange(HostLoopContext& context, SyncStorageSession& session);

// combine_sending_rules(room scope, the host member's effective scope). Room mutex held.
SyncScope host_member_exchange_rule(const HubRoom& room);

// The answer for the host from its cursor on: waiting events, new cursor, the room's scope for the
// host. Room mutex held.
Result<Response> collect_host_member_deliveries(HubRoom& room);

// Moves the host member's cursor to `cursor` and refreshes the fan-out. Room mutex held.
void advance_host_member_cursor(HubRoom& room, std::uint64_t cursor);

// Refreshes peers, interval, scope, file warnings, selection report and counters of the LAN
// status from the room and the host's storage session and emits it; `lastSyncAt` moves only while
// another member is in the room. Takes the room mutex itself (a poisoned room: nothing happens).
void publish_host_exchange_status(HostLoopContext& context, const SyncStorageSession& session, std::uint64_t sent,
                                  std::uint64_t received);

}  // namespace tova::lan_sync
