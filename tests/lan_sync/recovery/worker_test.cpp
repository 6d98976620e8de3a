// The group recovery worker's cycle against a scripted road: when it stays quiet, what it probes,
// what it takes in, and its join and host outcomes with their pauses and reports.
#include "lan_sync/recovery/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "lan_sync/codes.h"
#include "lan_sync/discovery/group_commands.h"
#include "lan_sync/recovery/recovery_road_fixture.h"

namespace tova::lan_sync {
namespace {

using namespace worker_testing;
using namespace std::chrono_literals;

class RecoveryWorkerTest : public RecoveryRoadFixture {
 protected:
  void cycle() { run_group_recovery_cycle(memory_, worker_inputs(), road()); }
  std::vector<std::string> requested_devices() {
    std::vector<std::string> out;
    for (const auto& [id, addresses] : requests_) out.push_back(id);
    // The probes run at once; their order of arrival means nothing.
    std::sort(out.begin(), out.end());
    return out;
  }
  recovery::Document saved_document() {
    PoisonLock lock(state().mutex);
    return state().document;
  }
  void mark(std::string_view word, std::optional<std::string> error) {
    PoisonLock lock(state().mutex);
    state().worker_state = std::string(word);
    state().repair_error = std::move(error);
  }
  RecoveryWorkerMemory memory_;
};

// Nothing to repair: nothing probed, nothing reported.
TEST_F(RecoveryWorkerTest, StaysQuietWhileThereIsNothingToRepair) {
  struct Case {
    const char* name;
    std::function<void(RecoveryWorkerTest&)> arrange;
  };
  const std::vector<Case> cases = {
      {"no remembered room", [](RecoveryWorkerTest& t) {
         auto document = road_document();
         document.room.reset();
         t.write_document(document);
       }},
      {"left", [](RecoveryWorkerTest& t) {
         auto document = road_document();
         document.left = true;
         t.write_document(document);
       }},
      {"reconnect off before the room was active", [](RecoveryWorkerTest& t) {
         auto document = road_document();
         document.startup = false;
         t.write_document(document);
       }},
      {"repair off once the room was active", [](RecoveryWorkerTest& t) {
         auto document = road_document();
         document.enabled = false;
         t.write_document(document);
         PoisonLock lock(t.state().mutex);
         t.state().room_active = true;
       }},
      {"the view builder finds no running group", [](RecoveryWorkerTest& t) { t.local_view_failure_ = "SYNC_NOT_RUNNING"; }},
      {"an invitation pending", [](RecoveryWorkerTest& t) {
         ASSERT_TRUE(queue_pair_invitation(*t.invitations_, "inv", device(8), "Laptop", kInvitationIncoming,
                                           kInvitationPending));
       }},
      {"an invitation connecting", [](RecoveryWorkerTest& t) {
         ASSERT_TRUE(queue_pair_invitation(*t.invitations_, "inv", device(8), "Laptop", kInvitationOutgoing,
                                           kInvitationConnecting));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryWorkerTest& t = *this;
    write_document(road_document());
    local_view_failure_.reset();
    invitations_->entries.clear();
    requests_.clear();
    c.arrange(t);
    mark("sentinel", "SYNC_EARLIER");
    answer_as({.id = 3, .hosts = 2});
    cycle();
    EXPECT_TRUE(requests_.empty());
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(worker_state(), "sentinel");
    EXPECT_EQ(repair_error(), "SYNC_EARLIER");
  }
}

TEST_F(RecoveryWorkerTest, JoinsTheBestHostAndMarksTheGroupConnected) {
  answer_as({.id = 2});
  answer_as({.id = 3, .hosts = 2, .connected = 1});
  cycle();
  EXPECT_EQ(requested_devices(), (std::vector<std::string>{device(2), device(3)}));
  ASSERT_EQ(absorbed_.size(), 2u);
  EXPECT_FALSE(absorbed_[0].generation.has_value());
  EXPECT_EQ(calls_, (std::vector<std::string>{"connect", "stop", "join", "accept"}));
  EXPECT_EQ(connected_hosts_, (std::vector<std::string>{"192.168.7.3:45000"}));
  ASSERT_EQ(joins_.size(), 1u);
  EXPECT_EQ(joins_[0].invitation, *make_view({.id = 3, .hosts = 2}).invitation);
  EXPECT_EQ(joins_[0].device_name, "Desk");
  ASSERT_TRUE(joins_[0].resume);
  EXPECT_EQ(joins_[0].resume->secret, hex_encode_bytes(worker_key(1)));
  EXPECT_EQ(joins_[0].resume->local_peer, peer(kRoadLocal));
  EXPECT_EQ(joins_[0].resume->device_id, device(kRoadLocal));
  EXPECT_EQ(accepts_, (std::vector<std::optional<std::uint64_t>>{std::nullopt}));
  EXPECT_EQ(worker_state(), "connected");
  EXPECT_FALSE(repair_error().has_value());
}

// An answer the group refuses to take in does not count: its host is not joined, nothing is reported.
TEST_F(RecoveryWorkerTest, AnAnswerThatIsNotTakenInDoesNotCount) {
  mark("waiting", std::nullopt);
  answer_as({.id = 3, .hosts = 2, .connected = 1});
  absorb_refusals_[device(3)] = std::string(kSyncAutoConnectUntrusted);
  cycle();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(worker_state(), "waiting");
  EXPECT_FALSE(repair_error().has_value());
}

TEST_F(RecoveryWorkerTest, AFailedJoinPausesThatHostAndReportsTheCode) {
  mark("waiting", std::nullopt);
  answer_as({.id = 3, .hosts = 2});
  join_failure_ = "SYNC_JOIN_REFUSED: the host said no";
  cycle();
  EXPECT_EQ(worker_state(), "recovering");
  EXPECT_EQ(repair_error(), "SYNC_JOIN_REFUSED");
  EXPECT_TRUE(memory_.retry_pauses.contains(device(3)));

  // Paused: the next cycles see no eligible host and do not try again for 20 s.
  calls_.clear();
  clock_->advance(2s);
  cycle();
  EXPECT_TRUE(calls_.empty());
  clock_->advance(18s);
  join_failure_.reset();
  cycle();
  EXPECT_EQ(calls_, (std::vector<std::string>{"connect", "stop", "join", "accept"}));
}

TEST_F(RecoveryWorkerTest, AnUnreachableHostIsNotJoined) {
  answer_as({.id = 3, .hosts = 2});
  connect_failures_["192.168.7.3:45000"] = "SYNC_RECOVERY_UNREACHABLE";
  cycle();
  EXPECT_EQ(calls_, (std::vector<std::string>{"connect"}));
  EXPECT_EQ(repair_error(), "SYNC_RECOVERY_UNREACHABLE");
  EXPECT_TRUE(memory_.retry_pauses.contains(device(3)));
}

TEST_F(RecoveryWorkerTest, AHostViewWithoutAnInvitationIsInvalid) {
  View host = make_view({.id = 3, .hosts = 2});
  host.invitation.reset();
  answers_[device(3)] = RecoveryAnswer{host, road_address(3)};
  cycle();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(repair_error(), "SYNC_RECOVERY_INVALID");
}

// Forgetting the group while the join runs: the session just joined is stopped, and nothing is
// reported since recovery no longer applies. A generation moved by something else is reported.
TEST_F(RecoveryWorkerTest, AGroupChangedDuringTheJoinStopsTheNewSession) {
  answer_as({.id = 3, .hosts = 2});
  during_join_ = [this] { (void)forget_remembered_group(state()); };
  mark("waiting", std::nullopt);
  cycle();
  EXPECT_EQ(calls_, (std::vector<std::string>{"connect", "stop", "join", "stop"}));
  EXPECT_EQ(worker_state(), "idle");
  EXPECT_FALSE(repair_error().has_value());

  write_document(road_document());
  calls_.clear();
  memory_ = {};
  during_join_ = [this] {
    PoisonLock lock(state().mutex);
    ++state().generation;
  };
  cycle();
  EXPECT_EQ(calls_, (std::vector<std::string>{"connect", "stop", "join", "stop"}));
  EXPECT_EQ(worker_state(), "recovering");
  EXPECT_EQ(repair_error(), "SYNC_AUTO_CONNECT_DISABLED");
}

// No host anywhere: 6 s of waiting, then this device (the greatest id) saves the next term and
// hosts under it.
TEST_F(RecoveryWorkerTest, HostsTheNextTermAfterSixSecondsWithoutAHost) {
  answer_as({.id = 2});
  answer_as({.id = 3});
  cycle();
  EXPECT_EQ(worker_state(), "recovering");
  EXPECT_TRUE(calls_.empty());
  clock_->advance(5s);
  cycle();
  EXPECT_TRUE(calls_.empty());
  clock_->advance(1s);
  cycle();
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop", "host"}));
  ASSERT_EQ(hosts_.size(), 1u);
  ASSERT_TRUE(hosts_[0].remembered);
  EXPECT_EQ(hosts_[0].remembered->term, (recovery::Term{2, device(kRoadLocal)}));
  EXPECT_EQ(hosts_[0].interval_seconds, 5u);
  EXPECT_EQ(hosts_[0].device_name, "Desk");
  EXPECT_EQ(saved_document().room->term, (recovery::Term{2, device(kRoadLocal)}));
  EXPECT_EQ(worker_state(), "waiting");
}

// A failed host attempt keeps the saved term, reports the code and keeps this device out of the
// election for 20 s; the next attempt uses a higher round.
// A round it could not host is given back, so the group's view never names this device the leader
// of a room that did not open; the next attempt claims that round again.
TEST_F(RecoveryWorkerTest, AFailedHostAttemptPausesThisDeviceAndGivesItsRoundBack) {
  answer_as({.id = 3});
  memory_.current_room_identity = worker_group();
  memory_.leaderless_since = clock_->monotonic() - 6s;
  const recovery::Term before = saved_document().room->term;
  host_failure_ = "SYNC_LISTEN_FAILED";
  cycle();
  EXPECT_EQ(repair_error(), "SYNC_LISTEN_FAILED");
  EXPECT_EQ(worker_state(), "recovering");
  EXPECT_EQ(saved_document().room->term, before);
  EXPECT_TRUE(memory_.retry_pauses.contains(device(kRoadLocal)));

  calls_.clear();
  clock_->advance(10s);
  cycle();
  EXPECT_TRUE(calls_.empty());
  host_failure_.reset();
  clock_->advance(10s);
  cycle();
  ASSERT_EQ(hosts_.size(), 2u);
  EXPECT_EQ(hosts_[1].remembered->term.round, 2u);
  EXPECT_EQ(saved_document().room->term.round, 2u);
}

// A round at the top of the range: the worker keeps waiting instead of hosting.
TEST_F(RecoveryWorkerTest, ARoundAtTheTopOfTheRangeNeverHosts) {
  auto document = road_document();
  document.room->term.round = std::numeric_limits<std::uint64_t>::max();
  write_document(document);
  answer_as({.id = 3});
  for (int i = 0; i < 5; ++i) {
    cycle();
    clock_->advance(3s);
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(worker_state(), "recovering");
}

// Views 6 whole seconds old are dropped before deciding; one stamped ahead of the clock stays.
TEST_F(RecoveryWorkerTest, StalePeerViewsAreDroppedBeforeTheDecision) {
  const MonoInstant now = clock_->monotonic();
  {
    PoisonLock lock(state().mutex);
    state().peer_table[device(3)] = PeerViewEntry{now - 6s, shared_view({.id = 3, .hosts = 2})};
    state().peer_table[device(2)] = PeerViewEntry{now + 1s, shared_view({.id = 2})};
  }
  cycle();
  EXPECT_TRUE(calls_.empty());
  PoisonLock lock(state().mutex);
  EXPECT_FALSE(state().peer_table.contains(device(3)));
  EXPECT_TRUE(state().peer_table.contains(device(2)));
}

// Connected as a member: the host of the running invitation is followed (its term adopted, the
// connection time renewed) and only the leader and one more peer are probed.
TEST_F(RecoveryWorkerTest, AConnectedMemberFollowsItsHost) {
  const View host = make_view({.id = 3, .hosts = 1, .connected = 1});
  LanSyncStatus status;
  status.state = std::string(kLanStateConnected);
  status.invitation = host.invitation;
  status.peers = {PeerInfo{peer(3), "Host"}, PeerInfo{peer(kRoadLocal), "Desk"}};
  set_status(status);
  auto document = road_document();
  document.room->term = recovery::Term{1, device(3)};
  for (unsigned id : {6u, 7u, 8u})
    document.room->members.emplace(device(id), Member{device(id), peer(id), "Member", {road_address(id)}});
  write_document(document);
  own_ = {.id = kRoadLocal, .attached = true, .following = recovery::Term{1, device(3)}};
  answers_[device(3)] = RecoveryAnswer{host, road_address(3)};

  cycle();
  const auto probed = requested_devices();
  ASSERT_EQ(probed.size(), 2u);
  EXPECT_TRUE(std::find(probed.begin(), probed.end(), device(3)) != probed.end());
  EXPECT_EQ(calls_, (std::vector<std::string>{"accept"}));
  EXPECT_EQ(worker_state(), "connected");
}

TEST_F(RecoveryWorkerTest, CycleErrorsAreReportedOnlyWhileRecoveryMayAct) {
  local_view_failure_ = "SYNC_RECOVERY_SAVE_FAILED: disk full";
  mark("waiting", std::nullopt);
  cycle();
  EXPECT_EQ(worker_state(), "recovering");
  EXPECT_EQ(repair_error(), "SYNC_RECOVERY_SAVE_FAILED");

  mark("waiting", std::nullopt);
  local_view_failure_ = "no code here";
  cycle();
  EXPECT_EQ(repair_error(), "SYNC_UNKNOWN_ERROR");

  // The same failure after the state recorded a save failure is not shown.
  mark("waiting", std::nullopt);
  {
    PoisonLock lock(state().mutex);
    state().storage_error = "SYNC_RECOVERY_SAVE_FAILED";
  }
  cycle();
  EXPECT_EQ(worker_state(), "waiting");
  EXPECT_FALSE(repair_error().has_value());
}

TEST_F(RecoveryWorkerTest, TheThreadBodyEndsWithTheStopFlag) {
  stop_->store(true);
  run_group_recovery_worker(worker_inputs(), road());
  EXPECT_EQ(local_views_, 0);

  // Set during a cycle: the wait that follows returns without the clock moving.
  stop_->store(false);
  local_view_failure_ = "SYNC_NOT_RUNNING";
  auto steps = road();
  auto local_view = steps.local_view;
  steps.local_view = [this, local_view](LanRuntimeContext& context) {
    stop_->store(true);
    return local_view(context);
  };
  run_group_recovery_worker(worker_inputs(), steps);
  EXPECT_EQ(local_views_, 1);
}

TEST_F(RecoveryWorkerTest, RoomForAutoRepairCarriesTheGenerationAndHonoursTheSwitches) {
  auto copy = room_for_auto_repair(state());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->generation, generation());
  EXPECT_EQ(copy->room.members.size(), 3u);
  auto document = road_document();
  document.blocked = {device(3)};
  write_document(document);
  copy = room_for_auto_repair(state());
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->room.members.contains(device(3)));

  EXPECT_TRUE(recovery_room_still_current(state(), worker_group(), generation()));
  EXPECT_FALSE(recovery_room_still_current(state(), worker_group(), generation() + 1));
  EXPECT_FALSE(recovery_room_still_current(state(), worker_group(2), generation()));
  {
    PoisonLock lock(state().mutex);
    state().document.left = true;
  }
  EXPECT_FALSE(recovery_room_still_current(state(), worker_group(), generation()));
  EXPECT_FALSE(room_for_auto_repair(state()).has_value());
}

}  // namespace
}  // namespace tova::lan_sync
