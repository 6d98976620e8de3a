// The group recovery worker's decision as a pure function: which host is best, when a group
// without one elects, how pauses and the leaderless wait count, the probe order over cycles, and a
// term round that cannot grow.
#include "lan_sync/recovery/decision.h"

#include <gtest/gtest.h>

#include <limits>

#include "lan_sync/recovery/recovery_worker_test_support.h"

namespace tova::lan_sync {
namespace {

using namespace worker_testing;
using namespace std::chrono_literals;

// The largest value a round can take. A round one above it would wrap to 0, so the table uses this
// value to check that no hosting is offered there.
constexpr std::uint64_t kDecisionTopRound = std::numeric_limits<std::uint64_t>::max();
// A fixed instant instead of a clock reading, so every wait and pause below is exact. The rows
// also subtract up to 60 s from it.
const MonoInstant kDecisionNow = std::chrono::hours(5);

// Leaves kind at its default, which separates these outcomes from outcome_recovering with the same
// word: "waiting" occurs in both forms in the table.
RecoveryOutcome outcome_status(const char* word) {
  RecoveryOutcome out;
  out.word = word;
  return out;
}
RecoveryOutcome outcome_recovering(const char* word) {
  RecoveryOutcome out;
  out.kind = RecoveryOutcomeKind::Recovering;
  out.word = word;
  return out;
}
// Leaves word and round at their defaults. The whole outcome is compared, so a decision that set
// either of them on a join would fail the row.
RecoveryOutcome outcome_join(unsigned id) {
  RecoveryOutcome out;
  out.kind = RecoveryOutcomeKind::Join;
  out.target = device(id);
  return out;
}
// The round is the new one to host, one above the highest known, not the round that was lost.
RecoveryOutcome outcome_host(std::uint64_t round) {
  RecoveryOutcome out;
  out.kind = RecoveryOutcomeKind::Host;
  out.round = round;
  return out;
}

// One call of decide_group_recovery: the views and memory going in, then the outcome and the
// memory left behind. The rows fill the later fields by position, so a field added or moved in the
// middle shifts the meaning of existing rows.
struct DecisionRow {
  const char* name;
  ViewSpec own;
  std::vector<ViewSpec> peers;
  RecoveryOutcome expected;
  // (device, seconds from now until the pause ends; 0 or less has expired)
  std::vector<std::pair<unsigned, int>> paused = {};
  // Empty means that no wait was running before the call; a row that then expects leaderless_after
  // checks that the call itself starts one.
  std::optional<int> leaderless_for = std::nullopt;  // seconds before now
  // The round remembered before the call. The test passes room_round as the room's own term, and
  // the larger of the two counts: 7 remembered with a room at 2 gives round 8.
  std::uint64_t highest = 0;
  std::uint64_t room_round = 1;
  std::size_t room_members = 2;
  std::size_t status_peers = 0;
  bool leaderless_after = false;
  // Empty leaves the remembered round unchecked; it does not mean that it stayed the same.
  std::optional<std::uint64_t> highest_after = std::nullopt;
};

// After the expected outcome come paused, leaderless_for, highest, room_round, room_members,
// status_peers, leaderless_after and highest_after. The first row thus starts 3 s into a wait with
// nothing remembered in a room at round 1, and expects the join to end the wait and raise the
// remembered round to the host's 2. In the row "after 6 s the greatest id hosts the next round",
// the room is at round 2 and 9 is greater than 3 and 4, so device 9 hosts round 3 while its wait
// stays recorded.
const std::vector<DecisionRow>& decision_rows() {
  static const std::vector<DecisionRow> rows = {
      // Best host.
      {"a peer host is joined", {.id = 5}, {{.id = 3, .hosts = 2}}, outcome_join(3), {}, 3, 0, 1, 2, 0, false, 2},
      {"connected members outrank a higher round", {.id = 5}, {{.id = 3, .hosts = 3, .connected = 1}, {.id = 4, .hosts = 4}},
       outcome_join(3)},
      {"among connected hosts the higher round wins", {.id = 5},
       {{.id = 4, .hosts = 4, .connected = 2}, {.id = 3, .hosts = 3, .connected = 1}}, outcome_join(4)},
      {"in one round the greater leader wins", {.id = 5}, {{.id = 7, .hosts = 4}, {.id = 3, .hosts = 4}}, outcome_join(7)},
      {"this device hosting the best term stays", {.id = 5, .hosts = 4, .connected = 1}, {{.id = 3, .hosts = 4}},
       outcome_status("connected"), {}, std::nullopt, 0, 1, 2, 2},
      {"a host without members joins one with members", {.id = 5, .hosts = 4}, {{.id = 3, .hosts = 3, .connected = 1}},
       outcome_join(3)},
      {"following the best term stays", {.id = 5, .following = recovery::Term{4, device(7)}}, {{.id = 7, .hosts = 4}},
       outcome_status("waiting")},
      {"following an outranked term moves to the better host", {.id = 5, .following = recovery::Term{3, device(3)}},
       {{.id = 3, .hosts = 3}, {.id = 4, .hosts = 4, .connected = 1}}, outcome_join(4)},
      {"automatic recovery off: a host is not joined", {.id = 5, .enabled = false}, {{.id = 3, .hosts = 2}},
       outcome_status("idle"), {}, std::nullopt, 0, 1, 1},
      {"attached without a fresh following waits, before counting rounds", {.id = 5, .attached = true},
       {{.id = 3, .hosts = 9}}, outcome_status("waiting"), {}, 10, 0, 1, 2, 0, false, 1},
      {"a host of another group does not count", {.id = 5}, {{.id = 3, .hosts = 5, .group_seed = 2}},
       outcome_recovering("recovering"), {}, std::nullopt, 0, 1, 2, 0, true, 1},
      {"a paused host is passed over", {.id = 5}, {{.id = 3, .hosts = 2}}, outcome_recovering("recovering"), {{3, 5}},
       std::nullopt, 0, 1, 2, 0, true},
      {"a pause that ends now is over", {.id = 5}, {{.id = 3, .hosts = 2}}, outcome_join(3), {{3, 0}}},
      // No host: the wait, then the election.
      {"no host: waiting while no peer may recover", {.id = 9}, {{.id = 3, .enabled = false}}, outcome_recovering("waiting"),
       {}, std::nullopt, 0, 1, 2, 0, true},
      {"5 s without a host is still the wait", {.id = 9}, {{.id = 3}}, outcome_recovering("recovering"), {}, 5, 0, 1, 2, 0,
       true},
      {"after 6 s the greatest id hosts the next round", {.id = 9}, {{.id = 3}, {.id = 4}}, outcome_host(3), {}, 6, 0, 2, 2, 0,
       true, 2},
      {"a greater eligible id is the one elected", {.id = 5}, {{.id = 9}}, outcome_recovering("recovering"), {}, 6, 0, 1, 2, 0,
       true},
      {"greater ids that are off, attached or following do not stand", {.id = 5},
       {{.id = 9, .enabled = false}, {.id = 8, .attached = true}, {.id = 7, .following = recovery::Term{1, device(2)}}},
       outcome_host(2), {}, 6, 0, 1, 2, 0, true},
      {"a paused greater id lets this device stand", {.id = 5}, {{.id = 9}}, outcome_host(2), {{9, 10}}, 6, 0, 1, 2, 0, true},
      {"this device paused is not elected", {.id = 9}, {{.id = 3}}, outcome_recovering("recovering"), {{9, 10}}, 6, 0, 1, 2, 0,
       true},
      {"the remembered highest round counts", {.id = 9}, {}, outcome_host(8), {}, 6, 7, 2, 2, 0, true, 7},
      {"a round at the top of the range never hosts", {.id = 9}, {{.id = 3}}, outcome_recovering("recovering"), {}, 60, 0,
       kDecisionTopRound, 2, 0, true, kDecisionTopRound},
      {"automatic recovery off without a host reports and forgets the wait", {.id = 9, .enabled = false}, {{.id = 3}},
       outcome_status("waiting"), {}, 10},
      // The status word.
      {"one member, first round: idle", {.id = 5, .hosts = 1}, {}, outcome_status("idle"), {}, std::nullopt, 0, 1, 1, 1},
      {"second round alone: waiting", {.id = 5, .hosts = 2}, {}, outcome_status("waiting"), {}, std::nullopt, 0, 2, 1, 1},
      {"two peers in the session: connected", {.id = 5, .hosts = 1}, {}, outcome_status("connected"), {}, std::nullopt, 0, 1,
       1, 2},
  };
  return rows;
}

// Each row gets its own memory, because the decision changes it.
TEST(RecoveryDecisionTest, DecidesEachCaseOfTheTable) {
  for (const DecisionRow& row : decision_rows()) {
    SCOPED_TRACE(row.name);
    RecoveryWorkerMemory memory;
    memory.current_room_identity = worker_group();
    memory.highest_round = row.highest;
    // The map holds the instant a pause ends, so 0 seconds gives an end equal to now, the boundary
    // at which a pause no longer counts.
    for (const auto& [id, seconds] : row.paused) memory.retry_pauses[device(id)] = kDecisionNow + std::chrono::seconds(seconds);
    if (row.leaderless_for) memory.leaderless_since = kDecisionNow - std::chrono::seconds(*row.leaderless_for);

    RecoveryDecisionInput input;
    input.own = shared_view(row.own);
    for (const ViewSpec& spec : row.peers) input.peers.push_back(shared_view(spec));
    // The room's leader is device 1 in every row, and no row lists that device as a peer, so the
    // room term adds a round but no host to join.
    input.room_term = recovery::Term{row.room_round, device(1)};
    input.room_members = row.room_members;
    input.status_peers = row.status_peers;
    input.now = kDecisionNow;

    // Must come before the checks below, which read what this call left in memory.
    EXPECT_EQ(decide_group_recovery(memory, input), row.expected);
    EXPECT_EQ(memory.leaderless_since.has_value(), row.leaderless_after);
    if (row.highest_after) EXPECT_EQ(memory.highest_round, *row.highest_after);
    // The decision also drops expired pauses: {3, 0} is gone afterwards, while {3, 5} stays.
    for (const auto& [id, seconds] : row.paused) EXPECT_EQ(memory.retry_pauses.contains(device(id)), seconds > 0);
  }
}

// Three devices that restart together: all wait for 6 whole seconds, then only the greatest id
// hosts; once its host view arrives the others join it.
TEST(RecoveryDecisionTest, ALeaderlessGroupWaitsSixSecondsThenTheGreatestIdHosts) {
  RecoveryDecisionInput input;
  input.room_term = recovery::Term{2, device(1)};
  input.room_members = 3;
  // Sets all that differs between devices and moments, while the room term and member count stay
  // shared. The memory is passed by reference because the wait has to carry over from one call to
  // the next.
  const auto decide = [&](unsigned own, RecoveryWorkerMemory& memory, MonoInstant now,
                          std::vector<std::shared_ptr<const View>> peers) {
    input.own = shared_view({.id = own});
    input.peers = std::move(peers);
    input.now = now;
    return decide_group_recovery(memory, input);
  };
  // Both start without a leaderless instant, so the calls at 0 ms begin the wait. Device 2 appears
  // only as a peer and never decides here.
  RecoveryWorkerMemory greatest, middle;
  const auto others_of_greatest = std::vector{shared_view({.id = 4}), shared_view({.id = 2})};
  const auto others_of_middle = std::vector{shared_view({.id = 9}), shared_view({.id = 2})};
  // 5999 ms is the last millisecond before the wait is over, when even the greatest id must not
  // host.
  for (auto elapsed : {0ms, 2000ms, 4000ms, 5999ms}) {
    EXPECT_EQ(decide(9, greatest, kDecisionNow + elapsed, others_of_greatest), outcome_recovering("recovering"));
    EXPECT_EQ(decide(4, middle, kDecisionNow + elapsed, others_of_middle), outcome_recovering("recovering"));
  }
  // The room is at round 2, so the new one is 3.
  EXPECT_EQ(decide(9, greatest, kDecisionNow + 6s, others_of_greatest), outcome_host(3));
  // Device 4 has waited just as long but still sees the eligible 9 above it, so one group does not
  // get two hosts.
  EXPECT_EQ(decide(4, middle, kDecisionNow + 6s, others_of_middle), outcome_recovering("recovering"));
  EXPECT_EQ(decide(4, middle, kDecisionNow + 8s, {shared_view({.id = 9, .hosts = 3}), shared_view({.id = 2})}), outcome_join(9));
  // Joining ends the wait, so a later loss of the host would be timed from its own start.
  EXPECT_FALSE(middle.leaderless_since.has_value());
}

// A host attempt that failed pauses this device: the next greatest eligible device is elected.
TEST(RecoveryDecisionTest, AFailedHostAttemptHandsTheElectionOnForTwentySeconds) {
  RecoveryWorkerMemory memory;
  // The 6 s wait is already over, so the pause alone decides both calls below.
  memory.leaderless_since = kDecisionNow - 10s;
  set_retry_pause(memory.retry_pauses, device(9), kDecisionNow);
  RecoveryDecisionInput input;
  input.own = shared_view({.id = 9});
  input.peers = {shared_view({.id = 4})};
  input.room_term = recovery::Term{1, device(1)};
  // One second before the pause ends. Device 9 may not stand, and 4 is the one elected, so this
  // device goes on recovering.
  input.now = kDecisionNow + 19s;
  EXPECT_EQ(decide_group_recovery(memory, input), outcome_recovering("recovering"));
  // The pause ends at exactly 20 s. Device 9 is again the greatest eligible id and hosts round 1 +
  // 1 = 2.
  input.now = kDecisionNow + 20s;
  EXPECT_EQ(decide_group_recovery(memory, input), outcome_host(2));
  EXPECT_TRUE(memory.retry_pauses.empty());
  // The pause is replaced, not extended by a second entry.
  set_retry_pause(memory.retry_pauses, device(4), kDecisionNow);
  // The later call wins: 3 s + 20 s = 23 s, not the 20 s of the first.
  set_retry_pause(memory.retry_pauses, device(4), kDecisionNow + 3s);
  ASSERT_EQ(memory.retry_pauses.size(), 1u);
  EXPECT_EQ(memory.retry_pauses.at(device(4)), kDecisionNow + 23s);
}

TEST(RecoveryDecisionTest, ANewRoomStartsItsMemoryAfreshButKeepsTheProbeCycle) {
  RecoveryWorkerMemory memory;
  memory.current_room_identity = worker_group(1);
  memory.retry_pauses[device(3)] = kDecisionNow;
  memory.highest_round = 9;
  memory.leaderless_since = kDecisionNow;
  memory.probe_cycle = 17;
  // Entering the same group again must change nothing, or the pauses and the wait would be lost on
  // each repeat.
  enter_recovery_room(memory, worker_group(1));
  EXPECT_EQ(memory.highest_round, 9u);
  EXPECT_EQ(memory.retry_pauses.size(), 1u);
  // Another group's rounds, pauses and wait say nothing about this one, so they are cleared.
  enter_recovery_room(memory, worker_group(2));
  EXPECT_EQ(memory.current_room_identity, worker_group(2));
  EXPECT_TRUE(memory.retry_pauses.empty());
  EXPECT_EQ(memory.highest_round, 0u);
  EXPECT_FALSE(memory.leaderless_since.has_value());
  // The probe cycle is only a position in the rotation, so it carries over from group to group.
  EXPECT_EQ(memory.probe_cycle, 17u);
}

// Twelve remembered peers: 1-8, then 2-9, 3-10 ... wrapping around after the twelfth cycle.
TEST(RecoveryDecisionTest, ProbesRotateOverTwelveMembers) {
  const RecoveryCandidateMap map = numbered_candidates(12);
  RecoveryWorkerMemory memory;
  const std::vector<std::vector<unsigned>> expected = {
      {1, 2, 3, 4, 5, 6, 7, 8},   {2, 3, 4, 5, 6, 7, 8, 9},  {3, 4, 5, 6, 7, 8, 9, 10}, {4, 5, 6, 7, 8, 9, 10, 11},
      {5, 6, 7, 8, 9, 10, 11, 12}, {6, 7, 8, 9, 10, 11, 12, 1}, {7, 8, 9, 10, 11, 12, 1, 2}, {8, 9, 10, 11, 12, 1, 2, 3},
      {9, 10, 11, 12, 1, 2, 3, 4}, {10, 11, 12, 1, 2, 3, 4, 5}, {11, 12, 1, 2, 3, 4, 5, 6}, {12, 1, 2, 3, 4, 5, 6, 7},
      {1, 2, 3, 4, 5, 6, 7, 8}};
  // Each call advances probe_cycle by one, and the list starts at that cycle modulo 12. Cycle 5
  // starts at 6 and wraps to 1 after 12; cycle 12 is back at 1.
  for (std::size_t cycle = 0; cycle < expected.size(); ++cycle) {
    SCOPED_TRACE(cycle);
    EXPECT_EQ(candidate_numbers(worker_probe_order(map, memory, std::nullopt)), expected[cycle]);
  }
  EXPECT_EQ(memory.probe_cycle, expected.size());
}

TEST(RecoveryDecisionTest, FollowingProbesTheLeaderAndOneMore) {
  const RecoveryCandidateMap map = numbered_candidates(12);
  RecoveryWorkerMemory memory;
  // Cycle 3 is the fourth place of the rotation, candidate 4. The leader 2 still holds its place
  // in the count: without it the fourth would be 5.
  memory.probe_cycle = 3;
  EXPECT_EQ(candidate_numbers(worker_probe_order(map, memory, device(2))), (std::vector<unsigned>{2, 4}));
  EXPECT_EQ(candidate_numbers(worker_probe_order(map, memory, device(2))), (std::vector<unsigned>{2, 5}));
  // A leader that is no candidate: the rotation alone, still two.
  EXPECT_EQ(candidate_numbers(worker_probe_order(map, memory, device(40))), (std::vector<unsigned>{6, 7}));
}

TEST(RecoveryDecisionTest, MembersWithoutAddressesAreNotProbedAndDoNotTurnTheRotation) {
  RecoveryCandidateMap map = numbered_candidates(3);
  // The member stays in the map with an empty address list, so it is the missing address that
  // leaves it out, not a missing entry.
  map[device(2)].clear();
  RecoveryWorkerMemory memory;
  EXPECT_EQ(candidate_numbers(worker_probe_order(map, memory, std::nullopt)), (std::vector<unsigned>{1, 3}));
  EXPECT_EQ(candidate_numbers(worker_probe_order(map, memory, std::nullopt)), (std::vector<unsigned>{3, 1}));
  RecoveryCandidateMap empty{{device(1), {}}};
  EXPECT_TRUE(worker_probe_order(empty, memory, std::nullopt).empty());
  // Three calls but two turns: the call that found nobody to probe did not advance the cycle.
  EXPECT_EQ(memory.probe_cycle, 2u);
}

}  // namespace
}  // namespace tova::lan_sync
