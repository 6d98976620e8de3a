#include "lan_sync/hub/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lan_sync/discovery/listeners.h"
#include "lan_sync/hub/member_request.h"
#include "lan_sync/status/status_event.h"
#include "lan_sync/status/lan_status.h"
#include "support/loopback.h"

namespace tova::lan_sync {
namespace hub_listener_test {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds bound = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

sockaddr_storage peer_address(const char* text, bool v6 = false) {
  sockaddr_storage storage{};
  void* ip = nullptr;
  if (v6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&storage);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(4000);
    ip = &in->sin6_addr;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(4000);
    ip = &in->sin_addr;
  }
  EXPECT_EQ(::inet_pton(v6 ? AF_INET6 : AF_INET, text, ip), 1) << text;
  return storage;
}

TEST(HubListenerAddress, OnlyLocalNetworkPeersMayConnect) {
  struct Case {
    const char* text;
    bool v6;
    bool accepted;
  };
  const Case cases[] = {
      {"10.0.0.1", false, true},        {"10.255.255.255", false, true}, {"172.16.0.1", false, true},
      {"172.31.255.254", false, true},  {"172.15.255.255", false, false}, {"172.32.0.1", false, false},
      {"192.168.1.20", false, true},    {"192.169.0.1", false, false},    {"127.0.0.1", false, true},
      {"127.8.9.10", false, true},      {"169.254.3.4", false, true},     {"169.253.0.1", false, false},
      {"203.0.113.5", false, false},    {"8.8.8.8", false, false},        {"0.0.0.0", false, false},
      {"255.255.255.255", false, false}, {"224.0.0.251", false, false},  {"fc00::1", true, true},
      {"fd12:3456::9", true, true},     {"fe80::1", true, true},          {"febf::1", true, true},
      {"fec0::1", true, false},         {"::1", true, true},              {"::", true, false},
      {"2001:db8::5", true, false},     {"ff02::fb", true, false},
  };
  for (const auto& c : cases) {
    const sockaddr_storage storage = peer_address(c.text, c.v6);
    const socklen_t length = c.v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    EXPECT_EQ(hub_accepts_peer_address(reinterpret_cast<const sockaddr*>(&storage), length), c.accepted) << c.text;
  }
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  EXPECT_FALSE(hub_accepts_peer_address(reinterpret_cast<const sockaddr*>(&unix_address), sizeof(unix_address)));
  EXPECT_FALSE(hub_accepts_peer_address(nullptr, 0));
  // A truncated address is no address.
  const sockaddr_storage local = peer_address("127.0.0.1");
  EXPECT_FALSE(hub_accepts_peer_address(reinterpret_cast<const sockaddr*>(&local), 4));
}

// A connection server that counts the connections it saw: one whose first byte is 'M' asks the
// gate, as a member showing the key would, and counts as a member when let in; every connection
// then waits until its socket ends (the peer closes it, or the listener shuts it down).
struct CountingServer {
  std::atomic<int> entered{0};
  std::atomic<int> members{0};
  std::atomic<int> turned_away{0};
  std::atomic<int> finished{0};
  HubConnectionServer server() {
    return [this](UniqueFd socket, HubAdmissionGate authenticated) {
      entered.fetch_add(1);
      char byte = 0;
      if (::recv(socket.get(), &byte, 1, 0) == 1 && byte == 'M') {
        if (!authenticated()) {
          turned_away.fetch_add(1);
          finished.fetch_add(1);
          return;
        }
        members.fetch_add(1);
      }
      while (::recv(socket.get(), &byte, 1, 0) > 0) {
      }
      finished.fetch_add(1);
    };
  }
};

UniqueFd connect_member(std::uint16_t port, const char* from = nullptr) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (from != nullptr) {
    sockaddr_storage source = peer_address(from);
    reinterpret_cast<sockaddr_in*>(&source)->sin_port = 0;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof(sockaddr_in)), 0) << std::strerror(errno);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  timeval timeout{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

// A connection that shows the key at once (its first byte is 'M' for CountingServer).
UniqueFd connect_showing_the_key(std::uint16_t port, const char* from = nullptr) {
  UniqueFd fd = connect_member(port, from);
  const char key = 'M';
  EXPECT_EQ(::send(fd.get(), &key, 1, MSG_NOSIGNAL), 1);
  return fd;
}

// The host ended the connection without sending a byte.
bool closed_without_a_byte(const UniqueFd& member) {
  char byte = 0;
  const ssize_t got = ::recv(member.get(), &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// The accept loop on a loopback listener, on a thread of its own, until the test stops it.
class RunningLoop {
 public:
  explicit RunningLoop(HubConnectionServer serve, HubListenerSeams seams = default_hub_listener_seams()) {
    listener_ = UniqueFd(testing::listen_on_loopback(port_, 64));
    EXPECT_GE(listener_.get(), 0);
    EXPECT_TRUE(set_listener_nonblocking(listener_.get()));
    thread_ = std::thread([this, serve = std::move(serve), seams = std::move(seams)] {
      outcome_ = run_hub_accept_loop(listener_.get(), stop_, serve, seams);
      done_.store(true);
    });
  }
  ~RunningLoop() { (void)stop(); }
  Status<> stop() {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }
  bool ended() const { return done_.load(); }
  std::uint16_t port() const { return port_; }
  int listener() const { return listener_.get(); }

 private:
  std::uint16_t port_ = 0;
  UniqueFd listener_;
  SyncStopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> done_{false};
  Status<> outcome_ = ok_status();
  std::thread thread_;
};

TEST(HubListenerLoop, TwentyFifthConnectionIsClosedAndAFreedSlotIsReused) {
  CountingServer counting;
  RunningLoop loop(counting.server());
  std::vector<UniqueFd> members;
  for (std::size_t i = 0; i < kMaxHubConnectionThreads; ++i) {
    members.push_back(connect_showing_the_key(loop.port()));
    ASSERT_TRUE(wait_for([&] { return counting.members.load() == static_cast<int>(i) + 1; }));
  }

  UniqueFd extra = connect_showing_the_key(loop.port());
  EXPECT_TRUE(closed_without_a_byte(extra));
  EXPECT_EQ(counting.members.load(), 24);
  EXPECT_EQ(counting.turned_away.load(), 1);

  // A finished connection is reaped, so the next member gets a thread again.
  members.front() = UniqueFd();
  ASSERT_TRUE(wait_for([&] { return counting.finished.load() == 2; }));
  UniqueFd next = connect_showing_the_key(loop.port());
  EXPECT_TRUE(wait_for([&] { return counting.members.load() == 25; }));
  EXPECT_FALSE(loop.ended());

  // The stop shuts the live connections down and waits for their threads.
  EXPECT_TRUE(loop.stop());
  EXPECT_EQ(counting.finished.load(), 26);
}

// Connections that never show the key: four places per address, eight in all, the oldest closed
// when a newer one comes; members still get in while the strangers hold every place of theirs.
TEST(HubListenerLoop, StrangersHaveASmallShareOfTheirOwn) {
  CountingServer counting;
  RunningLoop loop(counting.server());
  static_assert(kMaxHubStrangerConnections == 2 * kMaxHubStrangersPerAddress);
  const char* addresses[] = {"127.0.0.1", "127.0.0.2"};
  std::vector<UniqueFd> strangers;
  for (const char* from : addresses) {
    for (std::size_t i = 0; i < kMaxHubStrangersPerAddress; ++i) {
      strangers.push_back(connect_member(loop.port(), from));
      ASSERT_TRUE(wait_for([&] { return counting.entered.load() == static_cast<int>(strangers.size()); })) << from;
    }
    // One more from the same address is closed without a byte and gets no thread.
    UniqueFd over = connect_member(loop.port(), from);
    EXPECT_TRUE(closed_without_a_byte(over)) << from;
    EXPECT_EQ(counting.entered.load(), static_cast<int>(strangers.size())) << from;
  }

  // A ninth stranger takes the place of the one that waited longest.
  UniqueFd ninth = connect_member(loop.port(), "127.0.0.5");
  ASSERT_TRUE(wait_for([&] { return counting.entered.load() == 9; }));
  EXPECT_TRUE(closed_without_a_byte(strangers[0]));
  EXPECT_TRUE(wait_for([&] { return counting.finished.load() == 1; }));

  // A member comes in through the same share and goes on; the threads stay within 24 + 8.
  UniqueFd member = connect_showing_the_key(loop.port(), "127.0.0.6");
  EXPECT_TRUE(wait_for([&] { return counting.members.load() == 1; }));
  EXPECT_TRUE(closed_without_a_byte(strangers[1]));
  EXPECT_LE(counting.entered.load() - counting.finished.load(),
            static_cast<int>(kMaxHubConnectionThreads + kMaxHubStrangerConnections));
  EXPECT_TRUE(loop.stop());
  EXPECT_EQ(counting.finished.load(), counting.entered.load());
}

TEST(HubListenerLoop, ConnectionFromOutsideTheLocalNetworkGetsNoThread) {
  CountingServer counting;
  HubListenerSeams seams = default_hub_listener_seams();
  std::atomic<int> calls{0};
  seams.accept = [&calls](int listener, sockaddr* address, socklen_t* length) {
    const int fd = ::accept4(listener, address, length, SOCK_CLOEXEC);
    // The first member appears to come from a public address.
    if (fd >= 0 && calls.fetch_add(1) == 0) {
      const sockaddr_storage outside = peer_address("203.0.113.5");
      std::memcpy(address, &outside, sizeof(sockaddr_in));
      *length = sizeof(sockaddr_in);
    }
    return fd;
  };
  RunningLoop loop(counting.server(), seams);
  UniqueFd outsider = connect_member(loop.port());
  EXPECT_TRUE(closed_without_a_byte(outsider));
  UniqueFd insider = connect_member(loop.port());
  EXPECT_TRUE(wait_for([&] { return counting.entered.load() == 1; }));
  EXPECT_EQ(counting.entered.load(), 1);
}

TEST(HubListenerLoop, ConnectionTheSystemCannotTakeInIsSkippedAndTheRoomGoesOn) {
  for (const int failure : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO, ENETUNREACH, EINTR}) {
    CountingServer counting;
    HubListenerSeams seams = default_hub_listener_seams();
    auto failed = std::make_shared<std::atomic<bool>>(false);
    seams.accept = [failed, failure](int listener, sockaddr* address, socklen_t* length) {
      if (!failed->exchange(true)) {
        errno = failure;
        return -1;
      }
      return ::accept4(listener, address, length, SOCK_CLOEXEC);
    };
    RunningLoop loop(counting.server(), seams);
    UniqueFd member = connect_member(loop.port());
    EXPECT_TRUE(wait_for([&] { return counting.entered.load() == 1; })) << std::strerror(failure);
    EXPECT_TRUE(failed->load());
    EXPECT_FALSE(loop.ended()) << std::strerror(failure);
    EXPECT_TRUE(loop.stop());
  }
}

TEST(HubListenerLoop, FailedThreadStartRefusesOnlyThatConnection) {
  CountingServer counting;
  HubListenerSeams seams = default_hub_listener_seams();
  auto spawned = std::make_shared<std::atomic<int>>(0);
  seams.spawn = [spawned](std::function<void()> work) {
    if (spawned->fetch_add(1) == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(work));
  };
  RunningLoop loop(counting.server(), seams);
  UniqueFd first = connect_member(loop.port());
  EXPECT_TRUE(closed_without_a_byte(first));
  UniqueFd second = connect_member(loop.port());
  EXPECT_TRUE(wait_for([&] { return counting.entered.load() == 1; }));
  EXPECT_FALSE(loop.ended());
}

TEST(HubListenerLoop, OtherAcceptErrorEndsTheLoopAndShutsLiveConnectionsDown) {
  CountingServer counting;
  HubListenerSeams seams = default_hub_listener_seams();
  auto broken = std::make_shared<std::atomic<bool>>(false);
  seams.accept = [broken](int listener, sockaddr* address, socklen_t* length) {
    if (broken->load()) {
      errno = EBADF;
      return -1;
    }
    return ::accept4(listener, address, length, SOCK_CLOEXEC);
  };
  RunningLoop loop(counting.server(), seams);
  UniqueFd member = connect_member(loop.port());
  ASSERT_TRUE(wait_for([&] { return counting.entered.load() == 1; }));
  broken->store(true);
  ASSERT_TRUE(wait_for([&] { return loop.ended(); }));
  EXPECT_EQ(counting.finished.load(), 1);  // woken by the shutdown, though the member is still there
  const auto outcome = loop.stop();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().rfind("SYNC_IO_FAILED", 0), 0u) << outcome.error();
}

// The listener thread's ending: a fatal accept error fails a running session; during a stop the
// same error leaves the status alone.
TEST(HubSyncListener, FatalErrorFailsARunningSessionButNotAStoppingOne) {
  for (const bool stopping : {false, true}) {
    std::uint16_t port = 0;
    UniqueFd listener(testing::listen_on_loopback(port));
    ASSERT_GE(listener.get(), 0);
    LanSyncStatus hosting;
    hosting.state = std::string(kLanStateHosting);
    hosting.coordinator_peer_id = std::string(32, 'a');
    hosting.peers = {PeerInfo{std::string(32, 'a'), "desk"}};
    auto context = std::make_shared<HubHandlerContext>();
    context->status = std::make_shared<LanSyncStatusHandle>(hosting);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    context->stop = stop;

    HubListenerSeams seams = default_hub_listener_seams();
    seams.accept = [stop, stopping](int, sockaddr*, socklen_t*) {
      if (stopping) stop->store(true);
      errno = EBADF;
      return -1;
    };
    run_sync_listener(std::move(listener), context, stop, seams);

    EXPECT_TRUE(stop->load());
    const LanSyncStatus after = lan_sync_status_snapshot(*context->status);
    if (stopping) {
      EXPECT_EQ(after, hosting);
    } else {
      EXPECT_EQ(after.state, "error");
      ASSERT_TRUE(after.error.has_value());
      EXPECT_EQ(after.error->rfind("SYNC_IO_FAILED", 0), 0u) << *after.error;
      EXPECT_TRUE(after.peers.empty());
      EXPECT_FALSE(after.coordinator_peer_id.has_value());
    }
  }
}

}  // namespace hub_listener_test
}  // namespace tova::lan_sync
