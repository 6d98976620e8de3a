/*
 * Checks how a failed exchange is judged and when it is tried again. classify_exchange_error sorts
 * an error text into transient, refused or fatal, and ExchangeRetryState combines that kind with
 * the time since the last success to schedule a retry or give up. Instants are passed in by hand,
 * so the back-off and the window are tested without sleeping. The interval, 5 in the state tests,
 * is a number of seconds and feeds both the delay and the window.
 */
#include "lan_sync/hub/exchange_errors.h"

#include <gtest/gtest.h>

#include <map>

#include "lan_sync/codes.h"

namespace tova::lan_sync {
namespace {

using namespace std::chrono_literals;

TEST(ExchangeErrorsTest, ClassifiesEveryKindOfError) {
  // A SYNC code may be followed by a colon and details, which do not change its kind. The SQLite
  // rows share one prefix, so there the rest decides: a locked database is transient, a missing
  // table fatal. Text that matches nothing, the empty string included, is fatal.
  const std::vector<std::pair<std::string, ExchangeErrorKind>> table = {
      {"SYNC_TIMEOUT", ExchangeErrorKind::Transient},
      {"SYNC_IO_FAILED: Broken pipe", ExchangeErrorKind::Transient},
      {"SYNC_PEER_UNREACHABLE: No route to host", ExchangeErrorKind::Transient},
      {"SYNC_NETWORK_ERROR", ExchangeErrorKind::Transient},
      {"SYNC_CONNECT_FAILED", ExchangeErrorKind::Transient},
      {"SYNC_TRUNCATED_FRAME", ExchangeErrorKind::Transient},
      {"SYNC_CONNECTION_CLOSED", ExchangeErrorKind::Transient},
      {"SYNC_QUEUE_FULL", ExchangeErrorKind::Transient},
      {"SQLite 错误：database is locked", ExchangeErrorKind::Transient},
      {"SYNC_INVALID_DATA", ExchangeErrorKind::Refused},
      {"SYNC_MESSAGE_TOO_LARGE", ExchangeErrorKind::Refused},
      {"SYNC_INVALID_RECORD_ORIGIN", ExchangeErrorKind::Refused},
      {"SYNC_RECORD_OUTSIDE_SESSION", ExchangeErrorKind::Refused},
      {"SYNC_TOO_MANY_CHANGES", ExchangeErrorKind::Refused},
      {"SYNC_LOCAL_DATA_ERROR", ExchangeErrorKind::Refused},
      {"SYNC_FILE_NOT_READY", ExchangeErrorKind::Refused},
      {"SYNC_SESSION_LIMIT", ExchangeErrorKind::Refused},
      {"SYNC_SESSION_EXPIRED", ExchangeErrorKind::Fatal},
      {"SYNC_INVALID_RESPONSE", ExchangeErrorKind::Fatal},
      {"SYNC_INVALID_SEQUENCE", ExchangeErrorKind::Fatal},
      {"SYNC_STORAGE_CHANGED", ExchangeErrorKind::Fatal},
      {"SYNC_AUTH_FAILED", ExchangeErrorKind::Fatal},
      {"SYNC_STOPPED", ExchangeErrorKind::Fatal},
      {"同步会话已关闭", ExchangeErrorKind::Fatal},
      {"存储状态写锁已损坏", ExchangeErrorKind::Fatal},
      {"SQLite 错误：no such table: temp.tovaline_lan_records", ExchangeErrorKind::Fatal},
      // A code is a whole word: a longer one is not the transport code it begins like.
      {"SYNC_TIMEOUTS", ExchangeErrorKind::Fatal},
      {"SYNC_INVALID_DATA_X", ExchangeErrorKind::Fatal},
      {"", ExchangeErrorKind::Fatal},
  };
  for (const auto& [error, kind] : table) EXPECT_EQ(classify_exchange_error(error), kind) << error;
}

TEST(ExchangeErrorsTest, FileWarningsKeepTheNewestTwenty) {
  std::vector<std::string> warnings;
  // 23 warnings go in, k0 to k22, so the oldest three are dropped and k3 becomes the front.
  for (int i = 0; i < 23; ++i) add_file_warning(warnings, "k" + std::to_string(i), "SYNC_INVALID_DATA");
  ASSERT_EQ(warnings.size(), 20u);
  EXPECT_EQ(warnings.front(), "k3: SYNC_INVALID_DATA");
  EXPECT_EQ(warnings.back(), "k22: SYNC_INVALID_DATA");
}

TEST(ExchangeErrorsTest, RetryDelaysAndWindow) {
  EXPECT_EQ(transient_retry_delay(1, 5), 1s);
  EXPECT_EQ(transient_retry_delay(2, 5), 2s);
  EXPECT_EQ(transient_retry_delay(3, 5), 4s);
  // The delay doubles from 1 s and stays at 4 s however many failures follow.
  EXPECT_EQ(transient_retry_delay(9, 5), 4s);
  EXPECT_EQ(transient_retry_delay(3, 3), 3s);  // never more than the interval
  // These values fit 15 s plus three intervals: 15 + 3 * 3 = 24.
  EXPECT_EQ(exchange_failure_window(3), 24s);
  EXPECT_EQ(exchange_failure_window(5), 30s);
  EXPECT_EQ(exchange_failure_window(10), 45s);
}

TEST(ExchangeErrorsTest, RetryStateSchedulesBacksOffAndGivesUpAfterTheWindow) {
  const MonoInstant start = 100s;
  // The instant given here counts as the last success, so the 30 s window runs from start.
  ExchangeRetryState state(start);
  EXPECT_FALSE(state.retry_pending());
  EXPECT_EQ(state.failed("SYNC_TIMEOUT", start + 1s, 5), ExchangeErrorKind::Transient);
  EXPECT_FALSE(state.retry_due(start + 1s + 999ms));
  EXPECT_TRUE(state.retry_due(start + 2s));
  // The second failure in a row waits 2 s from its own time, which makes the retry due at start +
  // 4s.
  EXPECT_EQ(state.failed("SYNC_TIMEOUT", start + 2s, 5), ExchangeErrorKind::Transient);
  EXPECT_FALSE(state.retry_due(start + 3s));
  EXPECT_TRUE(state.retry_due(start + 4s));
  ASSERT_TRUE(state.last_error());
  EXPECT_EQ(*state.last_error(), "SYNC_TIMEOUT");
  // 30 s after the last success the host has forgotten the member: the last code is fatal.
  EXPECT_EQ(state.failed("SYNC_CONNECT_FAILED", start + 29s, 5), ExchangeErrorKind::Transient);
  // The end of the window is inclusive: the same code that was transient at 29 s is fatal at
  // exactly 30 s.
  EXPECT_EQ(state.failed("SYNC_CONNECT_FAILED", start + 30s, 5), ExchangeErrorKind::Fatal);
  EXPECT_FALSE(state.retry_pending());
  EXPECT_EQ(*state.last_error(), "SYNC_CONNECT_FAILED");
}

TEST(ExchangeErrorsTest, SuccessResetsTheBackOffAndTheWindow) {
  ExchangeRetryState state(0s);
  (void)state.failed("SYNC_TIMEOUT", 1s, 5);
  (void)state.failed("SYNC_TIMEOUT", 2s, 5);
  state.succeeded(28s);
  EXPECT_FALSE(state.retry_pending());
  EXPECT_FALSE(state.last_error());
  // Counted from the construction at 0 s, 40 s would lie outside the 30 s window, so this also
  // shows that the success moved its start.
  EXPECT_EQ(state.failed("SYNC_TIMEOUT", 40s, 5), ExchangeErrorKind::Transient);  // 12 s since success
  EXPECT_TRUE(state.retry_due(41s));                                              // back to 1 s
  // A fatal code ends the retries at once, even 13 s into the window.
  EXPECT_EQ(state.failed("SYNC_INVALID_SEQUENCE", 41s, 5), ExchangeErrorKind::Fatal);
}

}  // namespace
}  // namespace tova::lan_sync
