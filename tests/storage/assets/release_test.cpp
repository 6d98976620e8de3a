// Releasing one managed file through find_managed_asset: a file still in use is refused with its
// reference count and absolute path, a retained file is kept (and loses a pending queue entry),
// and a file already queued keeps the earlier of its eligible times.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "storage/assets.h"
#include "storage/assets/fixture.h"

namespace tova::testing {
namespace {

class ManagedReleaseTest : public AssetStoreTest {
 protected:
  void SetUp() override {
    AssetStoreTest::SetUp();
    path_ = put("assets/ocr/2026/01/r.png", "release me");
    auto key = register_asset_file(storage(), path_, "ocr_image");
    ASSERT_TRUE(key) << key.error().display();
    key_ = *key;
  }
  // Every queue row as text, so a refusal can be shown to change nothing.
  std::string queue() {
    return query_text(
        "SELECT COALESCE(group_concat(asset_file_pk || ':' || managed_path || ':' || state || ':' || eligible_at_ms "
        "|| ':' || created_at_ms || ':' || updated_at_ms, ';'), '') FROM asset_gc_queue");
  }
  std::int64_t eligible() {
    return query(fmt::format("SELECT eligible_at_ms FROM asset_gc_queue WHERE asset_file_pk = {}", key_));
  }

  fs::path path_;
  std::int64_t key_ = 0;
};

TEST_F(ManagedReleaseTest, FileUsedByAnImageRecordIsRefusedAndNothingIsQueued) {
  exec(fmt::format("INSERT INTO ocr_records (id, timestamp_ms, sort_key, created_at_ms, updated_at_ms, "
                   "image_asset_file_pk) VALUES ('r1', 1, 1, 1, 1, {})",
                   key_));
  // Another file's queue entry shows the refusal leaves the queue as it was.
  const fs::path other = put("assets/ocr/2026/01/other.png", "other");
  auto other_key = register_asset_file(storage(), other, "ocr_image");
  ASSERT_TRUE(other_key);
  ASSERT_TRUE(find_managed_asset(storage(), other));
  const std::string before = queue();

  // Given absolute or relative to the data folder, the message names the absolute path.
  for (const fs::path& given : {path_, fs::path("assets/ocr/2026/01/r.png")}) {
    auto refused = find_managed_asset(storage(), given);
    ASSERT_FALSE(refused) << given;
    EXPECT_EQ(refused.error().display(), "数据格式错误：资源文件仍被 1 条业务记录引用，拒绝删除：" + path_.string());
    EXPECT_EQ(queue(), before);
  }
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(ManagedReleaseTest, RetainedFileIsNotQueuedAndLosesItsPendingEntry) {
  // A pending entry from an earlier release, then the file was kept.
  ASSERT_TRUE(find_managed_asset(storage(), path_).value());
  exec(fmt::format("UPDATE asset_files SET retained_at_ms = 5, retained_reason = 'kept' WHERE asset_file_pk = {}",
                   key_));

  auto released = find_managed_asset(storage(), path_);
  ASSERT_TRUE(released) << released.error().display();
  EXPECT_FALSE(*released);
  EXPECT_EQ(query(fmt::format("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = {}", key_)), 0);
  EXPECT_EQ(query_text(fmt::format("SELECT retained_reason FROM asset_files WHERE asset_file_pk = {}", key_)), "kept");

  // Without an entry it is the same answer.
  auto again = find_managed_asset(storage(), path_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(queue(), "");
}

TEST_F(ManagedReleaseTest, QueuedFileKeepsTheEarlierEligibleTime) {
  const std::int64_t t0 = clock_->now_ms();
  ASSERT_TRUE(find_managed_asset(storage(), path_).value());
  ASSERT_EQ(eligible(), t0);

  struct Case {
    const char* what;
    std::int64_t queued_eligible;  // set on the entry before the release
    std::int64_t now;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"a later release keeps the earlier time", t0, t0 + 60'000, t0},
      {"an entry due later moves to now", t0 + 3'600'000, t0 + 120'000, t0 + 120'000},
  };
  for (const auto& c : cases) {
    exec(fmt::format("UPDATE asset_gc_queue SET eligible_at_ms = {}, last_error = 'earlier failure' "
                     "WHERE asset_file_pk = {}",
                     c.queued_eligible, key_));
    clock_->set_now_ms(c.now);
    auto released = find_managed_asset(storage(), path_);
    ASSERT_TRUE(released) << c.what << ": " << released.error().display();
    EXPECT_TRUE(*released) << c.what;
    EXPECT_EQ(eligible(), c.expected) << c.what;
    EXPECT_EQ(query(fmt::format("SELECT updated_at_ms FROM asset_gc_queue WHERE asset_file_pk = {}", key_)), c.now)
        << c.what;
    EXPECT_EQ(query("SELECT count(*) FROM asset_gc_queue WHERE last_error IS NULL"), 1) << c.what;
  }
  EXPECT_EQ(query("SELECT count(*) FROM asset_gc_queue"), 1);
}

}  // namespace
}  // namespace tova::testing
