#include "lan_sync/transport/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lan_sync/codes.h"

namespace tova::lan_sync {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A listening TCP socket on a loopback address with a port of the system's choice.
struct ConnectionListener {
  UniqueFd fd;
  SyncPeerAddress address;
};

ConnectionListener connection_listen(const char* ip = "127.0.0.1:0", int backlog = 4) {
  ConnectionListener listener;
  const SyncPeerAddress wanted = *parse_sync_peer_address(ip);
  listener.fd = UniqueFd(::socket(wanted.family == SyncAddressFamily::V4 ? AF_INET : AF_INET6,
                                  SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage storage{};
  const socklen_t length = to_sockaddr(wanted, storage);
  if (::bind(listener.fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(listener.fd.get(), backlog) != 0) {
    listener.fd = UniqueFd();
    return listener;
  }
  socklen_t bound = sizeof storage;
  ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&storage), &bound);
  listener.address = *from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), bound);
  return listener;
}

// Both ends of one loopback TCP connection; `listener` is the address the client dialled.
struct ConnectionPair {
  UniqueFd client;
  UniqueFd server;
  SyncPeerAddress listener;
};

ConnectionPair connection_pair(const char* ip = "127.0.0.1:0") {
  ConnectionListener listening = connection_listen(ip);
  ConnectionPair pair;
  pair.listener = listening.address;
  Result<UniqueFd> client = connect_sync_peer(listening.address, 1000ms);
  EXPECT_TRUE(client.ok()) << (client ? "" : client.error());
  if (!client) return pair;
  pair.client = std::move(*client);
  pair.server = UniqueFd(::accept4(listening.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // The test's own end never waits long, so a failing check cannot hang the program.
  const timeval bound{2, 0};
  ::setsockopt(pair.server.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(pair.server.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  return pair;
}

// A sync-exchange connection over `fd` whose deadline is `budget` from now.
SyncConnection connection_with_budget(UniqueFd fd, steady_clock::duration budget, SyncStopFlag stop = nullptr) {
  Result<SyncConnection> prepared = open_sync_exchange_connection(std::move(fd), std::move(stop));
  EXPECT_TRUE(prepared.ok());
  prepared->deadline = steady_clock::now() + budget;
  return std::move(*prepared);
}

std::vector<std::uint8_t> connection_pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Reads until `want` bytes arrived or the stream ends.
std::vector<std::uint8_t> connection_drain(int fd, std::size_t want) {
  std::vector<std::uint8_t> got(want);
  std::size_t done = 0;
  while (done < want) {
    const ssize_t n = ::recv(fd, got.data() + done, want - done, 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  got.resize(done);
  return got;
}

// Watches the socket calls of reads and writes: each call is logged ("SO_RCVTIMEO 0.000001",
// "recv 65536", "send 65536 nosignal") and then made by the test's replacement, or for real.
using ConnectionRecv = std::function<ssize_t(int, void*, std::size_t, int)>;
using ConnectionSend = std::function<ssize_t(int, const void*, std::size_t, int)>;
using ConnectionSetsockopt = std::function<int(int, int, int, const void*, socklen_t)>;
std::vector<std::string> connection_watch_log;
ConnectionRecv connection_watch_recv;
ConnectionSend connection_watch_send;
ConnectionSetsockopt connection_watch_setsockopt;

ssize_t connection_watched_recv(int fd, void* buffer, std::size_t length, int flags) {
  connection_watch_log.push_back("recv " + std::to_string(length));
  return connection_watch_recv ? connection_watch_recv(fd, buffer, length, flags) : ::recv(fd, buffer, length, flags);
}
ssize_t connection_watched_send(int fd, const void* buffer, std::size_t length, int flags) {
  connection_watch_log.push_back("send " + std::to_string(length) + ((flags & MSG_NOSIGNAL) ? " nosignal" : ""));
  return connection_watch_send ? connection_watch_send(fd, buffer, length, flags) : ::send(fd, buffer, length, flags);
}
int connection_watched_setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  const auto* tv = static_cast<const timeval*>(value);
  char text[64];
  std::snprintf(text, sizeof text, "%s %lld.%06lld", name == SO_RCVTIMEO ? "SO_RCVTIMEO" : "SO_SNDTIMEO",
                static_cast<long long>(tv->tv_sec), static_cast<long long>(tv->tv_usec));
  connection_watch_log.push_back(text);
  return connection_watch_setsockopt ? connection_watch_setsockopt(fd, level, name, value, length)
                                     : ::setsockopt(fd, level, name, value, length);
}
constexpr SyncSocketCalls kConnectionWatchedCalls{connection_watched_recv, connection_watched_send,
                                                  connection_watched_setsockopt};

class ConnectionWatch {
 public:
  ConnectionWatch() {
    connection_watch_log.clear();
    set_sync_socket_calls(&kConnectionWatchedCalls);
  }
  ~ConnectionWatch() {
    set_sync_socket_calls(nullptr);
    connection_watch_recv = nullptr;
    connection_watch_send = nullptr;
    connection_watch_setsockopt = nullptr;
  }
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;
  // The log with the time-outs' values left out ("SO_RCVTIMEO").
  static std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const std::string& entry : connection_watch_log)
      out.push_back(entry.starts_with("SO_") ? entry.substr(0, entry.find(' ')) : entry);
    return out;
  }
};

// The entry that an operation added to the network-failure record, if it added one.
class ConnectionFailureWatch {
 public:
  ConnectionFailureWatch() : before_(recent_network_failures()) {}
  std::optional<NetworkFailure> added() const {
    const std::vector<NetworkFailure> now = recent_network_failures();
    if (now == before_ || now.empty()) return std::nullopt;
    return now.back();
  }

 private:
  std::vector<NetworkFailure> before_;
};

// --- Preparation -----------------------------------------------------------------------------

TEST(SyncConnectionOpen, EachPresetPreparesABlockingNoDelaySocket) {
  using Opener = Result<SyncConnection> (*)(UniqueFd, SyncStopFlag);
  struct Case {
    Opener open;
    const char* operation;
    steady_clock::duration budget;
    std::uint64_t limit;
  } cases[] = {
      {open_sync_exchange_connection, "sync_exchange", 10s, 75'497'472},
      {open_group_recovery_connection, "group_recovery", 2s, 262'144},
      {open_pairing_connection, "invite_handshake", 4s, 16'384},
      {[](UniqueFd fd, SyncStopFlag stop) {
         return open_sync_connection(std::move(fd), std::move(stop), kInviteConfirmationPreset);
       },
       "invite_confirmation", 60s, 16'384},
  };
  for (const Case& c : cases) {
    ConnectionPair pair = connection_pair();
    const int fd = pair.client.get();
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const auto before = steady_clock::now();
    Result<SyncConnection> connection = c.open(std::move(pair.client), stop);
    const auto after = steady_clock::now();
    ASSERT_TRUE(connection.ok()) << c.operation;
    EXPECT_EQ(connection->socket.get(), fd);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.operation;
    int nodelay = 0;
    socklen_t size = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    EXPECT_EQ(nodelay, 1) << c.operation;
    EXPECT_EQ(connection->operation, c.operation);
    EXPECT_EQ(connection->message_limit, c.limit) << c.operation;
    EXPECT_GE(connection->deadline, before + c.budget) << c.operation;
    EXPECT_LE(connection->deadline, after + c.budget) << c.operation;
    EXPECT_EQ(connection->stop, stop);
    ASSERT_TRUE(connection->peer.has_value());
    EXPECT_EQ(*connection->peer, pair.listener);
  }
}

TEST(SyncConnectionOpen, AFailedPreparationClosesTheSocketAndDropsTheFlag) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd keep_write_end(ends[1]);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Result<SyncConnection> connection = open_sync_exchange_connection(UniqueFd(ends[0]), stop);
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error(), "SYNC_IO_FAILED: " + os_error_text(ENOTSOCK));
  errno = 0;
  EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(stop.use_count(), 1);
}

TEST(SyncConnectionOpen, DroppingTheConnectionClosesTheSocketAndReleasesTheFlag) {
  ConnectionPair pair = connection_pair();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    SyncConnection connection = connection_with_budget(std::move(pair.client), 1s, stop);
    EXPECT_EQ(stop.use_count(), 2);
  }
  EXPECT_EQ(stop.use_count(), 1);
  std::uint8_t byte = 0;
  EXPECT_EQ(::recv(pair.server.get(), &byte, 1, 0), 0);  // the peer sees the end of the stream
}

// --- Time left -------------------------------------------------------------------------------

TEST(RemainingSyncDeadline, StopComesBeforeTheDeadline) {
  struct Case {
    bool has_flag;
    bool stopped;
    steady_clock::duration from_now;
    std::string expected;  // "ok" when time is left
  } cases[] = {
      {false, false, 1s, "ok"},
      {true, false, 1s, "ok"},
      {true, true, 1s, std::string(kSyncStopped)},
      {true, true, -1s, std::string(kSyncStopped)},
      {true, false, -1s, std::string(kSyncTimeout)},
      {false, false, 0s, std::string(kSyncTimeout)},
  };
  ConnectionPair pair = connection_pair();
  SyncConnection connection = connection_with_budget(std::move(pair.client), 1s);
  for (const Case& c : cases) {
    connection.stop = c.has_flag ? std::make_shared<std::atomic<bool>>(c.stopped) : nullptr;
    connection.deadline = steady_clock::now() + c.from_now;
    Result<std::chrono::nanoseconds> left = remaining_sync_deadline(connection);
    EXPECT_EQ(left ? std::string("ok") : left.error(), c.expected);
    if (left) {
      EXPECT_GT(*left, 0ns);
      EXPECT_LE(*left, c.from_now);
    }
  }
}

TEST(SyncSocketTimeout, IsTheTimeLeftNeverZero) {
  struct Case {
    std::chrono::nanoseconds left;
    long long seconds;
    long long micros;
  } cases[] = {
      {0ns, 0, 1},        {400ns, 0, 1},       {999ns, 0, 1},          {1000ns, 0, 1},
      {1999ns, 0, 1},     {2000ns, 0, 2},      {999'999'999ns, 0, 999'999}, {1s, 1, 0},
      {1s + 400ns, 1, 0}, {2500ms, 2, 500'000}, {-5ns, 0, 1},
  };
  for (const Case& c : cases) {
    const timeval tv = sync_socket_timeout(c.left);
    EXPECT_EQ(tv.tv_sec, c.seconds) << c.left.count();
    EXPECT_EQ(tv.tv_usec, c.micros) << c.left.count();
  }
}

// --- Reads and writes --------------------------------------------------------------------------

TEST(SyncConnectionIo, EmptyTransfersSucceedWithoutASystemCallEvenWhenStoppedOrLate) {
  ConnectionPair pair = connection_pair();
  SyncConnection connection =
      connection_with_budget(std::move(pair.client), -1s, std::make_shared<std::atomic<bool>>(true));
  ConnectionWatch watch;
  EXPECT_TRUE(read_exact_before_deadline(connection, {}).ok());
  EXPECT_TRUE(write_all_before_deadline(connection, {}).ok());
  EXPECT_TRUE(ConnectionWatch::calls().empty());
}

TEST(SyncConnectionIo, StopOrPassedDeadlineFailsBeforeTheSocketWithoutARecord) {
  struct Case {
    bool stopped;
    steady_clock::duration from_now;
    std::string_view expected;
  } cases[] = {{true, 1s, kSyncStopped}, {true, -1s, kSyncStopped}, {false, -1ms, kSyncTimeout}, {false, 0s, kSyncTimeout}};
  ConnectionPair pair = connection_pair();
  SyncConnection connection = connection_with_budget(std::move(pair.client), 1s);
  std::vector<std::uint8_t> buffer(10, 0xAA);
  for (const Case& c : cases) {
    connection.stop = std::make_shared<std::atomic<bool>>(c.stopped);
    connection.deadline = steady_clock::now() + c.from_now;
    const std::vector<NetworkFailure> before = recent_network_failures();
    ConnectionWatch watch;
    Status<> read = read_exact_before_deadline(connection, buffer);
    Status<> written = write_all_before_deadline(connection, buffer);
    ASSERT_FALSE(read.ok());
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(read.error(), c.expected);
    EXPECT_EQ(written.error(), c.expected);
    EXPECT_TRUE(ConnectionWatch::calls().empty());
    EXPECT_EQ(recent_network_failures(), before);
  }
}

TEST(SyncConnectionIo, ReadsWhatThePeerSendsOrSaysWhyNot) {
  struct Case {
    const char* name;
    std::size_t peer_sends;
    bool peer_closes;
    std::string_view expected;  // empty: the read succeeds
    const char* recorded;       // category of the record entry, or null for none
  } cases[] = {
      {"whole header", 68, false, "", nullptr},
      {"10 of 68 then closed", 10, true, kSyncTruncatedFrame, "closed"},
      {"40 of 68 then closed", 40, true, kSyncTruncatedFrame, "closed"},
      {"nothing until the deadline", 0, false, kSyncTimeout, "timeout"},
      {"half until the deadline", 34, false, kSyncTimeout, "timeout"},
  };
  const std::vector<std::uint8_t> header = connection_pattern(68);
  for (const Case& c : cases) {
    ConnectionPair pair = connection_pair();
    SyncConnection connection = connection_with_budget(std::move(pair.client), 150ms);
    ASSERT_EQ(::send(pair.server.get(), header.data(), c.peer_sends, MSG_NOSIGNAL), static_cast<ssize_t>(c.peer_sends));
    if (c.peer_closes) pair.server = UniqueFd();
    std::vector<std::uint8_t> got(68, 0);
    const ConnectionFailureWatch failures;
    const auto started = steady_clock::now();
    Status<> read = read_exact_before_deadline(connection, got);
    const auto took = steady_clock::now() - started;
    if (c.expected.empty()) {
      EXPECT_TRUE(read.ok()) << c.name;
      EXPECT_EQ(got, header) << c.name;
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error(), c.expected) << c.name;
    if (c.expected == kSyncTimeout) {
      EXPECT_GE(took, 140ms) << c.name;
      EXPECT_LT(took, 1s) << c.name;
    }
    // Bytes that did arrive stay in the buffer.
    EXPECT_TRUE(std::equal(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(c.peer_sends), got.begin()))
        << c.name;
    const std::optional<NetworkFailure> last = failures.added();
    ASSERT_TRUE(last.has_value()) << c.name;
    EXPECT_EQ(network_failure_category_name(last->category), c.recorded) << c.name;
    EXPECT_EQ(last->address, format_sync_peer_address(pair.listener)) << c.name;
    EXPECT_EQ(last->operation, "sync_exchange") << c.name;
  }
}

TEST(SyncConnectionIo, ASendThatCannotDrainTimesOutAtTheDeadline) {
  const std::vector<std::uint8_t> bytes(64u << 20, 0x5A);
  ConnectionPair pair = connection_pair();  // the peer never reads
  SyncConnection connection = connection_with_budget(std::move(pair.client), 200ms);
  Status<> written = write_all_before_deadline(connection, bytes);
  const auto ended = steady_clock::now();
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), kSyncTimeout);
  EXPECT_GE(ended, connection.deadline - 5ms);
  EXPECT_LT(ended, connection.deadline + 500ms);
}

TEST(SyncConnectionIo, LargeTransfersMoveAtMost64KiBPerCallEachAfterAFreshTimeout) {
  const std::vector<std::uint8_t> bytes = connection_pattern(200'000);
  {
    ConnectionPair pair = connection_pair();
    SyncConnection connection = connection_with_budget(std::move(pair.client), 2s);
    std::vector<std::uint8_t> received;
    std::thread reader([&] { received = connection_drain(pair.server.get(), bytes.size()); });
    Status<> written = [&] {
      ConnectionWatch watch;
      Status<> result = write_all_before_deadline(connection, bytes);
      EXPECT_EQ(ConnectionWatch::calls(),
                (std::vector<std::string>{"SO_SNDTIMEO", "send 65536 nosignal", "SO_SNDTIMEO", "send 65536 nosignal",
                                          "SO_SNDTIMEO", "send 65536 nosignal", "SO_SNDTIMEO", "send 3392 nosignal"}));
      return result;
    }();
    reader.join();
    EXPECT_TRUE(written.ok());
    EXPECT_EQ(received, bytes);
  }
  {
    ConnectionPair pair = connection_pair();
    SyncConnection connection = connection_with_budget(std::move(pair.client), 2s);
    std::thread writer([&] { ::send(pair.server.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    std::vector<std::uint8_t> got(bytes.size());
    ConnectionWatch watch;
    Status<> read = read_exact_before_deadline(connection, got);
    writer.join();
    EXPECT_TRUE(read.ok());
    EXPECT_EQ(got, bytes);
    const std::vector<std::string> calls = ConnectionWatch::calls();
    ASSERT_GE(calls.size(), 8u);  // at least four receives
    ASSERT_EQ(calls.size() % 2, 0u);
    for (std::size_t i = 0; i < calls.size(); i += 2) {
      EXPECT_EQ(calls[i], "SO_RCVTIMEO");
      ASSERT_TRUE(calls[i + 1].starts_with("recv "));
      EXPECT_LE(std::stoul(calls[i + 1].substr(5)), 65'536u);
    }
    EXPECT_EQ(calls[1], "recv 65536");
  }
}

TEST(SyncConnectionIo, TheTimeoutPutOnTheSocketIsTheTimeLeft) {
  ConnectionPair pair = connection_pair();
  SyncConnection connection = connection_with_budget(std::move(pair.client), 1500ms);
  std::uint8_t byte = 7;
  ASSERT_EQ(::send(pair.server.get(), &byte, 1, 0), 1);
  ConnectionWatch watch;
  ASSERT_TRUE(read_exact_before_deadline(connection, std::span(&byte, 1)).ok());
  ASSERT_FALSE(connection_watch_log.empty());
  long long seconds = 0;
  long long micros = 0;
  ASSERT_EQ(std::sscanf(connection_watch_log[0].c_str(), "SO_RCVTIMEO %lld.%lld", &seconds, &micros), 2);
  const long long total = seconds * 1'000'000 + micros;
  EXPECT_GT(total, 1'300'000);
  EXPECT_LE(total, 1'500'000);
}

TEST(SyncConnectionIo, AnInterruptedCallIsRepeatedAfterTakingTheTimeAgain) {
  ConnectionPair pair = connection_pair();
  SyncConnection connection = connection_with_budget(std::move(pair.client), 2s);
  std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
  ASSERT_EQ(::send(pair.server.get(), bytes.data(), bytes.size(), 0), 4);
  bool interrupted_once = false;
  auto interrupt_first = [&interrupted_once]() {
    if (interrupted_once) return false;
    interrupted_once = true;
    errno = EINTR;
    return true;
  };
  ConnectionWatch watch;
  connection_watch_recv = [&](int fd, void* buffer, std::size_t length, int flags) -> ssize_t {
    return interrupt_first() ? -1 : ::recv(fd, buffer, length, flags);
  };
  connection_watch_send = [&](int fd, const void* buffer, std::size_t length, int flags) -> ssize_t {
    return interrupt_first() ? -1 : ::send(fd, buffer, length, flags);
  };
  std::array<std::uint8_t, 4> got{};
  EXPECT_TRUE(read_exact_before_deadline(connection, got).ok());
  EXPECT_EQ(got, bytes);
  interrupted_once = false;
  EXPECT_TRUE(write_all_before_deadline(connection, bytes).ok());
  EXPECT_EQ(ConnectionWatch::calls(), (std::vector<std::string>{"SO_RCVTIMEO", "recv 4", "SO_RCVTIMEO", "recv 4",
                                                                "SO_SNDTIMEO", "send 4 nosignal", "SO_SNDTIMEO",
                                                                "send 4 nosignal"}));
  EXPECT_EQ(connection_drain(pair.server.get(), 4), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::atomic<int> connection_signals_seen{0};
void connection_count_signal(int) { connection_signals_seen.fetch_add(1); }

TEST(SyncConnectionIo, ASignalDuringABlockedReceiveDoesNotEndTheRead) {
  struct sigaction handler {};
  struct sigaction previous {};
  handler.sa_handler = connection_count_signal;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = 0;  // no SA_RESTART: the receive really returns EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
  connection_signals_seen = 0;

  ConnectionPair pair = connection_pair();
  SyncConnection connection = connection_with_budget(std::move(pair.client), 2s);
  std::atomic<bool> started{false};
  Status<> read = ok_status();
  std::array<std::uint8_t, 3> got{};
  std::thread reader([&] {
    started = true;
    read = read_exact_before_deadline(connection, got);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  ::pthread_kill(reader.native_handle(), SIGUSR1);
  std::this_thread::sleep_for(50ms);
  const std::array<std::uint8_t, 3> bytes{9, 8, 7};
  ::send(pair.server.get(), bytes.data(), bytes.size(), 0);
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(connection_signals_seen.load(), 1);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(got, bytes);
}

TEST(SyncConnectionIo, TheStopFlagIsSeenBeforeTheNextCall) {
  ConnectionPair pair = connection_pair();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  SyncConnection connection = connection_with_budget(std::move(pair.client), 2s, stop);
  const std::vector<std::uint8_t> half = connection_pattern(50);
  ASSERT_EQ(::send(pair.server.get(), half.data(), half.size(), 0), 50);
  ConnectionWatch watch;
  // The owner stops the connection while the first receive is under way.
  connection_watch_recv = [&](int fd, void* buffer, std::size_t length, int flags) {
    const ssize_t got = ::recv(fd, buffer, length, flags);
    stop->store(true);
    return got;
  };
  std::vector<std::uint8_t> got(100);
  Status<> read = read_exact_before_deadline(connection, got);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), kSyncStopped);
  EXPECT_EQ(ConnectionWatch::calls(), (std::vector<std::string>{"SO_RCVTIMEO", "recv 100"}));
}

TEST(SyncConnectionIo, FailedCallsAreMappedAndRecorded) {
  struct Case {
    const char* name;
    bool writing;
    ssize_t returns;
    int error_number;
    std::string expected;
    const char* category;
  } cases[] = {
      {"receive ends", false, 0, 0, std::string(kSyncTruncatedFrame), "closed"},
      {"receive times out", false, -1, EAGAIN, std::string(kSyncTimeout), "timeout"},
      {"receive reset", false, -1, ECONNRESET, "SYNC_IO_FAILED: " + os_error_text(ECONNRESET), "reset"},
      {"send accepts nothing", true, 0, 0, std::string(kSyncConnectionClosed), "closed"},
      {"send times out", true, -1, EWOULDBLOCK, std::string(kSyncTimeout), "timeout"},
      {"send refused", true, -1, EACCES, "SYNC_IO_FAILED: " + os_error_text(EACCES), "permission"},
  };
  ConnectionPair pair = connection_pair();
  SyncConnection connection = connection_with_budget(std::move(pair.client), 2s);
  for (const Case& c : cases) {
    ConnectionWatch watch;
    auto fail = [&c]() {
      errno = c.error_number;
      return c.returns;
    };
    connection_watch_recv = [&](int, void*, std::size_t, int) { return fail(); };
    connection_watch_send = [&](int, const void*, std::size_t, int) { return fail(); };
    std::vector<std::uint8_t> buffer(8, 1);
    const ConnectionFailureWatch failures;
    Status<> result = c.writing ? write_all_before_deadline(connection, buffer)
                                : read_exact_before_deadline(connection, buffer);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    const std::optional<NetworkFailure> last = failures.added();
    ASSERT_TRUE(last.has_value()) << c.name;
    EXPECT_EQ(network_failure_category_name(last->category), c.category) << c.name;
    EXPECT_EQ(last->error_number, c.error_number ? std::optional<int>(c.error_number) : std::nullopt) << c.name;
    EXPECT_EQ(last->address, format_sync_peer_address(pair.listener)) << c.name;
  }
}

TEST(SyncConnectionIo, AFailureToSetTheTimeoutIsAnIoFailure) {
  ConnectionPair pair = connection_pair();
  SyncConnection connection = connection_with_budget(std::move(pair.client), 2s);
  ConnectionWatch watch;
  connection_watch_setsockopt = [](int, int, int, const void*, socklen_t) {
    errno = EBADF;
    return -1;
  };
  std::vector<std::uint8_t> buffer(8, 1);
  for (Status<> result : {read_exact_before_deadline(connection, buffer), write_all_before_deadline(connection, buffer)}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "SYNC_IO_FAILED: " + os_error_text(EBADF));
  }
  EXPECT_EQ(ConnectionWatch::calls(), (std::vector<std::string>{"SO_RCVTIMEO", "SO_SNDTIMEO"}));
}

TEST(SyncConnectionIo, WritingToAPeerThatHasGoneFailsWithoutASignal) {
  ::signal(SIGPIPE, SIG_DFL);  // a broken-pipe signal would end this test program
  ConnectionPair pair = connection_pair();
  SyncConnection connection = connection_with_budget(std::move(pair.client), 2s);
  const linger abort_on_close{1, 0};
  ASSERT_EQ(::setsockopt(pair.server.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
  pair.server = UniqueFd();  // the peer resets the connection
  std::this_thread::sleep_for(20ms);
  const std::vector<std::uint8_t> bytes(1u << 20, 3);
  const ConnectionFailureWatch failures;
  Status<> first = write_all_before_deadline(connection, bytes);
  Status<> second = write_all_before_deadline(connection, bytes);
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(first.error().starts_with(kSyncIoFailedPrefix)) << first.error();
  EXPECT_EQ(second.error(), "SYNC_IO_FAILED: " + os_error_text(EPIPE));
  const std::optional<NetworkFailure> last = failures.added();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->operation, "sync_exchange");
  EXPECT_EQ(last->error_number, EPIPE);
}

TEST(SyncErrorFromSocket, RecordsOnlyWhenThePeerIsKnown) {
  ConnectionPair pair = connection_pair();
  SyncConnection connection = connection_with_budget(std::move(pair.client), 1s);
  connection.operation = kGroupRecoveryPreset.operation;
  {
    const ConnectionFailureWatch failures;
    EXPECT_EQ(sync_error_from_socket(connection, SyncIoError::os(ECONNABORTED)),
              "SYNC_IO_FAILED: " + os_error_text(ECONNABORTED));
    const std::optional<NetworkFailure> added = failures.added();
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->operation, "group_recovery");
    EXPECT_EQ(added->category, NetworkFailureCategory::Reset);
    EXPECT_EQ(added->address, format_sync_peer_address(pair.listener));
  }
  connection.peer.reset();
  const ConnectionFailureWatch failures;
  EXPECT_EQ(sync_error_from_socket(connection, SyncIoError::os(ETIMEDOUT)), kSyncTimeout);
  EXPECT_FALSE(failures.added().has_value());
}

// --- Connecting --------------------------------------------------------------------------------

TEST(ConnectSyncPeer, ConnectsOverBothFamiliesInBlockingMode) {
  for (const char* where : {"127.0.0.1:0", "[::1]:0"}) {
    ConnectionListener listener = connection_listen(where);
    if (listener.fd.get() < 0 || listener.address.port == 0) {
      ADD_FAILURE() << "cannot listen on " << where;
      continue;
    }
    Result<UniqueFd> client = connect_sync_peer(listener.address, 1000ms);
    ASSERT_TRUE(client.ok()) << where << ": " << client.error();
    EXPECT_EQ(::fcntl(client->get(), F_GETFL) & O_NONBLOCK, 0) << where;
    EXPECT_NE(::fcntl(client->get(), F_GETFD) & FD_CLOEXEC, 0) << where;
    UniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.get(), 0);
    std::uint8_t byte = 42;
    ASSERT_EQ(::send(client->get(), &byte, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(connection_drain(accepted.get(), 1), std::vector<std::uint8_t>{42}) << where;
  }
}

TEST(ConnectSyncPeer, ARefusedConnectionIsUnreachableAndRecorded) {
  SyncPeerAddress closed_port;
  {
    ConnectionListener listener = connection_listen();  // closed again at once: nothing listens there
    closed_port = listener.address;
  }
  const ConnectionFailureWatch failures;
  Result<UniqueFd> client = connect_sync_peer(closed_port, 1000ms, "group_recovery");
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error(), "SYNC_PEER_UNREACHABLE: " + os_error_text(ECONNREFUSED));
  const std::optional<NetworkFailure> last = failures.added();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->category, NetworkFailureCategory::Refused);
  EXPECT_EQ(last->operation, "group_recovery");
  EXPECT_EQ(last->address, format_sync_peer_address(closed_port));
}

TEST(ConnectSyncPeer, GivesUpAfterItsTimeout) {
  // A listener that is never accepted from drops new handshakes once its queue is full.
  ConnectionListener listener = connection_listen("127.0.0.1:0", 0);
  std::vector<UniqueFd> queued;
  Result<UniqueFd> attempt = err(std::string("none"));
  steady_clock::duration took{};
  std::optional<NetworkFailure> recorded;
  for (int i = 0; i < 8; ++i) {
    const ConnectionFailureWatch failures;
    const auto started = steady_clock::now();
    attempt = connect_sync_peer(listener.address, 100ms);
    took = steady_clock::now() - started;
    recorded = failures.added();
    if (!attempt) break;
    queued.push_back(std::move(*attempt));
  }
  ASSERT_FALSE(attempt.ok());
  EXPECT_EQ(attempt.error(), "SYNC_PEER_UNREACHABLE: " + os_error_text(ETIMEDOUT));
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 600ms);
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->category, NetworkFailureCategory::Timeout);
}

TEST(ConnectSyncPeer, AScopeIdNamingNoInterfaceFails) {
  Result<UniqueFd> client = connect_sync_peer(*parse_sync_peer_address("[fe80::1%4000000]:7000"), 200ms);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().starts_with(kSyncPeerUnreachablePrefix)) << client.error();
}

}  // namespace
}  // namespace tova::lan_sync
