/*
 * Runs the asking side of the recovery exchange against a scripted server on loopback, which
 * greets, records one request and answers with whatever the test's reply function returns.
 * exchange_recovery_view is given one address and the derived recovery key and reports an error
 * code. request_recovery_view is given a list of addresses and the group key, and yields the first
 * good answer with its address, or nothing. Both meet the server because its default secret is
 * derived from the same test group key. The server works on the listener's threads, so the
 * recorded requests are shared under a mutex.
 */
#include "lan_sync/recovery/network/client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/os_random.h"
#include "lan_sync/codes.h"
#include "lan_sync/recovery/network/protocol.h"
#include "lan_sync/recovery/view_test_support.h"
#include "support/lan_loopback_listener.h"

namespace tova::lan_sync {
namespace {

using namespace recovery_testing;

// A recovery listener on 127.0.0.1 that greets under a chosen secret, reads one request and
// answers with what `reply` makes of it (nothing: it closes without a reply).
class ClientScriptedServer {
 public:
  using Reply = std::function<std::optional<ReceivedRecoveryMessage>(const ReceivedRecoveryMessage&)>;

  // Without a secret the server takes the recovery key of test group 1, the one an honest member
  // would use. Passing another makes the greeting itself wrong.
  explicit ClientScriptedServer(Reply reply, std::optional<SyncKey> secret = std::nullopt)
      : reply_(std::move(reply)),
        secret_(secret ? *secret : *derive_recovery_key(recovery_test_key(1))),
        listener_([this](int fd, int) { serve(fd); }) {}

  SyncPeerAddress address() const { return SyncPeerAddress::v4({127, 0, 0, 1}, listener_.port()); }
  int accepted() const { return listener_.accepted(); }
  // Returns a copy taken under the lock, since a listener thread may still be adding to the list.
  std::vector<Message> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Plays one connection in protocol order: greeting, request, response. Any failed step returns,
  // which ends the connection without an answer.
  void serve(int fd) {
    auto connection = open_group_recovery_connection(UniqueFd(fd), nullptr);
    if (!connection) return;
    // A fresh nonce for each connection gives each its own session keys, even though the secret
    // stays the same.
    SyncGreetingNonce nonce{};
    if (!fill_os_random(nonce)) return;
    const SyncConnectionKeys keys = *derive_sync_session_keys(secret_, nonce);
    if (!write_all_before_deadline(*connection, *build_server_greeting(keys))) return;
    // No request id is given to match, because the client chooses it; the response then has to
    // carry the same one.
    auto request = read_recovery_message(*connection, keys, FrameDirection::Request, std::nullopt);
    if (!request) return;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply is sent, so a test that has received its answer is sure to find
      // the request in the list.
      requests_.push_back(request->message);
    }
    auto answer = reply_(*request);
    if (answer)
      (void)write_recovery_message(*connection, keys, FrameDirection::Response, answer->request_id, answer->message);
  }

  Reply reply_;
  SyncKey secret_;
  std::mutex mutex_;
  std::vector<Message> requests_;
  testing::LoopbackListener listener_;  // last: its threads use the members above
};

// The device asking: this device in the test group.
View client_local_view() {
  // Starts from the shared member view and puts this device in as the member, so the server can
  // address its reply to kLocalDevice.
  View view = member_test_view();
  view.member = Member{kLocalDevice, kLocalPeer, "This one", {}};
  view.port = 41002;
  return view;
}

// The other device answering as the host, addressed back to the asking device.
ClientScriptedServer::Reply client_answer_with(std::function<void(Message&)> change = {}) {
  // Builds a correct answer first and then lets change spoil one part of it, so a refused case
  // differs from the accepted one only there.
  return [change](const ReceivedRecoveryMessage& request) -> std::optional<ReceivedRecoveryMessage> {
    Message reply{request.message.view.member.device_id, host_test_view()};
    if (change) change(reply);
    // Echoes the request's id, without which the client would report kSyncRequestMismatch.
    return ReceivedRecoveryMessage{request.request_id, std::move(reply)};
  };
}

// A loopback port with nothing listening: connecting to it is refused at once.
SyncPeerAddress client_refusing_address() {
  // The address leaves the port at 0, so the system picks a free one.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // bind does not write the chosen port back, so it is read here, before the socket is closed.
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return SyncPeerAddress::v4({127, 0, 0, 1}, ntohs(addr.sin_port));
}

SyncKey client_recovery_key() { return *derive_recovery_key(recovery_test_key(1)); }

TEST(RecoveryExchange, SendsThisViewToTheMemberAndReturnsItsAnswer) {
  ClientScriptedServer server(client_answer_with());
  auto view = exchange_recovery_view(server.address(), kOtherDevice, client_local_view(), nullptr, client_recovery_key());
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(*view, host_test_view());
  ASSERT_EQ(server.requests().size(), 1u);
  // Compares the whole message: the request is addressed to the member asked and carries this
  // device's view unchanged.
  EXPECT_EQ(server.requests()[0], (Message{kOtherDevice, client_local_view()}));
}

// Each case breaks a single expectation and names the exact error, so a refusal for some other
// reason also fails.
TEST(RecoveryExchange, RefusesAnswersThatAreNotTheMembersForThisDevice) {
  struct Case {
    const char* name;
    ClientScriptedServer::Reply reply;
    std::optional<SyncKey> secret;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"a greeting under another group's recovery key", client_answer_with(), *derive_recovery_key(recovery_test_key(2)),
       kSyncAuthFailed},
      {"a greeting under the group key itself", client_answer_with(), SyncKey(recovery_test_key(1)), kSyncAuthFailed},
      {"addressed to another device", client_answer_with([](Message& m) { m.target = kThirdDevice; }), std::nullopt,
       kSyncAuthFailed},
      {"from another device", client_answer_with([](Message& m) {
         // Member and leader change together, so the view remains that of a host and is refused
         // for its sender, not as an invalid view.
         m.view.member = Member{kThirdDevice, kThirdPeer, "Third", {}};
         m.view.term->leader = kThirdDevice;
       }),
       std::nullopt, kSyncAuthFailed},
      {"about another group", client_answer_with([](Message& m) { m.view = member_test_view(2); }), std::nullopt,
       kSyncAuthFailed},
      {"its group in upper case", client_answer_with([](Message& m) {
         m.view = member_test_view();
         // The cast to unsigned char matters because toupper is undefined for negative values
         // other than EOF.
         for (char& c : m.view.group) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       std::nullopt, kSyncAuthFailed},
      {"a view that breaks a rule", client_answer_with([](Message& m) { m.view.interval = 4; }), std::nullopt,
       kSyncRecoveryInvalid},
      {"an answer to another request",
       [](const ReceivedRecoveryMessage& request) -> std::optional<ReceivedRecoveryMessage> {
         // Flipping one bit is certain to give a different id; target and view stay correct, so
         // only the id can be the cause.
         RequestId other = request.request_id;
         other[0] ^= 1;
         return ReceivedRecoveryMessage{other, Message{kLocalDevice, host_test_view()}};
       },
       std::nullopt, kSyncRequestMismatch},
  };
  for (const Case& c : cases) {
    ClientScriptedServer server(c.reply, c.secret);
    auto view = exchange_recovery_view(server.address(), kOtherDevice, client_local_view(), nullptr, client_recovery_key());
    // A view that was accepted shows up as "answered", so the failure message tells acceptance
    // apart from a wrong error code.
    EXPECT_EQ(view ? std::string("answered") : view.error(), std::string(c.error)) << c.name;
  }

  // A member that closes without a reply gives a failure too.
  ClientScriptedServer silent([](const ReceivedRecoveryMessage&) { return std::nullopt; });
  EXPECT_FALSE(exchange_recovery_view(silent.address(), kOtherDevice, client_local_view(), nullptr, client_recovery_key()));
}

// The two failures carry different codes: an address outside the local network is turned down as
// such, while a local one that refuses the connection is reported as unreachable.
TEST(RecoveryExchange, NeverDialsOutsideTheLocalNetworkAndReportsARefusedConnect) {
  auto public_address = exchange_recovery_view(SyncPeerAddress::v4({8, 8, 8, 8}, 41000), kOtherDevice, client_local_view(),
                                               nullptr, client_recovery_key());
  ASSERT_FALSE(public_address);
  EXPECT_EQ(public_address.error(), kSyncAddressNotLocal);
  auto refused = exchange_recovery_view(client_refusing_address(), kOtherDevice, client_local_view(), nullptr, client_recovery_key());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSyncRecoveryUnreachable);
}

TEST(RecoveryRequest, TriesTheFirstTwoAddressesOnly) {
  const std::vector<SyncPeerAddress> five = {
      SyncPeerAddress::v4({10, 0, 0, 1}, 1), SyncPeerAddress::v4({10, 0, 0, 2}, 2),
      SyncPeerAddress::v4({10, 0, 0, 3}, 3), SyncPeerAddress::v4({10, 0, 0, 4}, 4),
      SyncPeerAddress::v4({10, 0, 0, 5}, 5)};
  // Covers lists shorter than the limit too: 0 gives none, 1 gives one, and 2 to 5 give the first
  // two in order.
  for (std::size_t n = 0; n <= five.size(); ++n) {
    const auto tried = recovery_addresses_to_try(std::span(five).first(n));
    EXPECT_EQ(std::vector(tried.begin(), tried.end()),
              std::vector(five.begin(), five.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, 2))))
        << n;
  }
}

TEST(RecoveryRequest, TakesTheAnswerOfTheSecondAddressWhenTheFirstFails) {
  ClientScriptedServer server(client_answer_with());
  ClientScriptedServer wrong(client_answer_with([](Message& m) { m.target = kThirdDevice; }));
  // The first address fails in two ways, by refusing the connection and by giving an answer meant
  // for another device. Both must lead on to the second.
  for (const SyncPeerAddress& first : {client_refusing_address(), wrong.address()}) {
    const std::vector<SyncPeerAddress> addresses = {first, server.address()};
    auto answer = request_recovery_view(addresses, kOtherDevice, client_local_view(), nullptr, recovery_test_key(1));
    ASSERT_TRUE(answer) << format_sync_peer_address(first);
    EXPECT_EQ(answer->address, server.address());
    EXPECT_EQ(answer->view, host_test_view());
  }
  // One connection for each of the two passes.
  EXPECT_EQ(server.accepted(), 2);
}

TEST(RecoveryRequest, GivesNothingWithoutTryingAThirdAddressNorAfterTheStop) {
  ClientScriptedServer server(client_answer_with());
  // Only the third address would answer, so any result would show that the limit of two was
  // passed.
  const std::vector<SyncPeerAddress> three = {client_refusing_address(), client_refusing_address(), server.address()};
  EXPECT_FALSE(request_recovery_view(three, kOtherDevice, client_local_view(), nullptr, recovery_test_key(1)));
  EXPECT_FALSE(request_recovery_view({}, kOtherDevice, client_local_view(), nullptr, recovery_test_key(1)));
  // The flag is already set before the call, so not even the first address may be dialled.
  auto stop = std::make_shared<std::atomic<bool>>(true);
  const std::vector<SyncPeerAddress> reachable = {server.address()};
  EXPECT_FALSE(request_recovery_view(reachable, kOtherDevice, client_local_view(), stop, recovery_test_key(1)));
  // A member of another group's key cannot be asked either.
  EXPECT_FALSE(request_recovery_view(reachable, kOtherDevice, client_local_view(), nullptr, recovery_test_key(2)));
  // The single connection comes from the last request, which reaches the server and then fails on
  // the greeting. The third address, the empty list and the stopped request add none.
  EXPECT_EQ(server.accepted(), 1);
}

}  // namespace
}  // namespace tova::lan_sync
