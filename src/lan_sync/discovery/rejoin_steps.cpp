#include "lan_sync/discovery/rejoin_steps.h"

#include <algorithm>
#include <utility>

#include "core/crypto.h"
#include "lan_sync/codes.h"
#include "lan_sync/discovery/discovery_status.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/hub/hub_status.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/recovery/absorb.h"
#include "lan_sync/recovery/network/client.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/recovery/view.h"
#include "lan_sync/hub/join_session.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

namespace {

bool storage_usable_locked(const RecoveryState& state) {
  if (!state.path) return false;
  if (!state.storage_error) return true;
  return state.storage_error->find("SAVE") == std::string::npos && state.storage_error->find("LOAD") == std::string::npos;
}

// One rejoin's fixed inputs and its validity test.
struct RejoinRun {
  const GroupRejoinRequest& request;
  const RecoveryRoadSteps& steps;
  RecoveryState& state;
  std::string room_id;

  std::uint64_t generation() const { return request.remembered.generation; }
  const recovery::Room& room() const { return request.remembered.room; }
  bool stopping() const { return request.stop && request.stop->load(); }
  // The remembered group is still the one the command started with (the user may have left it).
  bool room_current() const {
    PoisonLock lock(state.mutex);
    return recovery_room_is_current(state, room_id, generation());
  }
  bool still_valid() const { return !stopping() && room_current(); }
};

// A hosted invitation as the answering device can be reached: the address the answer came from,
// with the invitation's port (and, for IPv6, its scope when it carried one).
std::string readdressed_invitation(const LanInvitation& invitation, const SyncPeerAddress& answered_at) {
  SyncPeerAddress address = answered_at;
  address.port = invitation.address.port;
  if (address.family == SyncAddressFamily::V6)
    address.scope_id = invitation.address.family == SyncAddressFamily::V6 ? invitation.address.scope_id : 0;
  return format_lan_invitation(address, invitation.key);
}

Result<std::set<std::string>> nearby_devices(DiscoveredDeviceTable& devices, const std::string& room_id) {
  TOVA_TRY(auto table, lock_for_change(devices.mutex, devices));
  std::set<std::string> nearby;
  for (const auto& [id, device] : table->devices)
    if (device.online && device.room == room_id) nearby.insert(device.id);
  return nearby;
}

// A device asked for by name must belong to the remembered group as far as this device can tell.
Status<> check_requested_device(DiscoveredDeviceTable& devices, const std::string& room_id, const std::string& device_id,
                                const RecoveryCandidateMap& candidates) {
  {
    TOVA_TRY(auto table, lock_for_change(devices.mutex, devices));
    const auto found = table->devices.find(device_id);
    if (found != table->devices.end() && found->second.room != room_id) return err(std::string(kSyncAuthFailed));
  }
  if (!candidates.contains(device_id)) return err(std::string(kSyncAuthFailed));
  return ok_status();
}

// Takes one pass's answers in; the kept ones (hosts of the group) are appended to `kept`.
Status<> absorb_rejoin_answers(const RejoinRun& run, std::vector<RecoveryAnswer> answers,
                               std::set<std::string>& follow, std::vector<RecoveryAnswer>& kept) {
  for (auto& answer : answers) {
    auto absorbed = run.steps.absorb(run.state, answer.view, answer.address, run.generation());
    if (!absorbed) {
      if (absorbed.error() == kSyncAutoConnectUntrusted) continue;
      return absorbed;
    }
    if (answer.view.invitation) {
      TOVA_TRY(LanInvitation invitation, parse_lan_invitation(*answer.view.invitation));
      answer.view.invitation = readdressed_invitation(invitation, answer.address);
      secure_wipe(invitation.key);
    }
    if (answer.view.following) follow.insert(answer.view.following->leader);
    if (answer.view.term) kept.push_back(std::move(answer));
  }
  return ok_status();
}

// Device ids are accepted in either case; candidates are keyed by the lower-case form.
Result<std::optional<std::string>> requested_device(const GroupRejoinRequest& request) {
  if (!request.device_id) return std::optional<std::string>();
  TOVA_TRY(DeviceId id, validate_peer_id(*request.device_id));
  return std::optional<std::string>(hex_encode_bytes(id));
}

Result<std::vector<RecoveryAnswer>> collect_rejoin_answers(const RejoinRun& run, const View& local) {
  DiscoveredDeviceTable& devices = *run.request.devices;
  const std::string& local_id = local.member.device_id;
  TOVA_TRY(RecoveryCandidateMap candidates, recovery_candidates(run.room(), local_id, devices));
  RejoinPreferences preferences;
  TOVA_TRY(preferences.nearby, nearby_devices(devices, run.room_id));
  TOVA_TRY(preferences.requested, requested_device(run.request));
  if (preferences.requested)
    TOVA_CHECK(check_requested_device(devices, run.room_id, *preferences.requested, candidates));
  TOVA_TRY(GroupKey key, parse_group_key_hex(run.room().secret));
  preferences.follow.insert(run.room().term.leader);

  RejoinTriedSet tried;
  std::vector<RecoveryAnswer> kept;
  Status<> outcome = ok_status();
  for (int pass = 0; pass < kRejoinPasses; ++pass) {
    if (!run.still_valid()) {
      outcome = err(std::string(kSyncPairExpired));
      break;
    }
    const auto probes = rejoin_pass_candidates(candidates, tried, preferences, pass == 0);
    if (probes.empty()) break;
    auto answers = probe_recovery_candidates(probes, key, local, run.request.stop, run.steps);
    outcome = absorb_rejoin_answers(run, std::move(answers), preferences.follow, kept);
    if (!outcome) break;
    if (std::any_of(kept.begin(), kept.end(), [](const auto& a) { return a.view.connected_count > 0; })) break;
    // The group may have learnt members or addresses from the answers.
    auto again = remembered_room_for_rejoin(run.state);
    if (!again || again->generation != run.generation()) {
      outcome = err(std::string(kSyncPairExpired));
      break;
    }
    auto refreshed = recovery_candidates(again->room, local_id, devices);
    if (!refreshed) {
      outcome = err(std::move(refreshed).error());
      break;
    }
    candidates = std::move(*refreshed);
  }
  secure_wipe(key);
  if (!outcome) return err(std::move(outcome).error());
  order_rejoin_answers(kept);
  return kept;
}

// A session joined for a rejoin that no longer holds is stopped again.
Status<> undo_rejoined_session(const RejoinRun& run, std::string_view reason) {
  auto stopped = run.steps.stop_session(*run.request.context->lan);
  if (!stopped) return err(std::move(stopped).error());
  return err(std::string(reason));
}

Status<> try_rejoin_answers(const RejoinRun& run, const std::vector<RecoveryAnswer>& answers, const View& local,
                            const LanSyncStatus& snapshot) {
  LanRuntimeContext& context = *run.request.context;
  std::string pending(kSyncRecoveryUnreachable);
  for (const auto& answer : answers) {
    if (!run.still_valid()) return err(std::string(kSyncPairExpired));
    if (!answer.view.invitation) return err(std::string(kSyncRecoveryInvalid));
    TOVA_TRY(LanInvitation invitation, parse_lan_invitation(*answer.view.invitation));
    auto reached = run.steps.connect_host(invitation.address, invitation.key, run.room().local_peer, run.request.stop);
    secure_wipe(invitation.key);
    if (!reached) {
      pending = std::move(reached).error();
      continue;
    }
    if (!run.still_valid()) return err(std::string(kSyncPairExpired));
    auto stopped = run.steps.stop_session(*context.lan);
    if (!stopped) return err(std::move(stopped).error());

    LanJoinInputs join;
    join.lan = context.lan;
    join.storage = context.storage;
    join.device_name = snapshot.device_name;
    join.invitation = *answer.view.invitation;
    join.still_wanted = [&run] { return run.still_valid(); };
    join.resume = JoinResume{run.room().secret, run.room().local_peer, local.member.device_id};
    auto joined = run.steps.join(join);
    if (!joined) {
      pending = std::move(joined).error();
      continue;
    }
    if (!run.still_valid()) return undo_rejoined_session(run, kSyncPairExpired);
    if (auto accepted = run.steps.accept_rejoin(run.state, answer.view, run.generation()); !accepted)
      return undo_rejoined_session(run, accepted.error());
    set_recovery_connection_state(run.state, "connected", std::nullopt);
    return ok_status();
  }
  return err(std::move(pending));
}

}  // namespace

std::vector<RecoveryCandidate> rejoin_pass_candidates(const RecoveryCandidateMap& candidates, RejoinTriedSet& tried,
                                                      const RejoinPreferences& preferences, bool first_pass) {
  std::vector<RecoveryCandidate> list;
  for (const auto& [device_id, addresses] : candidates) {
    RecoveryCandidate candidate{device_id, {}};
    for (const auto& address : addresses)
      if (!tried.contains({device_id, format_sync_peer_address(address)})) candidate.addresses.push_back(address);
    if (!candidate.addresses.empty()) list.push_back(std::move(candidate));
  }
  // Ranks 0 to 3: requested, followed, nearby, the rest; the map already gives the id order.
  const auto rank = [&](const RecoveryCandidate& c) {
    if (preferences.requested && c.device_id == *preferences.requested) return 0;
    if (preferences.follow.contains(c.device_id)) return 1;
    if (preferences.nearby.contains(c.device_id)) return 2;
    return 3;
  };
  std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  const std::size_t keep = first_pass && preferences.requested ? 1 : kRejoinProbeLimit;
  if (list.size() > keep) list.resize(keep);
  for (const auto& candidate : list)
    for (const auto& address : candidate.addresses) tried.insert({candidate.device_id, format_sync_peer_address(address)});
  return list;
}

void order_rejoin_answers(std::vector<RecoveryAnswer>& answers) {
  std::stable_sort(answers.begin(), answers.end(), [](const RecoveryAnswer& a, const RecoveryAnswer& b) {
    return compare_recovery_hosts(a.view, b.view) > 0;
  });
}

Result<View> local_rejoin_view(RecoveryState& state, const LanSyncStatus& status, std::uint16_t recovery_port) {
  PoisonLock lock(state.mutex);
  if (!storage_usable_locked(state)) return err(std::string(kSyncRecoveryLoadFailed));
  TOVA_TRY(View view, recovery_room_view(state, status, recovery_port, false));
  view.term.reset();
  view.following.reset();
  view.invitation.reset();
  view.connected_count = 0;
  view.attached = false;
  return view;
}

Status<> run_group_rejoin_steps(const GroupRejoinRequest& request) {
  return run_group_rejoin_steps(request, default_recovery_road_steps());
}

Status<> run_group_rejoin_steps(const GroupRejoinRequest& request, const RecoveryRoadSteps& steps) {
  if (!request.context || !request.context->shared || !request.context->shared->recovery || !request.context->lan ||
      !request.devices)
    return err(std::string(kSyncStateUnavailable));
  LanRuntimeContext& context = *request.context;
  RejoinRun run{request, steps, *context.shared->recovery, room_id_from_group_key(request.remembered.room.secret)};

  TOVA_TRY(auto operation, lock_for_change(context.shared->session_change, *context.shared));
  if (run.stopping() || !run.room_current()) return err(std::string(kSyncPairExpired));

  const LanSyncStatus snapshot = lan_sync_status_snapshot(*context.lan->status);
  const bool connected = snapshot.state == kLanStateConnected;
  if (connected || snapshot.state == kLanStateHosting) {
    auto running_room = snapshot.invitation ? room_id_from_invitation(*snapshot.invitation)
                                            : Result<std::string>(err(std::string(kSyncAlreadyRunning)));
    if (!running_room || *running_room != run.room_id) return err(std::string(kSyncAlreadyRunning));
    if (connected || snapshot.peers.size() >= 2) return ok_status();
  }
  if (request.invitations) cancel_active_invitations(*request.invitations);

  TOVA_TRY(View local, local_rejoin_view(run.state, snapshot, context.recovery_port));
  TOVA_TRY(std::vector<RecoveryAnswer> answers, collect_rejoin_answers(run, local));
  return try_rejoin_answers(run, answers, local, snapshot);
}

}  // namespace tova::lan_sync
