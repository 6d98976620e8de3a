// Both sides of a pairing in one process over loopback: a device that hosts a room (the hub's own
// host, listening on 127.0.0.1) invites a second device whose pairing listener runs the responder;
// the users of both confirm the code; the invited device joins the room, and each trusts the other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lan_sync/codes.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/hub/host_start.h"
#include "lan_sync/hub/lan_address.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/pairing/host_context.h"
#include "lan_sync/pairing/initiator.h"
#include "lan_sync/pairing/invitation_commands.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/pairing/responder.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/session/stop.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "lan_sync/trust/link_store.h"
#include "storage/store.h"
#include "support/loopback.h"
#include "support/scratch.h"
#include "lan_sync/pairing/pairing_device.h"

namespace tova::lan_sync {
namespace {

using namespace std::chrono_literals;
using pairing_testing::PairingTestDevice;

const std::string kLoopbackHostDevice = "00112233445566778899aabbccddeeff";
const std::string kLoopbackInvitedDevice = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const std::string kLoopbackEntry = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";

// Waits, at most 20 s, until `condition` holds.
bool loopback_eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class PairingLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostStartSteps steps = default_host_start_steps();
    steps.bind_listener = [this]() -> Result<SyncListener> {
      std::uint16_t port = 0;
      const int fd = ::tova::testing::listen_on_loopback(port, 16);
      if (fd < 0) return err(std::string("SYNC_LISTEN_FAILED"));
      host_port_ = port;
      return SyncListener{fd, port};
    };
    // The invitation names a LAN address of the host; the invited device must reach it where the
    // pairing came from instead.
    steps.route_probe = [](const Ipv4Bytes&) -> std::optional<SyncPeerAddress> {
      return SyncPeerAddress::v4({192, 168, 77, 1}, 0);
    };
    HostStartRequest request;
    request.lan = host_.lan;
    request.storage = host_.storage;
    request.device_name = "Laptop";
    request.interval_seconds = 5;
    request.scope = initial_lan_sync_scope(default_selection_rule());
    auto hosting = start_sync_host(request, steps);
    ASSERT_TRUE(hosting) << hosting.error();
    ASSERT_TRUE(remember_recovery_room(*host_.lan->runtime->recovery, *hosting, /*force=*/true).ok());

    pairing_listener_ = ::tova::testing::listen_on_loopback(pairing_port_);
    ASSERT_GE(pairing_listener_, 0);
    // The invited device's pairing listener, for one connection.
    listener_thread_ = std::thread([this] {
      const int socket = ::accept4(pairing_listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (socket < 0) return;
      {
        PoisonLock lock(invited_.registry->mutex);
        invited_.registry->sockets["incoming"] = ::dup(socket);
      }
      run_incoming_pairing(IncomingPairing{"incoming", socket, *validate_peer_id(invited_.id), invited_.invitations,
                                           invited_.registry, invited_.context, invited_.stop});
    });
  }
  void TearDown() override {
    ::shutdown(pairing_listener_, SHUT_RDWR);
    if (listener_thread_.joinable()) listener_thread_.join();
    if (initiator_thread_.joinable()) initiator_thread_.join();
    ::close(pairing_listener_);
  }

  void invite() {
    ASSERT_TRUE(queue_pair_invitation(*host_.invitations, kLoopbackEntry, invited_.id, "Desk", kInvitationOutgoing,
                                      kInvitationSending)
                    .ok());
    OutgoingInvitation outgoing;
    outgoing.device_id = invited_.id;
    outgoing.addresses = {SyncPeerAddress::v4({127, 0, 0, 1}, pairing_port_)};
    outgoing.invitation_id = kLoopbackEntry;
    outgoing.local_device_id = *validate_peer_id(host_.id);
    outgoing.stop = host_.stop;
    outgoing.pairing_sockets = host_.registry;
    outgoing.invitations = host_.invitations;
    outgoing.context = host_.context;
    initiator_thread_ = std::thread([outgoing]() mutable { run_outgoing_invitation(std::move(outgoing)); });
  }
  // Both entries show the same code, waiting for their users.
  void both_pending() {
    ASSERT_TRUE(loopback_eventually([&] {
      auto hosted = host_.entry();
      auto incoming = invited_.entry();
      return hosted && incoming && hosted->phase == kInvitationPending && incoming->phase == kInvitationPending &&
             hosted->pairing_code && incoming->pairing_code;
    }));
    EXPECT_EQ(host_.entry()->pairing_code, invited_.entry()->pairing_code);
  }

  PairingTestDevice host_{kLoopbackHostDevice, "Laptop", kLoopbackEntry};
  PairingTestDevice invited_{kLoopbackInvitedDevice, "Desk", kLoopbackEntry};
  std::uint16_t host_port_ = 0;
  std::uint16_t pairing_port_ = 0;
  int pairing_listener_ = -1;
  std::thread listener_thread_;
  std::thread initiator_thread_;
};

TEST_F(PairingLoopbackTest, BothUsersConfirmAndTheInvitedDeviceJoinsTheHostsRoom) {
  invite();
  ASSERT_NO_FATAL_FAILURE(both_pending());
  ASSERT_TRUE(invited_.user_answers(true).ok());
  ASSERT_TRUE(host_.user_answers(true).ok());

  ASSERT_TRUE(loopback_eventually([&] {
    auto hosted = host_.entry();
    auto incoming = invited_.entry();
    return hosted && incoming && !is_active_invitation_phase(hosted->phase) &&
           !is_active_invitation_phase(incoming->phase);
  }));
  initiator_thread_.join();
  listener_thread_.join();
  const InvitationEntry hosted = *host_.entry();
  const InvitationEntry incoming = *invited_.entry();
  ASSERT_EQ(incoming.phase, kInvitationConnected) << incoming.error.value_or("");
  ASSERT_EQ(hosted.phase, kInvitationConnected) << hosted.error.value_or("");
  EXPECT_FALSE(hosted.error);
  EXPECT_FALSE(incoming.error);
  EXPECT_EQ(hosted.peer_id, incoming.peer_id);

  const LanSyncStatus member = lan_sync_status_snapshot(*invited_.lan->status);
  EXPECT_EQ(member.state, kLanStateConnected);
  EXPECT_EQ(member.local_peer_id, incoming.peer_id);
  // The join went to the address the pairing came from, on the room's port.
  ASSERT_TRUE(member.invitation);
  EXPECT_EQ(parse_lan_invitation(*member.invitation)->address, SyncPeerAddress::v4({127, 0, 0, 1}, host_port_));

  EXPECT_EQ(host_.trusted_on_disk(), (std::vector<trust::Peer>{{invited_.id, "Desk"}}));
  EXPECT_EQ(invited_.trusted_on_disk(), (std::vector<trust::Peer>{{host_.id, "Laptop"}}));
  auto host_link = device_link_secret(host_.config.path(), invited_.id);
  auto invited_link = device_link_secret(invited_.config.path(), host_.id);
  ASSERT_TRUE(host_link);
  EXPECT_EQ(host_link, invited_link);
  auto host_room = host_.remembered_room();
  auto invited_room = invited_.remembered_room();
  ASSERT_TRUE(host_room);
  ASSERT_TRUE(invited_room);
  EXPECT_EQ(host_room->secret, invited_room->secret);
  EXPECT_EQ(invited_room->local_peer, incoming.peer_id);
}

TEST_F(PairingLoopbackTest, WithoutTheHostsConfirmationNoGrantLeavesIt) {
  invite();
  ASSERT_NO_FATAL_FAILURE(both_pending());
  ASSERT_TRUE(invited_.user_answers(true).ok());
  // The invited side answers "accepted" from now on; the host keeps offering instead of granting.
  ASSERT_TRUE(loopback_eventually([&] { return invited_.entry()->phase == kInvitationAccepted; }));
  // Each offer stores its code again: two more offers mean the host read an "accepted" answer
  // and offered again instead of granting.
  for (int i = 0; i < 2; ++i) {
    {
      PoisonLock lock(invited_.invitations->mutex);
      invited_.invitations->entries.at(kLoopbackEntry).pairing_code.reset();
    }
    ASSERT_TRUE(loopback_eventually([&] { return invited_.entry()->pairing_code.has_value(); }));
  }
  EXPECT_EQ(host_.entry()->phase, kInvitationPending);
  EXPECT_EQ(invited_.entry()->phase, kInvitationAccepted);
  EXPECT_NE(lan_sync_status_snapshot(*invited_.lan->status).state, kLanStateConnected);

  // The host's user cancels: the invited device hears it and both entries end.
  set_invitation_phase(*host_.invitations, kLoopbackEntry, kInvitationCancelled, std::nullopt, std::nullopt);
  initiator_thread_.join();
  listener_thread_.join();
  EXPECT_EQ(host_.entry()->phase, kInvitationCancelled);
  EXPECT_EQ(invited_.entry()->phase, kInvitationCancelled);
  EXPECT_TRUE(host_.trusted_on_disk().empty());
  EXPECT_TRUE(invited_.trusted_on_disk().empty());
}

}  // namespace
}  // namespace tova::lan_sync
