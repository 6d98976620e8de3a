// Finding and asking the other members of the remembered group: the candidates to contact (the
// remembered members, replaced or joined by what discovery sees of the same room), the parallel
// probe of up to eight of them, and the network and session steps that the recovery worker and
// the rejoin command share, gathered in one record so tests can replace them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/recovery/decision.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/invitation.h"

namespace tova {
struct LanSyncState;
}

namespace tova::lan_sync {

struct View;
struct RecoveryAnswer;  // a peer's view and the address that answered
struct RecoveryState;
struct DiscoveredDeviceTable;
struct LanRuntimeContext;
struct LanJoinInputs;
struct HostStartRequest;

// The remembered members other than `local_device_id` with their remembered addresses, replaced
// or joined by every discovered device of the same room (recovery port set, not "incompatible")
// at its discovered addresses with its recovery port. SYNC_STATE_UNAVAILABLE when the discovery
// table's lock is poisoned.
Result<RecoveryCandidateMap> recovery_candidates(const recovery::Room& room, std::string_view local_device_id,
                                                 DiscoveredDeviceTable& devices);

// The steps of the recovery road that live elsewhere; `default_recovery_road_steps` binds the real
// ones. `generation` is none for an automatic call.
struct RecoveryRoadSteps {
  // One recovery request to one candidate: its answer, or none.
  std::function<std::optional<RecoveryAnswer>(const RecoveryCandidate& candidate, const View& view,
                                              const std::shared_ptr<std::atomic<bool>>& stop, const GroupKey& key)>
      request_view;
  // Absorbs a peer's view into the remembered group.
  std::function<Status<>(RecoveryState& state, const View& view, const SyncPeerAddress& peer,
                         std::optional<std::uint64_t> generation)>
      absorb;
  // Hands the remembered members to the session this device hosts.
  std::function<Status<>(LanSyncState& lan)> refresh_member_peer_ids;
  // One heartbeat to a host found through a view.
  std::function<Status<>(const SyncPeerAddress& host, const GroupKey& key, const std::string& local_peer,
                         const std::shared_ptr<std::atomic<bool>>& stop)>
      connect_host;
  // Adopts the host's term, switches and interval and marks the group connected.
  std::function<Status<>(RecoveryState& state, const View& host, std::optional<std::uint64_t> generation)>
      accept_rejoin;
  std::function<Result<LanSyncStatus>(LanSyncState& lan)> stop_session;
  std::function<Result<LanSyncStatus>(const LanJoinInputs& inputs)> join;
  std::function<Result<LanSyncStatus>(const HostStartRequest& request)> host;
  // This device's view as the worker builds it every cycle.
  std::function<Result<View>(LanRuntimeContext& context)> local_view;
};
RecoveryRoadSteps default_recovery_road_steps();

// Asks every candidate at once (at most 8, further ones dropped), each on a thread of its own with
// its own copy of the view, and waits for all. The answers in candidate order; a candidate that
// gave nothing, or whose thread could not start, is left out.
std::vector<RecoveryAnswer> probe_recovery_candidates(const std::vector<RecoveryCandidate>& candidates,
                                                      const GroupKey& key, const View& view,
                                                      const std::shared_ptr<std::atomic<bool>>& stop);
std::vector<RecoveryAnswer> probe_recovery_candidates(const std::vector<RecoveryCandidate>& candidates,
                                                      const GroupKey& key, const View& view,
                                                      const std::shared_ptr<std::atomic<bool>>& stop, const RecoveryRoadSteps& steps);

}  // namespace tova::lan_sync
