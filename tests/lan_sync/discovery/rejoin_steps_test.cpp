// The rejoin's network part against a scripted road: when it succeeds at once or refuses, which
// devices each pass asks, how answers are taken in and ordered, and how hosts are tried in turn.
#include "lan_sync/discovery/rejoin_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "lan_sync/codes.h"
#include "lan_sync/recovery/recovery_road_fixture.h"

namespace tova::lan_sync {
namespace {

using namespace worker_testing;

// One tried set runs through four calls on devices 1 to 12. The first returns just the requested
// 9. The second returns eight: followed 7, nearby 4 and 12, then 1, 2, 3, 5 and 6 by id. The third
// returns the remaining 8, 10 and 11, and the fourth nothing. Device 40 is followed but is no
// candidate, so it is skipped, and 7 is listed once although it is also nearby.
TEST(RejoinPassTest, OrdersRequestedFollowedNearbyThenById) {
  const RecoveryCandidateMap map = numbered_candidates(12);
  RejoinTriedSet tried;
  RejoinPreferences preferences;
  preferences.requested = device(9);
  preferences.follow = {device(7), device(40)};
  preferences.nearby = {device(4), device(7), device(12)};
  EXPECT_EQ(candidate_numbers(rejoin_pass_candidates(map, tried, preferences, true)), (std::vector<unsigned>{9}));
  EXPECT_EQ(candidate_numbers(rejoin_pass_candidates(map, tried, preferences, false)),
            (std::vector<unsigned>{7, 4, 12, 1, 2, 3, 5, 6}));
  EXPECT_EQ(candidate_numbers(rejoin_pass_candidates(map, tried, preferences, false)), (std::vector<unsigned>{8, 10, 11}));
  EXPECT_TRUE(rejoin_pass_candidates(map, tried, preferences, false).empty());

  // Without a requested device the first pass already asks eight.
  RejoinTriedSet fresh;
  EXPECT_EQ(rejoin_pass_candidates(map, fresh, {}, true).size(), 8u);
}

// Every address handed to a probe is tried once: a candidate that later gains an address is asked
// there alone.
TEST(RejoinPassTest, NeverHandsAnAddressToAProbeTwice) {
  // Device 3 has no address, so there is nothing to ask it at and it does not appear in a pass.
  RecoveryCandidateMap map{{device(2), {road_address(2), road_address(2, 47001)}}, {device(3), {}}};
  RejoinTriedSet tried;
  auto first = rejoin_pass_candidates(map, tried, {}, true);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].addresses.size(), 2u);
  map[device(2)].push_back(road_address(2, 47002));
  auto second = rejoin_pass_candidates(map, tried, {}, false);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].addresses, (std::vector<SyncPeerAddress>{road_address(2, 47002)}));
  // The set counts addresses, not devices: two from the first pass and one from the second, all
  // belonging to device 2.
  EXPECT_EQ(tried.size(), 3u);
}

// Devices 4 and 7 have connected members and come first, 4 ahead because its hosts value 2 beats
// 1, even though 7 has more members connected. The rest follow by hosts value: 6 and 3 with 4,
// then 2 with 3. For the tie between 6 and 3 the expected order puts 6 first.
TEST(RejoinPassTest, AnswersAreTriedConnectedFirstThenByTerm) {
  std::vector<RecoveryAnswer> answers;
  for (const ViewSpec& spec : std::vector<ViewSpec>{{.id = 2, .hosts = 3},
                                                    {.id = 3, .hosts = 4},
                                                    {.id = 4, .hosts = 2, .connected = 1},
                                                    {.id = 6, .hosts = 4},
                                                    {.id = 7, .hosts = 1, .connected = 3}})
    answers.push_back({make_view(spec), road_address(spec.id)});
  order_rejoin_answers(answers);
  std::vector<std::string> order;
  for (const auto& answer : answers) order.push_back(answer.view.member.device_id);
  EXPECT_EQ(order, (std::vector<std::string>{device(4), device(7), device(6), device(3), device(2)}));
}

// Drives run_group_rejoin_steps through the scripted road() of the base fixture. The fixture's
// records, such as requests_, calls_ and joins_, add up over several rejoin() calls, so tests
// clear those they want to compare afresh.
class RejoinStepsTest : public RecoveryRoadFixture {
 public:
  Status<> rejoin(std::optional<std::string> device_id = std::nullopt) {
    GroupRejoinRequest request;
    request.context = context_;
    request.devices = devices_;
    request.invitations = invitations_;
    request.stop = stop_;
    request.device_id = std::move(device_id);
    auto remembered = remembered_room_for_rejoin(state());
    // EXPECT is used because ASSERT cannot return from a function with a result. The check below
    // keeps a failed lookup from being dereferenced.
    EXPECT_TRUE(remembered);
    if (remembered) request.remembered = *remembered;
    // The hook runs after the remembered group has been captured and before the steps start. A
    // change made here therefore looks like one that happened between the request and its
    // execution.
    if (before_) before_();
    return run_group_rejoin_steps(request, road());
  }
  // All passes are merged into one sorted list, so the outer vector has a single element. A device
  // asked in two passes would appear in it twice.
  std::vector<std::vector<std::string>> probed_by_pass() {
    // requests_ holds one entry per probe; a pass's probes run at once, so compare as sets.
    std::vector<std::string> all;
    for (const auto& [id, addresses] : requests_) all.push_back(id);
    std::sort(all.begin(), all.end());
    return {all};
  }
  // Looks at the first listing only, which is enough because these tests queue a single
  // invitation, "inv".
  bool invitation_cancelled() {
    auto listings = list_lan_invitations(*invitations_);
    return !listings.empty() && listings[0].phase == kInvitationCancelled;
  }
  // The peer count includes the hosting device itself: 1 means hosting alone, 2 means that another
  // member is there. The rejoin treats these two cases differently.
  void host_status(const std::string& invitation, std::size_t peers) {
    LanSyncStatus status;
    status.state = std::string(kLanStateHosting);
    status.invitation = invitation;
    for (std::size_t i = 0; i < peers; ++i) status.peers.push_back(PeerInfo{peer(20 + i), "Peer"});
    set_status(status);
  }
  std::function<void()> before_;
};

TEST_F(RejoinStepsTest, RunningInTheRememberedGroupNeedsNoRejoin) {
  ASSERT_TRUE(queue_pair_invitation(*invitations_, "inv", device(8), "Laptop", kInvitationIncoming, kInvitationPending));
  // worker_key(1) is the key of the remembered group. An invitation carrying it marks the running
  // session as that group, while worker_key(2) further down stands for a different one.
  const std::string own_room_invitation = format_lan_invitation(road_address(3, 45000), worker_key(1));
  LanSyncStatus connected;
  connected.state = std::string(kLanStateConnected);
  connected.invitation = own_room_invitation;
  set_status(connected);
  // Being connected to the group and hosting it with another member both count as already
  // rejoined. Success comes back without a probe, a road call or a change to the waiting
  // invitation.
  EXPECT_TRUE(rejoin());
  host_status(own_room_invitation, 2);
  EXPECT_TRUE(rejoin());
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(invitation_cancelled());

  // Another group, or one that cannot be told: refused, and the invitation left alone.
  host_status(format_lan_invitation(road_address(3, 45000), worker_key(2)), 1);
  EXPECT_EQ(rejoin().error(), kSyncAlreadyRunning);
  // Without an invitation the running session cannot be matched to a group, so it is refused like
  // a foreign one rather than replaced.
  connected.invitation.reset();
  set_status(connected);
  EXPECT_EQ(rejoin().error(), kSyncAlreadyRunning);
  EXPECT_FALSE(invitation_cancelled());
}

// Hosting the group alone: the hosts are looked for, and when none answers the hosted session is
// left running.
TEST_F(RejoinStepsTest, HostingAloneLooksForHostsAndKeepsItsSessionWhenNoneAnswers) {
  ASSERT_TRUE(queue_pair_invitation(*invitations_, "inv", device(8), "Laptop", kInvitationIncoming, kInvitationPending));
  host_status(format_lan_invitation(road_address(5, 45000), worker_key(1)), 1);
  // Device 2 answers but hosts nothing, and device 3 stays silent. There is then no host to join,
  // which is reported as unreachable although an answer came in.
  answer_as({.id = 2});
  EXPECT_EQ(rejoin().error(), kSyncRecoveryUnreachable);
  EXPECT_EQ(probed_by_pass(), (std::vector<std::vector<std::string>>{{device(2), device(3)}}));
  // No stop was issued, so the session hosted here goes on. The waiting invitation is cancelled
  // all the same, in contrast to the refusal for a session that is already running.
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(invitation_cancelled());
  // The answers were taken in explicitly, with the generation captured at the start.
  ASSERT_EQ(absorbed_.size(), 1u);
  EXPECT_EQ(absorbed_[0].generation, generation());
}

TEST_F(RejoinStepsTest, JoinsTheHostAtTheAddressItAnsweredFrom) {
  answer_as({.id = 3, .hosts = 2, .connected = 1});
  // Taken before the rejoin, because the accept step must be given the generation that was current
  // at the start, not one read later.
  const std::uint64_t captured = generation();
  EXPECT_TRUE(rejoin());
  // The connection to the host is made before the current session is stopped, so a host that
  // cannot be reached does not cost the running session.
  EXPECT_EQ(calls_, (std::vector<std::string>{"connect", "stop", "join", "accept"}));
  // The invitation names 192.168.7.3; the host answered from 192.168.5.3.
  EXPECT_EQ(connected_hosts_, (std::vector<std::string>{"192.168.5.3:45000"}));
  ASSERT_EQ(joins_.size(), 1u);
  EXPECT_EQ(joins_[0].invitation, format_lan_invitation(road_address(3, 45000), worker_key(1)));
  // The resume part tells the host which remembered member is coming back, by both device id and
  // peer id.
  ASSERT_TRUE(joins_[0].resume);
  EXPECT_EQ(joins_[0].resume->device_id, device(kRoadLocal));
  EXPECT_EQ(joins_[0].resume->local_peer, peer(kRoadLocal));
  EXPECT_EQ(accepts_, (std::vector<std::optional<std::uint64_t>>{captured}));
  EXPECT_EQ(worker_state(), "connected");
}

TEST_F(RejoinStepsTest, TriesTheNextHostWhenOneCannotBeReachedOrJoined) {
  answer_as({.id = 2, .hosts = 4});
  answer_as({.id = 3, .hosts = 2, .connected = 1});
  // Device 3 is tried first, despite its lower hosts value, because it has a connected member. Its
  // failed connection moves the rejoin on to device 2. Only one "stop" is expected, after the
  // connection that worked.
  connect_failures_["192.168.5.3:45000"] = "SYNC_RECOVERY_UNREACHABLE";
  EXPECT_TRUE(rejoin());
  EXPECT_EQ(connected_hosts_, (std::vector<std::string>{"192.168.5.3:45000", "192.168.5.2:45000"}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"connect", "connect", "stop", "join", "accept"}));

  // Every host failing: the last failure is the answer.
  calls_.clear();
  connected_hosts_.clear();
  // Puts the remembered group back to its starting point, since the successful rejoin above may
  // have changed it.
  write_document(road_document());
  join_failure_ = "SYNC_JOIN_REFUSED";
  // The connection failure for device 3 is still scripted, so that host fails first and device 2
  // then fails in its join. The join's code is returned because it came last, and no "accept"
  // follows.
  EXPECT_EQ(rejoin().error(), "SYNC_JOIN_REFUSED");
  EXPECT_EQ(calls_, (std::vector<std::string>{"connect", "connect", "stop", "join"}));
}

TEST_F(RejoinStepsTest, AnUntrustedAnswerIsSkippedAndAnyOtherRefusalEndsTheRejoin) {
  answer_as({.id = 2, .hosts = 4});
  answer_as({.id = 3, .hosts = 2});
  // Device 2 would be tried first with its hosts value of 4. Refused as untrusted, its answer
  // drops out, and device 3 is the one host contacted.
  absorb_refusals_[device(2)] = std::string(kSyncAutoConnectUntrusted);
  EXPECT_TRUE(rejoin());
  EXPECT_EQ(connected_hosts_, (std::vector<std::string>{"192.168.5.3:45000"}));

  calls_.clear();
  write_document(road_document());
  // A failed save is not a matter of one device's trust, so the whole rejoin stops before any
  // connection, even though device 3 would still be a usable host.
  absorb_refusals_[device(2)] = "SYNC_RECOVERY_SAVE_FAILED";
  EXPECT_EQ(rejoin().error(), "SYNC_RECOVERY_SAVE_FAILED");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RejoinStepsTest, ARequestedDeviceIsAskedAloneFirst) {
  // The requested device 3 answers without hosting. That leads to another pass, in which device 2
  // is asked and found to be the host.
  answer_as({.id = 3});
  answer_as({.id = 2, .hosts = 2});
  EXPECT_TRUE(rejoin(device(3)));
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0].first, device(3));
  EXPECT_EQ(requests_[1].first, device(2));
  EXPECT_EQ(connected_hosts_, (std::vector<std::string>{"192.168.5.2:45000"}));
}

TEST_F(RejoinStepsTest, ARequestedDeviceMustBelongToTheGroup) {
  // Device 3 is refused although the group remembers it, because what it currently announces
  // counts: first another group, then none. Device 12 is refused as long as it is neither
  // remembered nor discovered.
  discover(3, worker_group(2), 47100);
  EXPECT_EQ(rejoin(device(3)).error(), kSyncAuthFailed);
  discover(3, "", 47100);
  EXPECT_EQ(rejoin(device(3)).error(), kSyncAuthFailed);
  EXPECT_EQ(rejoin(device(12)).error(), kSyncAuthFailed);
  discover(12, worker_group(), 47100);
  answer_as({.id = 12, .hosts = 2});
  // Named in upper case, as a user may type it.
  std::string upper = device(12);
  // The lambda takes unsigned char because std::toupper is undefined for negative char values.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_TRUE(rejoin(upper));
  EXPECT_EQ(requests_.front().second, (std::vector<SyncPeerAddress>{SyncPeerAddress::v4({10, 0, 0, 12}, 47100)}));
}

// Up to three passes while answers teach new addresses; the passes end early at a host with members.
TEST_F(RejoinStepsTest, PassesEndAfterThreeOrAtAHostWithMembers) {
  std::uint16_t next_port = 47010;
  // Runs while an answer is taken in and replaces the address of device 2 with one not yet tried:
  // port 47010, then 47011, and so on. That makes the device eligible again for the next pass.
  auto learn_address = [this, &next_port] {
    PoisonLock lock(state().mutex);
    recovery::Document next = state().document;
    next.room->members[device(2)].addresses = {road_address(2, next_port++)};
    ASSERT_TRUE(save_group_recovery_state(state(), next));
  };
  answer_as({.id = 2});
  during_absorb_ = learn_address;
  EXPECT_EQ(rejoin().error(), kSyncRecoveryUnreachable);
  // With a new address learned each time, candidates would not run out, so the count of 3 can only
  // come from the limit on passes.
  EXPECT_EQ(std::count_if(requests_.begin(), requests_.end(), [](const auto& r) { return r.first == device(2); }), 3);

  requests_.clear();
  write_document(road_document());
  answer_as({.id = 3, .hosts = 2, .connected = 1});
  EXPECT_TRUE(rejoin());
  // Device 2 learns another new address here too, but device 3 already answered as a host with a
  // member, so no second pass asks it.
  EXPECT_EQ(std::count_if(requests_.begin(), requests_.end(), [](const auto& r) { return r.first == device(2); }), 1);
}

TEST_F(RejoinStepsTest, AChangedGroupOrAStopEndsTheRejoinAsExpired) {
  answer_as({.id = 3, .hosts = 2});
  // The generation moves on after the request captured the group, so the two no longer match. The
  // second attempt captures the new generation, which leaves the stop flag as its only reason to
  // end.
  before_ = [this] {
    PoisonLock lock(state().mutex);
    ++state().generation;
  };
  EXPECT_EQ(rejoin().error(), kSyncPairExpired);
  before_ = [this] { stop_->store(true); };
  EXPECT_EQ(rejoin().error(), kSyncPairExpired);
  EXPECT_TRUE(calls_.empty());

  // Forgotten while the join ran: the session joined is stopped again.
  before_ = nullptr;
  stop_->store(false);
  // Forgetting the group during the join means there is nothing left to accept. The calls end with
  // a second "stop" in place of "accept", so no session for a forgotten group stays up.
  during_join_ = [this] { (void)forget_remembered_group(state()); };
  EXPECT_EQ(rejoin().error(), kSyncPairExpired);
  EXPECT_EQ(calls_, (std::vector<std::string>{"connect", "stop", "join", "stop"}));
}

// The host's term cannot be adopted: the joined session is stopped and the refusal is the answer.
TEST_F(RejoinStepsTest, ARefusedAdoptionStopsTheJoinedSession) {
  answer_as({.id = 3, .hosts = 2});
  accept_failure_ = std::string(kSyncAutoConnectUntrusted);
  EXPECT_EQ(rejoin().error(), kSyncAutoConnectUntrusted);
  // The first "stop" ends the earlier session to make room for the join. The second ends the
  // session just joined, after its accept was refused.
  EXPECT_EQ(calls_, (std::vector<std::string>{"connect", "stop", "join", "accept", "stop"}));
  EXPECT_NE(worker_state(), "connected");
}

// The status passed in says this device is hosting with an invitation. The view must leave that
// out, along with term, following and connected count, and carry just the identity and the
// recovery port.
TEST_F(RejoinStepsTest, TheRequestViewShowsNoHostingOrFollowing) {
  LanSyncStatus status;
  status.state = std::string(kLanStateHosting);
  status.invitation = format_lan_invitation(road_address(5, 45000), worker_key(1));
  status.peers = {PeerInfo{peer(kRoadLocal), "Desk"}};
  auto view = local_rejoin_view(state(), status, kRoadRecoveryPort);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->member.device_id, device(kRoadLocal));
  EXPECT_EQ(view->port, kRoadRecoveryPort);
  EXPECT_FALSE(view->term || view->following || view->invitation || view->attached || view->enabled);
  EXPECT_EQ(view->connected_count, 0u);
  {
    // The block limits the lock to this write, so the mutex is free again when the view is built
    // from the same state.
    PoisonLock lock(state().mutex);
    state().storage_error = "SYNC_RECOVERY_LOAD_FAILED";
  }
  EXPECT_EQ(local_rejoin_view(state(), status, kRoadRecoveryPort).error(), kSyncRecoveryLoadFailed);
}

}  // namespace
}  // namespace tova::lan_sync
