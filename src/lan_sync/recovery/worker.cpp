/*
 * Runs the loop that brings a device back into its remembered group. A cycle builds the local
 * view, captures the room with its generation, probes the other members, absorbs their answers and
 * lets decide_group_recovery choose between waiting, joining a host and hosting a new round. No
 * state lock is held while the network is used, so the captured generation is compared again after
 * slow steps, and work for a group that has changed is given up. Joining and hosting hold the
 * session lock throughout and take state.mutex only inside it.
 */
#include "lan_sync/recovery/worker.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "core/crypto.h"
#include "lan_sync/codes.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/hub/host_start.h"
#include "lan_sync/hub/hub_status.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/pairing/pairing_codes.h"
#include "lan_sync/recovery/absorb.h"
#include "lan_sync/recovery/network/client.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/recovery/view.h"
#include "lan_sync/hub/join_session.h"
#include "lan_sync/status/status_event.h"
#include "lan_sync/trust/identity.h"

namespace tova::lan_sync {

namespace {

// The wait between cycles is cut into steps this long, so a stop request is noticed soon.
constexpr auto kRecoveryWaitStep = std::chrono::milliseconds(50);

// Without a stop flag the worker never counts as stopping.
bool stopping(const GroupRecoveryWorkerInputs& inputs) { return inputs.stop && inputs.stop->load(); }

// The caller holds the mutex: what room_for_auto_repair requires besides a room.
bool auto_repair_allowed_locked(const RecoveryState& state) {
  return !state.document.left && recovery_allowed_locked(state);
}

// Failures show only while automatic recovery may act; after a forget or a switch-off they vanish.
void report_cycle_error(RecoveryState& state, const GroupRecoveryWorkerInputs& inputs, std::string_view error) {
  // The answer leaves the block as a plain flag so that the state mutex is released before
  // set_recovery_connection_state is called.
  bool allowed = false;
  {
    PoisonLock lock(state.mutex);
    allowed = auto_repair_allowed_locked(state);
  }
  if (allowed && !stopping(inputs)) set_recovery_connection_state(state, "recovering", sync_error_code(error));
}

// A join or a round of hosting that failed after the session was stopped leaves this device out of
// every room: its status says why, so it never shows "stopped" as if nothing were wrong. The next
// session's status replaces it.
void show_recovery_failure(const GroupRecoveryWorkerInputs& inputs, std::string_view error) {
  if (stopping(inputs) || !inputs.context || !inputs.context->lan || !inputs.context->lan->status) return;
  const std::string code = sync_error_code(error);
  update_and_emit_lan_sync_status(*inputs.context->lan->status, [&](LanSyncStatus& status) {
    // Checked inside the update, on the status being changed: a session that is running by then
    // must not be given an old failure.
    if (status.state == kLanStateConnected || status.state == kLanStateHosting) return;
    status.error = code;
  });
}

// Drops peer views 6 or more whole seconds old (one stamped ahead of the clock stays) and copies
// the rest.
std::vector<std::shared_ptr<const View>> fresh_peer_views(RecoveryState& state, MonoInstant now) {
  PoisonLock lock(state.mutex);
  std::erase_if(state.peer_table, [&](const auto& entry) {
    const MonoInstant received = entry.second.received;
    // The comparison with `now` comes first, so the subtraction never sees a later time stamp.
    return received <= now && now - received >= std::chrono::duration_cast<MonoInstant>(kRecoveryPeerViewAge);
  });
  std::vector<std::shared_ptr<const View>> views;
  // The shared pointers keep the views alive after the lock is released, even when their table
  // entries are replaced or dropped.
  for (const auto& [device_id, entry] : state.peer_table)
    if (entry.view) views.push_back(entry.view);
  return views;
}

bool any_invitation_active(const GroupRecoveryWorkerInputs& inputs) {
  if (!inputs.invitations) return false;
  const auto listings = list_lan_invitations(*inputs.invitations);
  return std::any_of(listings.begin(), listings.end(),
                     [](const InvitationListing& listing) { return is_active_invitation_phase(listing.phase); });
}

// While connected: the host this device follows, so that following it keeps `connected_at` fresh.
const View* followed_host_view(const LanSyncStatus& status, const std::vector<std::shared_ptr<const View>>& peers) {
  // The match is on the invitation this device is connected with; when the status has none, only a
  // host view without one matches. The returned pointer belongs to `peers` and is valid only as
  // long as that vector is.
  if (status.state != kLanStateConnected) return nullptr;
  for (const auto& view : peers) {
    if (!view->term) continue;
    if (!status.invitation ? !view->invitation : view->invitation == status.invitation) return view.get();
  }
  return nullptr;
}

std::string local_device_hex(const LanRuntimeContext& context, const View& own) {
  if (context.trust) return hex_encode_bytes(local_device_id(*context.trust));
  return own.member.device_id;
}

// What one cycle works with. The references point at the cycle's own arguments and state, so a
// capture must not outlive it; `captured` and `room_id` are copies from the start of the cycle,
// against which later checks compare.
struct CycleCapture {
  const GroupRecoveryWorkerInputs& inputs;
  const RecoveryRoadSteps& steps;
  RecoveryState& state;
  RememberedRoomCopy captured;
  std::string room_id;
};

// The remembered room again, under the operation lock: still the captured one and recovery on.
Result<RememberedRoomCopy> recheck_room(const CycleCapture& cycle) {
  // Callers continue with this newer copy, not with the captured one. A different generation is
  // refused even when the room is the same.
  auto again = room_for_auto_repair(cycle.state);
  if (!again || again->generation != cycle.captured.generation || stopping(cycle.inputs))
    return err(std::string(kSyncAutoConnectDisabled));
  return std::move(*again);
}

// A session this attempt started is not left running once the group changed under it.
Status<> abandon_started_session(const CycleCapture& cycle) {
  // Ends in an error either way: the stop's own code if stopping failed, otherwise the code for a
  // withdrawn attempt, which the cycle does not show as a failure in the session status.
  auto stopped = cycle.steps.stop_session(*cycle.inputs.context->lan);
  if (!stopped) return err(std::move(stopped).error());
  return err(std::string(kSyncAutoConnectDisabled));
}

// Moves this device into the session of the host in `target`. The order protects the running
// session: the room is checked again, the invitation parsed and the host contacted before anything
// is stopped, so an unreachable host costs this device nothing.
Status<> join_best_host(const CycleCapture& cycle, const View& target, const View& own) {
  LanRuntimeContext& context = *cycle.inputs.context;
  const auto& stop = cycle.inputs.stop;
  // `operation` is held until the function returns, so the checks, the stop and the join form one
  // session change.
  TOVA_TRY(auto operation, lock_for_change(context.shared->session_change, *context.shared));
  TOVA_TRY(RememberedRoomCopy again, recheck_room(cycle));
  if (room_id_from_group_key(again.room.secret) != target.group) return err(std::string(kSyncAutoConnectDisabled));
  if (!target.invitation) return err(std::string(kSyncRecoveryInvalid));
  TOVA_TRY(LanInvitation invitation, parse_lan_invitation(*target.invitation));
  TOVA_CHECK(cycle.steps.connect_host(invitation.address, invitation.key, again.room.local_peer, stop));
  // The heartbeat may have taken a while, and the user can leave the group in that time; this is
  // the last check before the current session is stopped.
  if (!recovery_room_still_current(cycle.state, cycle.room_id, cycle.captured.generation))
    return err(std::string(kSyncAutoConnectDisabled));
  const LanSyncStatus snapshot = lan_sync_status_snapshot(*context.lan->status);
  TOVA_TRY(LanSyncStatus stopped, cycle.steps.stop_session(*context.lan));

  LanJoinInputs join;
  join.lan = context.lan;
  join.storage = context.storage;
  join.device_name = snapshot.device_name;
  join.invitation = *target.invitation;
  RecoveryState* state = &cycle.state;
  // Group, generation and stop flag are captured by value, so the check does not depend on
  // `target` or `cycle` still existing; the recovery state is held by plain pointer and has to
  // outlive the join.
  join.still_wanted = [stop, state, group = target.group, generation = cycle.captured.generation] {
    return !(stop && stop->load()) && recovery_room_still_current(*state, group, generation);
  };
  // Resumes with the same local peer id that the heartbeat was sent under.
  join.resume = JoinResume{again.room.secret, again.room.local_peer, local_device_hex(context, own)};
  TOVA_TRY(LanSyncStatus joined, cycle.steps.join(join));
  // The group may have changed during the join, and by now a session is running, so it has to be
  // stopped again.
  if (!join.still_wanted()) return abandon_started_session(cycle);
  TOVA_CHECK(cycle.steps.accept_rejoin(cycle.state, target, std::nullopt));
  set_recovery_connection_state(cycle.state, "connected", std::nullopt);
  return ok_status();
}

// A round this device did not manage to host is given back: the group's view must not name it the
// leader of a room that never opened, or the others would wait for it.
void give_back_term(const CycleCapture& cycle, const recovery::Term& claimed, const recovery::Term& previous) {
  PoisonLock lock(cycle.state.mutex);
  if (cycle.state.generation != cycle.captured.generation) return;
  recovery::Document next = cycle.state.document;
  // Only this device's own claim is undone. If it went from round 4 to 5 and a view with round 6
  // was absorbed meanwhile, the terms differ and 6 stays.
  if (!next.room || next.room->term != claimed) return;
  next.room->term = previous;
  (void)save_group_recovery_state(cycle.state, next);
}

// Claims `round` for this device and opens the session for it. The claim is saved before hosting
// starts, and it is given back if the start fails.
Status<> host_new_term(const CycleCapture& cycle, std::uint64_t round) {
  LanRuntimeContext& context = *cycle.inputs.context;
  TOVA_TRY(auto operation, lock_for_change(context.shared->session_change, *context.shared));
  TOVA_TRY(RememberedRoomCopy again, recheck_room(cycle));
  const LanSyncStatus snapshot = lan_sync_status_snapshot(*context.lan->status);
  TOVA_TRY(LanSyncStatus stopped, cycle.steps.stop_session(*context.lan));
  recovery::Room room = std::move(again.room);
  const recovery::Term previous = room.term;
  {
    // The state mutex was free while the session stopped, so the permission and the generation are
    // checked again in the same hold that writes the claim.
    PoisonLock lock(cycle.state.mutex);
    if (cycle.state.generation != cycle.captured.generation || !auto_repair_allowed_locked(cycle.state))
      return err(std::string(kSyncAutoConnectDisabled));
    recovery::Document next = cycle.state.document;
    if (!next.room) return err(std::string(kSyncNotRunning));
    // A claim must be newer than the remembered term: with round 7 remembered, 7 is refused and 8
    // passes.
    if (round <= next.room->term.round) return err(std::string(kSyncRecoveryInvalid));
    next.room->term = recovery::Term{round, next.device_id};
    TOVA_CHECK(save_group_recovery_state(cycle.state, next));
    room.term = next.room->term;
  }
  HostStartRequest request;
  request.lan = context.lan;
  request.storage = context.storage;
  request.device_name = snapshot.device_name;
  // Interval and scope are read before `room` is moved into the request below.
  request.interval_seconds = room.interval;
  request.scope = room.scope;
  request.remembered = std::move(room);
  auto hosting = cycle.steps.host(request);
  if (!hosting) {
    give_back_term(cycle, request.remembered->term, previous);
    return err(std::move(hosting).error());
  }
  // A change of group during the start was not visible to the checks above, so the new session is
  // stopped again.
  if (!recovery_room_still_current(cycle.state, cycle.room_id, cycle.captured.generation) || stopping(cycle.inputs))
    return abandon_started_session(cycle);
  set_recovery_connection_state(cycle.state, "waiting", std::nullopt);
  return ok_status();
}

}  // namespace

std::optional<RememberedRoomCopy> room_for_auto_repair(RecoveryState& state) {
  PoisonLock lock(state.mutex);
  if (!auto_repair_allowed_locked(state)) return std::nullopt;
  auto room = remembered_room_without_blocked(state);
  if (!room) return std::nullopt;
  // Room and generation are read under one lock, so the number belongs to exactly this copy.
  return RememberedRoomCopy{std::move(*room), state.generation};
}

// The room identity alone would not do: an explicit rejoin of the same group keeps the identity
// but raises the generation, and a cycle begun before it has to give up.
bool recovery_room_still_current(RecoveryState& state, std::string_view room_identity, std::uint64_t generation) {
  PoisonLock lock(state.mutex);
  return !state.document.left && recovery_room_is_current(state, room_identity, generation);
}

void run_group_recovery_cycle(RecoveryWorkerMemory& memory, const GroupRecoveryWorkerInputs& inputs,
                              const RecoveryRoadSteps& steps) {
  if (!inputs.context || !inputs.context->shared || !inputs.context->shared->recovery || !inputs.context->lan ||
      !inputs.devices)
    return;
  LanRuntimeContext& context = *inputs.context;
  RecoveryState& state = *context.shared->recovery;
  const auto fail = [&](std::string_view error) { report_cycle_error(state, inputs, error); };

  auto own = steps.local_view(context);
  if (!own) {
    // Having no group, or having left it, is an ordinary state and ends the cycle without a
    // report.
    if (own.error() != kSyncNotRunning) fail(own.error());
    return;
  }
  // Taken before any network work; what the cycle later does to the session is tied to this
  // generation.
  auto captured = room_for_auto_repair(state);
  if (!captured) return;
  CycleCapture cycle{inputs, steps, state, std::move(*captured), {}};
  cycle.room_id = room_id_from_group_key(cycle.captured.room.secret);
  enter_recovery_room(memory, cycle.room_id);
  // Recovery never competes with a pairing.
  if (any_invitation_active(inputs)) return;

  auto candidates = recovery_candidates(cycle.captured.room, own->member.device_id, *inputs.devices);
  if (!candidates) return fail(candidates.error());
  // Set only while the own view reports following, that is, shortly after the last accepted
  // contact with the host.
  std::optional<std::string> followed_leader;
  if (own->following) followed_leader = cycle.captured.room.term.leader;
  const auto probes = worker_probe_order(*candidates, memory, followed_leader);
  auto key = parse_group_key_hex(cycle.captured.room.secret);
  if (!key) return fail(key.error());

  auto answers = probe_recovery_candidates(probes, *key, *own, inputs.stop, steps);
  // Has to wait until the probes have returned, because their threads read the key by reference.
  secure_wipe(*key);
  // An answer that cannot be absorbed is passed over without ending the cycle, and the hosted
  // session's peer ids are refreshed only after a successful one.
  for (const auto& answer : answers)
    if (steps.absorb(state, answer.view, answer.address, std::nullopt)) (void)steps.refresh_member_peer_ids(*context.lan);
  // Probing can take long enough for the user to leave the group or for the worker to be stopped.
  if (!recovery_room_still_current(state, cycle.room_id, cycle.captured.generation) || stopping(inputs)) return;

  // The decision uses the peer table and not the answers, so a member that missed this probe still
  // counts while its last view is young enough.
  const auto peers = fresh_peer_views(state, tova::clock().monotonic());
  const LanSyncStatus snapshot = lan_sync_status_snapshot(*context.lan->status);
  // Accepting the followed host again renews connected_at. This has to come before the view is
  // rebuilt, or the own view could lose its followed term although the host still answers.
  if (!peers.empty())
    if (const View* host = followed_host_view(snapshot, peers))
      if (auto accepted = steps.accept_rejoin(state, *host, std::nullopt); !accepted) return fail(accepted.error());

  // Absorbing and accepting may have changed the remembered room, so the view from the start of
  // the cycle is no longer used for the decision.
  auto rebuilt = steps.local_view(context);
  if (!rebuilt) return fail(rebuilt.error());
  auto own_now = std::make_shared<const View>(std::move(rebuilt).value());
  RecoveryDecisionInput input;
  input.own = own_now;
  input.peers = peers;
  input.room_term = cycle.captured.room.term;
  input.room_members = cycle.captured.room.members.size();
  input.status_peers = snapshot.peers.size();
  input.now = tova::clock().monotonic();
  const RecoveryOutcome outcome = decide_group_recovery(memory, input);

  switch (outcome.kind) {
    case RecoveryOutcomeKind::Status:
    case RecoveryOutcomeKind::Recovering:
      set_recovery_connection_state(state, outcome.word, std::nullopt);
      return;
    case RecoveryOutcomeKind::Join: {
      const auto target = std::find_if(peers.begin(), peers.end(),
                                       [&](const auto& view) { return view->member.device_id == outcome.target; });
      if (target == peers.end()) return;
      if (auto joined = join_best_host(cycle, **target, *own_now); !joined) {
        // The pause is stored under the target's id, so it concerns this host and not the others.
        set_retry_pause(memory.retry_pauses, outcome.target, tova::clock().monotonic());
        fail(joined.error());
        // This code means that the group or the permission changed, or that the worker is
        // stopping; the attempt was withdrawn, so the session status shows no error.
        if (joined.error() != kSyncAutoConnectDisabled) show_recovery_failure(inputs, joined.error());
      }
      return;
    }
    case RecoveryOutcomeKind::Host:
      if (auto hosted = host_new_term(cycle, outcome.round); !hosted) {
        // The next elections pass over this device for a while, so another one can take over.
        set_retry_pause(memory.retry_pauses, own_now->member.device_id, tova::clock().monotonic());
        fail(hosted.error());
        if (hosted.error() != kSyncAutoConnectDisabled) show_recovery_failure(inputs, hosted.error());
      }
      return;
  }
}

void run_group_recovery_worker(GroupRecoveryWorkerInputs inputs) {
  // The temporary record stays alive until the loop has ended, since this call returns only then.
  run_group_recovery_worker(std::move(inputs), default_recovery_road_steps());
}

void run_group_recovery_worker(GroupRecoveryWorkerInputs inputs, const RecoveryRoadSteps& steps) {
  // Lives as long as the loop, so retry pauses carry over from cycle to cycle and are forgotten
  // when the worker ends.
  RecoveryWorkerMemory memory;
  while (!stopping(inputs)) {
    const MonoInstant started = tova::clock().monotonic();
    run_group_recovery_cycle(memory, inputs, steps);
    // The interval is measured from the start of the cycle: a short cycle waits out the rest, and
    // one that outlasted the interval is followed by the next at once.
    while (!stopping(inputs) && tova::clock().monotonic() - started < kRecoveryCycleInterval)
      std::this_thread::sleep_for(kRecoveryWaitStep);
  }
}

}  // namespace tova::lan_sync
