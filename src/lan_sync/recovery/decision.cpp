/*
 * Turns one cycle's collected views into a single outcome: report a word, keep recovering, join a
 * host or become one. decide_group_recovery first settles whether a usable host exists; only a
 * group without one for the full leaderless wait goes on to an election, which each device
 * computes from its own views. What lasts between cycles lives in the RecoveryWorkerMemory the
 * caller passes, and enter_recovery_room has to reset it for a new room before that room's first
 * decision. Pauses set by set_retry_pause take a device out of both the host choice and the
 * election.
 */
#include "lan_sync/recovery/decision.h"

#include <algorithm>
#include <limits>

#include "lan_sync/recovery/view.h"

namespace tova::lan_sync {

namespace {

// Whole seconds from `since` to `now`; a clock that reads earlier counts as none.
std::int64_t whole_seconds_since(MonoInstant since, MonoInstant now) {
  if (now <= since) return 0;
  // The cast drops the fraction: 5.9 s counts as 5, still short of the six-second wait.
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

// Looks only for an entry, not at its end time, so expired pauses must be erased before this is
// asked.
bool is_paused(const RecoveryWorkerMemory& memory, const View& view) {
  return memory.retry_pauses.contains(view.member.device_id);
}

RecoveryOutcome status_outcome(const RecoveryDecisionInput& input) {
  RecoveryOutcome out;
  out.word = "idle";
  // One status peer is not enough for "connected": with 1 peer and 3 room members the word is
  // "waiting".
  if (input.status_peers > 1)
    out.word = "connected";
  else if (input.room_members >= 2 || input.room_term.round >= 2)
    out.word = "waiting";
  return out;
}

RecoveryOutcome recovering_outcome(const RecoveryDecisionInput& input) {
  const bool any_enabled =
      std::any_of(input.peers.begin(), input.peers.end(), [](const auto& view) { return view && view->enabled; });
  RecoveryOutcome out;
  out.kind = RecoveryOutcomeKind::Recovering;
  out.word = any_enabled ? "recovering" : "waiting";
  return out;
}

}  // namespace

void enter_recovery_room(RecoveryWorkerMemory& memory, std::string_view room_identity) {
  // The same room must keep its memory; clearing it each cycle would restart the leaderless wait,
  // which would then never run out.
  if (memory.current_room_identity == room_identity) return;
  memory.current_room_identity = std::string(room_identity);
  memory.retry_pauses.clear();
  // A round kept from the old room would push the first term hosted in the new one too high.
  memory.highest_round = 0;
  memory.leaderless_since.reset();
}

void set_retry_pause(std::map<std::string, MonoInstant>& pauses, const std::string& device_id, MonoInstant now) {
  pauses[device_id] = now + std::chrono::duration_cast<MonoInstant>(kRecoveryRetryPause);
}

std::vector<RecoveryCandidate> worker_probe_order(const RecoveryCandidateMap& candidates, RecoveryWorkerMemory& memory,
                                                  const std::optional<std::string>& followed_leader) {
  std::vector<RecoveryCandidate> list;
  for (const auto& [device_id, addresses] : candidates)
    if (!addresses.empty()) list.push_back(RecoveryCandidate{device_id, addresses});
  // Leaves before the modulo below, which would divide by zero on an empty list.
  if (list.empty()) return list;
  // With 10 candidates and probe cycle 3 the list starts at index 3 and wraps: 3 to 9 and 0 are
  // kept, and the next cycle starts at 4, so members beyond the limit get their turn.
  const auto shift = static_cast<std::ptrdiff_t>(memory.probe_cycle % list.size());
  std::rotate(list.begin(), list.begin() + shift, list.end());
  std::size_t keep = kRecoveryProbeLimit;
  if (followed_leader) {
    // Stable, so the others keep their rotated order: the leader takes one of the two places and
    // the other passes from member to member.
    std::stable_partition(list.begin(), list.end(),
                          [&](const RecoveryCandidate& c) { return c.device_id == *followed_leader; });
    keep = kRecoveryFollowProbeLimit;
  }
  if (list.size() > keep) list.resize(keep);
  ++memory.probe_cycle;
  return list;
}

int compare_recovery_hosts(const View& a, const View& b) {
  if (a.term.has_value() != b.term.has_value()) return a.term ? 1 : -1;
  if (!a.term) return 0;
  const bool a_connected = a.connected_count != 0;
  const bool b_connected = b.connected_count != 0;
  // Comes before the round: a host with connected members at round 3 outranks a memberless one at
  // round 7.
  if (a_connected != b_connected) return a_connected ? 1 : -1;
  if (a.term->round != b.term->round) return a.term->round > b.term->round ? 1 : -1;
  const int leader = a.term->leader.compare(b.term->leader);
  return leader == 0 ? 0 : (leader > 0 ? 1 : -1);
}

bool view_follows(const View& view, const recovery::Term& term) {
  return view.following && view.following->round == term.round && view.following->leader == term.leader;
}

RecoveryOutcome decide_group_recovery(RecoveryWorkerMemory& memory, const RecoveryDecisionInput& input) {
  const View& own = *input.own;
  memory.highest_round = std::max(memory.highest_round, input.room_term.round);

  // A member of a running session that has not heard from its host through recovery lately
  // waits rather than acting on a stale picture.
  if (own.attached && !own.following) {
    // Time spent attached must not count toward the leaderless wait.
    memory.leaderless_since.reset();
    return status_outcome(input);
  }

  // Has to precede the is_paused calls below. A pause set at 100 s ends at 120 s, and at exactly
  // 120 s the device is back.
  std::erase_if(memory.retry_pauses, [&](const auto& entry) { return entry.second <= input.now; });

  std::vector<const View*> group{&own};
  for (const auto& peer : input.peers)
    if (peer && peer->group == own.group) group.push_back(peer.get());
  // Paused devices count here although they are barred below, since the next hosted term must
  // exceed their rounds too.
  for (const View* view : group)
    if (view->term) memory.highest_round = std::max(memory.highest_round, view->term->round);

  std::vector<const View*> eligible;
  for (const View* view : group)
    if (!is_paused(memory, *view)) eligible.push_back(view);

  const View* best = nullptr;
  for (const View* view : eligible)
    if (view->term && (!best || compare_recovery_hosts(*view, *best) >= 0)) best = view;

  if (best) {
    memory.leaderless_since.reset();
    if (best == &own || view_follows(own, *best->term)) return status_outcome(input);
    if (!own.enabled) return status_outcome(input);
    RecoveryOutcome join;
    join.kind = RecoveryOutcomeKind::Join;
    join.target = best->member.device_id;
    return join;
  }

  if (!own.enabled) {
    memory.leaderless_since.reset();
    return status_outcome(input);
  }
  // The first cycle without a host only starts the clock, so it always ends as Recovering.
  if (!memory.leaderless_since) memory.leaderless_since = input.now;
  if (whole_seconds_since(*memory.leaderless_since, input.now) < kRecoveryLeaderlessWait.count())
    return recovering_outcome(input);

  // Devices holding the same views agree on the greatest device id among the enabled, free ones.
  // With A, B and C free, C hosts while A and B stay recovering; once C is paused, B is chosen.
  const View* elected = nullptr;
  for (const View* view : eligible)
    if (view->enabled && !view->attached && !view->following &&
        (!elected || view->member.device_id.compare(elected->member.device_id) >= 0))
      elected = view;
  if (elected != &own) return recovering_outcome(input);
  // A round at the top of the range cannot be followed by a newer term.
  if (memory.highest_round == std::numeric_limits<std::uint64_t>::max()) return recovering_outcome(input);
  RecoveryOutcome host;
  host.kind = RecoveryOutcomeKind::Host;
  host.round = memory.highest_round + 1;
  return host;
}

}  // namespace tova::lan_sync
