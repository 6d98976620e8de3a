// Whom recovery contacts and how: the remembered members joined or replaced by what discovery sees
// of the same room, and the parallel probe that keeps the candidates' order in its answers.
#include "lan_sync/recovery/probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "lan_sync/codes.h"
#include "lan_sync/recovery/recovery_road_fixture.h"

namespace tova::lan_sync {
namespace {

using namespace worker_testing;

class RecoveryProbeTest : public RecoveryRoadFixture {};

TEST_F(RecoveryProbeTest, CandidatesAreTheRememberedMembersCorrectedByDiscovery) {
  auto document = road_document();
  document.room->members[device(2)].addresses.clear();
  document.room->members.emplace(device(4), Member{device(4), peer(4), "Quiet", {}});
  write_document(document);
  const std::string room = worker_group();
  discover(2, room, 47100);                   // remembered without addresses: found here
  discover(7, room, 47200);                   // not remembered: added
  discover(8, room, 47300, "incompatible");   // other protocol versions
  discover(9, worker_group(2), 47400);        // another room
  discover(10, room, 0);                      // no recovery listener
  discover(kRoadLocal, room, 47500);          // this device itself

  auto candidates = recovery_candidates(*remembered_room_without_blocked(state()), device(kRoadLocal), *devices_);
  ASSERT_TRUE(candidates);
  const RecoveryCandidateMap expected = {
      {device(2), {SyncPeerAddress::v4({10, 0, 0, 2}, 47100)}},
      {device(3), {road_address(3)}},
      {device(4), {}},
      {device(7), {SyncPeerAddress::v4({10, 0, 0, 7}, 47200)}},
  };
  EXPECT_EQ(*candidates, expected);

  // The worker probes neither the member without addresses nor a device never seen.
  RecoveryWorkerMemory memory;
  std::vector<std::string> order;
  for (const auto& candidate : worker_probe_order(*candidates, memory, std::nullopt)) order.push_back(candidate.device_id);
  EXPECT_EQ(order, (std::vector<std::string>{device(2), device(3), device(7)}));
}

TEST_F(RecoveryProbeTest, APoisonedDiscoveryTableIsReported) {
  devices_->mutex.mark_poisoned();
  auto candidates = recovery_candidates(*remembered_room_without_blocked(state()), device(kRoadLocal), *devices_);
  ASSERT_FALSE(candidates);
  EXPECT_EQ(candidates.error(), kSyncStateUnavailable);
}

// Every probe runs at the same time: each one waits until all eight started. Answers come back in
// candidate order; silent candidates and those past eight are left out.
TEST_F(RecoveryProbeTest, ProbesUpToEightCandidatesAtOnceAndKeepTheirOrder) {
  std::vector<RecoveryCandidate> candidates;
  for (unsigned id = 11; id <= 20; ++id) candidates.push_back({device(id), {road_address(id)}});
  std::mutex mutex;
  std::condition_variable all_started;
  int started = 0;
  std::vector<std::string> asked;
  RecoveryRoadSteps steps;
  steps.request_view = [&](const RecoveryCandidate& candidate, const View& view, const std::shared_ptr<std::atomic<bool>>&,
                           const GroupKey&) -> std::optional<RecoveryAnswer> {
    {
      std::unique_lock lock(mutex);
      asked.push_back(candidate.device_id);
      ++started;
      all_started.notify_all();
      EXPECT_TRUE(all_started.wait_for(lock, std::chrono::seconds(10), [&] { return started == 8; }));
    }
    const unsigned id = std::stoul(candidate.device_id.substr(0, 2), nullptr, 16);
    if (id % 3 == 0) return std::nullopt;  // 12, 15 and 18 stay silent
    EXPECT_EQ(view.member.device_id, device(kRoadLocal));
    return RecoveryAnswer{make_view({.id = id}), candidate.addresses.front()};
  };
  const auto answers = probe_recovery_candidates(candidates, worker_key(1), make_view({.id = kRoadLocal}), stop_, steps);
  std::vector<std::string> answered;
  for (const auto& answer : answers) answered.push_back(answer.view.member.device_id);
  EXPECT_EQ(answered, (std::vector<std::string>{device(11), device(13), device(14), device(16), device(17)}));
  EXPECT_EQ(asked.size(), 8u);
  EXPECT_TRUE(std::find(asked.begin(), asked.end(), device(19)) == asked.end());
  EXPECT_TRUE(probe_recovery_candidates({}, worker_key(1), make_view({.id = kRoadLocal}), stop_, steps).empty());
}

}  // namespace
}  // namespace tova::lan_sync
