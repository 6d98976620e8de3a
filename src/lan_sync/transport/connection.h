// One TCP connection of the LAN protocol: an owned blocking socket with TCP_NODELAY, one absolute
// deadline on the monotonic clock that bounds the whole conversation, an optional stop flag shared
// with its owner, the largest body it carries, and the operation name under which its failures are
// recorded. Reads and writes move at most 64 KiB per system call and set the socket's time-out to
// the time left before each, so nothing outlasts the deadline.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/fs_util.h"
#include "core/result.h"
#include "lan_sync/transport/local_address.h"
#include "lan_sync/transport/network_failures.h"

namespace tova::lan_sync {

using SyncStopFlag = std::shared_ptr<std::atomic<bool>>;
using SyncDeadline = std::chrono::steady_clock::time_point;

// What a kind of conversation may take: its time from preparation and its largest body.
struct SyncConnectionPreset {
  std::string_view operation;
  std::chrono::steady_clock::duration budget;
  std::uint64_t message_limit;
};

inline constexpr SyncConnectionPreset kSyncExchangePreset{"sync_exchange", std::chrono::seconds(10), 75'497'472};
inline constexpr SyncConnectionPreset kGroupRecoveryPreset{"group_recovery", std::chrono::seconds(2), 262'144};
inline constexpr SyncConnectionPreset kInviteHandshakePreset{"invite_handshake", std::chrono::seconds(4), 16'384};
inline constexpr SyncConnectionPreset kInviteConfirmationPreset{"invite_confirmation", std::chrono::seconds(60),
                                                                16'384};

// The most one receive or send moves.
inline constexpr std::size_t kSyncIoSliceBytes = 65'536;
// How long connect_sync_peer waits for a connection by default.
inline constexpr std::chrono::milliseconds kSyncConnectTimeout{5000};

struct SyncConnection {
  UniqueFd socket;
  SyncDeadline deadline{};
  SyncStopFlag stop;  // may be null
  std::uint64_t message_limit = 0;
  std::string_view operation;  // a preset's name (static text)
  // The peer as read when the connection was prepared; failures are recorded only when known.
  std::optional<SyncPeerAddress> peer;
};

// Prepares a connected or accepted socket under `preset`: blocking mode, TCP_NODELAY, the
// deadline now + the preset's budget. On failure the socket is closed (and the stop flag
// reference dropped) and the error is sync_error_from_io's text.
Result<SyncConnection> open_sync_connection(UniqueFd socket, SyncStopFlag stop, const SyncConnectionPreset& preset);
Result<SyncConnection> open_sync_exchange_connection(UniqueFd socket, SyncStopFlag stop);
Result<SyncConnection> open_group_recovery_connection(UniqueFd socket, SyncStopFlag stop);
Result<SyncConnection> open_pairing_connection(UniqueFd socket, SyncStopFlag stop);

// The time left: SYNC_STOPPED when the stop flag is set (tested first), SYNC_TIMEOUT when the
// deadline is now or past.
Result<std::chrono::nanoseconds> remaining_sync_deadline(const SyncConnection& connection);

// Fills all of `destination` (nothing to do for an empty one, whatever the deadline or flag).
// SYNC_TRUNCATED_FRAME when the peer ends the stream first.
Status<> read_exact_before_deadline(SyncConnection& connection, std::span<std::uint8_t> destination);
// Sends all of `bytes` (nothing to do for none). SYNC_CONNECTION_CLOSED for a send that accepted
// nothing; a peer that has gone gives an error, never a signal.
Status<> write_all_before_deadline(SyncConnection& connection, std::span<const std::uint8_t> bytes);

// Maps a failed socket step like sync_error_from_io and enters it into the network-failure record
// under the connection's operation name when the peer is known.
std::string sync_error_from_socket(const SyncConnection& connection, const SyncIoError& error);

// A connected TCP socket to `peer` (blocking mode restored), after a non-blocking connect that
// waits at most `timeout`. A failure gives "SYNC_PEER_UNREACHABLE: " and the system's text, and is
// entered into the network-failure record under `operation`.
Result<UniqueFd> connect_sync_peer(const SyncPeerAddress& peer, std::chrono::milliseconds timeout = kSyncConnectTimeout,
                                   std::string_view operation = kSyncExchangePreset.operation);

// The connect step of connect_sync_peer alone: the system's error number on failure (ETIMEDOUT
// when `timeout` passed), nothing recorded.
Result<UniqueFd, int> connect_sync_socket(const SyncPeerAddress& peer, std::chrono::milliseconds timeout);

// The socket time-out for `left`: whole seconds and microseconds (the rest dropped), never below
// 1 us, since a zero time-out would wait without limit.
timeval sync_socket_timeout(std::chrono::nanoseconds left);

// The socket calls that reads and writes make. Tests put in their own to watch or disturb them.
struct SyncSocketCalls {
  ssize_t (*recv)(int fd, void* buffer, std::size_t length, int flags);
  ssize_t (*send)(int fd, const void* buffer, std::size_t length, int flags);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
};
// Installs `calls` for the whole process (nullptr: the system's). Meant for tests, while no
// connection is in use; `calls` must outlive its use.
void set_sync_socket_calls(const SyncSocketCalls* calls);

}  // namespace tova::lan_sync
