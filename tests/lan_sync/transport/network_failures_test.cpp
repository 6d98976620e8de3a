#include "lan_sync/transport/network_failures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/fs_util.h"
#include "lan_sync/codes.h"

namespace tova::lan_sync {
namespace {

TEST(SyncErrorFromIo, MapsTimeoutsEndOfStreamAndOsErrors) {
  struct Case {
    SyncIoError error;
    std::string text;
  } cases[] = {
      {SyncIoError::os(EAGAIN), std::string(kSyncTimeout)},
      {SyncIoError::os(EWOULDBLOCK), std::string(kSyncTimeout)},
      {SyncIoError::os(ETIMEDOUT), std::string(kSyncTimeout)},
      {SyncIoError::end_of_stream(), std::string(kSyncTruncatedFrame)},
      {SyncIoError::zero_write(), std::string(kSyncConnectionClosed)},
      {SyncIoError::os(ECONNRESET), "SYNC_IO_FAILED: Connection reset by peer (os error 104)"},
      {SyncIoError::os(EPIPE), "SYNC_IO_FAILED: Broken pipe (os error 32)"},
      {SyncIoError::os(ENOTSOCK), "SYNC_IO_FAILED: " + os_error_text(ENOTSOCK)},
  };
  for (const Case& c : cases) EXPECT_EQ(sync_error_from_io(c.error), c.text) << c.text;
}

TEST(NetworkFailureCategory, SortsErrorsIntoTheSixCategories) {
  struct Case {
    SyncIoError error;
    const char* category;
  } cases[] = {
      {SyncIoError::os(EACCES), "permission"},     {SyncIoError::os(EPERM), "permission"},
      {SyncIoError::os(ECONNREFUSED), "refused"},  {SyncIoError::os(ECONNRESET), "reset"},
      {SyncIoError::os(ECONNABORTED), "reset"},    {SyncIoError::os(ETIMEDOUT), "timeout"},
      {SyncIoError::os(EAGAIN), "timeout"},        {SyncIoError::zero_write(), "closed"},
      {SyncIoError::end_of_stream(), "closed"},    {SyncIoError::os(EHOSTUNREACH), "unreachable"},
      {SyncIoError::os(ENETUNREACH), "unreachable"}, {SyncIoError::os(EPIPE), "unreachable"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(network_failure_category_name(network_failure_category(c.error)), c.category) << c.category;
}

NetworkFailure network_failure_numbered(int n) {
  return {"10.0.0.1:7000", "sync_exchange", NetworkFailureCategory::Timeout, n, n};
}

TEST(NetworkFailureRecord, KeepsTheLastEntriesOldestFirst) {
  NetworkFailureRecord record;
  for (int n = 0; n < 30; ++n) record.add(network_failure_numbered(n));
  const std::vector<NetworkFailure> kept = record.entries();
  ASSERT_EQ(kept.size(), NetworkFailureRecord::kDefaultCapacity);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], network_failure_numbered(static_cast<int>(i) + 6));

  NetworkFailureRecord small(3);
  small.add(network_failure_numbered(1));
  small.add(network_failure_numbered(2));
  EXPECT_EQ(small.entries(), (std::vector{network_failure_numbered(1), network_failure_numbered(2)}));
}

TEST(NetworkFailureRecord, TakesEntriesFromManyThreads) {
  NetworkFailureRecord record(1000);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&record, t] {
      for (int n = 0; n < 200; ++n) {
        record.add(network_failure_numbered(t * 1000 + n));
        (void)record.entries();
      }
    });
  for (std::thread& writer : writers) writer.join();
  const std::vector<NetworkFailure> kept = record.entries();
  ASSERT_EQ(kept.size(), 800u);
  // Each writer's entries stay in its own order.
  std::vector<int> next(4, 0);
  for (const NetworkFailure& entry : kept) {
    const int t = *entry.error_number / 1000;
    EXPECT_EQ(*entry.error_number % 1000, next[t]++);
  }
}

TEST(RecordNetworkFailure, StoresAddressOperationCategoryNumberAndTime) {
  auto test_clock = std::make_shared<TestClock>(1'700'000'000'123);
  set_clock(test_clock);
  record_network_failure("group_recovery", SyncPeerAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7000, 3),
                         SyncIoError::os(ECONNRESET));
  test_clock->advance(std::chrono::milliseconds(5));
  record_network_failure("sync_exchange", SyncPeerAddress::v4({192, 168, 1, 9}, 41000), SyncIoError::end_of_stream());
  set_clock(nullptr);

  const std::vector<NetworkFailure> entries = recent_network_failures();
  ASSERT_GE(entries.size(), 2u);
  const NetworkFailure expected_reset{"[fe80::1%3]:7000", "group_recovery", NetworkFailureCategory::Reset, ECONNRESET,
                                      1'700'000'000'123};
  const NetworkFailure expected_closed{"192.168.1.9:41000", "sync_exchange", NetworkFailureCategory::Closed,
                                       std::nullopt, 1'700'000'000'128};
  EXPECT_EQ(entries[entries.size() - 2], expected_reset);
  EXPECT_EQ(entries.back(), expected_closed);
}

}  // namespace
}  // namespace tova::lan_sync
