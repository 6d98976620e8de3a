// The failures of LAN sockets as values, and the record of the last network failures that the
// status shows. An entry holds the peer's address, the operation, a category, the error number and
// the time only: never keys, nonces or message content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan_sync/transport/local_address.h"

namespace tova::lan_sync {

// One failed socket step: an operating-system error, the peer ending the stream before the bytes
// asked for, or a send that accepted nothing.
struct SyncIoError {
  enum class Kind : std::uint8_t { Os, EndOfStream, ZeroWrite };
  Kind kind = Kind::Os;
  int error_number = 0;  // only for Kind::Os

  static SyncIoError os(int error_number) { return {Kind::Os, error_number}; }
  static SyncIoError end_of_stream() { return {Kind::EndOfStream, 0}; }
  static SyncIoError zero_write() { return {Kind::ZeroWrite, 0}; }
};

// SYNC_TIMEOUT for a time-out or "would block", SYNC_TRUNCATED_FRAME for an early end of the
// stream, SYNC_CONNECTION_CLOSED for a send that accepted nothing, otherwise "SYNC_IO_FAILED: "
// and the system's text for the error number.
std::string sync_error_from_io(const SyncIoError& error);

enum class NetworkFailureCategory : std::uint8_t { Permission, Refused, Reset, Timeout, Closed, Unreachable };

// "permission", "refused", "reset", "timeout", "closed", "unreachable".
std::string_view network_failure_category_name(NetworkFailureCategory category);
NetworkFailureCategory network_failure_category(const SyncIoError& error);

struct NetworkFailure {
  std::string address;  // format_sync_peer_address
  std::string operation;
  NetworkFailureCategory category = NetworkFailureCategory::Unreachable;
  std::optional<int> error_number;  // only for an operating-system error
  std::int64_t time_ms = 0;         // wall clock, milliseconds since 1970-01-01 UTC

  bool operator==(const NetworkFailure&) const = default;
};

// The last `capacity` failures, oldest first; safe from any thread.
class NetworkFailureRecord {
 public:
  static constexpr std::size_t kDefaultCapacity = 24;
  explicit NetworkFailureRecord(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  void add(NetworkFailure failure);
  std::vector<NetworkFailure> entries() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<NetworkFailure> entries_;
};

// The process's record.
NetworkFailureRecord& network_failure_record();

// Enters one failure into the process's record, stamped with the process clock's wall time.
void record_network_failure(std::string_view operation, const SyncPeerAddress& peer, const SyncIoError& error);

// A copy of the process's record, oldest first.
std::vector<NetworkFailure> recent_network_failures();

}  // namespace tova::lan_sync
