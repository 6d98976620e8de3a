// A hosting device for the inviting side of pairing: its LAN status hosting a room (with a hub
// room behind a hosted session in the slot), its trust store, an invitation table and socket
// registry, and a scripted invited device on 127.0.0.1 that runs the real key agreement and then
// answers each message the host sends as its script says.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/hub/host_start.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/model/pairing.h"
#include "lan_sync/pairing/handshake.h"
#include "lan_sync/pairing/initiator.h"
#include "lan_sync/pairing/invitation_commands.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/pairing/pairing_frames.h"
#include "lan_sync/session/session_fixture.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync::initiator_testing {

inline const std::string kHostDevice = "00112233445566778899aabbccddeeff";
inline const std::string kInvitedDevice = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
inline const std::string kHostPeerId = "10112233445566778899aabbccddeeff";
inline const std::string kJoinedPeer = "30112233445566778899aabbccddeeff";
inline const std::string kEntryId = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";

inline DeviceId initiator_test_id(const std::string& hex) { return *validate_peer_id(hex); }

// What the invited device saw of one conversation.
struct ResponderLog {
  std::vector<ClientMessage> received;
  std::string code;  // the comparison code it derived
  SyncKey link_secret{};
  std::optional<std::string> handshake_error;
  bool connected = false;
};

// The invited device's answer to each message; nullopt closes the connection without answering.
using ResponderScript = std::function<std::optional<ServerMessage>(const ClientMessage& message, std::size_t index)>;

// Accepts one connection, agrees on keys as the invited device and follows its script until the
// host cancels, the script closes or a read fails.
class ScriptedResponder {
 public:
  explicit ScriptedResponder(ResponderScript script, std::string own_device = kInvitedDevice)
      : script_(std::move(script)), own_(initiator_test_id(own_device)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedResponder() {
    finish();
    ::close(listener_);
  }
  SyncPeerAddress address() const { return SyncPeerAddress::v4({127, 0, 0, 1}, port_); }
  // Waits for the conversation to end (call it once the flow that drives it has ended).
  ResponderLog finish() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return log_;
  }

 private:
  void serve() {
    const int socket = ::accept(listener_, nullptr, nullptr);
    if (socket < 0) return;
    {
      std::lock_guard lock(mutex_);
      log_.connected = true;
    }
    auto connection = open_pairing_connection(UniqueFd(socket), nullptr);
    if (!connection) return;
    auto handshake = run_responder_handshake(*connection, own_);
    if (!handshake) {
      std::lock_guard lock(mutex_);
      log_.handshake_error = handshake.error();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      log_.code = handshake->keys.code;
      log_.link_secret = handshake->keys.link_secret;
    }
    PairingChannel channel{std::move(connection).value(), handshake->keys.session, RequestId{}};
    for (std::size_t index = 0;; ++index) {
      auto message = channel.read_request();
      if (!message) return;
      {
        std::lock_guard lock(mutex_);
        log_.received.push_back(*message);
      }
      if (std::holds_alternative<ClientMessage::Cancel>(message->message)) return;
      std::optional<ServerMessage> answer = script_(*message, index);
      if (!answer || !channel.answer(*answer)) return;
    }
  }

  ResponderScript script_;
  DeviceId own_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  ResponderLog log_;
};

inline ServerMessage waiting() { return ServerMessage{ServerMessage::Waiting{}}; }
inline ServerMessage accepted() { return ServerMessage{ServerMessage::Accepted{}}; }
inline ServerMessage declined() { return ServerMessage{ServerMessage::Declined{}}; }
inline ServerMessage failed(std::string code) { return ServerMessage{ServerMessage::Failed{std::move(code)}}; }
inline ServerMessage joined(std::string peer) { return ServerMessage{ServerMessage::Joined{std::move(peer)}}; }

inline bool is_offer(const ClientMessage& m) { return std::holds_alternative<ClientMessage::Offer>(m.message); }
inline bool is_grant(const ClientMessage& m) { return std::holds_alternative<ClientMessage::Grant>(m.message); }
inline bool is_cancel(const ClientMessage& m) { return std::holds_alternative<ClientMessage::Cancel>(m.message); }
inline std::size_t count_grants(const ResponderLog& log) {
  std::size_t grants = 0;
  for (const ClientMessage& m : log.received) grants += is_grant(m) ? 1 : 0;
  return grants;
}

class InitiatorTest : public session_testing::LanSessionTest {
 protected:
  void SetUp() override {
    LanSessionTest::SetUp();
    clock_ = &fix_clock();
    trust_ = std::make_shared<DeviceTrustState>();
    trust_->path = config_.path() / kDeviceIdentityFileName;
    trust_->document.id = kHostDevice;
    ASSERT_TRUE(write_device_identity_file(trust_->path, trust_->document).ok());
    set_current_trust_state(*lan_->runtime, trust_);
    context_ = std::make_shared<LanRuntimeContext>();
    context_->lan = lan_;
    context_->shared = lan_->runtime;
    context_->trust = trust_;
    table_ = std::make_shared<InvitationTable>();
    registry_ = std::make_shared<PairingSocketRegistry>();
    stop_ = std::make_shared<std::atomic<bool>>(false);
    host_room(session_testing::session_test_invitation(7));
  }

  // The status hosting the room of `invitation` with the host as its one member, and the hub
  // room behind a hosted session in the slot.
  void host_room(const std::string& invitation) {
    running_ = std::make_shared<session_testing::FakeSessionHandle>();
    HostSession hosted;
    hosted.room = std::make_shared<SharedHubRoom>();
    hosted.room->room = new_hub_room(kHostPeerId, "Desk", 5);
    room_ = hosted.room;
    {
      PoisonLock lock(lan_->session->mutex);
      lan_->session->handle = std::make_shared<HostedLanSession>(std::move(hosted), running_);
    }
    edit_status([&](LanSyncStatus& status) {
      status.state = std::string(kLanStateHosting);
      status.device_name = "Desk";
      status.local_peer_id = kHostPeerId;
      status.invitation = invitation;
      status.peers = {{kHostPeerId, "Desk"}};
    });
  }
  void edit_status(const std::function<void(LanSyncStatus&)>& change) {
    PoisonLock lock(lan_->status->mutex);
    change(lan_->status->status);
  }
  std::string room_id() { return *room_id_from_invitation(*status().invitation); }

  // The outgoing entry as start_outgoing_invitation queues it.
  void queue_entry() {
    ASSERT_TRUE(queue_pair_invitation(*table_, kEntryId, kInvitedDevice, "Tablet", kInvitationOutgoing,
                                      kInvitationSending)
                    .ok());
  }
  OutgoingInvitation invitation(std::vector<SyncPeerAddress> addresses) {
    OutgoingInvitation in;
    in.device_id = kInvitedDevice;
    in.addresses = std::move(addresses);
    in.invitation_id = kEntryId;
    in.local_device_id = initiator_test_id(kHostDevice);
    in.stop = stop_;
    in.pairing_sockets = registry_;
    in.invitations = table_;
    in.context = context_;
    in.pause = [this](std::chrono::milliseconds step) {
      pauses_.fetch_add(1);
      if (on_pause) on_pause(pauses_.load());
      clock_->advance(step);
    };
    return in;
  }
  // What the invitation command hands over for `device_id` (no address to try).
  OutgoingInvitationStart outgoing_start(std::string device_id, std::string name) {
    OutgoingInvitationStart start;
    start.lan = lan_;
    start.invitations = table_;
    start.pairing_sockets = registry_;
    start.context = context_;
    start.stop = stop_;
    start.device_id = initiator_test_id(kHostDevice);
    start.target = OutgoingInvitationTarget{std::move(device_id), std::move(name), {}};
    return start;
  }
  // Runs the flow against `responder` to its end.
  void run_flow(ScriptedResponder& responder) {
    queue_entry();
    run_outgoing_invitation(invitation({responder.address()}));
  }

  // The phase of the one entry, empty when there is none.
  std::string entry_phase() {
    PoisonLock lock(table_->mutex);
    return table_->entries.empty() ? std::string() : table_->entries.begin()->second.phase;
  }
  InvitationEntry entry() {
    PoisonLock lock(table_->mutex);
    return table_->entries.at(kEntryId);
  }
  // The host user's answer to the outgoing entry, as the command's table work makes it.
  Status<> host_answers(bool accept) {
    const InvitationEntry now = entry();
    return answer_pending_invitation(*table_, kEntryId, accept, now.revision, now.pairing_code.value_or(""),
                                     kInvitationOutgoing);
  }
  // The joined member in the hub room, as the invited device's join leaves it.
  void admit_member(const std::string& peer_id) {
    auto room = lock_hub_room(*room_);
    ASSERT_TRUE(room.ok());
    insert_room_member(**room, peer_id, "Tablet");
  }

  TestClock* clock_ = nullptr;
  std::shared_ptr<DeviceTrustState> trust_;
  std::shared_ptr<LanRuntimeContext> context_;
  std::shared_ptr<InvitationTable> table_;
  std::shared_ptr<PairingSocketRegistry> registry_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<session_testing::FakeSessionHandle> running_;
  std::shared_ptr<SharedHubRoom> room_;
  std::atomic<int> pauses_{0};
  std::function<void(int)> on_pause;
};

}  // namespace tova::lan_sync::initiator_testing
