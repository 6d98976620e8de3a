/*
 * Bounds a whole TCP conversation by one deadline and moves its bytes. A caller gets a socket, for
 * instance from connect_sync_peer, and passes it to an open function, which fixes deadline, stop
 * flag and body limit. Reads and writes then share one loop, connection_transfer, which asks
 * remaining_sync_deadline for the time left before each system call. Failed receives and sends go
 * through sync_error_from_socket, which records them when the peer is known.
 */
#include "lan_sync/transport/connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "lan_sync/codes.h"

namespace tova::lan_sync {

namespace {

ssize_t connection_system_recv(int fd, void* buffer, std::size_t length, int flags) {
  return ::recv(fd, buffer, length, flags);
}
ssize_t connection_system_send(int fd, const void* buffer, std::size_t length, int flags) {
  return ::send(fd, buffer, length, flags);
}
int connection_system_setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  return ::setsockopt(fd, level, name, value, length);
}

constexpr SyncSocketCalls kConnectionSystemCalls{connection_system_recv, connection_system_send,
                                                 connection_system_setsockopt};
// connection_transfer loads this pointer once, so a transfer keeps to one table even if another is
// installed meanwhile.
std::atomic<const SyncSocketCalls*> connection_calls{&kConnectionSystemCalls};

// A failed lookup does not stop open_sync_connection: the peer stays empty, and later socket
// failures are turned into text without being recorded.
std::optional<SyncPeerAddress> connection_peer_of(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
}

// Takes the time left and puts it on the socket as the receive or send time-out.
Status<> connection_arm_timeout(const SyncConnection& connection, int option, const SyncSocketCalls& calls) {
  // A set stop flag or a passed deadline ends the transfer here, between system calls. The flag
  // does not wake a call that is already blocked; that one returns by itself, at the latest around
  // the armed time-out.
  TOVA_TRY(const std::chrono::nanoseconds left, remaining_sync_deadline(connection));
  const timeval timeout = sync_socket_timeout(left);
  if (calls.setsockopt(connection.socket.get(), SOL_SOCKET, option, &timeout, sizeof timeout) != 0)
    return err(sync_error_from_io(SyncIoError::os(errno)));
  return ok_status();
}

// Moves `total` bytes in slices of at most 64 KiB, arming the time-out with the time left before
// each call and repeating interrupted ones; a call that moves nothing fails with `nothing_moved`.
template <typename Call>
Status<> connection_transfer(SyncConnection& connection, int timeout_option, std::size_t total,
                             SyncIoError nothing_moved, Call call) {
  const SyncSocketCalls& calls = *connection_calls.load();
  std::size_t done = 0;
  while (done < total) {
    TOVA_CHECK(connection_arm_timeout(connection, timeout_option, calls));
    // For 150,000 bytes the full slices are 65,536, 65,536 and 18,928; a call that moves less only
    // makes the next slice start earlier.
    const ssize_t moved = call(calls, done, std::min(total - done, kSyncIoSliceBytes));
    if (moved < 0) {
      // The retry goes through the arming step again, so repeated interruptions cannot stretch the
      // wait beyond the deadline.
      if (errno == EINTR) continue;
      return err(sync_error_from_socket(connection, SyncIoError::os(errno)));
    }
    // The requested slice is never empty inside this loop, so a receive of zero means that the
    // peer ended its stream.
    if (moved == 0) return err(sync_error_from_socket(connection, nothing_moved));
    done += static_cast<std::size_t>(moved);
  }
  return ok_status();
}

Err<std::string> connection_unreachable(std::string_view operation, const SyncPeerAddress& peer, int error_number) {
  record_network_failure(operation, peer, SyncIoError::os(error_number));
  return err(std::string(kSyncPeerUnreachablePrefix) + os_error_text(error_number));
}

// The time-outs armed for each transfer only bound calls that block; a non-blocking socket would
// give EAGAIN at once. On false, errno still holds the fcntl failure for the caller to read.
bool connection_make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return (flags & O_NONBLOCK) == 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

timeval sync_socket_timeout(std::chrono::nanoseconds left) {
  using namespace std::chrono;
  const nanoseconds positive = std::max(left, nanoseconds::zero());
  const seconds whole = duration_cast<seconds>(positive);
  timeval out{};
  out.tv_sec = static_cast<time_t>(std::min<std::int64_t>(whole.count(), std::numeric_limits<time_t>::max()));
  // 2,500,000,900 ns gives 2 s and 500,000 us; 400 ns gives 0 and 0, which the next line raises to
  // 1 us.
  out.tv_usec = static_cast<suseconds_t>((positive - whole).count() / 1000);
  if (out.tv_sec == 0 && out.tv_usec == 0) out.tv_usec = 1;
  return out;
}

void set_sync_socket_calls(const SyncSocketCalls* calls) {
  connection_calls.store(calls != nullptr ? calls : &kConnectionSystemCalls);
}

Result<SyncConnection> open_sync_connection(UniqueFd socket, SyncStopFlag stop, const SyncConnectionPreset& preset) {
  const int fd = socket.get();
  if (!connection_make_blocking(fd)) return err(sync_error_from_io(SyncIoError::os(errno)));
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    return err(sync_error_from_io(SyncIoError::os(errno)));
  SyncConnection connection;
  connection.peer = connection_peer_of(fd);
  connection.socket = std::move(socket);
  // The budget starts after the set-up, so time spent connecting is not charged to it. It becomes
  // one point in time: under the exchange preset all reads and writes together share 10 s.
  connection.deadline = std::chrono::steady_clock::now() + preset.budget;
  connection.stop = std::move(stop);
  connection.message_limit = preset.message_limit;
  connection.operation = preset.operation;
  return connection;
}

Result<SyncConnection> open_sync_exchange_connection(UniqueFd socket, SyncStopFlag stop) {
  return open_sync_connection(std::move(socket), std::move(stop), kSyncExchangePreset);
}

Result<SyncConnection> open_group_recovery_connection(UniqueFd socket, SyncStopFlag stop) {
  return open_sync_connection(std::move(socket), std::move(stop), kGroupRecoveryPreset);
}

Result<SyncConnection> open_pairing_connection(UniqueFd socket, SyncStopFlag stop) {
  return open_sync_connection(std::move(socket), std::move(stop), kInviteHandshakePreset);
}

Result<std::chrono::nanoseconds> remaining_sync_deadline(const SyncConnection& connection) {
  if (connection.stop && connection.stop->load()) return err(std::string(kSyncStopped));
  const auto now = std::chrono::steady_clock::now();
  if (connection.deadline <= now) return err(std::string(kSyncTimeout));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(connection.deadline - now);
}

std::string sync_error_from_socket(const SyncConnection& connection, const SyncIoError& error) {
  if (connection.peer) record_network_failure(connection.operation, *connection.peer, error);
  return sync_error_from_io(error);
}

// A failure does not tell how much arrived: the front of `destination` may already be filled with
// bytes now gone from the stream, so the same read cannot simply be repeated.
Status<> read_exact_before_deadline(SyncConnection& connection, std::span<std::uint8_t> destination) {
  return connection_transfer(connection, SO_RCVTIMEO, destination.size(), SyncIoError::end_of_stream(),
                             [&](const SyncSocketCalls& calls, std::size_t done, std::size_t slice) {
                               return calls.recv(connection.socket.get(), destination.data() + done, slice, 0);
                             });
}

Status<> write_all_before_deadline(SyncConnection& connection, std::span<const std::uint8_t> bytes) {
  // MSG_NOSIGNAL: a peer that has gone gives EPIPE here instead of a signal ending the process.
  return connection_transfer(connection, SO_SNDTIMEO, bytes.size(), SyncIoError::zero_write(),
                             [&](const SyncSocketCalls& calls, std::size_t done, std::size_t slice) {
                               return calls.send(connection.socket.get(), bytes.data() + done, slice, MSG_NOSIGNAL);
                             });
}

Result<UniqueFd, int> connect_sync_socket(const SyncPeerAddress& peer, std::chrono::milliseconds timeout) {
  const int family = peer.family == SyncAddressFamily::V4 ? AF_INET : AF_INET6;
  // Non-blocking from the start, so that connect gives EINPROGRESS instead of waiting as long as
  // the system likes, and poll does the waiting within `timeout`.
  UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return err(errno);
  sockaddr_storage address{};
  const socklen_t length = to_sockaddr(peer, address);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS) return err(errno);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Rounded up: 0.3 ms left polls for 1 ms, while rounding down would give 0 and report the
      // time-out too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return err(ETIMEDOUT);
      pollfd waiting{socket.get(), POLLOUT, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return err(errno);
      }
      if (ready > 0) break;
    }
    // A ready socket only shows that the attempt has ended. SO_ERROR tells how: 0 when connected,
    // otherwise the error number, such as ECONNREFUSED.
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
    if (failure != 0) return err(failure);
  }
  if (!connection_make_blocking(socket.get())) return err(errno);
  return socket;
}

Result<UniqueFd> connect_sync_peer(const SyncPeerAddress& peer, std::chrono::milliseconds timeout,
                                   std::string_view operation) {
  auto connected = connect_sync_socket(peer, timeout);
  if (!connected) return connection_unreachable(operation, peer, connected.error());
  return std::move(connected).value();
}

}  // namespace tova::lan_sync
