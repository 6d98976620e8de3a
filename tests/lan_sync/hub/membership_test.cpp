#include "lan_sync/hub/membership.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/model/request.h"

namespace tova::lan_sync {
namespace hub_membership_test {

using namespace std::chrono_literals;

const std::string kHost(32, 'a');
const std::string kPeerB(32, 'b');
const std::string kPeerC(32, 'c');
const std::string kDeviceD(32, 'd');
const std::string kDeviceE(32, 'e');

DeviceIdentity device_bytes(char hex) {
  DeviceIdentity bytes{};
  const int nibble = hex >= 'a' ? hex - 'a' + 10 : hex - '0';
  bytes.fill(static_cast<std::uint8_t>(nibble * 16 + nibble));
  return bytes;
}

class HubMembership : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(clock_);
    room_ = new_hub_room(kHost, "desk", 5);
    room_.scope.images = true;
    room_.scope.paste = true;
    sync_host_member_scope(room_);
  }
  void TearDown() override { set_clock(nullptr); }

  void add_member(const std::string& peer, const std::string& name) {
    ++room_.join_count;
    insert_room_member(room_, peer, name);
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  HubRoom room_;
};

TEST_F(HubMembership, JoinAdmitsTheDeviceUnderAFreshPeerIdAtTheRoomsCursor) {
  room_.event_sequence = 7;
  auto first = hub_join_member(room_, "laptop");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->peer_id.size(), 32u);
  EXPECT_NE(first->peer_id, kHost);
  EXPECT_EQ(first->coordinator_peer_id, kHost);
  EXPECT_EQ(first->cursor, 7u);
  EXPECT_EQ(first->interval_seconds, 5u);
  EXPECT_TRUE(first->events.empty());
  EXPECT_EQ(first->peers, sorted_member_list(room_));
  ASSERT_TRUE(room_.members.contains(first->peer_id));
  const RoomMember& member = room_.members.at(first->peer_id);
  EXPECT_EQ(member.name, "laptop");
  EXPECT_EQ(member.cursor, 7u);
  EXPECT_EQ(member.join_number, 1u);

  auto second = hub_join_member(room_, "phone");
  ASSERT_TRUE(second);
  EXPECT_NE(second->peer_id, first->peer_id);
  EXPECT_EQ(room_.join_count, 2u);
  EXPECT_EQ(room_.members.size(), 3u);
  EXPECT_EQ(second->peers.size(), 3u);
}

TEST_F(HubMembership, JoinWithABadNameChangesNothing) {
  for (const std::string name : {std::string(), std::string("   "), std::string("a\x01z"), std::string(65, 'n')}) {
    auto answer = hub_join_member(room_, name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), kSyncInvalidDeviceName);
  }
  EXPECT_EQ(room_.join_count, 0u);
  EXPECT_EQ(room_.members.size(), 1u);
}

TEST_F(HubMembership, JoinExpiresIdleMembersBeforeAdmitting) {
  add_member(kPeerB, "old");
  clock_->advance(30s);
  ASSERT_TRUE(hub_join_member(room_, "new"));
  EXPECT_FALSE(room_.members.contains(kPeerB));
  EXPECT_TRUE(room_.members.contains(kHost));
}

TEST_F(HubMembership, HeartbeatKeepsAMemberAliveUntilTheExpiryWindowPasses) {
  add_member(kPeerB, "laptop");
  room_.members.at(kPeerB).cursor = 3;
  clock_->advance(29s);
  auto alive = hub_member_heartbeat(room_, kPeerB);
  ASSERT_TRUE(alive) << alive.error();
  EXPECT_EQ(alive->peer_id, kPeerB);
  EXPECT_EQ(alive->cursor, 3u);
  // The heartbeat refreshed it: another 29 s are fine, the full window is not.
  clock_->advance(29s);
  EXPECT_TRUE(hub_member_heartbeat(room_, kPeerB));
  clock_->advance(30s);
  auto expired = hub_member_heartbeat(room_, kPeerB);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), kSyncSessionExpired);
  EXPECT_FALSE(room_.members.contains(kPeerB));

  auto stranger = hub_member_heartbeat(room_, kPeerC);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), kSyncSessionExpired);
  // The host is never expired.
  clock_->advance(1h);
  EXPECT_TRUE(hub_member_heartbeat(room_, kHost));
}

TEST_F(HubMembership, ApprovedJoinNeedsTheOfferedSwitchesAndMembers) {
  add_member(kPeerB, "laptop");
  Request::JoinApproved offer{"phone", room_.scope, sorted_member_list(room_)};
  // The joiner's own sending rule may differ from the room's.
  offer.scope.selection.favorites = true;
  offer.scope.selection.marked_only = true;

  Request::JoinApproved switched = offer;
  switched.scope.images = false;
  Request::JoinApproved reordered = offer;
  std::swap(reordered.members.front(), reordered.members.back());
  Request::JoinApproved renamed = offer;
  renamed.members.back().name = "tablet";
  for (const auto& changed : {switched, reordered, renamed}) {
    auto refused = hub_join_approved(room_, changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kSyncPairOfferChanged);
  }
  EXPECT_EQ(room_.join_count, 1u);

  // Another member joined since the offer was made.
  Request::JoinApproved stale = offer;
  add_member(kPeerC, "tv");
  auto late = hub_join_approved(room_, stale);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kSyncPairOfferChanged);

  offer.members = sorted_member_list(room_);
  auto accepted = hub_join_approved(room_, offer);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(room_.members.contains(accepted->peer_id));
  EXPECT_EQ(room_.members.at(accepted->peer_id).name, "phone");
  EXPECT_EQ(room_.join_count, 3u);
}

TEST_F(HubMembership, ResumeBringsARememberedDeviceBackUnderItsPeerId) {
  room_.remembered_members[kDeviceD] = kPeerB;
  room_.event_sequence = 12;
  const std::string record = kPeerC + ":paste-1";
  Request::ResumeJoin resume{"laptop", kDeviceD, kPeerB, {KnownRecord{record, SyncRecordKind::PasteText}}};
  auto answer = hub_resume_member(room_, resume);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->peer_id, kPeerB);
  EXPECT_EQ(answer->cursor, 12u);
  EXPECT_EQ(room_.join_count, 1u);
  ASSERT_TRUE(room_.members.contains(kPeerB));
  EXPECT_EQ(room_.members.at(kPeerB).name, "laptop");
  EXPECT_TRUE(room_.members.at(kPeerB).known_records.contains(record));
  ASSERT_TRUE(room_.session_records.contains(record));
  EXPECT_EQ(room_.session_records.at(record), static_cast<std::uint8_t>(SyncRecordKind::PasteText));
  ASSERT_TRUE(room_.device_bindings.contains(device_bytes('d')));
  EXPECT_EQ(room_.device_bindings.at(device_bytes('d')), kPeerB);
}

TEST_F(HubMembership, ResumeRefusalsChangeNothing) {
  room_.remembered_members[kDeviceD] = kPeerB;
  room_.remembered_members[kDeviceE] = kHost;
  const std::string good_record = kPeerC + ":paste-1";
  struct Case {
    const char* what;
    Request::ResumeJoin request;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"bad name", {"", kDeviceD, kPeerB, {}}, kSyncInvalidDeviceName},
      {"bad device id", {"laptop", "d-1", kPeerB, {}}, kSyncInvalidPeer},
      {"bad peer id", {"laptop", kDeviceD, "b-1", {}}, kSyncInvalidPeer},
      {"the host's peer id", {"laptop", kDeviceE, kHost, {}}, kSyncAutoConnectUntrusted},
      {"another peer id", {"laptop", kDeviceD, kPeerC, {}}, kSyncAutoConnectUntrusted},
      {"a device not remembered", {"laptop", std::string(32, '1'), kPeerB, {}}, kSyncAutoConnectUntrusted},
      {"a transfer key", {"laptop", kDeviceD, kPeerB, {KnownRecord{kPeerC + ":transfer-x", SyncRecordKind::PasteText}}},
       kSyncRecoveryInvalid},
      {"a key without an origin", {"laptop", kDeviceD, kPeerB, {KnownRecord{"nobody:1", SyncRecordKind::Ocr}}},
       kSyncRecoveryInvalid},
      {"a key given twice",
       {"laptop", kDeviceD, kPeerB,
        {KnownRecord{good_record, SyncRecordKind::PasteText}, KnownRecord{good_record, SyncRecordKind::PasteText}}},
       kSyncRecoveryInvalid},
  };
  for (const auto& c : cases) {
    auto answer = hub_resume_member(room_, c.request);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.code) << c.what;
    EXPECT_EQ(room_.join_count, 0u) << c.what;
    EXPECT_EQ(room_.members.size(), 1u) << c.what;
    EXPECT_TRUE(room_.session_records.empty()) << c.what;
    EXPECT_TRUE(room_.device_bindings.empty()) << c.what;
  }

  // A known record whose kind differs from the one the room holds.
  record_session_record(room_, good_record, static_cast<std::uint8_t>(SyncRecordKind::Ocr));
  auto other_kind =
      hub_resume_member(room_, {"laptop", kDeviceD, kPeerB, {KnownRecord{good_record, SyncRecordKind::PasteText}}});
  ASSERT_FALSE(other_kind);
  EXPECT_EQ(other_kind.error(), kSyncRecoveryInvalid);
  EXPECT_FALSE(room_.members.contains(kPeerB));
}

TEST_F(HubMembership, ResumeIntoAFreshRoomIsUntrusted) {
  auto answer = hub_resume_member(room_, {"laptop", kDeviceD, kPeerB, {}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kSyncAutoConnectUntrusted);
}

TEST_F(HubMembership, ResumeWhoseBindingFailsKeepsTheAdmittedMember) {
  // The peer is still bound to another device.
  add_member(kPeerB, "laptop");
  ASSERT_TRUE(bind_member_device(room_, device_bytes('e'), kPeerB));
  room_.remembered_members[kDeviceD] = kPeerB;
  const std::string record = kPeerC + ":paste-1";
  auto answer =
      hub_resume_member(room_, {"laptop again", kDeviceD, kPeerB, {KnownRecord{record, SyncRecordKind::PasteText}}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kSyncInvalidPeer);
  ASSERT_TRUE(room_.members.contains(kPeerB));
  EXPECT_EQ(room_.members.at(kPeerB).name, "laptop again");
  EXPECT_FALSE(room_.members.at(kPeerB).known_records.contains(record));
  EXPECT_FALSE(room_.session_records.contains(record));
}

TEST_F(HubMembership, LeaveRemovesTheMemberAndItsDeviceAndAnswersTheSameTwice) {
  add_member(kPeerB, "laptop");
  ASSERT_TRUE(bind_member_device(room_, device_bytes('d'), kPeerB));
  room_.members.at(kPeerB).cursor = 9;
  auto first = hub_member_leave(room_, kPeerB);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->cursor, 0u);
  EXPECT_EQ(first->peer_id, kPeerB);
  EXPECT_EQ(first->peers, (std::vector<PeerInfo>{{kHost, "desk"}}));
  EXPECT_FALSE(room_.members.contains(kPeerB));
  EXPECT_TRUE(room_.device_bindings.empty());

  auto again = hub_member_leave(room_, kPeerB);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  auto host = hub_member_leave(room_, kHost);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), kSyncInvalidPeer);
  EXPECT_TRUE(room_.members.contains(kHost));
}

TEST_F(HubMembership, SendingRuleReplacesTheMembersRule) {
  add_member(kPeerB, "laptop");
  room_.members.at(kPeerB).cursor = 4;
  SelectionRule rule;
  rule.favorites = true;
  rule.marked_only = true;
  auto answer = hub_set_sending_rule(room_, {kPeerB, rule});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->cursor, 4u);
  EXPECT_EQ(room_.members.at(kPeerB).selection_rule, rule);
  EXPECT_EQ(answer->scope, scope_with_selection(room_.scope, rule));
  // The room's own switches are untouched.
  EXPECT_TRUE(room_.scope.images);
  EXPECT_TRUE(room_.scope.paste);

  SelectionRule broken;
  broken.group_keys = {"not a group key"};
  struct Case {
    Request::SetSendingRule request;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {{kHost, rule}, kSyncInvalidData},
      {{kPeerB, broken}, kSyncInvalidData},
      {{kPeerC, rule}, kSyncSessionExpired},
  };
  for (const auto& c : cases) {
    auto refused = hub_set_sending_rule(room_, c.request);
    ASSERT_FALSE(refused) << c.request.peer_id;
    EXPECT_EQ(refused.error(), c.code) << c.request.peer_id;
  }
  EXPECT_EQ(room_.members.at(kPeerB).selection_rule, rule);
  EXPECT_EQ(room_.members.at(kHost).selection_rule, room_.scope.selection);
}

}  // namespace hub_membership_test
}  // namespace tova::lan_sync
