/*
 * Collects the peers that may answer for the remembered group and asks them in parallel.
 * recovery_candidates merges remembered members with discovered devices into a map by device id;
 * the caller puts that map in order, and probe_recovery_candidates sends the first of the list one
 * request each and gathers the answers. Network and session work goes through a RecoveryRoadSteps
 * record, which default_recovery_road_steps fills with the real functions.
 */
#include "lan_sync/recovery/probe.h"

#include <system_error>
#include <thread>
#include <utility>

#include "lan_sync/lan_state.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/hub/host_start.h"
#include "lan_sync/recovery/absorb.h"
#include "lan_sync/recovery/network/client.h"
#include "lan_sync/recovery/network/server.h"
#include "lan_sync/recovery/rejoin_accept.h"
#include "lan_sync/recovery/view.h"
#include "lan_sync/hub/join_session.h"
#include "lan_sync/session/stop.h"

namespace tova::lan_sync {

namespace {

// The discovery layer's word for a device speaking other protocol versions.
constexpr std::string_view kIncompatibleDevice = "incompatible";

// Works on its own copy, so the discovery table keeps the ports it recorded.
std::vector<SyncPeerAddress> at_recovery_port(std::vector<SyncPeerAddress> addresses, std::uint16_t port) {
  for (auto& address : addresses) address.port = port;
  return addresses;
}

}  // namespace

Result<RecoveryCandidateMap> recovery_candidates(const recovery::Room& room, std::string_view local_device_id,
                                                 DiscoveredDeviceTable& devices) {
  // Remembered members go in first, because the discovery loop below assigns over them: a member
  // remembered with two addresses and discovered with one ends up with only the discovered one.
  RecoveryCandidateMap out;
  for (const auto& [device_id, member] : room.members)
    if (device_id != local_device_id) out[device_id] = member.addresses;
  const std::string room_id = room_id_from_group_key(room.secret);
  // `table` holds the lock until the function returns, which keeps the devices read below from
  // changing under the loop.
  TOVA_TRY(auto table, lock_for_change(devices.mutex, devices));
  for (const auto& [device_id, device] : table->devices) {
    // Skipping a device does not remove it: a remembered member that discovery calls incompatible
    // stays a candidate at its remembered addresses.
    if (device.recovery_port == 0 || device.id == local_device_id || device.room != room_id ||
        device.availability == kIncompatibleDevice)
      continue;
    out[device.id] = at_recovery_port(device.addresses, device.recovery_port);
  }
  return out;
}

RecoveryRoadSteps default_recovery_road_steps() {
  RecoveryRoadSteps steps;
  steps.request_view = [](const RecoveryCandidate& candidate, const View& view,
                          const std::shared_ptr<std::atomic<bool>>& stop, const GroupKey& key) {
    return request_recovery_view(candidate.addresses, candidate.device_id, view, stop, key);
  };
  // The optional generation becomes a flag and a number: none arrives as (false, 0), while a real
  // generation 0 arrives as (true, 0), so the number means nothing without the flag.
  steps.absorb = [](RecoveryState& state, const View& view, const SyncPeerAddress& peer,
                    std::optional<std::uint64_t> generation) {
    return answer_group_recovery_request(state, view, peer, generation.has_value(), generation.value_or(0));
  };
  steps.refresh_member_peer_ids = [](LanSyncState& lan) { return refresh_hosted_member_peer_ids(lan); };
  steps.connect_host = [](const SyncPeerAddress& host, const GroupKey& key, const std::string& local_peer,
                          const std::shared_ptr<std::atomic<bool>>& stop) {
    return connect_recovery_peer(host, key, local_peer, stop);
  };
  steps.accept_rejoin = [](RecoveryState& state, const View& host, std::optional<std::uint64_t> generation) {
    return accept_recovery_rejoin(state, host, generation.has_value(), generation.value_or(0));
  };
  steps.stop_session = [](LanSyncState& lan) { return stop_lan_session(lan, StopError::Keep); };
  steps.join = [](const LanJoinInputs& inputs) { return run_lan_join_session(inputs); };
  steps.host = [](const HostStartRequest& request) { return start_sync_host(request); };
  steps.local_view = [](LanRuntimeContext& context) { return build_local_recovery_view(context); };
  return steps;
}

std::vector<RecoveryAnswer> probe_recovery_candidates(const std::vector<RecoveryCandidate>& candidates,
                                                      const GroupKey& key, const View& view,
                                                      const std::shared_ptr<std::atomic<bool>>& stop) {
  // The temporary steps record lives until this call returns, and by then the threads that use it
  // by reference are joined.
  return probe_recovery_candidates(candidates, key, view, stop, default_recovery_road_steps());
}

std::vector<RecoveryAnswer> probe_recovery_candidates(const std::vector<RecoveryCandidate>& candidates,
                                                      const GroupKey& key, const View& view,
                                                      const std::shared_ptr<std::atomic<bool>>& stop,
                                                      const RecoveryRoadSteps& steps) {
  const std::size_t count = std::min(candidates.size(), kRecoveryProbeLimit);
  // One slot per probe, sized before any thread starts and never resized, so the threads write to
  // separate elements without a lock.
  std::vector<std::optional<RecoveryAnswer>> results(count);
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      // The index is copied because the loop goes on changing it; key, stop, steps and candidates
      // are shared by reference. An exception leaving this lambda would end the process, so
      // request_view has to report failure as an empty optional.
      threads.emplace_back([&, i, own_view = view] { results[i] = steps.request_view(candidates[i], own_view, stop, key); });
    } catch (const std::system_error&) {
      // A probe that cannot start gives no answer; the others still run.
    }
  }
  // Nothing may return before this point: the threads still refer to locals and parameters of this
  // call.
  for (auto& thread : threads) thread.join();
  std::vector<RecoveryAnswer> answers;
  for (auto& result : results)
    if (result) answers.push_back(std::move(*result));
  return answers;
}

}  // namespace tova::lan_sync
