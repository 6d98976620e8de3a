#include "lan_sync/session/session_steps_twin.h"
#include "lan_sync/hub/rekey_follow.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "lan_sync/codes.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/recovery/recovery_test_support.h"
#include "lan_sync/status/rekey.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "lan_sync/trust/link_store.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

using namespace recovery_testing;

const std::string kFollowHost = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";

DeviceLinkSecret follow_link(std::uint8_t seed) {
  DeviceLinkSecret link{};
  link.fill(seed);
  return link;
}

// A member in a scratch folder: it trusts the host, shares a link with it and remembers the
// room it is in; the join of the new room is a fake that records what it was asked.
class RekeyFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lan_ = new_lan_sync_state(scratch_.path(), "This one", test_session_steps());
    trust_ = std::make_shared<DeviceTrustState>();
    trust_->path = scratch_.path() / kDeviceIdentityFileName;
    trust_->document = trust::Document{1, kLocalDevice, {{kFollowHost, "Host"}}};
    ASSERT_TRUE(write_device_identity_file(trust_->path, trust_->document));
    set_current_trust_state(*lan_->runtime, trust_);
    ASSERT_TRUE(remember_device_link(scratch_.path(), kFollowHost, follow_link(1)));
    ASSERT_TRUE(write_group_recovery_file(scratch_.path() / kRecoveryFileName, recovery_test_document()));
    ASSERT_TRUE(load_group_recovery_state(recovery(), scratch_.path(), kLocalDevice));
    set_rekey_join([this](const LanJoinInputs& inputs) -> Result<LanSyncStatus> {
      std::lock_guard lock(mutex_);
      joins_.push_back(inputs);
      LanSyncStatus joined;
      joined.state = std::string(kLanStateConnected);
      joined.device_name = inputs.device_name;
      joined.local_peer_id = inputs.resume->local_peer;
      joined.invitation = inputs.invitation;
      joined.interval_seconds = 5;
      return joined;
    });
  }
  void TearDown() override {
    finish_rekey_follow();
    set_rekey_join({});
  }
  RecoveryState& recovery() { return *lan_->runtime->recovery; }
  recovery::Document document() {
    PoisonLock lock(recovery().mutex);
    return recovery().document;
  }
  RekeyFollowSession session() const { return RekeyFollowSession{lan_, nullptr, old_room_, kLocalPeer}; }
  // The hand-over's peers: the host and this member.
  static std::vector<PeerInfo> room_peers() { return {PeerInfo{kOtherPeer, "Host"}, PeerInfo{kLocalPeer, "This one"}}; }
  SyncRekey sealed_for(const std::string& member, std::uint8_t link = 1) const {
    auto sealed = seal_room_rekey(follow_link(link), old_room_, kFollowHost, member, new_invitation_);
    EXPECT_TRUE(sealed);
    return sealed ? *sealed : SyncRekey{};
  }

  testing::ScratchDir scratch_;
  std::shared_ptr<LanSyncState> lan_;
  std::shared_ptr<DeviceTrustState> trust_;
  const std::string old_room_ = room_id_from_key(recovery_test_key(1));
  const std::string new_invitation_ =
      format_lan_invitation(SyncPeerAddress::v4({192, 168, 5, 1}, 40001), recovery_test_key(2));
  std::mutex mutex_;
  std::vector<LanJoinInputs> joins_;
};

TEST_F(RekeyFollowTest, OpensRemembersAndJoinsTheNewRoomUnderTheOldPeerId) {
  ASSERT_TRUE(follow_room_rekey(session(), sealed_for(kLocalDevice), room_peers()));
  // Remembered before the session ends, so a failed join still knows the new key.
  const std::string secret = hex_encode_bytes(recovery_test_key(2));
  finish_rekey_follow();
  ASSERT_EQ(joins_.size(), 1u);
  const LanJoinInputs& join = joins_.front();
  EXPECT_EQ(join.invitation, new_invitation_);
  EXPECT_EQ(join.device_name, "This one");
  ASSERT_TRUE(join.resume);
  EXPECT_EQ(join.resume->secret, secret);
  EXPECT_EQ(join.resume->local_peer, kLocalPeer);
  EXPECT_EQ(join.resume->device_id, kLocalDevice);
  EXPECT_EQ(document().room->secret, secret);
  EXPECT_EQ(document().room->local_peer, kLocalPeer);
  EXPECT_FALSE(document().left);
}

TEST_F(RekeyFollowTest, AHandOverThatDoesNotOpenEndsWithItsCodeAndChangesNothing) {
  SyncRekey unknown_host = sealed_for(kLocalDevice);
  unknown_host.device = kOtherDevice;
  SyncRekey malformed_host = sealed_for(kLocalDevice);
  malformed_host.device = "host";
  const struct {
    const char* why;
    SyncRekey rekey;
    std::string_view code;
  } cases[] = {
      {"sealed for another device", sealed_for(kOtherDevice), kSyncAuthFailed},
      {"sealed under another link", sealed_for(kLocalDevice, 2), kSyncAuthFailed},
      {"from a device without a link", unknown_host, kSyncAuthFailed},
      {"a malformed host id", malformed_host, kSyncInvalidResponse},
  };
  const recovery::Document before = document();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto followed = follow_room_rekey(session(), c.rekey, room_peers());
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error(), c.code);
  }
  finish_rekey_follow();
  EXPECT_TRUE(joins_.empty());
  EXPECT_EQ(document(), before);

  // Without a trust store there is no link to open anything with.
  set_current_trust_state(*lan_->runtime, nullptr);
  auto no_trust = follow_room_rekey(session(), sealed_for(kLocalDevice), room_peers());
  ASSERT_FALSE(no_trust);
  EXPECT_EQ(no_trust.error(), kSyncStateUnavailable);
}

}  // namespace
}  // namespace tova::lan_sync
