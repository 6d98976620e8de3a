/*
 * Drives a hub room through free functions and then reads the result straight from the room's
 * fields. The fixture hands its tests a room that holds just the host, at a 5 second interval, and
 * installs a test clock, so idle time passes when a test advances it. Added members live in the
 * room's member map, and the calls for device binding, answers, expiry and session records work on
 * that same room. The last test leaves the fixture aside and takes a shared room through its lock,
 * before and after the mutex is marked poisoned.
 */
#include "lan_sync/hub/room.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "lan_sync/codes.h"

namespace tova::lan_sync {
namespace {

// The leading digits make byte order differ from join order: the host, in the room first, sorts
// last, and the Zero id sorts first.
const std::string kRoomHost = "f0000000000000000000000000000000";
const std::string kRoomPeerA = "a0000000000000000000000000000000";
const std::string kRoomPeerB = "b0000000000000000000000000000000";
const std::string kRoomPeerZero = "00000000000000000000000000000001";

DeviceIdentity room_device(std::uint8_t n) {
  DeviceIdentity d{};
  d.fill(n);
  return d;
}

class HubRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock goes in before the room is built, so a time stamp taken while building comes from
    // it.
    clock_ = std::make_shared<TestClock>();
    set_clock(clock_);
    room_ = new_hub_room(kRoomHost, "Host desk", 5);
  }
  void TearDown() override { set_clock(nullptr); }

  // Raises the join count before the insert, because the new member takes its join number from the
  // count and the insert leaves it alone: the first call gives 1, the second 2.
  void add_member(const std::string& peer, const std::string& name) {
    ++room_.join_count;
    insert_room_member(room_, peer, name);
  }

  std::shared_ptr<TestClock> clock_;
  HubRoom room_;
};

TEST_F(HubRoomTest, NewRoomHoldsOnlyTheHostWithTheDefaultRule) {
  const auto peers = sorted_member_list(room_);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0], (PeerInfo{kRoomHost, "Host desk"}));
  EXPECT_EQ(room_.event_sequence, 0u);
  EXPECT_EQ(room_.join_count, 0u);
  EXPECT_EQ(room_.interval_seconds, 5u);
  const RoomMember& host = room_.members.at(kRoomHost);
  EXPECT_EQ(host.selection_rule, default_selection_rule());
  EXPECT_EQ(host.cursor, 0u);
  EXPECT_FALSE(host.last_answer.has_value());
}

TEST_F(HubRoomTest, InsertedMemberStartsAtTheRoomsSequenceAndJoinCountAndReplacesAnOldRecordWhole) {
  // Scope and sequence are set before the join, since a member takes them over at that moment.
  room_.scope.images = true;
  room_.scope.selection.marked_only = true;
  room_.event_sequence = 42;
  add_member(kRoomPeerA, "Laptop");
  RoomMember& first = room_.members.at(kRoomPeerA);
  EXPECT_EQ(first.cursor, 42u);
  EXPECT_EQ(first.join_number, 1u);
  EXPECT_EQ(first.epoch, 1u);
  EXPECT_EQ(first.exchange_sequence, 0u);
  EXPECT_TRUE(first.effective_scope.images);
  // The member's scope carries the room's switches but the default rule, not the room's rule.
  EXPECT_EQ(first.effective_scope.selection, default_selection_rule());
  EXPECT_EQ(first.last_seen, clock_->monotonic());

  // These are fields that a merge with the old record would carry over; after the second join they
  // must be back at their start values.
  first.known_records.insert(kRoomPeerA + ":r1");
  first.exchange_sequence = 9;
  first.last_answer = LastAnswer{};
  room_.event_sequence = 50;
  add_member(kRoomPeerA, "Laptop 2");
  const RoomMember& again = room_.members.at(kRoomPeerA);
  EXPECT_EQ(again.name, "Laptop 2");
  EXPECT_TRUE(again.known_records.empty());
  EXPECT_FALSE(again.last_answer.has_value());
  EXPECT_EQ(again.exchange_sequence, 0u);
  EXPECT_EQ(again.cursor, 50u);
  EXPECT_EQ(again.join_number, 2u);
}

TEST_F(HubRoomTest, MemberListIsSortedByPeerIdBytes) {
  add_member(kRoomPeerB, "B");
  add_member(kRoomPeerZero, "Zero");
  add_member(kRoomPeerA, "A");
  const auto peers = sorted_member_list(room_);
  std::vector<std::string> ids;
  for (const auto& p : peers) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{kRoomPeerZero, kRoomPeerA, kRoomPeerB, kRoomHost}));
}

TEST_F(HubRoomTest, AnswerScopeIsTheRoomsForTheHostAndCarriesEachMembersOwnRule) {
  room_.scope.paste = true;
  room_.scope.selection.favorites = true;
  add_member(kRoomPeerA, "A");
  // Changes selection_rule alone and leaves effective_scope at the default rule, so the notes flag
  // in the answer shows that the rule is read from selection_rule.
  room_.members.at(kRoomPeerA).selection_rule.notes = true;

  EXPECT_EQ(member_answer_scope(room_, kRoomHost), room_.scope);

  const SyncScope member = member_answer_scope(room_, kRoomPeerA);
  EXPECT_TRUE(member.paste);
  EXPECT_TRUE(member.selection.notes);
  EXPECT_FALSE(member.selection.favorites);

  // A peer outside the member map is no error here: it gets the room's switches with the default
  // rule.
  const SyncScope stranger = member_answer_scope(room_, kRoomPeerB);
  EXPECT_TRUE(stranger.paste);
  EXPECT_EQ(stranger.selection, default_selection_rule());
}

TEST_F(HubRoomTest, RoomAnswerNamesThePeerTheHostTheRoomViewAndNothingElse) {
  room_.interval_seconds = 10;
  add_member(kRoomPeerA, "A");
  SyncEvent event;
  event.sequence = 3;
  event.change.key = kRoomPeerA + ":x";
  // The cursor 17 is unrelated to the event's sequence 3: the answer passes on the cursor it is
  // given and does not derive it from the events.
  const Response answer = build_room_answer(room_, kRoomPeerA, 17, {event});
  EXPECT_EQ(answer.peer_id, kRoomPeerA);
  EXPECT_EQ(answer.coordinator_peer_id, kRoomHost);
  EXPECT_EQ(answer.cursor, 17u);
  EXPECT_EQ(answer.interval_seconds, 10u);
  EXPECT_EQ(answer.scope, member_answer_scope(room_, kRoomPeerA));
  EXPECT_EQ(answer.peers, sorted_member_list(room_));
  EXPECT_EQ(answer.events, std::vector<SyncEvent>{event});
  EXPECT_FALSE(answer.error.has_value());
  EXPECT_FALSE(answer.file_reply.has_value());
  EXPECT_FALSE(answer.live_cursor.has_value());
  EXPECT_TRUE(answer.live_texts.empty());
  EXPECT_FALSE(answer.rekey.has_value());
}

TEST_F(HubRoomTest, HostScopeFollowsTheRoomScope) {
  room_.scope.files = true;
  room_.scope.selection.pins = true;
  // The host's effective scope is a separate copy, so a direct write to the room's scope reaches
  // it through this call. Unlike a newly inserted member, the host takes the room's selection rule
  // as well.
  sync_host_member_scope(room_);
  EXPECT_EQ(room_.members.at(kRoomHost).effective_scope, room_.scope);
}

TEST_F(HubRoomTest, DeviceBindingRefusesTheHostStrangersAndASecondDeviceForOnePeer) {
  add_member(kRoomPeerA, "A");
  // The host is in the member map and is still refused, while peer B is refused because it has not
  // joined. Neither attempt may leave a binding behind.
  EXPECT_EQ(bind_member_device(room_, room_device(1), kRoomHost).error(), kSyncInvalidPeer);
  EXPECT_EQ(bind_member_device(room_, room_device(1), kRoomPeerB).error(), kSyncInvalidPeer);
  EXPECT_TRUE(room_.device_bindings.empty());

  ASSERT_TRUE(bind_member_device(room_, room_device(1), kRoomPeerA).ok());
  // The same binding again changes nothing.
  ASSERT_TRUE(bind_member_device(room_, room_device(1), kRoomPeerA).ok());
  // Bindings are keyed by device, so a second device for peer A would fit in the map; the refusal
  // is what keeps one device per peer.
  EXPECT_EQ(bind_member_device(room_, room_device(2), kRoomPeerA).error(), kSyncInvalidPeer);
  EXPECT_EQ(room_.device_bindings.size(), 1u);
  EXPECT_EQ(room_.device_bindings.at(room_device(1)), kRoomPeerA);
}

TEST_F(HubRoomTest, RebindingADeviceToANewPeerRemovesItsEarlierMember) {
  add_member(kRoomPeerA, "Old session");
  add_member(kRoomPeerB, "New session");
  ASSERT_TRUE(bind_member_device(room_, room_device(7), kRoomPeerA).ok());
  // Device 7 can stand for one peer at a time, so moving it to B drops A from the members. B has
  // to have joined first, or the bind would be refused.
  ASSERT_TRUE(bind_member_device(room_, room_device(7), kRoomPeerB).ok());
  EXPECT_FALSE(room_.members.contains(kRoomPeerA));
  EXPECT_TRUE(room_.members.contains(kRoomPeerB));
  EXPECT_TRUE(room_.members.contains(kRoomHost));
  EXPECT_EQ(room_.device_bindings.at(room_device(7)), kRoomPeerB);
}

TEST_F(HubRoomTest, IdleMembersExpireAfterThreeIntervalsAndFifteenSeconds) {
  struct Case {
    std::uint32_t interval;
    std::chrono::milliseconds idle;
    bool kept;
  };
  // The limit is 3 × interval + 15 s: 30 s for interval 5, 24 s for 3 and 45 s for 10. Reaching it
  // exactly already expires the member, so 29,999 ms is kept and 30 s is not.
  const std::vector<Case> cases = {
      {5, std::chrono::seconds(29), true},     {5, std::chrono::milliseconds(29'999), true},
      {5, std::chrono::seconds(30), false},    {3, std::chrono::seconds(23), true},
      {3, std::chrono::seconds(24), false},    {10, std::chrono::seconds(44), true},
      {10, std::chrono::seconds(45), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "interval " << c.interval << " idle " << c.idle.count() << " ms");
    // The clock runs on from case to case, so each case needs a new room and a member whose
    // last_seen is the current time.
    room_ = new_hub_room(kRoomHost, "Host", c.interval);
    add_member(kRoomPeerA, "A");
    clock_->advance_monotonic(c.idle);
    expire_idle_members(room_);
    EXPECT_EQ(room_.members.contains(kRoomPeerA), c.kept);
    EXPECT_TRUE(room_.members.contains(kRoomHost));
  }
}

TEST_F(HubRoomTest, ExpiryNeverRemovesTheHostNorAMemberSeenInTheFuture) {
  add_member(kRoomPeerA, "A");
  clock_->advance_monotonic(std::chrono::hours(10));
  // Here now minus last_seen is −5 s. It must count as not idle and must not wrap into a huge idle
  // time. The host, ten hours without contact, stays as well.
  room_.members.at(kRoomPeerA).last_seen = clock_->monotonic() + std::chrono::seconds(5);
  expire_idle_members(room_);
  EXPECT_TRUE(room_.members.contains(kRoomPeerA));
  EXPECT_TRUE(room_.members.contains(kRoomHost));
  EXPECT_EQ(room_.members.size(), 2u);
}

TEST_F(HubRoomTest, KnownSessionRecordKeysMustBeWellFormed) {
  const std::string peer = kRoomPeerA;
  struct Case {
    std::string key;
    bool accepted;
  };
  // A good key is 32 lower-case hex digits, a colon and a rest that is not empty, at most 1,024
  // bytes in all: 33 + 991 just fits. The rest may hold more colons, but no part between colons
  // may start with "transfer-" in these cases. Control characters are refused, including U+0085
  // (bytes c2 85), while U+00A0 (c2 a0) passes.
  const std::vector<Case> cases = {
      {peer + ":record-1", true},
      {peer + ":a:b", true},
      {peer + ":" + std::string(1024 - 33, 'x'), true},
      {peer + ":" + std::string(1024 - 32, 'x'), false},  // 1,025 bytes
      {peer + ":", false},
      {peer, false},
      {"record-1", false},
      {":record", false},
      {"A0000000000000000000000000000000:record", false},  // upper-case peer id
      {"a000000000000000000000000000000:record", false},    // 31 digits
      {"g0000000000000000000000000000000:record", false},
      {peer + ":transfer-7", false},
      {peer + ":x:transfer-7", false},
      {peer + ":tab\there", false},
      {peer + ":del\x7f", false},
      {peer + ":c1\xc2\x85", false},
      {peer + ":latin\xc2\xa0ok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // One pair against a room without session records: a refusal can then come from the key's form
    // alone, not from a repeat or a changed kind.
    const auto result = check_known_session_records(room_, {{c.key, 1}});
    if (c.accepted) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), kSyncRecoveryInvalid);
    }
  }
}

TEST_F(HubRoomTest, KnownSessionRecordsRefuseRepeatsAndKindChanges) {
  const std::string key = kRoomPeerA + ":r";
  // Both pairs agree on the kind, yet the repeat alone is enough to refuse the list.
  EXPECT_EQ(check_known_session_records(room_, {{key, 1}, {key, 1}}).error(), kSyncRecoveryInvalid);
  record_session_record(room_, key, 3);
  EXPECT_EQ(check_known_session_records(room_, {{key, 1}}).error(), kSyncRecoveryInvalid);
  EXPECT_TRUE(check_known_session_records(room_, {{key, 3}}).ok());
}

// A resume is never refused for how many records its device holds: what does not fit beside the
// records something still waits for counts as forgotten.
TEST_F(HubRoomTest, KnownSessionRecordsBeyondTheLimitAreForgottenNotRefused) {
  std::vector<std::pair<std::string, std::uint8_t>> pairs;
  // One pair more than the 10,000 records the room may hold, numbered 0 to 10000.
  for (int i = 0; i < 10'001; ++i) pairs.emplace_back(kRoomPeerA + ":" + std::to_string(i), 1);
  ASSERT_TRUE(check_known_session_records(room_, pairs).ok());
  // No member was added, so the first entry is the host, which serves as the holder.
  RoomMember& holder = room_.members.begin()->second;
  // Taking the pairs keeps the table within its limit, and forgot_through records that something
  // was dropped. The last pair, number 10000, must still be among the holder's known records.
  take_known_session_records(room_, holder, pairs);
  EXPECT_LE(room_.session_records.size(), 10'000u);
  EXPECT_TRUE(room_.forgot_through.has_value());
  EXPECT_TRUE(holder.known_records.contains(kRoomPeerA + ":10000"));

  // A key given twice, or with another kind than the room holds, is still refused.
  EXPECT_EQ(check_known_session_records(room_, {{kRoomPeerB + ":x", 1}, {kRoomPeerB + ":x", 1}}).error(),
            kSyncRecoveryInvalid);
  record_session_record(room_, kRoomPeerB + ":y", 1);
  EXPECT_EQ(check_known_session_records(room_, {{kRoomPeerB + ":y", 3}}).error(), kSyncRecoveryInvalid);
}

TEST_F(HubRoomTest, RecordingASessionRecordReturnsTheKindItReplaced) {
  EXPECT_EQ(record_session_record(room_, kRoomPeerA + ":r", 1), std::nullopt);
  // Recording overwrites a different kind and reports the old one, where
  // check_known_session_records would refuse the change. A caller that must not change kinds has
  // to check first.
  EXPECT_EQ(record_session_record(room_, kRoomPeerA + ":r", 3), std::optional<std::uint8_t>(1));
  EXPECT_EQ(room_.session_records.at(kRoomPeerA + ":r"), 3);
}

TEST_F(HubRoomTest, EachTableHashesWithItsOwnKey) {
  const SeededTextHash first;
  const SeededTextHash second;
  // One equal half would be tolerated; the hashes count as the same only when both k0 and k1
  // match.
  EXPECT_FALSE(first.k0 == second.k0 && first.k1 == second.k1);
  TextMap<int> table;
  table.emplace("alpha", 1);
  EXPECT_EQ(table.find(std::string_view("alpha"))->second, 1);
}

TEST(HubRoomLock, APoisonedRoomIsUnavailable) {
  SharedHubRoom shared;
  {
    auto guard = lock_hub_room(shared);
    ASSERT_TRUE(guard.ok());
    guard->get()->interval_seconds = 3;
  }
  EXPECT_EQ(shared.room.interval_seconds, 3u);
  // The first guard is gone with its block, so the refusal below comes from the poison mark and
  // not from a lock still held.
  shared.mutex.mark_poisoned();
  auto refused = lock_hub_room(shared);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kSyncStateUnavailable);
  // The refusal left the mutex free.
  EXPECT_TRUE(shared.mutex.try_lock());
  // Returns the lock that the probe above took, before the shared room is destroyed.
  shared.mutex.unlock();
}

}  // namespace
}  // namespace tova::lan_sync
