/*
 * Runs the invited side of a pairing, run_incoming_pairing, on a thread of its own over a real
 * loopback TCP connection, while the test thread plays the inviting host. Messages go through an
 * encrypted PairingChannel that start() sets up after the handshake, and the flow's effects are
 * read from the device's invitation table, trust state and files. ResponderTwinHost takes the
 * place of the room that a granted pairing joins, so tests can make the join fail or change state
 * in the middle of it. Offers and grants need a successful start() first, and final results are
 * read after expect_flow_ended() has joined the flow's thread. Time comes from a test clock, so
 * expiry happens when a test advances it.
 */
#include "lan_sync/pairing/responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/model/request.h"
#include "lan_sync/pairing/handshake.h"
#include "lan_sync/pairing/invitation_commands.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/pairing/pairing_frames.h"
#include "lan_sync/pairing/pairing_sockets.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/session/stop.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "lan_sync/trust/link_store.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/loopback.h"
#include "support/scratch.h"
#include "lan_sync/pairing/pairing_device.h"

namespace tova::lan_sync {
namespace {

using pairing_testing::PairingTestDevice;
using std::chrono::seconds;

const std::string kResponderLocal = "00112233445566778899aabbccddeeff";
const std::string kResponderHost = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const std::string kResponderEntry = "0a0b0c0d0e0f00112233445566778899";
// The peer ids within the room differ from the device ids above, so an assertion that mixes up the
// two kinds of id cannot pass by accident.
const std::string kResponderHostPeer = "20112233445566778899aabbccddeeff";
const std::string kResponderMemberPeer = "30112233445566778899aabbccddeeff";
constexpr std::uint16_t kResponderHostPort = 40123;

// Dereferences the validation result directly, so it must be given a well-formed id.
DeviceId responder_id_bytes(const std::string& hex) { return *validate_peer_id(hex); }

// Fills the key with consecutive values that start at seed * 17, wrapping at 256. Seed 3 starts at
// 51 and seed 9 at 153, so these two keys differ at every position and stand for two different
// rooms.
GroupKey responder_group_key(std::uint8_t seed) {
  GroupKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 17 + i);
  return key;
}

// The host's invitation names an interface of its own; the join must go to the pairing peer.
std::string responder_grant_invitation(std::uint8_t seed = 3) {
  return format_lan_invitation(SyncPeerAddress::v4({192, 168, 1, 20}, kResponderHostPort), responder_group_key(seed));
}

Offer responder_offer(std::uint8_t seed = 3) {
  Offer offer;
  // The room id is derived from the invitation made with the same seed, so an offer and an
  // invitation agree exactly when their seeds do. Tests build a mismatch by giving the two
  // different seeds.
  offer.room_id = *room_id_from_invitation(responder_grant_invitation(seed));
  offer.name = "Laptop";
  offer.scope = initial_lan_sync_scope(default_selection_rule());
  offer.members = {{kResponderHostPeer, "Laptop"}};
  return offer;
}

// Two ends of one TCP connection on 127.0.0.1: {connecting end, accepted end}.
std::pair<int, int> responder_loopback_pair() {
  std::uint16_t port = 0;
  const int listener = ::tova::testing::listen_on_loopback(port);
  EXPECT_GE(listener, 0);
  const int connecting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // The kernel completes this connect from the listener's backlog, which is why one thread can
  // connect first and accept afterwards without blocking itself.
  EXPECT_EQ(::connect(connecting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  ::close(listener);
  // Both descriptors now belong to the caller; closing the listener does not affect the accepted
  // connection.
  return {connecting, accepted};
}

ServerMessage responder_waiting() { return ServerMessage{ServerMessage::Waiting{}}; }
ServerMessage responder_accepted() { return ServerMessage{ServerMessage::Accepted{}}; }
ServerMessage responder_failed_reply(std::string_view code) { return ServerMessage{ServerMessage::Failed{std::string(code)}}; }

// The room the join reaches: answers the join and the sending rule as a host does, remembers
// where it was reached and what it was asked.
class ResponderTwinHost {
 public:
  Result<Response> handle(const Request& request) {
    // The lock is held for the whole call, including on_join. That callback must therefore not
    // call kinds(), reached() or key(), which take the same non-recursive mutex and would
    // deadlock.
    std::lock_guard lock(mutex_);
    kinds_.emplace_back(sync_request_kind(request));
    // The request was recorded before this return, so kinds() also lists requests that the caller
    // saw fail in transport.
    if (transport_error) return err(*transport_error);
    Response answer;
    answer.peer_id = kResponderMemberPeer;
    answer.coordinator_peer_id = kResponderHostPeer;
    answer.cursor = 7;
    answer.interval_seconds = 5;
    answer.scope = initial_lan_sync_scope(default_selection_rule());
    answer.peers = {{kResponderHostPeer, "Laptop"}, {kResponderMemberPeer, "Desk"}};
    // A sending rule is echoed back as the room's selection, so the caller sees its own rule
    // confirmed; other requests get the default one.
    if (const auto* rule = std::get_if<Request::SetSendingRule>(&request.message)) answer.scope.selection = rule->selection;
    if (sync_request_kind(request) == "join_approved") {
      if (join_error) answer.error = *join_error;
      // Runs before the answer is returned, so the change it makes falls after the room accepted
      // the join but before the flow has learned of it.
      if (on_join) on_join();
    }
    return answer;
  }
  PairingJoinConnect connect() {
    // The outer function stands for opening the connection and notes the address and key; the
    // function it returns carries the requests. Both capture this object, so it must outlive the
    // flow's thread, which the fixture ensures by joining that thread in TearDown.
    return [this](const SyncPeerAddress& address, const SyncKey& key) {
      {
        std::lock_guard lock(mutex_);
        reached_ = address;
        key_ = key;
      }
      return [this](const Request& request) { return handle(request); };
    };
  }
  // The accessors return copies taken under the lock, since the flow's thread may be adding
  // requests at the same time.
  std::vector<std::string> kinds() {
    std::lock_guard lock(mutex_);
    return kinds_;
  }
  std::optional<SyncPeerAddress> reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }
  std::optional<SyncKey> key() {
    std::lock_guard lock(mutex_);
    return key_;
  }

  // The three settings below are written without the lock, so change them while no flow is
  // running, before start() or after expect_flow_ended().
  std::optional<std::string> transport_error;
  std::optional<std::string> join_error;
  std::function<void()> on_join;  // while the join's answer is on its way

 private:
  std::mutex mutex_;
  std::vector<std::string> kinds_;
  std::optional<SyncPeerAddress> reached_;
  std::optional<SyncKey> key_;
};

// The invited device with its runtime context, the flow on one end of a loopback connection and
// a scripted host on the other.
class PairingResponderTest : public ::testing::Test {
 public:
  void SetUp() override {
    set_clock(clock_);
    set_config_dir_override(device_.config.path());
    // A start above zero lets the pairing begin with a trust history; from 4, a first forget
    // records generation 5.
    device_.trust->trust_generation = 4;
  }
  void TearDown() override {
    // The host's end is closed before the join. A test that stopped at a failed assertion may
    // leave the flow waiting for the next message, and the closed connection is what ends that
    // wait.
    if (host_) host_.reset();
    if (responder_.joinable()) responder_.join();
    (void)stop_lan_session(*device_.lan);
    // The overrides are removed after the flow's thread has been joined, so it does not lose its
    // clock or config directory while still running.
    set_config_dir_override(std::nullopt);
    set_clock(nullptr);
  }

  // Starts the flow as the listener does (a duplicate of its socket registered) and runs the
  // host's handshake against it.
  void start(DeviceId accepted_as = responder_id_bytes(kResponderLocal)) {
    // Some tests call start() several times. The previous flow has to be ended and joined here,
    // because assigning to a std::thread that is still joinable terminates the process.
    host_.reset();
    if (responder_.joinable()) responder_.join();
    auto [host_end, invited_end] = responder_loopback_pair();
    {
      PoisonLock lock(device_.registry->mutex);
      // The duplicate refers to the same connection, so a shutdown through the registry also
      // reaches the flow blocked on its own descriptor. The flow keeps invited_end, and the two
      // descriptors are closed separately.
      device_.registry->sockets["conn"] = ::dup(invited_end);
    }
    IncomingPairing pairing{"conn", invited_end, accepted_as, device_.invitations, device_.registry, device_.context, device_.stop};
    PairingResponderOptions options{twin_.connect()};
    // The flow has to run on another thread: the handshake below needs both sides to take turns,
    // and this thread plays the host.
    responder_ = std::thread([pairing, options]() mutable { run_incoming_pairing(std::move(pairing), options); });
    auto connection = open_pairing_connection(UniqueFd(host_end), nullptr);
    ASSERT_TRUE(connection) << connection.error();
    const DeviceId host = responder_id_bytes(kResponderHost);
    auto handshake = run_initiator_handshake(*connection, std::span<const std::uint8_t, 16>(host), kResponderLocal,
                                             kResponderEntry);
    // A failed handshake is stored, not asserted, because one test expects it. Tests that go on to
    // send messages check this field first.
    handshake_error_ = handshake ? std::nullopt : std::optional(handshake.error());
    // On this return host_ stays empty, so offer() and grant() must not be called. The local
    // connection is destroyed, which closes the host's end and lets the flow finish.
    if (!handshake) return;
    // The host's own results of the key exchange are kept, to be compared with the code shown in
    // the invited device's entry and the link secret it stores.
    code_ = handshake->keys.code;
    link_secret_ = handshake->keys.link_secret;
    host_.emplace(PairingChannel{std::move(connection).value(), handshake->keys.session, RequestId{}});
  }

  // Started, offered once and accepted by the user: the next offer is answered "accepted".
  void reach_acceptance() {
    // Its assertions return from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    start();
    ASSERT_FALSE(handshake_error_) << *handshake_error_;
    // The first offer creates the entry, so the user can answer only after it. The answer is not
    // pushed to the host; it comes back as the reply to the next offer.
    ASSERT_EQ(*offer(), responder_waiting());
    ASSERT_TRUE(user_answers(true).ok());
    ASSERT_EQ(*offer(), responder_accepted());
  }

  // Sends one message and waits for its reply. An error result is how the tests observe that the
  // flow ended the connection without answering. Needs host_, hence a successful handshake.
  Result<ServerMessage> send(ClientMessage message) { return host_->exchange(message); }
  Result<ServerMessage> offer(const Offer& offer = responder_offer()) {
    return send(ClientMessage{ClientMessage::Offer{offer}});
  }
  Result<ServerMessage> grant(const Offer& offer = responder_offer(),
                              const std::string& invitation = responder_grant_invitation()) {
    return send(ClientMessage{ClientMessage::Grant{invitation, offer}});
  }
  // The flow ended: its thread is done, the socket closed, the registration gone.
  void expect_flow_ended() {
    // Joining first means that the flow's last writes are visible to the checks that follow. Call
    // this once per start(), since joining the same thread again throws.
    responder_.join();
    PoisonLock lock(device_.registry->mutex);
    EXPECT_TRUE(device_.registry->sockets.empty());
  }

  std::optional<InvitationEntry> entry() { return device_.entry(); }
  Status<> user_answers(bool accept) { return device_.user_answers(accept); }
  void forget(const std::string& device) {
    PoisonLock lock(device_.trust->mutex);
    // Records the forget under a new, higher generation. This lets a pairing tell a forget that
    // happened after it began from one that was already on record.
    device_.trust->forgotten_peer_generations[device] = ++device_.trust->trust_generation;
  }
  void set_state(std::string_view state) { device_.set_state(state); }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  PairingTestDevice device_{kResponderLocal, "Desk", kResponderEntry};
  ResponderTwinHost twin_;
  std::thread responder_;
  std::optional<PairingChannel> host_;
  std::optional<std::string> handshake_error_;
  std::string code_;
  SyncKey link_secret_{};
};

TEST_F(PairingResponderTest, BothConfirmTheHostIsJoinedTrustedAndRemembered) {
  start();
  ASSERT_FALSE(handshake_error_) << *handshake_error_;
  // Repeated offers wait while the user decides, with the code both sides derived.
  for (int i = 0; i < 3; ++i) {
    auto reply = offer();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, responder_waiting());
  }
  auto pending = entry();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->direction, kInvitationIncoming);
  EXPECT_EQ(pending->phase, kInvitationPending);
  EXPECT_EQ(pending->device_id, kResponderHost);
  EXPECT_EQ(pending->device_name, "Laptop");
  EXPECT_EQ(pending->pairing_code, code_);
  // Three identical offers leave the revision at 1: a repeat is not a change the user would have
  // to look at again.
  EXPECT_EQ(pending->revision, 1u);
  EXPECT_EQ(pending->members, responder_offer().members);

  ASSERT_TRUE(user_answers(true).ok());
  EXPECT_EQ(*offer(), responder_accepted());
  auto joined = grant();
  ASSERT_TRUE(joined) << joined.error();
  // The peer id reported to the host is the one the room assigned in its answer to the join, not
  // one of the device ids.
  EXPECT_EQ(*joined, (ServerMessage{ServerMessage::Joined{kResponderMemberPeer}}));
  expect_flow_ended();

  // The join went to where the pairing came from, on the invitation's port, with its key.
  EXPECT_EQ(twin_.reached(), SyncPeerAddress::v4({127, 0, 0, 1}, kResponderHostPort));
  EXPECT_EQ(twin_.key(), std::optional<SyncKey>(responder_group_key(3)));
  // The join has to be the first request; what follows it on the same connection, such as a
  // sending rule, is left open here.
  EXPECT_EQ(twin_.kinds().front(), "join_approved");
  auto done = entry();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->phase, kInvitationConnected);
  EXPECT_EQ(done->peer_id, kResponderMemberPeer);
  EXPECT_FALSE(done->error);
  EXPECT_EQ(lan_sync_status_snapshot(*device_.lan->status).state, kLanStateConnected);

  // Identity, link secret and recovery room are read back from the config directory, which shows
  // that they were saved and would survive a restart, not just held in memory.
  auto identity = read_device_identity_document(::tova::testing::read_file(device_.trust->path));
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->peers, (std::vector<trust::Peer>{{kResponderHost, "Laptop"}}));
  EXPECT_EQ(device_link_secret(device_.config.path(), kResponderHost), std::optional<DeviceLinkSecret>(link_secret_));
  auto remembered = read_group_recovery_document(::tova::testing::read_file(device_.config.path() / kRecoveryFileName),
                                                 kResponderLocal);
  ASSERT_TRUE(remembered) << remembered.error();
  ASSERT_TRUE(remembered->room);
  // The remembered secret is the group key from the invitation in hex, here the seed 3 key, and
  // the peer id next to it is the one this device received in the room.
  EXPECT_EQ(remembered->room->secret, hex_encode_bytes(responder_group_key(3)));
  EXPECT_EQ(remembered->room->local_peer, kResponderMemberPeer);
}

TEST_F(PairingResponderTest, AnOfferChangedAfterAcceptanceMustBeAcceptedAgain) {
  ASSERT_NO_FATAL_FAILURE(reach_acceptance());
  // What the user saw is kept from before the change, so that an answer given to the old offer can
  // be replayed against the new one.
  const std::uint64_t seen_revision = entry()->revision;
  const std::string seen_code = *entry()->pairing_code;

  Offer grown = responder_offer();
  // Room and name stay the same and one member is added, which is enough to make it a different
  // offer. The reply falls back from accepted to waiting, and the revision rises by one.
  grown.members.push_back({"40112233445566778899aabbccddeeff", "Tablet"});
  EXPECT_EQ(*offer(grown), responder_waiting());
  EXPECT_EQ(entry()->phase, kInvitationPending);
  EXPECT_EQ(entry()->revision, seen_revision + 1);
  EXPECT_EQ(entry()->members, grown.members);
  // The acceptance of what the user saw before no longer counts.
  EXPECT_EQ(answer_pending_invitation(*device_.invitations, kResponderEntry, true, seen_revision, seen_code).error(),
            kSyncPairOfferChanged);

  // A grant of the new offer before the user accepted it again ends the pairing unanswered.
  EXPECT_FALSE(grant(grown));
  expect_flow_ended();
  EXPECT_EQ(entry()->phase, kInvitationInterrupted);
  EXPECT_EQ(entry()->error, std::optional<std::string>(kSyncPairExpired));
  // No request reached the room, so the refusal came before the join.
  EXPECT_TRUE(twin_.kinds().empty());
}

TEST_F(PairingResponderTest, AnEntryWithoutDecisionExpiresAfterSixtySeconds) {
  start();
  ASSERT_FALSE(handshake_error_) << *handshake_error_;
  ASSERT_EQ(*offer(), responder_waiting());
  // The offer at 59 s is still answered with waiting and does not restart the period: one more
  // second makes 60 s since the entry was made, and the limit itself already counts as expired.
  clock_->advance(seconds(59));
  ASSERT_EQ(*offer(), responder_waiting());
  clock_->advance(seconds(1));
  EXPECT_EQ(*offer(), responder_failed_reply(kSyncPairExpired));
  expect_flow_ended();
  EXPECT_EQ(entry()->phase, kInvitationExpired);
  // An expired entry drops its code, so there is nothing left for the user to confirm.
  EXPECT_FALSE(entry()->pairing_code);
}

TEST_F(PairingResponderTest, TheHostsCancelEndsTheEntryAndADeclineIsAnswered) {
  start();
  ASSERT_FALSE(handshake_error_) << *handshake_error_;
  ASSERT_EQ(*offer(), responder_waiting());
  EXPECT_FALSE(send(ClientMessage{ClientMessage::Cancel{}})) << "a cancel gets no answer";
  expect_flow_ended();
  EXPECT_EQ(entry()->phase, kInvitationCancelled);
  EXPECT_FALSE(entry()->error);

  // The next flow uses the same entry id, so the finished entry has to go first. No lock is
  // needed, because the flow's thread has been joined.
  device_.invitations->entries.clear();
  start();
  ASSERT_FALSE(handshake_error_) << *handshake_error_;
  ASSERT_EQ(*offer(), responder_waiting());
  ASSERT_TRUE(user_answers(false).ok());
  // The flow ends right after this reply, so the host learns of the decline from the answer to its
  // offer.
  EXPECT_EQ(*offer(), (ServerMessage{ServerMessage::Declined{}}));
  expect_flow_ended();
  EXPECT_EQ(entry()->phase, kInvitationDeclined);

  // The user's own cancel of an incoming entry is answered as an expiry.
  device_.invitations->entries.clear();
  start();
  ASSERT_FALSE(handshake_error_) << *handshake_error_;
  ASSERT_EQ(*offer(), responder_waiting());
  set_invitation_phase(*device_.invitations, kResponderEntry, kInvitationCancelled, std::nullopt, std::nullopt);
  EXPECT_EQ(*offer(), responder_failed_reply(kSyncPairExpired));
  expect_flow_ended();
  EXPECT_EQ(entry()->phase, kInvitationCancelled);
}

TEST_F(PairingResponderTest, AGrantThatIsNotTheAcceptedOneEndsThePairingBeforeAnyJoin) {
  // Two rows look alike but fail at different checks. An invitation with seed 9 next to the
  // accepted seed 3 offer names a different room than that offer, which is an authentication
  // failure. With seed 9 in both, offer and invitation agree with each other but not with what the
  // user accepted, so the pairing counts as expired.
  struct Case {
    const char* name;
    bool offered;
    bool accept;
    // Runs after the last offer and directly before the grant, so no further offer can bring the
    // change to light; the grant has to be checked on its own.
    std::function<void(PairingResponderTest&)> before_grant;
    Offer offer;
    std::string invitation;
    std::optional<std::string> phase;  // none: no entry at all
    std::string_view error;
  } cases[] = {
      {"grant before any offer", false, false, nullptr, responder_offer(), responder_grant_invitation(),
       std::nullopt, kSyncAuthFailed},
      {"grant before acceptance", true, false, nullptr, responder_offer(), responder_grant_invitation(),
       std::string(kInvitationInterrupted), kSyncPairExpired},
      {"grant for another room", true, true, nullptr, responder_offer(), responder_grant_invitation(9),
       std::string(kInvitationInterrupted), kSyncAuthFailed},
      {"grant of another room's offer and invitation", true, true, nullptr, responder_offer(9),
       responder_grant_invitation(9), std::string(kInvitationInterrupted), kSyncPairExpired},
      {"grant while this device hosts", true, true,
       [](PairingResponderTest& t) { t.set_state(kLanStateHosting); }, responder_offer(),
       responder_grant_invitation(), std::string(kInvitationInterrupted), kSyncPairDeviceBusy},
      {"grant after the entry's sixty seconds", true, true,
       [](PairingResponderTest& t) { t.clock_->advance(seconds(60)); }, responder_offer(),
       responder_grant_invitation(), std::string(kInvitationInterrupted), kSyncPairExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_.invitations->entries.clear();
    // The hosting row leaves its state behind, and the row after it would otherwise be refused as
    // busy at its first offer.
    set_state(kLanStateStopped);
    start();
    ASSERT_FALSE(handshake_error_) << *handshake_error_;
    if (c.offered) ASSERT_EQ(*offer(), responder_waiting());
    if (c.accept) {
      ASSERT_TRUE(user_answers(true).ok());
      ASSERT_EQ(*offer(), responder_accepted());
    }
    if (c.before_grant) c.before_grant(*this);
    EXPECT_FALSE(grant(c.offer, c.invitation)) << "no answer to a refused grant";
    expect_flow_ended();
    auto after = entry();
    if (!c.phase) {
      EXPECT_FALSE(after);
    } else {
      ASSERT_TRUE(after);
      EXPECT_EQ(after->phase, *c.phase);
      if (!c.error.empty()) EXPECT_EQ(after->error, std::optional<std::string>(c.error));
    }
    EXPECT_TRUE(twin_.kinds().empty());
  }
}

TEST_F(PairingResponderTest, AForgetOrResetDuringThePairingEndsItButOneBeforeItDoesNot) {
  // Trust state is not reset between rows, and each forget or reset gets a higher generation than
  // the one before. The last two rows therefore also run with an older forget of the host and an
  // older reset on record, and still have to go on.
  struct Case {
    const char* name;
    std::function<void(PairingResponderTest&)> before_start;
    std::function<void(PairingResponderTest&)> while_deciding;
    bool goes_on;
  } cases[] = {
      {"host forgotten while deciding", nullptr, [](PairingResponderTest& t) { t.forget(kResponderHost); }, false},
      {"identity reset while deciding", nullptr,
       [](PairingResponderTest& t) {
         // The flow's thread is running at this point and shares the trust state, so the reset is
         // made under the mutex.
         PoisonLock lock(t.device_.trust->mutex);
         t.device_.trust->trust_reset_generation = ++t.device_.trust->trust_generation;
       },
       false},
      {"host forgotten before the pairing", [](PairingResponderTest& t) { t.forget(kResponderHost); }, nullptr, true},
      {"another device forgotten while deciding", nullptr,
       [](PairingResponderTest& t) { t.forget("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_.invitations->entries.clear();
    if (c.before_start) c.before_start(*this);
    start();
    ASSERT_FALSE(handshake_error_) << *handshake_error_;
    ASSERT_EQ(*offer(), responder_waiting());
    if (c.while_deciding) c.while_deciding(*this);
    auto reply = offer();
    if (c.goes_on) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, responder_waiting());
      // This pairing is still waiting for the user; without the cancel its thread would not end
      // and the join in expect_flow_ended() would hang.
      EXPECT_FALSE(send(ClientMessage{ClientMessage::Cancel{}}));
      expect_flow_ended();
    } else {
      EXPECT_FALSE(reply);
      expect_flow_ended();
      EXPECT_EQ(entry()->phase, kInvitationInterrupted);
      EXPECT_EQ(entry()->error, std::optional<std::string>(kSyncPairExpired));
    }
  }
}

TEST_F(PairingResponderTest, AFirstOfferIsRefusedWhileBusyInvalidOrAlreadyPending) {
  // Hosting: told so, and no entry is made.
  set_state(kLanStateHosting);
  start();
  ASSERT_FALSE(handshake_error_) << *handshake_error_;
  // A busy device gives the host a reason, while the invalid offer further down gets no reply at
  // all. Neither leaves an entry for the user to see.
  EXPECT_EQ(*offer(), responder_failed_reply(kSyncPairDeviceBusy));
  expect_flow_ended();
  EXPECT_FALSE(entry());

  // An invalid offer ends the flow without an answer or an entry.
  set_state(kLanStateStopped);
  start();
  ASSERT_FALSE(handshake_error_) << *handshake_error_;
  Offer bad = responder_offer();
  bad.room_id = "not a room";
  EXPECT_FALSE(offer(bad));
  expect_flow_ended();
  EXPECT_FALSE(entry());

  // The same host already has an active conversation here: the table's refusal is answered.
  ASSERT_TRUE(queue_pair_invitation(*device_.invitations, "ffffffffffffffffffffffffffffffff", kResponderHost, "Laptop",
                                    kInvitationIncoming, kInvitationPending)
                  .ok());
  start();
  ASSERT_FALSE(handshake_error_) << *handshake_error_;
  EXPECT_EQ(*offer(), responder_failed_reply(kSyncPairAlreadyPending));
  expect_flow_ended();
  // The conversation queued above has another id, so this shows that the refused offer did not add
  // a second entry beside it.
  EXPECT_FALSE(entry());
}

TEST_F(PairingResponderTest, AChangedDeviceIdEndsTheConnectionBeforeTheHandshake) {
  // The flow is told that the connection was accepted under a different id than the one the device
  // has now, while the host still addresses kResponderLocal. The host sees this as a failed
  // handshake.
  start(responder_id_bytes("ffeeddccbbaa99887766554433221100"));
  EXPECT_TRUE(handshake_error_);
  expect_flow_ended();
  // Looks at the whole table, not just at the expected id: a connection that ends this early must
  // not show up to the user in any form.
  EXPECT_TRUE(device_.invitations->entries.empty());
}

TEST_F(PairingResponderTest, AStopBreaksOffAWaitingPairing) {
  start();
  ASSERT_FALSE(handshake_error_) << *handshake_error_;
  ASSERT_EQ(*offer(), responder_waiting());
  // The flag is set before the shutdown. The shutdown wakes the flow from its blocked read, and by
  // then it has to find the stop already requested.
  device_.stop->store(true);
  shutdown_pairing_sockets(*device_.registry);
  expect_flow_ended();
  EXPECT_EQ(entry()->phase, kInvitationInterrupted);
  EXPECT_TRUE(entry()->error);
}

TEST_F(PairingResponderTest, AFailedJoinIsReportedToTheHostAndKeptInTheEntry) {
  struct Case {
    const char* name;
    std::optional<std::string> transport_error;
    std::optional<std::string> join_error;
    // The entry keeps the full text for this device's user, while the host gets the bare code. In
    // the first row the entry holds SYNC_JOIN_CONNECT_FAILED: SYNC_TIMEOUT and the reply carries
    // just the part before the colon.
    std::string entry_error;
    std::string_view code;
  } cases[] = {
      {"host unreachable", std::string(kSyncTimeout), std::nullopt, "SYNC_JOIN_CONNECT_FAILED: SYNC_TIMEOUT",
       "SYNC_JOIN_CONNECT_FAILED"},
      {"host refuses", std::nullopt, std::string(kSyncSessionExpired), std::string(kSyncSessionExpired),
       kSyncSessionExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_.invitations->entries.clear();
    // Both settings are assigned for each row, so the transport failure of the first does not
    // carry over and hide the refusal in the second.
    twin_.transport_error = c.transport_error;
    twin_.join_error = c.join_error;
    ASSERT_NO_FATAL_FAILURE(reach_acceptance());
    auto reply = grant();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, responder_failed_reply(c.code));
    expect_flow_ended();
    EXPECT_EQ(entry()->phase, kInvitationFailed);
    EXPECT_EQ(entry()->error, std::optional<std::string>(c.entry_error));
    // Trust comes after a successful join; a failed one must not leave the host among the trusted
    // peers.
    EXPECT_TRUE(device_.trust->document.peers.empty());
  }
}

TEST_F(PairingResponderTest, AJoinOvertakenByACancelOrAForgetIsLeftAgain) {
  struct Case {
    const char* name;
    std::function<void(PairingResponderTest&)> during_join;
    // The cancel sets a phase of its own on the entry, and that phase stays. The forget touches
    // only the trust state, so the flow itself has to end the entry, as failed. The host gets the
    // same expired reply in both rows.
    std::string_view phase;
  } cases[] = {
      {"every invitation cancelled", [](PairingResponderTest& t) { cancel_active_invitations(*t.device_.invitations); },
       kInvitationCancelled},
      {"host forgotten", [](PairingResponderTest& t) { t.forget(kResponderHost); }, kInvitationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_.invitations->entries.clear();
    // Runs on the flow's thread in the middle of the join, with the twin's mutex held, so it
    // changes the device's state and leaves the twin alone.
    twin_.on_join = [this, &c] { c.during_join(*this); };
    ASSERT_NO_FATAL_FAILURE(reach_acceptance());
    auto reply = grant();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, responder_failed_reply(kSyncPairExpired));
    expect_flow_ended();
    const auto kinds = twin_.kinds();
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "leave"), kinds.end()) << "the accepted join is undone";
    EXPECT_EQ(entry()->phase, c.phase);
    EXPECT_TRUE(device_.trust->document.peers.empty());
    // Leaving the room must also take back the local session; otherwise the device would appear
    // connected to a room it has left.
    EXPECT_NE(lan_sync_status_snapshot(*device_.lan->status).state, kLanStateConnected);
  }
}

TEST_F(PairingResponderTest, AFailedTrustStepStillEndsConnectedAndJoined) {
  // The identity file now points into a directory that does not exist, so saving the trusted peer
  // fails while the config directory itself stays usable.
  device_.trust->path = device_.config.path() / "missing" / kDeviceIdentityFileName;
  ASSERT_NO_FATAL_FAILURE(reach_acceptance());
  auto reply = grant();
  ASSERT_TRUE(reply) << reply.error();
  // By the time trust is saved the join has already happened, so it stands and the host is told
  // so. The problem is recorded in this device's entry, which is connected and carries an error at
  // the same time.
  EXPECT_EQ(*reply, (ServerMessage{ServerMessage::Joined{kResponderMemberPeer}}));
  expect_flow_ended();
  EXPECT_EQ(entry()->phase, kInvitationConnected);
  EXPECT_EQ(entry()->peer_id, kResponderMemberPeer);
  EXPECT_EQ(entry()->error, std::optional<std::string>(kSyncTrustSaveFailed));
  // Without saved trust no link secret is stored either, so the two do not get out of step.
  EXPECT_FALSE(device_link_secret(device_.config.path(), kResponderHost));
}

}  // namespace
}  // namespace tova::lan_sync
