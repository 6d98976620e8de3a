// The hosting session's writes to the LAN status (each followed by the "lan-sync-status" event,
// sent after the status lock is released), the failing of a session, and the connection state of
// group recovery.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan_sync/model/response.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/status/lan_status.h"

namespace tova {
struct LanSyncState;
}  // namespace tova

namespace tova::lan_sync {

struct RecoveryState;

// What a fresh hosting status shows.
struct HostingStatusValues {
  std::string device_name;
  std::string host_peer_id;
  std::string invitation;
  std::uint32_t interval_seconds = 5;
  SyncScope scope;
  std::vector<PeerInfo> peers;
  std::vector<std::string> file_warnings;
};

// Replaces the whole status: "hosting" with the values given, every other field empty, absent or
// zero. Emits the status.
void publish_hosting_status(LanSyncStatusHandle& status, const HostingStatusValues& values);

// The status scope becomes `scope`; emits the status.
void publish_room_scope(LanSyncStatusHandle& status, const SyncScope& scope);

// Sets the stop flag; the status gets `state` and `error`, no peers and no coordinator; emits it.
// Then, with `lan` given, a thread of its own takes the session numbered `session_number` out of
// the session slot (when it is still there) and waits for its threads; the caller does not wait
// for it. The listener and the host loop pass "error", the member worker and the live-text thread
// "disconnected".
void fail_lan_session(LanSyncStatusHandle& status, std::atomic<bool>& stop, std::string_view state,
                      std::string_view error, const std::shared_ptr<LanSyncState>& lan = nullptr,
                      std::uint64_t session_number = 0);

// The session clean-up that fail_lan_session starts, run on the caller's thread: under the control
// lock, takes the session numbered `session_number` out of the session slot when the slot still
// holds it, waits for its threads and discards the dropped files begun under its local peer id.
// The status is left as the failure set it.
void take_down_failed_session(const std::shared_ptr<LanSyncState>& lan, std::uint64_t session_number);

// Under the recovery state's mutex: the connection state becomes `state` ("idle", "waiting",
// "recovering" or "connected"); with an error given, or for "connected", the last error becomes
// `error` (none clears it); otherwise the last error stays. Emits nothing.
void set_recovery_connection_state(RecoveryState& recovery, std::string_view state,
                                   const std::optional<std::string>& error);

}  // namespace tova::lan_sync
