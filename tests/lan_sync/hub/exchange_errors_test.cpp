#include "lan_sync/hub/exchange_errors.h"

#include <gtest/gtest.h>

#include <map>

#include "lan_sync/codes.h"

namespace tova::lan_sync {
namespace {

using namespace std::chrono_literals;

TEST(ExchangeErrorsTest, ClassifiesEveryKindOfError) {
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
  for (int i = 0; i < 23; ++i) add_file_warning(warnings, "k" + std::to_string(i), "SYNC_INVALID_DATA");
  ASSERT_EQ(warnings.size(), 20u);
  EXPECT_EQ(warnings.front(), "k3: SYNC_INVALID_DATA");
  EXPECT_EQ(warnings.back(), "k22: SYNC_INVALID_DATA");
}

TEST(ExchangeErrorsTest, RetryDelaysAndWindow) {
  EXPECT_EQ(transient_retry_delay(1, 5), 1s);
  EXPECT_EQ(transient_retry_delay(2, 5), 2s);
  EXPECT_EQ(transient_retry_delay(3, 5), 4s);
  EXPECT_EQ(transient_retry_delay(9, 5), 4s);
  EXPECT_EQ(transient_retry_delay(3, 3), 3s);  // never more than the interval
  EXPECT_EQ(exchange_failure_window(3), 24s);
  EXPECT_EQ(exchange_failure_window(5), 30s);
  EXPECT_EQ(exchange_failure_window(10), 45s);
}

TEST(ExchangeErrorsTest, RetryStateSchedulesBacksOffAndGivesUpAfterTheWindow) {
  const MonoInstant start = 100s;
  ExchangeRetryState state(start);
  EXPECT_FALSE(state.retry_pending());
  EXPECT_EQ(state.failed("SYNC_TIMEOUT", start + 1s, 5), ExchangeErrorKind::Transient);
  EXPECT_FALSE(state.retry_due(start + 1s + 999ms));
  EXPECT_TRUE(state.retry_due(start + 2s));
  EXPECT_EQ(state.failed("SYNC_TIMEOUT", start + 2s, 5), ExchangeErrorKind::Transient);
  EXPECT_FALSE(state.retry_due(start + 3s));
  EXPECT_TRUE(state.retry_due(start + 4s));
  ASSERT_TRUE(state.last_error());
  EXPECT_EQ(*state.last_error(), "SYNC_TIMEOUT");
  // 30 s after the last success the host has forgotten the member: the last code is fatal.
  EXPECT_EQ(state.failed("SYNC_CONNECT_FAILED", start + 29s, 5), ExchangeErrorKind::Transient);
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
  EXPECT_EQ(state.failed("SYNC_TIMEOUT", 40s, 5), ExchangeErrorKind::Transient);  // 12 s since success
  EXPECT_TRUE(state.retry_due(41s));                                              // back to 1 s
  EXPECT_EQ(state.failed("SYNC_INVALID_SEQUENCE", 41s, 5), ExchangeErrorKind::Fatal);
}

TEST(ExchangeErrorsTest, ResendDropsEachRefusedChangeAloneAndKeepsSequences) {
  std::vector<SyncChange> changes(4);
  for (std::size_t i = 0; i < changes.size(); ++i) changes[i].key = "c" + std::to_string(i);
  // c1 and c2 are refused; the hub answers an error without using a sequence up.
  std::vector<std::pair<std::uint64_t, std::string>> sent;
  const auto outcome = resend_refused_changes(changes, 7, [&](std::uint64_t sequence, const SyncChange& change) -> Status<> {
    sent.emplace_back(sequence, change.key);
    if (change.key == "c1") return err(std::string(kSyncInvalidData));
    if (change.key == "c2") return err(std::string(kSyncRecordOutsideSession));
    return ok_status();
  });
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {{7, "c0"}, {8, "c1"}, {8, "c2"}, {8, "c3"}};
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(outcome.settled, 4u);
  EXPECT_EQ(outcome.next_sequence, 9u);
  EXPECT_FALSE(outcome.error);
  const std::vector<std::pair<std::string, std::string>> dropped = {{"c1", "SYNC_INVALID_DATA"},
                                                                    {"c2", "SYNC_RECORD_OUTSIDE_SESSION"}};
  EXPECT_EQ(outcome.dropped, dropped);
}

TEST(ExchangeErrorsTest, ResendStopsAtAnErrorThatIsNotARefusal) {
  std::vector<SyncChange> changes(3);
  for (std::size_t i = 0; i < changes.size(); ++i) changes[i].key = "c" + std::to_string(i);
  int calls = 0;
  const auto outcome = resend_refused_changes(changes, 1, [&](std::uint64_t, const SyncChange& change) -> Status<> {
    ++calls;
    if (change.key == "c1") return err(std::string("SYNC_TIMEOUT"));
    return ok_status();
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(outcome.settled, 1u);
  EXPECT_EQ(outcome.next_sequence, 2u);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error, "SYNC_TIMEOUT");
}

}  // namespace
}  // namespace tova::lan_sync
