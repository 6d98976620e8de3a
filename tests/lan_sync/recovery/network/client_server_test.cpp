// Two devices of one group in this process, each with its own LAN state, remembered group and
// recovery listener on 127.0.0.1: the client of one asks the server of the other, as the recovery
// worker does, and each absorbs what it heard.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "lan_sync/session/session_steps_twin.h"
#include "lan_sync/codes.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/recovery/absorb.h"
#include "lan_sync/recovery/network/client.h"
#include "lan_sync/recovery/network/server.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/recovery/view.h"
#include "lan_sync/recovery/view_test_support.h"
#include "lan_sync/status/lan_status.h"
#include "support/lan_loopback_listener.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

using namespace recovery_testing;

// One device: its configuration folder, LAN state with a loaded (empty) recovery file, a running
// session as its status reports it, and its recovery listener serving connections.
class RoundTripDevice {
 public:
  RoundTripDevice(std::string device_id, std::string peer_id, std::string name, std::string_view phase,
                  std::uint8_t key_seed)
      : device_id_(std::move(device_id)),
        lan_(new_lan_sync_state(scratch_.path(), name, test_session_steps())),
        context_(std::make_shared<LanRuntimeContext>()),
        listener_([this](int fd, int) { (void)serve_recovery_connection(*context_, stop_, UniqueFd(fd)); }) {
    EXPECT_TRUE(load_group_recovery_state(recovery(), scratch_.path(), device_id_));
    context_->lan = lan_;
    context_->shared = lan_->runtime;
    context_->recovery_port = listener_.port();
    LanSyncStatus status;
    status.state = std::string(phase);
    status.device_name = std::move(name);
    status.local_peer_id = std::move(peer_id);
    status.invitation =
        format_lan_invitation(SyncPeerAddress::v4({192, 168, 5, 1}, 40000), recovery_test_key(key_seed));
    status.interval_seconds = 5;
    status.peers = {PeerInfo{kLocalPeer, "Desk"}, PeerInfo{kOtherPeer, "Laptop"}};
    PoisonLock lock(lan_->runtime->status->mutex);
    lan_->runtime->status->status = std::move(status);
  }
  ~RoundTripDevice() { listener_.stop(); }

  RecoveryState& recovery() { return *lan_->runtime->recovery; }
  const recovery::Room& room() { return *recovery().document.room; }
  SyncPeerAddress address() const { return SyncPeerAddress::v4({127, 0, 0, 1}, listener_.port()); }
  View local_view() {
    auto view = build_local_recovery_view(*context_);
    EXPECT_TRUE(view) << view.error();
    return view ? *view : View{};
  }

 private:
  std::string device_id_;
  ::tova::testing::ScratchDir scratch_;
  std::shared_ptr<LanSyncState> lan_;
  std::shared_ptr<LanRuntimeContext> context_;
  SyncStopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  testing::LoopbackListener listener_;  // last: its threads use the members above
};

TEST(RecoveryRoundTrip, MembersLearnEachOthersViewsAndAddressesThroughTheExchange) {
  RoundTripDevice host(kLocalDevice, kLocalPeer, "Desk", kLanStateHosting, 1);
  RoundTripDevice member(kOtherDevice, kOtherPeer, "Laptop", kLanStateConnected, 1);

  // The member asks the host, knowing only where it listens.
  const View asked = member.local_view();
  EXPECT_TRUE(asked.attached);
  const std::vector<SyncPeerAddress> host_at = {host.address()};
  auto answer = request_recovery_view(host_at, kLocalDevice, asked, nullptr, recovery_test_key(1));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->address, host.address());
  EXPECT_EQ(answer->view.member.device_id, kLocalDevice);
  EXPECT_EQ(answer->view.term, (recovery::Term{1, kLocalDevice}));
  EXPECT_EQ(answer->view.connected_count, 1u);
  EXPECT_EQ(answer->view.group, asked.group);

  // The host absorbed the member at the address it connected from, with its recovery port.
  {
    PoisonLock lock(host.recovery().mutex);
    ASSERT_TRUE(host.room().members.contains(kOtherDevice));
    EXPECT_EQ(host.room().members.at(kOtherDevice).addresses,
              std::vector<SyncPeerAddress>{SyncPeerAddress::v4({127, 0, 0, 1}, member.address().port)});
    EXPECT_TRUE(host.recovery().peer_table.contains(kOtherDevice));
  }

  // The member absorbs the answer as the worker does; then the host can reach it in turn at the
  // address it learnt.
  ASSERT_TRUE(answer_group_recovery_request(member.recovery(), answer->view, answer->address, false, 0));
  std::vector<SyncPeerAddress> member_at;
  {
    PoisonLock lock(member.recovery().mutex);
    ASSERT_TRUE(member.room().members.contains(kLocalDevice));
    EXPECT_EQ(member.room().members.at(kLocalDevice).addresses, host_at);
    // The host's invitation now points where the host answered, its port and key kept.
    const auto& heard = member.recovery().peer_table.at(kLocalDevice);
    ASSERT_TRUE(heard.view);
    EXPECT_EQ(heard.view->invitation,
              format_lan_invitation(SyncPeerAddress::v4({127, 0, 0, 1}, 40000), recovery_test_key(1)));
  }
  {
    PoisonLock lock(host.recovery().mutex);
    member_at = host.room().members.at(kOtherDevice).addresses;
  }
  auto back = request_recovery_view(member_at, kOtherDevice, host.local_view(), nullptr, recovery_test_key(1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->address, member.address());
  EXPECT_TRUE(back->view.attached);
  EXPECT_EQ(back->view.term, std::nullopt);
  std::vector<std::string> listed;
  for (const Member& m : back->view.members) listed.push_back(m.device_id);
  EXPECT_EQ(listed, (std::vector<std::string>{kLocalDevice, kOtherDevice}));
}

TEST(RecoveryRoundTrip, ADeviceOfAnotherGroupLearnsNothingAndTeachesNothing) {
  RoundTripDevice host(kLocalDevice, kLocalPeer, "Desk", kLanStateHosting, 1);
  RoundTripDevice stranger(kOtherDevice, kOtherPeer, "Laptop", kLanStateConnected, 2);
  const std::vector<SyncPeerAddress> host_at = {host.address()};
  const View view = stranger.local_view();

  // Under its own group's key the greeting fails; naming the host's group with the wrong key too.
  EXPECT_FALSE(request_recovery_view(host_at, kLocalDevice, view, nullptr, recovery_test_key(2)));
  View claimed = view;
  claimed.group = host.local_view().group;
  EXPECT_FALSE(request_recovery_view(host_at, kLocalDevice, claimed, nullptr, recovery_test_key(2)));
  // A request to the wrong device id is closed without an answer as well.
  const View member = RoundTripDevice(kThirdDevice, kThirdPeer, "Third", kLanStateConnected, 1).local_view();
  EXPECT_FALSE(request_recovery_view(host_at, kOtherDevice, member, nullptr, recovery_test_key(1)));

  PoisonLock lock(host.recovery().mutex);
  EXPECT_TRUE(host.recovery().peer_table.empty());
  EXPECT_EQ(host.room().members.size(), 1u);
}

}  // namespace
}  // namespace tova::lan_sync
