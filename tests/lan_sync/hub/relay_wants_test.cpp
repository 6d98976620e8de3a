// Records a member asks the host for that the host holds no copy of: the other members are asked
// for theirs, the first copy reaches every member, and a want nobody can serve ends as unavailable.
// And the other way: records deleted on the host that a member offers in another version.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "lan_sync/hub/ledger_requests.h"
#include "lan_sync/hub/room.h"

namespace tova::lan_sync {
namespace {

const std::string kHost = "f0000000000000000000000000000000";
const std::string kWanting = "a0000000000000000000000000000000";
const std::string kHolder = "b0000000000000000000000000000000";
const std::string kThird = "c0000000000000000000000000000000";
const std::string kKey = "d0000000000000000000000000000000:paste-x";

class RelayWantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<TestClock>();
    set_clock(clock_);
    room_ = new_hub_room(kHost, "Host desk", 3);
    for (const std::string& peer : {kWanting, kHolder, kThird}) {
      ++room_.join_count;
      insert_room_member(room_, peer, "Desk");
    }
  }
  void TearDown() override { set_clock(nullptr); }

  LedgerOfferAnswer want(const std::string& peer, std::vector<std::string> missing,
                         const std::set<std::string>& deleted_on_host = {}) {
    LedgerOfferAnswer answer;
    want_relayed(room_, peer, missing, answer, deleted_on_host);
    return answer;
  }
  bool asked_to_reconcile(const std::string& peer) const {
    return build_room_answer(room_, peer, 0, {}).reconcile;
  }
  static SyncChange whole_record() {
    SyncChange change;
    change.key = kKey;
    change.record_kind = SyncRecordKind::PasteText;
    change.created = true;
    change.timestamp = 1'700'000'000'000;
    change.text = "kept elsewhere";
    change.stamps = SyncStamps{};
    return change;
  }

  std::shared_ptr<TestClock> clock_;
  HubRoom room_;
};

TEST_F(RelayWantsTest, AWantIsAskedOfTheOtherMembersAndTheFirstCopyReachesIt) {
  const LedgerOfferAnswer first = want(kWanting, {kKey});
  EXPECT_EQ(first.queued, 1u);
  EXPECT_TRUE(first.unavailable.empty());
  EXPECT_TRUE(first.relay.empty()) << "the member that wants it is not asked for it";
  EXPECT_FALSE(asked_to_reconcile(kWanting));
  EXPECT_TRUE(asked_to_reconcile(kHolder));
  EXPECT_FALSE(asked_to_reconcile(kHost));

  EXPECT_EQ(want(kHolder, {}).relay, std::vector<std::string>{kKey});
  ASSERT_TRUE(hub_ledger_records(room_, kHolder, {whole_record()}, {}, nullptr));
  EXPECT_TRUE(room_.relay_wants.empty());
  EXPECT_FALSE(asked_to_reconcile(kThird));
  ASSERT_EQ(room_.events.size(), 1u);
  EXPECT_TRUE(room_.events.back().recipients.contains(kWanting));
  EXPECT_FALSE(room_.events.back().recipients.contains(kHolder));
}

TEST_F(RelayWantsTest, AWantEveryOtherMemberLacksIsUnavailableUntilAMemberJoinsWithACopy) {
  EXPECT_EQ(want(kWanting, {kKey}).queued, 1u);
  ASSERT_TRUE(hub_ledger_records(room_, kHolder, {}, {kKey}, nullptr));
  EXPECT_EQ(want(kThird, {}).relay, std::vector<std::string>{kKey}) << "the third member is still asked";
  EXPECT_TRUE(want(kHolder, {}).relay.empty()) << "a member that answered is not asked again";
  // Asked again before the last member answered: still on its way.
  EXPECT_EQ(want(kWanting, {kKey}).queued, 1u);
  ASSERT_TRUE(hub_ledger_records(room_, kThird, {}, {kKey}, nullptr));
  const LedgerOfferAnswer last = want(kWanting, {kKey});
  EXPECT_EQ(last.queued, 0u);
  EXPECT_EQ(last.unavailable, std::vector<std::string>{kKey});
  EXPECT_TRUE(room_.events.empty());
  for (const std::string& peer : {kWanting, kHolder, kThird}) EXPECT_FALSE(asked_to_reconcile(peer)) << peer;

  // A member that joins later is asked, and its copy reaches the member that gave up on it.
  const std::string later = "e0000000000000000000000000000000";
  ++room_.join_count;
  insert_room_member(room_, later, "Desk");
  EXPECT_TRUE(asked_to_reconcile(later));
  EXPECT_EQ(want(later, {}).relay, std::vector<std::string>{kKey});
  ASSERT_TRUE(hub_ledger_records(room_, later, {whole_record()}, {}, nullptr));
  EXPECT_TRUE(room_.relay_wants.empty());
  ASSERT_EQ(room_.events.size(), 1u);
  EXPECT_TRUE(room_.events.back().recipients.contains(kWanting));
}

// Members ask for a record the host deleted while holding it in other versions: when every member
// holding one asks, each is still asked for its own copy for the others, so none waits for good.
TEST_F(RelayWantsTest, WhenEveryMemberHoldingACopyWantsItEachStillSendsItsOwnForTheOthers) {
  EXPECT_TRUE(want(kWanting, {kKey}).relay.empty()) << "asked for its copy only when another waits too";
  const LedgerOfferAnswer second = want(kHolder, {kKey});
  EXPECT_EQ(second.queued, 1u);
  EXPECT_EQ(second.relay, std::vector<std::string>{kKey});
  ASSERT_TRUE(hub_ledger_records(room_, kThird, {}, {kKey}, nullptr));
  const LedgerOfferAnswer again = want(kWanting, {kKey});
  EXPECT_EQ(again.queued, 1u) << "the other asking member may hold a copy";
  EXPECT_EQ(again.relay, std::vector<std::string>{kKey});
  EXPECT_TRUE(asked_to_reconcile(kWanting));
  EXPECT_FALSE(asked_to_reconcile(kThird));

  ASSERT_TRUE(hub_ledger_records(room_, kHolder, {whole_record()}, {}, nullptr));
  ASSERT_EQ(room_.events.size(), 1u);
  EXPECT_TRUE(room_.events.back().recipients.contains(kWanting));
  // The sender's own want, asked for again, is answered by the other's copy.
  EXPECT_EQ(want(kHolder, {kKey}).queued, 1u);
  EXPECT_EQ(want(kWanting, {}).relay, std::vector<std::string>{kKey});
  ASSERT_TRUE(hub_ledger_records(room_, kWanting, {whole_record()}, {}, nullptr));
  ASSERT_EQ(room_.events.size(), 2u);
  EXPECT_TRUE(room_.events.back().recipients.contains(kHolder));
  EXPECT_TRUE(room_.relay_wants.empty());
}

// Of a record the host deleted, two members hold one version and ask for it, a third holds a later
// one: the first copy that comes (the other asker's, the same as its own) must not end the asks,
// or the later one never reaches them.
TEST_F(RelayWantsTest, OfARecordTheHostDeletedEveryMembersCopyIsAskedForNotOnlyTheFirst) {
  const std::set<std::string> deleted{kKey};
  EXPECT_EQ(want(kWanting, {kKey}, deleted).queued, 1u);
  EXPECT_EQ(want(kThird, {kKey}, deleted).relay, std::vector<std::string>{kKey});
  ASSERT_TRUE(hub_ledger_records(room_, kThird, {whole_record()}, {}, nullptr));
  ASSERT_EQ(room_.events.size(), 1u);
  EXPECT_TRUE(room_.events.back().recipients.contains(kWanting));

  EXPECT_EQ(want(kHolder, {}).relay, std::vector<std::string>{kKey}) << "the holder of the later copy is still asked";
  EXPECT_TRUE(asked_to_reconcile(kHolder));
  EXPECT_FALSE(asked_to_reconcile(kThird)) << "its copy came";
  ASSERT_TRUE(hub_ledger_records(room_, kHolder, {whole_record()}, {}, nullptr));
  ASSERT_EQ(room_.events.size(), 2u);
  EXPECT_TRUE(room_.events.back().recipients.contains(kWanting));
  EXPECT_TRUE(room_.events.back().recipients.contains(kThird));

  // The last member present says it holds none: every copy has come, the want ends.
  ASSERT_FALSE(room_.relay_wants.empty());
  ASSERT_TRUE(hub_ledger_records(room_, kWanting, {}, {kKey}, nullptr));
  EXPECT_TRUE(room_.relay_wants.empty());
}

TEST_F(RelayWantsTest, AMemberAloneWithTheHostGetsUnavailableAndAMemberThatLeftWaitsForNothing) {
  HubRoom alone = new_hub_room(kHost, "Host desk", 3);
  ++alone.join_count;
  insert_room_member(alone, kWanting, "Desk");
  LedgerOfferAnswer answer;
  want_relayed(alone, kWanting, {kKey}, answer);
  EXPECT_EQ(answer.unavailable, std::vector<std::string>{kKey});
  EXPECT_EQ(answer.queued, 0u);

  // The wanting member leaves: the holder is still asked, but the want now takes the place of a
  // new one when the room's wants are full.
  EXPECT_EQ(want(kWanting, {kKey}).queued, 1u);
  room_.members.erase(kWanting);
  EXPECT_EQ(want(kHolder, {}).relay, std::vector<std::string>{kKey});
  EXPECT_TRUE(room_.relay_wants.at(kKey).wanting.empty());
}

TEST_F(RelayWantsTest, WantsBeyondTheCapReplaceOnesNobodyWaitsForOrAreUnavailable) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i <= kMaxRelayWants; ++i) keys.push_back(kKey + std::to_string(i));
  const LedgerOfferAnswer answer = want(kWanting, keys);
  EXPECT_EQ(answer.queued, kMaxRelayWants);
  EXPECT_EQ(answer.unavailable, std::vector<std::string>{keys.back()});
  EXPECT_EQ(want(kHolder, {}).relay.size(), kMaxRelayAsks);

  // Once the wanting member left, its wants give way to another member's.
  room_.members.erase(kWanting);
  const LedgerOfferAnswer other = want(kThird, {keys.back()});
  EXPECT_EQ(other.queued, 1u);
  EXPECT_EQ(room_.relay_wants.size(), kMaxRelayWants);
  EXPECT_TRUE(room_.relay_wants.contains(keys.back()));
}

// A record deleted on the host that a member offers in another version is asked for in every
// offer until a whole record asked for in that version has come; a new version is asked for again.
TEST_F(RelayWantsTest, ARecordDeletedOnTheHostIsAskedForUntilItsWholeRecordHasCome) {
  EXPECT_TRUE(ask_deleted_offer(room_, kKey, "0123456789abcdef"));
  EXPECT_TRUE(ask_deleted_offer(room_, kKey, "0123456789abcdef")) << "nothing came (the send failed): asked again";
  ASSERT_TRUE(hub_ledger_records(room_, kHolder, {whole_record()}, {}, nullptr));
  EXPECT_FALSE(ask_deleted_offer(room_, kKey, "0123456789abcdef")) << "it came: what it brought decided";
  EXPECT_TRUE(ask_deleted_offer(room_, kKey, "fedcba9876543210"));
  EXPECT_TRUE(ask_deleted_offer(room_, "d0000000000000000000000000000000:paste-y", "0123456789abcdef"));
}

}  // namespace
}  // namespace tova::lan_sync
