#include "lan_sync/session/session_steps_twin.h"
#include "lan_sync/hub/rekey_handover.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/fs_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/discovery/identity_commands.h"
#include "lan_sync/discovery/listeners.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/hub/host_start.h"
#include "lan_sync/hub/member_request.h"
#include "lan_sync/hub/member_worker.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/status/rekey.h"
#include "lan_sync/hub/join_session.h"
#include "lan_sync/hub/rekey_follow.h"
#include "lan_sync/session/stop.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/hub/request_client.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "lan_sync/trust/link_store.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

using namespace std::chrono_literals;

TEST(RevocationDecision, OnlyAHostReKeysAndOnlyForADeviceOfItsGroup) {
  const struct {
    bool hosting, forgot_all, was_trusted, room_member;
    bool rekey;
  } rows[] = {
      // A member or an idle device only drops its own trust.
      {false, false, true, true, false},
      {false, true, true, true, false},
      {false, false, false, false, false},
      // A host re-keys for a device it trusted, one of its room, or when it forgot them all.
      {true, false, true, false, true},
      {true, false, false, true, true},
      {true, true, false, false, true},
      {true, false, true, true, true},
      // A device that was neither trusted nor in the room changes nothing.
      {true, false, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.hosting << row.forgot_all << row.was_trusted << row.room_member);
    EXPECT_EQ(revocation_needs_rekey({row.hosting, row.forgot_all, row.was_trusted, row.room_member}), row.rekey);
  }
}

const std::string kHandoverHostPeer = "10000000000000000000000000000001";
const std::string kHandoverKeptPeer = "20000000000000000000000000000002";
const std::string kHandoverOtherPeer = "30000000000000000000000000000003";

// The old room's port is taken over while a connection it accepted is still open: the hosted
// room's own listener must not hold the port against the hand-over.
TEST(HandoverListener, TakesTheOldRoomsPortWhileItsConnectionsAreStillOpen) {
  auto bound = bind_sync_listener();
  ASSERT_TRUE(bound) << bound.error();
  UniqueFd listener(bound->fd);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(bound->port);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  UniqueFd served(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(served.get(), 0);
  listener = UniqueFd();

  auto taken = bind_handover_listener(bound->port);
  ASSERT_TRUE(taken) << taken.error();
  // The port answers again through the hand-over's listener.
  UniqueFd next(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(next.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
}

TEST(HandoverAnswer, OnlyAKeptMembersRequestsGetItsSealedRoom) {
  RoomHandover handover;
  handover.host_peer_id = kHandoverHostPeer;
  handover.host_name = "Desk";
  handover.interval_seconds = 3;
  const SyncRekey sealed{"00112233445566778899aabbccddeeff", std::string(24, 'a'), "c2VhbGVk"};
  handover.members.push_back({kHandoverKeptPeer, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", sealed, "Laptop"});

  SyncChange change;
  change.key = kHandoverKeptPeer + ":note";
  for (const Request& kept : {Request{Request::Exchange{kHandoverKeptPeer, 4, 9, {change}, 10, std::nullopt}},
                              Request{Request::Heartbeat{kHandoverKeptPeer}}}) {
    const Response answer = handover_answer(handover, kept);
    EXPECT_EQ(answer.error, std::nullopt);
    EXPECT_EQ(answer.rekey, sealed);
    EXPECT_EQ(answer.peer_id, kHandoverKeptPeer);
    EXPECT_EQ(answer.coordinator_peer_id, kHandoverHostPeer);
    EXPECT_EQ(answer.interval_seconds, 3u);
    // Nothing of the old room is served any more.
    EXPECT_TRUE(answer.events.empty());
    EXPECT_TRUE(validate_join_reply(answer));
  }
  for (const Request& other : {Request{Request::Heartbeat{kHandoverOtherPeer}}, Request{Request::Join{"Tablet"}},
                               Request{Request::Heartbeat{kHandoverHostPeer}}}) {
    const Response answer = handover_answer(handover, other);
    EXPECT_EQ(answer.error, std::string(kSyncSessionExpired));
    EXPECT_EQ(answer.rekey, std::nullopt);
  }
  EXPECT_EQ(handover_window(3), 24s);
  EXPECT_EQ(handover_window(10), 45s);
}

// --- Three devices over loopback: A hosts, B and D are members, A forgets D ---------------

constexpr std::uint8_t kRoomRoute[] = {10, 9, 8, 7};

// A listening socket on 127.0.0.1 at `port` (0: the system picks one).
Result<UniqueFd> loopback_listener(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), 16) != 0)
    return err(std::string(kSyncListenFailed));
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

SyncPeerAddress on_loopback(const SyncPeerAddress& address) { return SyncPeerAddress::v4({127, 0, 0, 1}, address.port); }

// Requests of a member that wait while the gate is closed, so a test decides when the member
// reaches its host again.
struct MemberGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  void set(bool value) {
    {
      std::lock_guard lock(mutex);
      open = value;
    }
    changed.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] { return open; });
  }
};

// One device: its folder, record store, LAN state, trust store and remembered group.
struct RekeyDevice {
  RekeyDevice(std::string id, std::string name) : id(std::move(id)), name(std::move(name)) {
    auto opened = open_storage(dir.path() / "data");
    EXPECT_TRUE(opened);
    storage = std::make_shared<StorageState>(std::move(opened).value());
    lan = new_lan_sync_state(dir.path(), this->name, test_session_steps());
    trust = std::make_shared<DeviceTrustState>();
    trust->path = dir.path() / kDeviceIdentityFileName;
    trust->document = trust::Document{1, this->id, {}};
    EXPECT_TRUE(write_device_identity_file(trust->path, trust->document));
    set_current_trust_state(*lan->runtime, trust);
    EXPECT_TRUE(load_group_recovery_state(recovery(), dir.path(), this->id));
    context = std::make_shared<LanRuntimeContext>(LanRuntimeContext{lan, lan->runtime, storage, trust, 0});
  }
  ~RekeyDevice() { (void)stop_lan_session(*lan); }

  RecoveryState& recovery() { return *lan->runtime->recovery; }
  LanSyncStatus status() const { return lan_sync_status_snapshot(*lan->status); }
  void pair_with(const RekeyDevice& other, const DeviceLinkSecret& link) {
    ASSERT_TRUE(register_trusted_peer(*trust, other.id, other.name, trust->trust_generation));
    ASSERT_TRUE(remember_device_link(dir.path(), other.id, link));
  }
  std::optional<recovery::Room> remembered_room() {
    PoisonLock lock(recovery().mutex);
    return recovery().document.room;
  }
  std::shared_ptr<HostedLanSession> hosted() {
    PoisonLock lock(lan->session->mutex);
    return std::dynamic_pointer_cast<HostedLanSession>(lan->session->handle);
  }
  // The sender every request of this device goes through: to loopback, past the gate.
  std::function<HostRequestSender(const SyncPeerAddress&, const SyncKey&)> connect() {
    return [gate = gate](const SyncPeerAddress& address, const SyncKey& key) -> HostRequestSender {
      HostRequestSender send = network_host_sender(on_loopback(address), key);
      return [gate, send](const Request& request) {
        gate->pass();
        return send(request);
      };
    };
  }
  Result<LanSyncStatus> join(const std::string& invitation) {
    LanJoinInputs inputs;
    inputs.lan = lan;
    inputs.storage = storage;
    inputs.device_name = name;
    inputs.invitation = invitation;
    inputs.connect = connect();
    TOVA_TRY(LanSyncStatus joined, run_lan_join_session(inputs));
    TOVA_CHECK(remember_recovery_room(recovery(), joined, true));
    return joined;
  }

  testing::ScratchDir dir;
  std::string id;
  std::string name;
  std::shared_ptr<StorageState> storage;
  std::shared_ptr<LanSyncState> lan;
  std::shared_ptr<DeviceTrustState> trust;
  std::shared_ptr<LanRuntimeContext> context;
  std::shared_ptr<MemberGate> gate = std::make_shared<MemberGate>();
};

DeviceLinkSecret handover_link(std::uint8_t seed) {
  DeviceLinkSecret link{};
  for (std::size_t i = 0; i < link.size(); ++i) link[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return link;
}

template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

class RoomRekeyLive : public ::testing::Test {
 protected:
  void SetUp() override {
    host_steps_ = default_host_start_steps();
    host_steps_.bind_listener = []() -> Result<SyncListener> {
      TOVA_TRY(UniqueFd fd, loopback_listener(0));
      const std::uint16_t port = port_of(fd.get());
      return SyncListener{fd.release(), port};
    };
    host_steps_.route_probe = [](const Ipv4Bytes&) -> std::optional<SyncPeerAddress> {
      return SyncPeerAddress::v4({kRoomRoute[0], kRoomRoute[1], kRoomRoute[2], kRoomRoute[3]}, 0);
    };
    RekeySteps steps;
    steps.start_host = [this](const HostStartRequest& request) { return start_sync_host(request, host_steps_); };
    steps.bind_handover = loopback_listener;
    set_rekey_steps(steps);
    // The member follows into the new room over loopback like every other request.
    set_rekey_join([this](const LanJoinInputs& inputs) {
      LanJoinInputs through = inputs;
      for (RekeyDevice* device : {&b_, &d_})
        if (device->lan == inputs.lan) through.connect = device->connect();
      return run_lan_join_session(through);
    });

    a_.pair_with(b_, handover_link(1));
    a_.pair_with(d_, handover_link(2));
    b_.pair_with(a_, handover_link(1));
    d_.pair_with(a_, handover_link(2));

    HostStartRequest request;
    request.lan = a_.lan;
    request.storage = a_.storage;
    request.device_name = a_.name;
    request.interval_seconds = 3;
    request.scope = a_.status().scope;
    auto started = start_sync_host(request, host_steps_);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(remember_recovery_room(a_.recovery(), *started, true));
    old_invitation_ = *started->invitation;
    for (RekeyDevice* member : {&b_, &d_}) {
      auto joined = member->join(old_invitation_);
      ASSERT_TRUE(joined) << joined.error();
      // What the inviting host does once the pairing's member joined: its device is bound.
      auto room = lock_hub_room(*a_.hosted()->hosted().room);
      ASSERT_TRUE(room);
      ASSERT_TRUE(bind_member_device(**room, *validate_peer_id(member->id), *joined->local_peer_id));
    }
    runtime_ = std::make_unique<LanRuntime>();
    runtime_->context = a_.context;
    discovery_.runtime = std::move(runtime_);
  }

  void TearDown() override {
    for (RekeyDevice* device : {&b_, &d_, &a_}) device->gate->set(true);
    finish_rekey_follow();
    stop_room_handover();
    set_rekey_steps(std::nullopt);
    set_rekey_join({});
    set_trust_revocation_hook({});
  }

  HostStartSteps host_steps_;
  RekeyDevice a_{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1", "Desk"};
  RekeyDevice b_{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2", "Laptop"};
  RekeyDevice d_{"ddddddddddddddddddddddddddddddd4", "Tablet"};
  std::string old_invitation_;
  std::unique_ptr<LanRuntime> runtime_;
  DiscoveryState discovery_;
};

TEST_F(RoomRekeyLive, AForgottenMemberIsLockedOutWhileTheKeptOneFollows) {
  const std::string b_peer = *b_.status().local_peer_id;
  const std::string d_peer = *d_.status().local_peer_id;
  const std::string host_peer = *a_.status().local_peer_id;
  const LanInvitation old_room = *parse_lan_invitation(old_invitation_);
  const std::string old_room_id = *room_id_from_invitation(old_invitation_);
  const std::string old_secret = a_.remembered_room()->secret;

  // A member that forgets a device changes nothing for the group.
  revoke_device_trust(*b_.context, d_.id, true);
  EXPECT_EQ(b_.status().state, kLanStateConnected);
  EXPECT_EQ(b_.status().invitation, old_invitation_);
  EXPECT_EQ(a_.remembered_room()->secret, old_secret);

  // B has learnt of A and D from their views, as the members of a group do.
  {
    RecoveryState& recovery = b_.recovery();
    PoisonLock lock(recovery.mutex);
    recovery::Document next = recovery.document;
    next.room->members[a_.id] = Member{a_.id, host_peer, a_.name, {}};
    next.room->members[d_.id] = Member{d_.id, d_peer, d_.name, {}};
    ASSERT_TRUE(save_group_recovery_state(recovery, next));
  }

  // B waits at its gate while A forgets D.
  b_.gate->set(false);
  ASSERT_TRUE(forget_lan_device(discovery_, d_.id));

  const LanSyncStatus hosting = a_.status();
  ASSERT_EQ(hosting.state, kLanStateHosting);
  ASSERT_TRUE(hosting.invitation);
  const std::string new_invitation = *hosting.invitation;
  const LanInvitation new_room = *parse_lan_invitation(new_invitation);
  EXPECT_NE(new_room.key, old_room.key);
  EXPECT_EQ(hosting.local_peer_id, host_peer);
  EXPECT_EQ(hosting.interval_seconds, 3u);
  const recovery::Room rekeyed = *a_.remembered_room();
  EXPECT_EQ(rekeyed.secret, hex_encode_bytes(new_room.key));
  EXPECT_TRUE(rekeyed.members.contains(b_.id));
  EXPECT_FALSE(rekeyed.members.contains(d_.id));
  EXPECT_EQ(device_link_secret(a_.dir.path(), d_.id), std::nullopt);
  EXPECT_EQ(device_link_secret(a_.dir.path(), b_.id), handover_link(1));
  {
    auto room = lock_hub_room(*a_.hosted()->hosted().room);
    ASSERT_TRUE(room);
    EXPECT_EQ((*room)->remembered_members.at(b_.id), b_peer);
    EXPECT_FALSE((*room)->remembered_members.contains(d_.id));
  }

  // The old port hands over: D and any newcomer are told their session expired...
  const SyncPeerAddress old_port = on_loopback(old_room.address);
  for (const Request& request : {Request{Request::Heartbeat{d_peer}}, Request{Request::Join{"Tablet"}}}) {
    auto answer = send_sync_request(old_port, old_room.key, request);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->error, std::string(kSyncSessionExpired));
    EXPECT_EQ(answer->rekey, std::nullopt);
  }
  // ...the kept member gets the new room sealed for its device: D's link does not open it.
  auto handed = send_sync_request(old_port, old_room.key, Request{Request::Heartbeat{b_peer}});
  ASSERT_TRUE(handed) << handed.error();
  ASSERT_TRUE(handed->rekey);
  EXPECT_EQ(handed->rekey->device, a_.id);
  auto opened = open_room_rekey(handover_link(1), old_room_id, b_.id, *handed->rekey);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, new_invitation);
  EXPECT_FALSE(open_room_rekey(handover_link(2), old_room_id, d_.id, *handed->rekey));
  // The old key does not open the new room.
  auto locked_out = send_sync_request(on_loopback(new_room.address), old_room.key, Request{Request::Join{"Tablet"}});
  ASSERT_FALSE(locked_out);
  EXPECT_NE(locked_out.error().find(kSyncAuthFailed), std::string::npos) << locked_out.error();

  // B goes on: its next exchange meets the hand-over and it follows under its old peer id.
  b_.lan->local_change->raised.store(true);
  b_.gate->set(true);
  ASSERT_TRUE(eventually([&] {
    const LanSyncStatus s = b_.status();
    return s.state == kLanStateConnected && s.invitation == new_invitation;
  })) << b_.status().state << " " << b_.status().error.value_or("(no error)");
  finish_rekey_follow();
  EXPECT_EQ(b_.status().local_peer_id, b_peer);
  EXPECT_EQ(b_.status().error, std::nullopt);
  EXPECT_EQ(b_.remembered_room()->secret, rekeyed.secret);
  // B remembers the group as it is now: A and itself, D no more, so B's view does not pass D on.
  const recovery::Room followed = *b_.remembered_room();
  EXPECT_TRUE(followed.members.contains(a_.id));
  EXPECT_TRUE(followed.members.contains(b_.id));
  EXPECT_FALSE(followed.members.contains(d_.id));
  {
    auto room = lock_hub_room(*a_.hosted()->hosted().room);
    ASSERT_TRUE(room);
    EXPECT_TRUE((*room)->members.contains(b_peer));
    EXPECT_FALSE((*room)->members.contains(d_peer));
  }
  // Everyone kept has arrived: the old port closes.
  EXPECT_TRUE(eventually([] { return !room_handover_running(); }));
  EXPECT_FALSE(send_sync_request(old_port, old_room.key, Request{Request::Heartbeat{d_peer}}));
}

TEST_F(RoomRekeyLive, ForgettingEveryDeviceReKeysTheRoomForThisDeviceAlone) {
  const LanInvitation old_room = *parse_lan_invitation(old_invitation_);
  const std::string b_peer = *b_.status().local_peer_id;
  const auto forgotten_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(forget_lan_devices(discovery_));

  const LanSyncStatus hosting = a_.status();
  ASSERT_EQ(hosting.state, kLanStateHosting);
  const LanInvitation new_room = *parse_lan_invitation(*hosting.invitation);
  EXPECT_NE(new_room.key, old_room.key);
  const recovery::Room rekeyed = *a_.remembered_room();
  EXPECT_EQ(rekeyed.secret, hex_encode_bytes(new_room.key));
  EXPECT_EQ(rekeyed.members.size(), 1u);
  EXPECT_TRUE(rekeyed.members.contains(a_.id));
  EXPECT_TRUE(load_device_links(a_.dir.path()).empty());
  // Nobody is kept, yet the old port stays to tell the forgotten members that their session
  // expired: each ends there, saying so, within about one interval instead of waiting out its
  // expiry against a closed port. Then the port closes.
  for (RekeyDevice* member : {&b_, &d_}) {
    EXPECT_TRUE(eventually([&] {
      const LanSyncStatus s = member->status();
      return s.state == "disconnected" && s.error == std::string(kSyncSessionExpired);
    })) << member->name << ": " << member->status().state << " " << member->status().error.value_or("");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - forgotten_at, 2 * 3s);
  EXPECT_TRUE(eventually([] { return !room_handover_running(); }));
  EXPECT_FALSE(send_sync_request(on_loopback(old_room.address), old_room.key, Request{Request::Heartbeat{b_peer}}));
}

// The same room on a clock the test moves: a kept member that never comes back does not keep the
// old room's port open past the window.
class RoomRekeyWindow : public RoomRekeyLive {
 protected:
  void SetUp() override {
    set_clock(clock_);
    RoomRekeyLive::SetUp();
  }
  void TearDown() override {
    RoomRekeyLive::TearDown();
    // No session thread may read the clock while it is put back.
    for (RekeyDevice* device : {&b_, &d_, &a_}) (void)stop_lan_session(*device->lan);
    set_clock(nullptr);
  }
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
};

TEST_F(RoomRekeyWindow, TheOldRoomClosesOnceTheWindowHasPassed) {
  const LanInvitation old_room = *parse_lan_invitation(old_invitation_);
  const std::string b_peer = *b_.status().local_peer_id;
  b_.gate->set(false);
  ASSERT_TRUE(forget_lan_device(discovery_, d_.id));
  ASSERT_TRUE(room_handover_running());

  clock_->advance(handover_window(3) - 1s);
  auto handed = send_sync_request(on_loopback(old_room.address), old_room.key, Request{Request::Heartbeat{b_peer}});
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_TRUE(handed->rekey);
  EXPECT_TRUE(room_handover_running());

  clock_->advance(1s);
  EXPECT_TRUE(eventually([] { return !room_handover_running(); }));
  EXPECT_FALSE(send_sync_request(on_loopback(old_room.address), old_room.key, Request{Request::Heartbeat{b_peer}}));
}

}  // namespace
}  // namespace tova::lan_sync
