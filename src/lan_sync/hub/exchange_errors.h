// What a session loop (member worker, host loop) and the listener do with a failed exchange or
// request: one bad exchange does not end a session. Every error is transient (retried after 1, 2,
// 4 s), refused (the content was refused: its changes go again one per request and each refused
// one is dropped alone, see the outbox) or fatal (the session ends). No success for 3 x interval + 15 s is fatal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace tova::lan_sync {

enum class ExchangeErrorKind { Transient, Refused, Fatal };

// Transient: the transport codes (timeout, I/O, network, connect, truncated frame, unreachable,
// connection closed), "SYNC_QUEUE_FULL" and a busy or locked database. Refused: content the hub
// would not take ("SYNC_INVALID_DATA", "SYNC_MESSAGE_TOO_LARGE", "SYNC_INVALID_RECORD_ORIGIN",
// "SYNC_RECORD_OUTSIDE_SESSION", "SYNC_TOO_MANY_CHANGES", "SYNC_LOCAL_DATA_ERROR",
// "SYNC_FILE_NOT_READY", "SYNC_SESSION_LIMIT"). Everything else is fatal.
ExchangeErrorKind classify_exchange_error(std::string_view error);

// Whether the text begins with one of the transport failure codes (the code is the leading
// "SYNC_" word; a description may follow after it).
bool is_transport_error_code(std::string_view error);

inline constexpr std::size_t kMaxFileWarnings = 20;
// Appends "<key>: <code>" and keeps only the newest 20.
void add_file_warning(std::vector<std::string>& warnings, std::string_view key, std::string_view code);

// 3 x interval + 15 s: the hub expires a member silent for that long.
std::chrono::seconds exchange_failure_window(std::uint32_t interval_seconds);
// The pause before the retry after the n-th transient failure in a row (n >= 1): 1, 2, then 4 s,
// never more than the interval.
std::chrono::seconds transient_retry_delay(unsigned consecutive_failures, std::uint32_t interval_seconds);

// A loop's record of failures since its last successful exchange.
class ExchangeRetryState {
 public:
  // Times are readings of the process's monotonic clock.
  explicit ExchangeRetryState(MonoInstant start) : last_success_(start) {}

  void succeeded(MonoInstant now);
  // Classifies `error`; a transient error (or a refused one when retrying one by one is not
  // possible) that leaves the loop without success for the whole window comes back as Fatal.
  // Transient failures schedule the next retry.
  ExchangeErrorKind failed(std::string_view error, MonoInstant now, std::uint32_t interval_seconds);
  // A transient retry is waiting and its time has come.
  bool retry_due(MonoInstant now) const;
  bool retry_pending() const { return retry_at_.has_value(); }
  // The error of the last failure since the last success, if any.
  const std::optional<std::string>& last_error() const { return last_error_; }
  MonoInstant last_success() const { return last_success_; }

 private:
  MonoInstant last_success_;
  unsigned consecutive_transient_ = 0;
  std::optional<MonoInstant> retry_at_;
  std::optional<std::string> last_error_;
};

}  // namespace tova::lan_sync
