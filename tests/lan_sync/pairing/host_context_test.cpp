/*
 * Checks how a hosting status becomes the context that an offer is built from, and how a joined
 * member is then bound to the invited device. The first test passes plain status values to
 * host_context_from_status. The binding tests use the fixture's hosted room, where the peer has to
 * be in the hub room before bind_invited_member accepts it. A successful bind shows in the room's
 * device_bindings, in the status peer list and as one event, while a refused one leaves the
 * bindings empty and the peers unchanged.
 */
#include "lan_sync/pairing/host_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan_sync/pairing/initiator_fixture.h"

namespace tova::lan_sync::initiator_testing {
namespace {

TEST(HostContextTest, TheContextComesFromAHostingStatusWithItsInvitation) {
  LanSyncStatus hosting;
  hosting.state = std::string(kLanStateHosting);
  hosting.device_name = "Desk";
  hosting.invitation = session_testing::session_test_invitation(3);
  hosting.peers = {{kHostPeerId, "Desk"}, {kJoinedPeer, "Tablet"}};
  hosting.scope.ocr = false;

  auto context = host_context_from_status(hosting);
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->room_id, *room_id_from_invitation(*hosting.invitation));
  EXPECT_EQ(context->invitation, *hosting.invitation);
  EXPECT_EQ(context->members, hosting.peers);
  EXPECT_EQ(offer_from_host_context(*context),
            (Offer{context->room_id, "Desk", hosting.scope, hosting.peers}));

  struct Case {
    const char* what;
    std::function<void(LanSyncStatus&)> change;
    std::string error;  // "" when a context comes back with an empty room id
  };
  const std::vector<Case> cases = {
      {"member", [](LanSyncStatus& s) { s.state = std::string(kLanStateConnected); }, "SYNC_PAIR_HOST_REQUIRED"},
      {"stopped", [](LanSyncStatus& s) { s.state = std::string(kLanStateStopped); }, "SYNC_PAIR_HOST_REQUIRED"},
      {"no invitation", [](LanSyncStatus& s) { s.invitation.reset(); }, "SYNC_NOT_RUNNING"},
      {"unreadable invitation", [](LanSyncStatus& s) { s.invitation = "not an invitation"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LanSyncStatus changed = hosting;
    c.change(changed);
    auto result = host_context_from_status(changed);
    // An unreadable invitation still yields a context, unlike an absent one, which fails with
    // SYNC_NOT_RUNNING. Callers must therefore be ready for an empty room_id in a successful
    // result.
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result->room_id, "");
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(InitiatorTest, BindingTheInvitedMemberPublishesTheRoomsMembers) {
  // This adds the member to the hub room only. The status still lists just the host, so the Tablet
  // entry expected below can only come from the bind.
  admit_member(kJoinedPeer);
  const std::size_t events_before = sent_events().size();
  ASSERT_TRUE(bind_invited_member(*lan_, kInvitedDevice, kJoinedPeer, room_id()).ok());
  {
    auto room = lock_hub_room(*room_);
    ASSERT_TRUE(room.ok());
    EXPECT_EQ((*room)->device_bindings.at(initiator_test_id(kInvitedDevice)), kJoinedPeer);
  }
  EXPECT_EQ(status().peers, (std::vector<PeerInfo>{{kHostPeerId, "Desk"}, {kJoinedPeer, "Tablet"}}));
  const auto events = sent_events();
  ASSERT_EQ(events.size(), events_before + 1);
  EXPECT_EQ(events.back().target, "main");
}

TEST_F(InitiatorTest, BindingRefusesWhenTheHostedRoomIsNoLongerTheOneOffered) {
  admit_member(kJoinedPeer);
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string device;
    std::string peer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"malformed device id", nullptr, "xyz", kJoinedPeer, "SYNC_INVALID_PEER"},
      {"peer not in the room", nullptr, kInvitedDevice, std::string("50112233445566778899aabbccddeeff"), "SYNC_INVALID_PEER"},
      {"the host itself", nullptr, kInvitedDevice, kHostPeerId, "SYNC_INVALID_PEER"},
      {"no session",
       [this]() {
         PoisonLock lock(lan_->session->mutex);
         lan_->session->handle.reset();
       },
       kInvitedDevice, kJoinedPeer, "SYNC_NOT_RUNNING"},
      {"session stopping", [this]() { running_->set_stop_flag(); }, kInvitedDevice, kJoinedPeer,
       "SYNC_NOT_RUNNING"},
      {"member session",
       [this]() {
         PoisonLock lock(lan_->session->mutex);
         // A bare handle in the slot, not wrapped in a HostedLanSession, stands for a session that
         // is present but hosts no room.
         lan_->session->handle = std::make_shared<session_testing::FakeSessionHandle>();
       },
       kInvitedDevice, kJoinedPeer, "SYNC_PAIR_HOST_REQUIRED"},
      {"another room hosted now",
       [this]() {
         // Only the status invitation changes here. The hub room and its joined member stay, so
         // the refusal rests on the offered room id no longer matching.
         edit_status([](LanSyncStatus& s) { s.invitation = session_testing::session_test_invitation(8); });
       },
       kInvitedDevice, kJoinedPeer, "SYNC_PAIR_EXPIRED"},
      {"no invitation any more", [this]() { edit_status([](LanSyncStatus& s) { s.invitation.reset(); }); },
       kInvitedDevice, kJoinedPeer, "SYNC_PAIR_EXPIRED"},
  };
  // Read once before the loop, because room_id() dereferences the invitation that one case clears.
  // It stays valid since each round hosts invitation 7 again, as SetUp did.
  const std::string offered_room = room_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier cases empty the slot or stop the session, so each starts afresh. host_room makes a
    // new hub room holding no joined peer, hence admit_member must follow it.
    host_room(session_testing::session_test_invitation(7));
    admit_member(kJoinedPeer);
    if (c.change) c.change();
    const auto peers_before = status().peers;
    auto bound = bind_invited_member(*lan_, c.device, c.peer, offered_room);
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error(), c.error);
    // The fixture keeps its own pointer to the room, so the bindings can be inspected even after a
    // case has replaced the session handle.
    auto room = lock_hub_room(*room_);
    ASSERT_TRUE(room.ok());
    EXPECT_TRUE((*room)->device_bindings.empty());
    EXPECT_EQ(status().peers, peers_before);
  }
}

}  // namespace
}  // namespace tova::lan_sync::initiator_testing
