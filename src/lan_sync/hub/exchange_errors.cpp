/*
 * Sorts the text of a failed exchange into retry, refused or end of session, and keeps the timing
 * a loop needs to act on it. A failure is classified first, then raised to fatal if the last
 * success lies too far back, and only a transient one schedules a retry; a success clears all of
 * that. Matching is purely by text, so the code words and the database prefix must equal what the
 * failing side writes.
 */
#include "lan_sync/hub/exchange_errors.h"

#include <algorithm>
#include <array>

#include "lan_sync/codes.h"

namespace tova::lan_sync {

namespace {

// The leading code word of an error text: "SYNC_IO_FAILED: broken pipe" -> "SYNC_IO_FAILED".
std::string_view leading_code(std::string_view error) {
  // Anything but a capital letter or underscore ends the code, digits included. A text that starts
  // with something else gives an empty code, which matches no entry.
  std::size_t end = 0;
  while (end < error.size() && ((error[end] >= 'A' && error[end] <= 'Z') || error[end] == '_')) ++end;
  return error.substr(0, end);
}

constexpr std::array<std::string_view, 7> kTransportCodes = {
    "SYNC_TIMEOUT",          "SYNC_IO_FAILED",        "SYNC_NETWORK_ERROR",     "SYNC_CONNECT_FAILED",
    "SYNC_TRUNCATED_FRAME",  "SYNC_PEER_UNREACHABLE", "SYNC_CONNECTION_CLOSED",
};

constexpr std::array<std::string_view, 8> kRefusedCodes = {
    kSyncInvalidData,         kSyncMessageTooLarge, kSyncInvalidRecordOrigin, kSyncRecordOutsideSession,
    kSyncTooManyChanges,      kSyncLocalDataError,  kSyncFileNotReady,        kSyncSessionLimit,
};

// The record store's display text of SQLite's busy and locked failures.
bool is_busy_database(std::string_view error) {
  constexpr std::string_view kSqlitePrefix = "SQLite 错误：";
  if (!error.starts_with(kSqlitePrefix)) return false;
  const std::string_view rest = error.substr(kSqlitePrefix.size());
  return rest.starts_with("database is locked") || rest.starts_with("database table is locked") ||
         rest.starts_with("database is busy");
}

}  // namespace

bool is_transport_error_code(std::string_view error) {
  const std::string_view code = leading_code(error);
  return std::find(kTransportCodes.begin(), kTransportCodes.end(), code) != kTransportCodes.end();
}

ExchangeErrorKind classify_exchange_error(std::string_view error) {
  if (is_transport_error_code(error) || error == kSyncQueueFull || is_busy_database(error))
    return ExchangeErrorKind::Transient;
  // Compared as a whole text, unlike the transport codes: a refused code followed by a description
  // is not found here and ends up Fatal.
  if (std::find(kRefusedCodes.begin(), kRefusedCodes.end(), error) != kRefusedCodes.end())
    return ExchangeErrorKind::Refused;
  return ExchangeErrorKind::Fatal;
}

void add_file_warning(std::vector<std::string>& warnings, std::string_view key, std::string_view code) {
  std::string text(key);
  text += ": ";
  text += code;
  warnings.push_back(std::move(text));
  // The oldest entries lie at the front. The surplus is computed, so a list that arrives longer
  // than the limit is cut too: 23 entries lose the first 3.
  if (warnings.size() > kMaxFileWarnings)
    warnings.erase(warnings.begin(), warnings.begin() + static_cast<std::ptrdiff_t>(warnings.size() - kMaxFileWarnings));
}

std::chrono::seconds exchange_failure_window(std::uint32_t interval_seconds) {
  // Widened to 64 bits before multiplying, so a large interval cannot wrap. An interval of 5 gives
  // 30 s.
  return std::chrono::seconds(3 * static_cast<std::int64_t>(interval_seconds) + 15);
}

std::chrono::seconds transient_retry_delay(unsigned consecutive_failures, std::uint32_t interval_seconds) {
  // With an interval of 3 the third failure waits 3 s instead of 4; an interval of 0 still waits 1
  // s.
  const std::int64_t step = consecutive_failures <= 1 ? 1 : consecutive_failures == 2 ? 2 : 4;
  return std::chrono::seconds(std::max<std::int64_t>(1, std::min<std::int64_t>(step, interval_seconds)));
}

void ExchangeRetryState::succeeded(MonoInstant now) {
  last_success_ = now;
  consecutive_transient_ = 0;
  retry_at_.reset();
  last_error_.reset();
}

// With an interval of 5 and a success at 0 s, a first timeout at 10 s is retried at 11 s, while
// one at 30 s comes back Fatal. A reading earlier than the last success never counts as past the
// window.
ExchangeErrorKind ExchangeRetryState::failed(std::string_view error, MonoInstant now, std::uint32_t interval_seconds) {
  last_error_ = std::string(error);
  ExchangeErrorKind kind = classify_exchange_error(error);
  // The host forgets a member silent for the window, so going on past it cannot succeed.
  if (kind != ExchangeErrorKind::Fatal && now >= last_success_ && now - last_success_ >= exchange_failure_window(interval_seconds))
    kind = ExchangeErrorKind::Fatal;
  if (kind == ExchangeErrorKind::Transient) {
    ++consecutive_transient_;
    retry_at_ = now + transient_retry_delay(consecutive_transient_, interval_seconds);
  } else {
    // The count of transient failures is kept here; only a success resets it, so a timeout after a
    // refused exchange continues with the longer pause.
    retry_at_.reset();
  }
  return kind;
}

// Stays true once the time has come, until the next success or failure clears or replaces the
// retry time.
bool ExchangeRetryState::retry_due(MonoInstant now) const { return retry_at_ && now >= *retry_at_; }

}  // namespace tova::lan_sync
