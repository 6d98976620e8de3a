/*
 * Checks how LAN connections are let in, from the bare counting rules up to the pairing accept
 * step and the recovery listener's loop on real loopback sockets. The counter cases pass in the
 * time and the number of running threads, so they need neither sockets nor waiting. The acceptor
 * cases call one accept step at a time on the test's thread, with a test clock and a fake
 * responder that shares a record and the socket registry with the fixture. The recovery cases run
 * the whole loop on its own thread and steer it through a shared stop flag. Blocked connection
 * threads have to be released before they are joined, which sets the order of each teardown.
 */
#include "lan_sync/discovery/listeners.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "admitted_twin.h"
#include "discovery_test_support.h"
#include "lan_sync/runtime_types.h"

namespace tova::lan_sync {

// The limits by name in test output.
void PrintTo(const AdmissionLimits& limits, std::ostream* out) {
  *out << limits.max_threads << " threads, " << limits.max_addresses << " addresses, " << limits.max_per_window
       << " per window";
}

namespace {

using namespace discovery_testing;
using std::chrono::seconds;

SyncPeerAddress listeners_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port = 50000) {
  return SyncPeerAddress::v4({a, b, c, d}, port);
}

// The brackets and the port are added here, so callers pass the bare address. A text that does not
// parse records a failure and yields a default address, so the case goes on.
SyncPeerAddress listeners_v6(std::string_view text) {
  auto parsed = parse_sync_peer_address(std::string("[") + std::string(text) + "]:50000");
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : SyncPeerAddress{};
}

TEST(AdmissionCountersTest, OnlyLocalNetworkAddressesAreAdmitted) {
  struct Case {
    SyncPeerAddress address;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {listeners_v4(127, 0, 0, 1), true},       {listeners_v4(10, 1, 2, 3), true},
      {listeners_v4(172, 31, 0, 9), true},      {listeners_v4(192, 168, 0, 4), true},
      {listeners_v4(169, 254, 10, 10), true},   {listeners_v4(203, 0, 113, 7), false},
      {listeners_v4(172, 32, 0, 1), false},     {listeners_v4(100, 64, 0, 1), false},
      {listeners_v4(192, 169, 0, 1), false},    {listeners_v4(224, 0, 0, 251), false},
      {listeners_v4(0, 0, 0, 0), false},        {listeners_v4(255, 255, 255, 255), false},
      {listeners_v6("::1"), true},              {listeners_v6("fe80::1"), true},
      {listeners_v6("fd12::7"), true},          {listeners_v6("::"), false},
      {listeners_v6("ff02::fb"), false},        {listeners_v6("2001:db8::1"), false},
      {listeners_v6("::ffff:10.0.0.1"), false},
  };
  for (const auto& c : cases) {
    // Each address gets new counters, so the count afterwards can only be 1 for an admitted
    // address or 0 for a refused one.
    AdmissionCounters counters(kPairingAdmission);
    EXPECT_EQ(counters.admit(c.address, 0, seconds(100)), c.admitted) << format_sync_peer_address(c.address);
    // A refused address is never counted.
    EXPECT_EQ(counters.addresses(), c.admitted ? 1u : 0u) << format_sync_peer_address(c.address);
  }
}

// Every case of this suite runs once with the pairing limits and once with the recovery limits, so
// it takes its numbers from the parameter.
class AdmissionLimitsTest : public ::testing::TestWithParam<AdmissionLimits> {};

// Uses up the allowance of one address at the start of its window. With 20 per window, the
// attempts run from 1000 s to 1001.9 s.
TEST_P(AdmissionLimitsTest, PerAddressWindowDoesNotSlide) {
  const AdmissionLimits limits = GetParam();
  AdmissionCounters counters(limits);
  const MonoInstant start = seconds(1000);
  for (std::uint32_t i = 0; i < limits.max_per_window; ++i) {
    // The remote port is not part of the key.
    ASSERT_TRUE(counters.admit(listeners_v4(10, 0, 0, 7, static_cast<std::uint16_t>(40000 + i)), 0,
                               start + std::chrono::milliseconds(100 * i)))
        << i;
  }
  // These refusals must not move the window on. If the one at 59 s restarted it, the attempt at 60
  // s would be refused too.
  EXPECT_FALSE(counters.admit(listeners_v4(10, 0, 0, 7), 0, start + seconds(50)));
  EXPECT_FALSE(counters.admit(listeners_v4(10, 0, 0, 7), 0, start + seconds(59)));
  // Another address has its own count.
  EXPECT_TRUE(counters.admit(listeners_v4(10, 0, 0, 8), 0, start + seconds(59)));
  // 60 s after its first connection the address starts a new window.
  EXPECT_TRUE(counters.admit(listeners_v4(10, 0, 0, 7), 0, start + seconds(60)));
  // The first address reused its entry for the new window, and the second is only one second into
  // its own, so both are still counted.
  EXPECT_EQ(counters.addresses(), 2u);
}

TEST_P(AdmissionLimitsTest, ThreadLimitRefusesWithoutCounting) {
  const AdmissionLimits limits = GetParam();
  AdmissionCounters counters(limits);
  const MonoInstant now = seconds(10);
  // The second argument is the number of threads already running, so one below the limit is the
  // last value that admits.
  EXPECT_TRUE(counters.admit(listeners_v4(192, 168, 1, 1), limits.max_threads - 1, now));
  EXPECT_FALSE(counters.admit(listeners_v4(192, 168, 1, 2), limits.max_threads, now));
  EXPECT_EQ(counters.addresses(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(counters.admit(listeners_v4(192, 168, 1, 1), limits.max_threads, now));
  // The refusals above did not use up the first address's allowance.
  for (std::uint32_t i = 1; i < limits.max_per_window; ++i) {
    // Counting starts at 1 because the first admission above already used one place in this
    // window.
    ASSERT_TRUE(counters.admit(listeners_v4(192, 168, 1, 1), 0, now)) << i;
  }
  EXPECT_FALSE(counters.admit(listeners_v4(192, 168, 1, 1), 0, now));
}

TEST_P(AdmissionLimitsTest, AddressLimitRefusesOnlyNewAddresses) {
  const AdmissionLimits limits = GetParam();
  AdmissionCounters counters(limits);
  const MonoInstant now = seconds(10);
  for (std::size_t i = 0; i < limits.max_addresses; ++i) {
    // Spreads the index over the last two bytes so that every address differs: 300 becomes
    // 10.9.1.44.
    ASSERT_TRUE(counters.admit(listeners_v4(10, 9, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)),
                               0, now));
  }
  EXPECT_FALSE(counters.admit(listeners_v4(10, 8, 0, 1), 0, now));
  EXPECT_EQ(counters.addresses(), limits.max_addresses);
  for (std::uint32_t i = 1; i < limits.max_per_window; ++i) ASSERT_TRUE(counters.admit(listeners_v4(10, 9, 0, 0), 0, now));
  EXPECT_FALSE(counters.admit(listeners_v4(10, 9, 0, 0), 0, now));
  // Once the windows are over, new addresses come in again.
  EXPECT_TRUE(counters.admit(listeners_v4(10, 8, 0, 1), 0, now + limits.window));
  // All the expired entries were dropped, not just one to make room, so only the newcomer remains.
  EXPECT_EQ(counters.addresses(), 1u);
}

// The suite names are told apart by the thread limit alone. If the pairing limit stopped being 8,
// both instances would be called "Recovery", and googletest rejects duplicate names.
INSTANTIATE_TEST_SUITE_P(BothListeners, AdmissionLimitsTest, ::testing::Values(kPairingAdmission, kRecoveryAdmission),
                         [](const auto& info) { return info.param.max_threads == 8 ? "Pairing" : "Recovery"; });

// Registering under an id already in use returns the displaced descriptor, which is not closed, so
// it stays the caller's to deal with. Only the test's own thread touches the registry here, so the
// bare map is used without its lock.
TEST(PairingSocketRegistryTest, RegisterReplacesTakeRemovesShutdownBreaksReads) {
  PairingSocketRegistry registry;
  int pair_a[2], pair_b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_b), 0);
  EXPECT_EQ(register_pairing_socket(registry.sockets, "id-1", pair_a[0]), std::nullopt);
  EXPECT_EQ(register_pairing_socket(registry.sockets, "id-1", pair_b[0]), pair_a[0]);
  EXPECT_EQ(registry.sockets.size(), 1u);

  std::atomic<bool> read_ended{false};
  std::thread reader([&] {
    char byte;
    (void)::recv(pair_b[0], &byte, 1, 0);  // blocks until the socket is shut down
    read_ended = true;
  });
  // Gives the reader time to block in its read, so that the end of the read can be put down to the
  // shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(read_ended.load());
  shutdown_pairing_sockets(registry);
  reader.join();
  EXPECT_TRUE(read_ended.load());
  EXPECT_EQ(registry.sockets.size(), 1u);  // entries stay until their threads remove them

  EXPECT_EQ(take_pairing_socket(registry, "id-2"), std::nullopt);
  EXPECT_EQ(take_pairing_socket(registry, "id-1"), pair_b[0]);
  EXPECT_TRUE(registry.sockets.empty());
  // Neither replacing, shutting down nor taking an entry closed a descriptor, so the test still
  // owns all four.
  for (int fd : {pair_a[0], pair_a[1], pair_b[0], pair_b[1]}) ::close(fd);
}

// What the fake responder saw, and its threads' end.
struct ListenerPairingRecord {
  std::mutex mutex;
  std::vector<IncomingPairing> seen;
  std::vector<std::string> thread_names;
  // Lowered as a responder's very last step, so zero means that the registry entries are taken and
  // the sockets closed, though the threads themselves may still be returning.
  std::atomic<int> running{0};
};

// The pairing accept step on a loopback listener, with a responder that holds its connection
// open until the peer or a stop ends it, then removes its registry entry as the real one does.
class PairingAcceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(clock_);
    acceptor_.listener = listener_.fd;
    acceptor_.device_id = kOwnId;
    acceptor_.pairing_sockets = registry_;
    acceptor_.stop = stop_;
    // The responder captures its own shared pointer instead of the fixture, so the record lives as
    // long as any thread that writes to it.
    auto record = record_;
    acceptor_.admitted = pairing_twin([record](IncomingPairing pairing) {
      record->running += 1;
      {
        std::lock_guard lock(record->mutex);
        record->seen.push_back(pairing);
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        record->thread_names.emplace_back(name);
      }
      char byte;
      // Ends on 0, when the peer closes or the socket is shut down, and on an error, which gives
      // -1. Bytes that arrive are thrown away.
      while (::recv(pairing.socket, &byte, 1, 0) > 0) {
      }
      // The registry holds a descriptor of its own beside the one handed over. Both have to be
      // closed, or one would leak with each connection.
      if (auto second = take_pairing_socket(*pairing.pairing_sockets, pairing.invitation_id)) ::close(*second);
      ::close(pairing.socket);
      record->running -= 1;
    });
  }
  void TearDown() override {
    // The shutdown has to come before the join: a responder blocked in its read would otherwise
    // never return, and the join would hang.
    shutdown_pairing_sockets(*registry_);
    acceptor_.threads.join_all();
    for (int fd : clients_) ::close(fd);
    ::close(listener_.fd);
    set_clock(nullptr);
  }
  int connect_client() {
    const int fd = loopback_connect(listener_.port);
    clients_.push_back(fd);
    return fd;
  }
  // Connects and runs one accept step.
  int connect_and_accept() {
    const int fd = connect_client();
    // A refused connection is reported as a connection too, so callers tell admission from refusal
    // by whether the client's socket gets closed.
    EXPECT_EQ(acceptor_.accept_step(), AcceptOutcome::Connection);
    return fd;
  }
  std::size_t seen() {
    std::lock_guard lock(record_->mutex);
    return record_->seen.size();
  }
  std::size_t registered() {
    PoisonLock lock(registry_->mutex);
    return registry_->sockets.size();
  }
  // Waits in two steps because a thread lowers the running count shortly before it really ends.
  // Reaping is therefore repeated until no thread is left, which also frees the places for later
  // connections.
  void end_all_and_reap() {
    shutdown_pairing_sockets(*registry_);
    ASSERT_TRUE(eventually([&] { return record_->running.load() == 0; }));
    ASSERT_TRUE(eventually([&] {
      acceptor_.threads.reap();
      return acceptor_.threads.size() == 0;
    }));
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  LoopbackListener listener_ = loopback_listener();
  std::shared_ptr<PairingSocketRegistry> registry_ = std::make_shared<PairingSocketRegistry>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ListenerPairingRecord> record_ = std::make_shared<ListenerPairingRecord>();
  PairingAcceptor acceptor_;
  std::vector<int> clients_;
};

TEST_F(PairingAcceptorTest, NothingWaitingIsIdle) { EXPECT_EQ(acceptor_.accept_step(), AcceptOutcome::Idle); }

TEST_F(PairingAcceptorTest, AdmittedConnectionIsRegisteredAndHandedOver) {
  // The connection thread does not take the accepting thread's name.
  char own_name[16] = {};
  ::pthread_getname_np(::pthread_self(), own_name, sizeof own_name);
  // On Linux a new thread inherits the name of the thread that creates it, so the accepting thread
  // is renamed before the step and given its old name back afterwards.
  set_lan_thread_name("tovaline-lan-discovery");
  const int client = connect_and_accept();
  ::pthread_setname_np(::pthread_self(), own_name);
  ASSERT_TRUE(eventually([&] { return seen() == 1; }));
  std::string id;
  {
    std::lock_guard lock(record_->mutex);
    // Thread names hold at most 15 characters and a terminating zero, so the program's name is cut
    // to that length before comparing.
    EXPECT_EQ(record_->thread_names.front(), std::string(program_invocation_short_name).substr(0, 15));
    const IncomingPairing& pairing = record_->seen.front();
    id = pairing.invitation_id;
    EXPECT_EQ(pairing.device_id, kOwnId);
    EXPECT_EQ(pairing.pairing_sockets, registry_);
    EXPECT_EQ(pairing.stop, stop_);
  }
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  {
    PoisonLock lock(registry_->mutex);
    // The id given to the responder is also the key of the registry entry, which is how the
    // responder finds the entry to remove.
    ASSERT_EQ(registry_->sockets.count(id), 1u);
  }
  EXPECT_FALSE(peer_closed(client, std::chrono::milliseconds(50)));
  // The stop's shutdown of the registry breaks the responder's blocked read.
  end_all_and_reap();
  EXPECT_TRUE(peer_closed(client));
  EXPECT_EQ(registered(), 0u);
}

TEST_F(PairingAcceptorTest, NinthConcurrentConnectionIsRefused) {
  std::vector<int> admitted;
  for (int i = 0; i < 8; ++i) admitted.push_back(connect_and_accept());
  // Waits until all eight responders run, so the ninth connection surely meets a full set of
  // threads.
  ASSERT_TRUE(eventually([&] { return record_->running.load() == 8; }));
  const int ninth = connect_and_accept();
  EXPECT_TRUE(peer_closed(ninth));
  EXPECT_EQ(seen(), 8u);
  EXPECT_EQ(registered(), 8u);
  for (int fd : admitted) EXPECT_FALSE(peer_closed(fd, std::chrono::milliseconds(10)));

  // Once the finished threads are reaped, the next connection is admitted. The address has then
  // used 9 of its 20 connections, so only the thread limit is at work here.
  end_all_and_reap();
  const int later = connect_and_accept();
  EXPECT_TRUE(eventually([&] { return seen() == 9; }));
  EXPECT_FALSE(peer_closed(later, std::chrono::milliseconds(50)));
}

TEST_F(PairingAcceptorTest, TwentyFirstConnectionOfAnAddressWaitsForItsWindow) {
  // Each connection is ended and reaped before the next, so the limit of eight threads never
  // interferes. The clock moves 2 s per round: the twentieth connection comes at 38 s and the
  // refused one at 40 s, still within the window.
  for (int i = 0; i < 20; ++i) {
    const int fd = connect_and_accept();
    ASSERT_TRUE(eventually([&] { return seen() == static_cast<std::size_t>(i + 1); }));
    ::shutdown(fd, SHUT_RDWR);  // the responder ends with its peer
    ASSERT_TRUE(eventually([&] {
      acceptor_.threads.reap();
      return acceptor_.threads.size() == 0;
    }));
    clock_->advance(seconds(2));
  }
  const int refused = connect_and_accept();
  EXPECT_TRUE(peer_closed(refused));
  EXPECT_EQ(seen(), 20u);
  clock_->advance(seconds(20));  // 60 s after the first connection
  const int admitted = connect_and_accept();
  EXPECT_TRUE(eventually([&] { return seen() == 21; }));
  EXPECT_FALSE(peer_closed(admitted, std::chrono::milliseconds(50)));
}

TEST_F(PairingAcceptorTest, ConnectionWithoutAThreadIsRefusedAndTheNextIsServed) {
  // Throws what std::thread throws when the system has no thread to give, so the failure comes
  // after the connection was accepted.
  acceptor_.threads = ConnectionThreads([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  const int refused = connect_and_accept();
  EXPECT_TRUE(peer_closed(refused));
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(seen(), 0u);

  // The working spawner can be put in place at once because the failing one never started a
  // thread.
  acceptor_.threads = ConnectionThreads();
  const int served = connect_and_accept();
  EXPECT_TRUE(eventually([&] { return seen() == 1; }));
  EXPECT_FALSE(peer_closed(served, std::chrono::milliseconds(50)));
}

TEST(AcceptOneConnectionTest, SocketThatDoesNotListenFails) {
  // The socket is never bound or put into listening state, so accepting on it is an error, which
  // has to be told apart from having nothing waiting.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  EXPECT_EQ(accept_one_connection(fd).outcome, AcceptOutcome::Failed);
  ::close(fd);
}

// The recovery listener's own loop on a loopback listener.
class RecoveryListenerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The loop ends only when told to, so the flag is set before the join. Cases that joined it
    // themselves leave nothing joinable. The listener is not closed here, because the loop does
    // that.
    stop_->store(true);
    if (loop_.joinable()) loop_.join();
    for (int fd : clients_) ::close(fd);
  }
  void start_loop(std::shared_ptr<const AdmittedConnections> admitted = std::make_shared<AdmittedTwin>()) {
    loop_ = std::thread([this, admitted] { run_recovery_listener(listener_.fd, nullptr, stop_, admitted); });
  }
  int connect_client() {
    const int fd = loopback_connect(listener_.port);
    clients_.push_back(fd);
    return fd;
  }

  LoopbackListener listener_ = loopback_listener();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread loop_;
  std::vector<int> clients_;
};

TEST_F(RecoveryListenerTest, SeventeenthConcurrentConnectionIsClosedAndTheStopWaitsForTheRest) {
  auto serving = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  start_loop(recovery_twin([serving, release](RecoveryConnection connection) {
    *serving += 1;
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::close(connection.socket);
    *serving -= 1;
  }));
  std::vector<int> admitted;
  for (int i = 0; i < 16; ++i) {
    admitted.push_back(connect_client());
    // Waits for each connection to be served before opening the next, so exactly 16 are held when
    // the seventeenth arrives.
    ASSERT_TRUE(eventually([&] { return serving->load() == i + 1; }));
  }
  const int refused = connect_client();
  EXPECT_TRUE(peer_closed(refused));
  for (int fd : admitted) EXPECT_FALSE(peer_closed(fd, std::chrono::milliseconds(5)));

  stop_->store(true);
  // Leaves the loop time to notice the stop. The count must stay at 16, since only the release
  // flag lets the connection threads go.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(serving->load(), 16);  // the loop is still waiting for its connection threads
  release->store(true);
  loop_.join();
  EXPECT_EQ(serving->load(), 0);
  EXPECT_EQ(::fcntl(listener_.fd, F_GETFD), -1);  // closed by the loop
}

TEST_F(RecoveryListenerTest, ConnectionWithoutAThreadIsClosedAndTheLoopGoesOn) {
  auto served = std::make_shared<std::atomic<int>>(0);
  auto admitted = recovery_twin([served](RecoveryConnection connection) {
    *served += 1;
    ::close(connection.socket);
  });
  // The count is shared because the spawner is stored as a std::function, whose copies must go on
  // counting together.
  auto calls = std::make_shared<std::atomic<int>>(0);
  ConnectionThreads threads([calls](std::function<void()> work) -> std::thread {
    // Only the first call fails. Later ones start a real thread, which shows that the loop
    // outlived the failure.
    if ((*calls)++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(work));
  });
  // The lambda is mutable because the threads object is moved out of its capture, which would
  // otherwise be const.
  loop_ = std::thread([this, admitted, threads = std::move(threads)]() mutable {
    run_recovery_listener(listener_.fd, nullptr, stop_, admitted, std::move(threads));
  });
  EXPECT_TRUE(peer_closed(connect_client()));
  EXPECT_EQ(served->load(), 0);
  connect_client();
  EXPECT_TRUE(eventually([&] { return served->load() == 1; }));
}

TEST_F(RecoveryListenerTest, StopSetBeforeTheStartClosesTheListenerAtOnce) {
  stop_->store(true);
  start_loop();
  loop_.join();
  // Asking for the flags of a closed descriptor fails with -1, which shows that the listener was
  // closed although nothing was ever accepted.
  EXPECT_EQ(::fcntl(listener_.fd, F_GETFD), -1);
}

TEST(RecoveryListenerFailureTest, AcceptFailureEndsTheLoop) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The flag is never set, so the join below returns only if the accept error itself ends the
  // loop.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Returns although the stop flag stays clear.
  std::thread loop([&] { run_recovery_listener(fd, nullptr, stop); });
  loop.join();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace tova::lan_sync
