/*
 * Runs the recovery server over loopback sockets and checks its answers, its silent refusals and
 * the state it leaves behind. The base fixture writes a remembered group to a scratch directory,
 * loads it into the runtime and gives the server a context that shares that runtime, so a test can
 * change the state directly and inspect it after the connection ends. Requests come from the real
 * client or from a hand-driven one that can send what the real one would not. Later tests follow
 * the remembered members into a hosted room and probe a sync host with a heartbeat.
 */
#include "lan_sync/session/session_steps_twin.h"
#include "lan_sync/recovery/network/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fs_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/discovery/identity_commands.h"
#include "lan_sync/discovery/listeners.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/hub/host_start.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/recovery/network/client.h"
#include "lan_sync/recovery/network/protocol.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/recovery/recovery_test_support.h"
#include "lan_sync/recovery/view_test_support.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/hub/request_client.h"
#include "lan_sync/hub/request_host.h"
#include "support/lan_loopback_listener.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

using namespace recovery_testing;
using testing::LoopbackListener;
using testing::loopback_pair;
using testing::peer_outcome;

// The port the server must announce in its own view. Nothing in these tests listens on it, since
// the connections use the ports of the loopback listeners.
constexpr std::uint16_t kServerRecoveryPort = 41'000;
const SyncPeerAddress kLoopbackRecoveryAt = SyncPeerAddress::v4({127, 0, 0, 1}, 41'001);

// Reports a failure with EXPECT because ASSERT needs a function that returns void.
SyncKey test_recovery_key(std::uint8_t seed = 1) {
  auto key = derive_recovery_key(recovery_test_key(seed));
  EXPECT_TRUE(key);
  return key ? *key : SyncKey{};
}

// This device (the remembered group of recovery_test_support.h, loaded) behind a LAN runtime
// context, as the recovery listener hands it to the server.
class RecoveryServerFixture : public ::testing::Test {
 public:
  // Public, like stop_, because the refusal cases reach the fixture through a
  // RecoveryServerFixture reference, and C++ does not let a derived test class use protected
  // members that way.
  RecoveryState& recovery() { return *lan_->runtime->recovery; }
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);

 protected:
  void SetUp() override {
    lan_ = new_lan_sync_state(scratch_.path(), "This one", test_session_steps());
    // The file has to exist before the load below, which reads it from the same directory. Some
    // tests repeat that load to undo their changes to the state.
    ASSERT_TRUE(write_group_recovery_file(scratch_.path() / kRecoveryFileName, recovery_test_document()));
    ASSERT_TRUE(load_group_recovery_state(recovery(), scratch_.path(), kLocalDevice));
    context_->lan = lan_;
    // The context and recovery() look at one runtime object, so what the server changes is visible
    // to the test without a reload.
    context_->shared = lan_->runtime;
    context_->recovery_port = kServerRecoveryPort;
  }
  // Requires a remembered room. Tests that reset document.room must not call it.
  const recovery::Room& room() { return *recovery().document.room; }

  // Serves the accepted end of a fresh loopback connection on its own thread; the connecting end
  // is handed to `client`. Returns the server's result.
  Status<> serve_with(const std::function<void(int fd)>& client) {
    auto [connecting, accepted] = loopback_pair();
    // The accepted descriptor belongs to the server's UniqueFd from here on, so only the
    // connecting end is closed below.
    auto served = std::async(std::launch::async, [this, fd = accepted] {
      return serve_recovery_connection(*context_, stop_, UniqueFd(fd));
    });
    // The client runs on the test's own thread, and its end is closed right after. A server still
    // waiting for input then sees the end of the stream and does not hold up the wait below.
    client(connecting);
    ::close(connecting);
    // A server that has not finished within ten seconds is reported here. The get() that follows
    // still waits for it, so the thread cannot outlive the fixture it uses.
    EXPECT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return served.get();
  }

  ::tova::testing::ScratchDir scratch_;
  std::shared_ptr<LanSyncState> lan_;
  std::shared_ptr<LanRuntimeContext> context_ = std::make_shared<LanRuntimeContext>();
};

using RecoveryServer = RecoveryServerFixture;

// Speaks the client's side by hand up to the request, so a test can send what a real client never
// would; then reports what the server did.
struct RawRecoveryClient {
  SyncKey key = test_recovery_key();
  // Runs after the greeting has been verified and before the request is written, which lets a test
  // change the server's state while the server waits for the request.
  std::function<void()> before_request;

  // Returns the outcome as text. Each early return names the step that failed, so a client that
  // never got its request out cannot be mistaken for one the server refused.
  std::string send(int fd, const Message& request) const {
    // Works on a duplicate because the connection closes its own descriptor, while serve_with
    // closes the original. The null stop flag keeps this end running when a test stops the server.
    auto connection = open_group_recovery_connection(UniqueFd(::dup(fd)), nullptr);
    if (!connection) return "prepare failed: " + connection.error();
    SyncGreeting greeting{};
    // The server speaks first. The keys for the request come out of its greeting, so nothing can
    // be sent before this read.
    if (auto read = read_exact_before_deadline(*connection, greeting); !read) return "no greeting: " + read.error();
    auto keys = verify_server_greeting(greeting, key);
    if (!keys) return "greeting refused: " + keys.error();
    if (before_request) before_request();
    const RequestId id{1, 2, 3};
    if (auto written = write_recovery_message(*connection, *keys, FrameDirection::Request, id, request); !written)
      return "request not written: " + written.error();
    // Whatever the server does after the request is read from the original descriptor, which
    // refers to the same socket as the duplicate.
    return peer_outcome(fd);
  }
};

TEST_F(RecoveryServer, AnswersWithItsViewFromBeforeTheRequestAndAbsorbsTheSender) {
  std::optional<Status<>> served;
  std::mutex mutex;
  // The handler does not run on the test's thread, hence the mutex around served. The test reads
  // the result without the lock, but not before listener.stop().
  LoopbackListener listener([&](int fd, int) {
    auto result = serve_recovery_connection(*context_, stop_, UniqueFd(fd));
    std::lock_guard lock(mutex);
    served = result;
  });
  const auto server = SyncPeerAddress::v4({127, 0, 0, 1}, listener.port());

  // The same view is sent twice. The first reply shows the state before the request was absorbed,
  // and the second shows what the first request added.
  auto first = exchange_recovery_view(server, kLocalDevice, member_test_view(), nullptr, test_recovery_key());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->member.device_id, kLocalDevice);
  EXPECT_EQ(first->port, kServerRecoveryPort);
  // The third device came with the request: the reply predates it.
  for (const Member& member : first->members) EXPECT_NE(member.device_id, kThirdDevice);

  auto second = exchange_recovery_view(server, kLocalDevice, member_test_view(), nullptr, test_recovery_key());
  ASSERT_TRUE(second) << second.error();
  bool third_listed = false;
  for (const Member& member : second->members) third_listed |= member.device_id == kThirdDevice;
  EXPECT_TRUE(third_listed);
  listener.stop();

  ASSERT_TRUE(served);
  EXPECT_TRUE(*served);
  EXPECT_TRUE(room().members.contains(kThirdDevice));
  // The recorded address joins the loopback address of the sender with port 41001, not with the
  // temporary source port of the connection, at which nobody could reach the sender later.
  EXPECT_EQ(room().members.at(kOtherDevice).addresses, std::vector<SyncPeerAddress>{kLoopbackRecoveryAt});
  ASSERT_TRUE(recovery().peer_table.contains(kOtherDevice));
}

// The reason for a refusal stays on the server. The sender sees a closed connection and no error
// message, while serve_recovery_connection returns the code.
TEST_F(RecoveryServer, RefusedRequestsAreClosedWithoutAByteAndChangeNothing) {
  struct Case {
    const char* name;
    // May alter the request, the client or the fixture. It runs after the state has been reset and
    // before the connection is opened.
    std::function<void(Message&, RawRecoveryClient&, RecoveryServerFixture&)> arrange;
    std::string code;
  };
  const Case cases[] = {
      {"a request for another device",
       [](Message& m, RawRecoveryClient&, RecoveryServerFixture&) { m.target = kThirdDevice; },
       std::string(kSyncAuthFailed)},
      {"a sender claiming this device's id",
       [](Message& m, RawRecoveryClient&, RecoveryServerFixture&) {
         m.view.member = Member{kLocalDevice, kOtherPeer, "Other", {}};
       },
       std::string(kSyncAuthFailed)},
      {"a sender claiming this device's id in upper case",
       [](Message& m, RawRecoveryClient&, RecoveryServerFixture&) {
         // The same id in another letter case has to meet the same refusal as the exact one.
         m.view.member = Member{"00112233445566778899AABBCCDDEEFF", kOtherPeer, "Other", {}};
       },
       std::string(kSyncAuthFailed)},
      {"a view of another group",
       [](Message& m, RawRecoveryClient&, RecoveryServerFixture&) { m.view = member_test_view(2); },
       std::string(kSyncAuthFailed)},
      {"an invalid view", [](Message& m, RawRecoveryClient&, RecoveryServerFixture&) { m.view.port = 0; },
       std::string(kSyncRecoveryInvalid)},
      {"a blocked sender",
       [](Message&, RawRecoveryClient&, RecoveryServerFixture& f) {
         f.recovery().document.blocked.push_back(kOtherDevice);
       },
       std::string(kSyncAutoConnectUntrusted)},
      {"a runtime stopping meanwhile",
       [](Message&, RawRecoveryClient& c, RecoveryServerFixture& f) {
         // The flag is raised between greeting and request. Raised in arrange itself, it could end
         // the connection before the greeting, and the client would then report "no greeting".
         c.before_request = [stop = f.stop_] { stop->store(true); };
       },
       std::string(kSyncStopped)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Flag, document and peer table are put back for each case, since the blocked and stopping
    // cases change them for good.
    stop_->store(false);
    recovery().document = recovery_test_document();
    recovery().peer_table.clear();
    Message request{kLocalDevice, member_test_view()};
    RawRecoveryClient client;
    c.arrange(request, client, *this);
    // Copied after arrange, so that the entry added by the blocked case counts as the starting
    // state and not as a change made by the server.
    const recovery::Document before = recovery().document;

    std::string outcome;
    auto served = serve_with([&](int fd) { outcome = client.send(fd, request); });
    EXPECT_EQ(outcome, "closed without a byte");
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error(), c.code);
    EXPECT_EQ(recovery().document, before);
    EXPECT_TRUE(recovery().peer_table.empty());
  }
}

TEST_F(RecoveryServer, WithoutAGroupToAnswerForItClosesBeforeTheGreeting) {
  struct Case {
    const char* name;
    std::function<void(RecoveryState&)> arrange;
  };
  const Case cases[] = {
      {"the user left the group", [](RecoveryState& s) { s.document.left = true; }},
      {"the state is not loaded", [](RecoveryState& s) { s.path.reset(); }},
      {"no group is remembered", [](RecoveryState& s) { s.document.room.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reloading from the file brings back the path, the room and the left mark that the case
    // before may have cleared or set.
    ASSERT_TRUE(load_group_recovery_state(recovery(), scratch_.path(), kLocalDevice));
    c.arrange(recovery());
    std::string outcome;
    // The client sends nothing and only listens, so a greeting, had there been one, would turn up
    // in the outcome.
    auto served = serve_with([&](int fd) { outcome = peer_outcome(fd); });
    EXPECT_EQ(outcome, "closed without a byte");
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error(), kSyncNotRunning);
  }
}

TEST_F(RecoveryServer, GarbageInsteadOfARequestIsClosedWithoutAByteOfAnswer) {
  std::string outcome;
  auto served = serve_with([&](int fd) {
    std::vector<std::uint8_t> greeting(kSyncGreetingSize);
    std::size_t got = 0;
    // A single recv may return part of the greeting. It has to be consumed completely, because
    // leftover greeting bytes would make peer_outcome report an answer.
    while (got < greeting.size()) {
      const ssize_t n = ::recv(fd, greeting.data() + got, greeting.size() - got, 0);
      if (n <= 0) break;
      got += std::size_t(n);
    }
    // A failed ASSERT leaves just this lambda. The outcome then stays empty and the comparison
    // after serve_with fails as well.
    ASSERT_EQ(got, kSyncGreetingSize);
    const std::vector<std::uint8_t> junk(68, 0x41);
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where a SIGPIPE would by
    // default end the whole test process.
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), ssize_t(junk.size()));
    outcome = peer_outcome(fd);
  });
  EXPECT_EQ(outcome, "closed without a byte");
  EXPECT_FALSE(served);
}

TEST_F(RecoveryServer, TheListenersAdmittedConnectionsAreAnswered) {
  const auto admitted = lan_admitted_connections();
  // Goes through the recovery hook the listeners use, which takes over the descriptor, and does
  // not call serve_recovery_connection directly. The answer received by the client is the proof
  // that the hook is wired to the server.
  LoopbackListener listener([&](int fd, int) { admitted->recovery(RecoveryConnection{fd, context_, stop_}); });
  auto answer = exchange_recovery_view(SyncPeerAddress::v4({127, 0, 0, 1}, listener.port()), kLocalDevice,
                                       member_test_view(), nullptr, test_recovery_key());
  listener.stop();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->member.device_id, kLocalDevice);
}

// --- the hosted room's remembered members ---

// A running session that only answers what the slot asks of it.
class IdleSessionHandle final : public LanSessionHandle {
 public:
  std::shared_ptr<LanSessionShared> shared() const override { return shared_; }
  bool stop_requested() const override { return false; }
  void request_stop() override {}
  Status<> send_settings(SessionSettingsCommand) override { return ok_status(); }
  void stop_and_join() override {}

 private:
  std::shared_ptr<LanSessionShared> shared_ = std::make_shared<LanSessionShared>(1);
};

// Adds a hosted room to the remembered group, so the tests can watch which members
// refresh_hosted_member_peer_ids copies into it.
class RefreshMemberPeerIds : public RecoveryServerFixture {
 protected:
  // Makes this device look like a host: a session handle that carries hub_, and a hosting status
  // with an invitation. The seed goes into the invitation alone, so the invitation is what tells
  // whether the hosted group is the remembered one.
  void host(std::uint8_t key_seed) {
    HostSession hosted;
    hosted.room = hub_;
    lan_->session->handle = std::make_shared<HostedLanSession>(hosted, std::make_shared<IdleSessionHandle>());
    PoisonLock lock(lan_->status->mutex);
    lan_->status->status.state = std::string(kLanStateHosting);
    lan_->status->status.invitation =
        format_lan_invitation(SyncPeerAddress::v4({192, 168, 5, 1}, 40'000), recovery_test_key(key_seed));
  }
  std::map<std::string, std::string, std::less<>>& remembered() { return hub_->room.remembered_members; }

  std::shared_ptr<SharedHubRoom> hub_ = std::make_shared<SharedHubRoom>();
  // An entry that belongs to none of the expected results. If it is still there after a refresh,
  // the map was left alone or merged; if it is gone, the map was replaced.
  const std::map<std::string, std::string, std::less<>> stale_{{"ffffffffffffffffffffffffffffffff", kThirdPeer}};
};

TEST_F(RefreshMemberPeerIds, AHostedRoomGetsTheRememberedMembersWithoutTheBlocked) {
  recovery::Document document = recovery_test_document();
  // Puts a blocked device among the members as well, since a device that was merely blocked would
  // be missing from the result without any filtering.
  document.room->members.emplace(document.blocked.front(),
                                 Member{document.blocked.front(), kThirdPeer, "Blocked", {}});
  {
    // The lock covers the save and is released at the end of this inner scope, before the refresh
    // runs.
    PoisonLock lock(recovery().mutex);
    ASSERT_TRUE(save_group_recovery_state(recovery(), document));
  }
  host(1);
  remembered() = stale_;
  ASSERT_TRUE(refresh_hosted_member_peer_ids(*lan_));
  // This device is part of the map too. The blocked member and the stale entry are both gone.
  const std::map<std::string, std::string, std::less<>> expected{{kLocalDevice, kLocalPeer},
                                                                 {kOtherDevice, kOtherPeer}};
  EXPECT_EQ(remembered(), expected);
}

// Having no matching group is not an error: the refresh succeeds and clears the map, so the room
// does not keep members of a group that no longer applies.
TEST_F(RefreshMemberPeerIds, AnotherGroupOrNoRememberedGroupEmptiesTheMap) {
  struct Case {
    const char* name;
    std::uint8_t hosted_key;
    std::function<void(RecoveryState&)> arrange;
  };
  const Case cases[] = {
      {"hosting another group", 2, [](RecoveryState&) {}},
      {"no remembered group", 1, [](RecoveryState& s) { s.document.room.reset(); }},
      {"the group was left", 1, [](RecoveryState& s) { s.document.left = true; }},
      {"the state is not loaded", 1, [](RecoveryState& s) { s.path.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(load_group_recovery_state(recovery(), scratch_.path(), kLocalDevice));
    c.arrange(recovery());
    host(c.hosted_key);
    remembered() = stale_;
    ASSERT_TRUE(refresh_hosted_member_peer_ids(*lan_));
    EXPECT_TRUE(remembered().empty());
  }
}

// The first call finds no session. The second finds a bare IdleSessionHandle, not wrapped in a
// HostedLanSession, so there is no room to fill. Both count as success.
TEST_F(RefreshMemberPeerIds, AMemberSessionOrNoSessionIsLeftAlone) {
  EXPECT_TRUE(refresh_hosted_member_peer_ids(*lan_));
  lan_->session->handle = std::make_shared<IdleSessionHandle>();
  EXPECT_TRUE(refresh_hosted_member_peer_ids(*lan_));
}

TEST_F(RefreshMemberPeerIds, PoisonedLocksFailAndLeaveTheMap) {
  host(1);
  remembered() = stale_;
  hub_->mutex.mark_poisoned();
  auto refreshed = refresh_hosted_member_peer_ids(*lan_);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), kSyncStateUnavailable);
  // A failed refresh must leave the old entries as they were, in contrast to a missing group,
  // which empties the map.
  EXPECT_EQ(remembered(), stale_);

  lan_->session->mutex.mark_poisoned();
  refreshed = refresh_hosted_member_peer_ids(*lan_);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), kSyncStateUnavailable);
}

TEST_F(RefreshMemberPeerIds, AnAcceptedRequestRefreshesTheHostedRoom) {
  host(1);
  // Calls the request handler directly, without a connection. The test does not refresh the room
  // itself, so the entries below can only come from the handler.
  ASSERT_TRUE(handle_recovery_request(*context_, member_test_view(), SyncPeerAddress::v4({192, 168, 5, 77}, 5000)));
  EXPECT_EQ(remembered().at(kThirdDevice), kThirdPeer);
  // The two remembered members, this device and the other one, plus the third device that the
  // request brought along.
  EXPECT_EQ(remembered().size(), 3u);
}

// --- probing a host ---

class ConnectRecoveryPeer : public ::testing::Test {
 protected:
  // A sync host under `key` whose every answer carries `error`; it records the requests.
  std::unique_ptr<LoopbackListener> host(const SyncKey& key, std::optional<std::string> error) {
    // Runs on the listener's side, so the recorded requests are guarded by mutex_. The error is
    // captured by copy because the handler outlives this call.
    auto handler = std::make_shared<const SyncRequestHandler>([this, error](Request request) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      Response response;
      response.error = error;
      return response;
    });
    return std::make_unique<LoopbackListener>([handler, key, this](int fd, int) {
      SyncConnectionContext context;
      context.socket = fd;
      context.stop = stop_;
      context.handler = handler;
      // The key the host greets under. Given a recovery key here, the same helper stands in for a
      // recovery listener.
      context.group_key = key;
      serve_sync_connection(context);
    });
  }

  std::mutex mutex_;
  std::vector<Request> requests_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

// An expired session still counts as reachable, because the host did answer under the group key.
// The code has to match as a whole: "SYNC_SESSION_EXPIRED_SOON" is treated like any other error.
TEST_F(ConnectRecoveryPeer, AHostIsReachableWhenItAnswersTheHeartbeatWithoutAnErrorOrAsExpired) {
  struct Case {
    std::optional<std::string> answer;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::string(kSyncSessionExpired), std::nullopt},
      {std::string(kSyncAuthFailed), std::string(kSyncRecoveryUnreachable)},
      {std::string("SYNC_SESSION_EXPIRED_SOON"), std::string(kSyncRecoveryUnreachable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.value_or("no error"));
    // Emptied for each case so that the count below covers one probe.
    requests_.clear();
    auto listener = host(recovery_test_key(1), c.answer);
    auto probed = connect_recovery_peer(SyncPeerAddress::v4({127, 0, 0, 1}, listener->port()), recovery_test_key(1),
                                        kLocalPeer, stop_);
    // Stopped before requests_ is read, since the test reads it without taking the mutex.
    listener->stop();
    if (c.code) {
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error(), *c.code);
    } else {
      EXPECT_TRUE(probed) << probed.error();
    }
    // One probe sends exactly one heartbeat, even when the answer is an error.
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_.front(), Request{Request::Heartbeat{kLocalPeer}});
  }
}

TEST_F(ConnectRecoveryPeer, AnythingButTheGroupsSyncListenerIsNotTheHost) {
  // A recovery listener of the group greets under the recovery key, not the group key.
  auto recovery_listener = host(test_recovery_key(1), std::nullopt);
  auto probed = connect_recovery_peer(SyncPeerAddress::v4({127, 0, 0, 1}, recovery_listener->port()),
                                      recovery_test_key(1), kLocalPeer, stop_);
  recovery_listener->stop();
  ASSERT_FALSE(probed);
  // A listener with the wrong key gives kSyncAuthFailed, not kSyncRecoveryUnreachable, so a caller
  // can tell a wrong service from a silent host. The request list stays empty because the probe
  // stops at the greeting.
  EXPECT_EQ(probed.error(), kSyncAuthFailed);
  EXPECT_TRUE(requests_.empty());

  // Nobody listens at a port just given back.
  std::uint16_t closed_port = 0;
  {
    // The listener exists just long enough to learn a port number. Leaving the scope destroys it,
    // so the probe below finds nobody there.
    LoopbackListener gone([](int fd, int) { ::close(fd); });
    closed_port = gone.port();
  }
  probed = connect_recovery_peer(SyncPeerAddress::v4({127, 0, 0, 1}, closed_port), recovery_test_key(1), kLocalPeer,
                                 stop_);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error(), kSyncRecoveryUnreachable);

  // A public address gets a code of its own, distinct from the one for a local address where
  // nobody answers.
  probed = connect_recovery_peer(SyncPeerAddress::v4({8, 8, 8, 8}, 40'000), recovery_test_key(1), kLocalPeer, stop_);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error(), "SYNC_ADDRESS_NOT_LOCAL");
}

}  // namespace
}  // namespace tova::lan_sync
