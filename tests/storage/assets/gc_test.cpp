/*
 * Runs asset garbage collection against a real data folder and database, with the time passed in
 * by each test so that nothing waits on a clock. A file is registered, released to the queue, and
 * then collected at its due time or later. Collection checks the file against the size and SHA-256
 * recorded for it, takes it through .asset-trash and drops its rows. A mismatch becomes a reported
 * failure, and the entry waits for a later pass. The tests read back both the disk and the tables,
 * because either one could be left behind without the other.
 */
#include <unistd.h>

#include "storage/assets/fixture.h"
#include "storage/gc.h"

namespace tova::testing {
namespace {

class GcTest : public AssetStoreTest {
 protected:
  // A registered managed file, released to the queue at `now`.
  std::int64_t queued_file(const std::string& rel, const std::string& content, std::int64_t now) {
    // Registration has to come first because the queue entry refers to the key it returns. Both
    // time arguments are `now`, so the entry is due at exactly `now`. The last check needs the
    // transaction to succeed and the enqueue itself to return true.
    auto key = register_asset_file(storage(), put(rel, content), "ocr_image");
    EXPECT_TRUE(key) << key.error().display();
    auto q = run_write_transaction(storage(), [&](db::Connection& c) { return enqueue_asset_file_gc(c, *key, now, now); });
    EXPECT_TRUE(q && *q);
    return *key;
  }
  // The write guard is a local, so it is released on return and a test can collect repeatedly or
  // take its own guard afterwards.
  Result<AssetGcReport, StorageError> collect(std::int64_t now) {
    auto guard = write_storage_state(*state_);
    EXPECT_TRUE(guard);
    return collect_asset_garbage(*guard, now);
  }
};

TEST_F(GcTest, DeletesAVerifiedFileAndItsRows) {
  const std::int64_t a = queued_file("assets/ocr/2026/01/a.png", "aaa", 1000);
  const std::int64_t b = queued_file("assets/ocr/2026/01/b.png", "bbb", 1000);
  // A second occurrence of b's content keeps its asset row.
  auto b2 = register_asset_file(storage(), put("assets/ocr/2026/01/b2.png", "bbb"), "ocr_image");
  ASSERT_TRUE(b2);

  auto report = collect(1000);
  ASSERT_TRUE(report) << report.error().display();
  // Two files go but only one asset row: "aaa" has no file left, while "bbb" is still held by b2,
  // which was never queued. One row therefore remains in each table.
  EXPECT_EQ(report->removed_asset_file_pks, (std::vector<std::int64_t>{a, b}));
  EXPECT_TRUE(report->failures.empty());
  EXPECT_EQ(report->deleted_assets, 1u);
  EXPECT_EQ(report->pending, 0u);
  EXPECT_FALSE(fs::exists(data_dir() / "assets/ocr/2026/01/a.png"));
  EXPECT_FALSE(fs::exists(data_dir() / "assets/ocr/2026/01/b.png"));
  EXPECT_TRUE(fs::exists(data_dir() / "assets/ocr/2026/01/b2.png"));
  EXPECT_TRUE(fs::is_empty(data_dir() / ".asset-trash"));
  EXPECT_EQ(query("SELECT count(*) FROM asset_files"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM assets"), 1);
}

TEST_F(GcTest, DueBoundaryIsInclusive) {
  queued_file("assets/ocr/a.png", "aaa", 5000);
  auto early = collect(4999);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->removed_asset_file_pks.empty());
  // One millisecond early, the entry is left alone but still counted as pending.
  EXPECT_EQ(early->pending, 1u);
  auto due = collect(5000);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->removed_asset_file_pks.size(), 1u);

  auto guard = write_storage_state(*state_);
  // An empty key list is a valid request that succeeds and does nothing.
  auto none = collect_asset_garbage_for(*guard, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->removed_asset_file_pks.empty() && none->failures.empty());
}

TEST_F(GcTest, RefusesAChangedFileAndBacksOff) {
  const std::int64_t key = queued_file("assets/ocr/a.png", "aaa", 1000);
  const fs::path home = data_dir() / "assets/ocr/a.png";
  // Keeping the length at three bytes gets the file past the size check, so only the hash can tell
  // the difference.
  write_file(home, "AAA");  // same size, other content

  auto first = collect(1000);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->failures.size(), 1u);
  EXPECT_EQ(first->failures[0].asset_file_pk, key);
  EXPECT_EQ(first->failures[0].managed_path, "assets/ocr/a.png");
  EXPECT_EQ(first->failures[0].error,
            "数据完整性检查失败：GC 原资源 SHA-256 与入队身份不一致，拒绝物理操作：path=" + home.string());
  EXPECT_EQ(read_file(home), "AAA");
  EXPECT_EQ(query("SELECT attempts FROM asset_gc_queue"), 1);
  EXPECT_EQ(query_text("SELECT state FROM asset_gc_queue"), "retry");
  // The quarantine path is recorded even though the file never left its place. It is the queue
  // key, here 1, joined to the file name.
  EXPECT_EQ(query_text("SELECT quarantine_path FROM asset_gc_queue"), fmt::format(".asset-trash/1-a.png"));
  // The attempt is counted before the delay is worked out: one attempt gives 60'000 * 2 = 120'000,
  // so the entry is due at 121'000.
  EXPECT_EQ(query("SELECT eligible_at_ms FROM asset_gc_queue"), 1000 + 120'000);
  EXPECT_EQ(query_text("SELECT last_error FROM asset_gc_queue"), first->failures[0].error);

  auto waiting = collect(1000 + 119'999);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->failures.empty());
  auto again = collect(1000 + 120'000);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->failures.size(), 1u);
  EXPECT_EQ(query("SELECT attempts FROM asset_gc_queue"), 2);
  // The second delay counts from the second failure, at 121'000, and has doubled to 240'000, which
  // gives 361'000.
  EXPECT_EQ(query("SELECT eligible_at_ms FROM asset_gc_queue"), 1000 + 120'000 + 240'000);

  // A wrong size is refused before any hashing, with its own message.
  write_file(home, "AAAA");
  auto sized = collect(10'000'000);
  ASSERT_EQ(sized->failures.size(), 1u);
  EXPECT_EQ(sized->failures[0].error,
            "数据完整性检查失败：GC 原资源大小与入队身份不一致，拒绝物理操作：expected=3, actual=4, path=" +
                home.string());
  EXPECT_TRUE(fs::exists(home));
}

TEST_F(GcTest, FailureBeforeTheMoveKeepsAttemptsAndRetriesAfterAMinute) {
  queued_file("assets/ocr/a.png", "aaa", 1000);
  // The file is still three bytes long, so the queue row now disagrees with the asset_files row
  // and the pass fails before it looks at the disk.
  exec("UPDATE asset_gc_queue SET expected_byte_size = 4");     // identity no longer holds
  auto r = collect(1000);
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_NE(r->failures[0].error.find("GC 队列身份与当前 asset_file 不一致"), std::string::npos);
  EXPECT_EQ(query("SELECT attempts FROM asset_gc_queue"), 0);
  // With attempts still 0 the delay is the base minute: 1000 + 60'000.
  EXPECT_EQ(query("SELECT eligible_at_ms FROM asset_gc_queue"), 61'000);
  EXPECT_TRUE(fs::exists(data_dir() / "assets/ocr/a.png"));
}

TEST_F(GcTest, RetryDelayTable) {
  // The delay is 60'000 doubled once per attempt and capped at a day. Ten attempts give 60'000 *
  // 1024 = 61'440'000; eleven would give 122'880'000 and are cut to 86'400'000. The row for 40
  // checks that a large count stays at the cap.
  const std::pair<std::uint32_t, std::int64_t> rows[] = {
      {0, 60'000}, {1, 120'000}, {5, 1'920'000}, {10, 61'440'000}, {11, 86'400'000}, {40, 86'400'000}};
  for (auto [attempts, delay] : rows) EXPECT_EQ(asset_gc_retry_delay_ms(attempts), delay) << attempts;
  EXPECT_EQ(default_quarantine_path(7, "assets/paste/2025/01/note.txt"), ".asset-trash/7-note.txt");
  // The byte 0xFF is not valid UTF-8, so the plain name "asset" stands in for the file name.
  EXPECT_EQ(default_quarantine_path(8, "assets/\xFF"), ".asset-trash/8-asset");
}

TEST_F(GcTest, ReferencedAgainIsRestoredNotCollected) {
  const std::int64_t key = queued_file("assets/ocr/a.png", "aaa", 1000);
  // The reference appears after the file was queued, so the collector has to look for references
  // again when it runs and cannot rely on the state at release.
  exec(fmt::format("INSERT INTO paste_items (id, kind, asset_file_pk, filename, modified_at_ms) "
                   "VALUES ('p', 'image', {}, 'a.png', 1)",
                   key));
  auto r = collect(1000);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->removed_asset_file_pks.empty());
  EXPECT_TRUE(r->failures.empty());
  EXPECT_EQ(query("SELECT count(*) FROM asset_gc_queue"), 0);
  EXPECT_EQ(query("SELECT is_present FROM asset_files"), 1);
  EXPECT_TRUE(fs::exists(data_dir() / "assets/ocr/a.png"));
}

TEST_F(GcTest, PathReferenceToTheFileKeepsIt) {
  queued_file("assets/ocr/a.png", "aaa", 1000);
  fs::create_directories(outside());
  // The reference stores the link's path, which does not match the managed path as text. The file
  // is kept only if the link is followed to it.
  fs::create_symlink(data_dir() / "assets/ocr/a.png", outside() / "link.png");
  exec(fmt::format("INSERT INTO path_references (id, original_path, filename, byte_size, created_at_ms) "
                   "VALUES ('r', '{}', 'link.png', 3, 1)",
                   (outside() / "link.png").string()));
  auto r = collect(1000);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->removed_asset_file_pks.empty());
  EXPECT_EQ(query("SELECT count(*) FROM asset_gc_queue"), 0);
  EXPECT_TRUE(fs::exists(data_dir() / "assets/ocr/a.png"));
}

TEST_F(GcTest, QuarantinedFileOfAnEarlierPassIsFinished) {
  queued_file("assets/ocr/a.png", "aaa", 1000);
  fs::create_directories(data_dir() / ".asset-trash");
  // Rebuilds the state between the move to quarantine and the final delete. The row has to name
  // the same quarantine path, or the pass could not tie the moved file to its entry.
  fs::rename(data_dir() / "assets/ocr/a.png", data_dir() / ".asset-trash/1-a.png");
  exec("UPDATE asset_gc_queue SET state = 'retry', quarantine_path = '.asset-trash/1-a.png', attempts = 1");
  auto r = collect(1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->removed_asset_file_pks.size(), 1u) << (r->failures.empty() ? "" : r->failures[0].error);
  EXPECT_FALSE(fs::exists(data_dir() / ".asset-trash/1-a.png"));
}

TEST_F(GcTest, LinksAndDoubleCopiesAreRefused) {
  queued_file("assets/ocr/a.png", "aaa", 1000);
  const fs::path home = data_dir() / "assets/ocr/a.png";
  // The file itself replaced by a link to an identical file elsewhere.
  put(outside() / "a.png", "aaa");
  fs::remove(home);
  // The content behind the link would pass both size and hash, so the link itself has to be the
  // reason for refusal.
  fs::create_symlink(outside() / "a.png", home);
  auto linked = collect(1000);
  ASSERT_EQ(linked->failures.size(), 1u);
  EXPECT_EQ(linked->failures[0].error,
            "数据完整性检查失败：GC 原资源包含 symlink/junction/reparse point，拒绝物理操作：" + home.string());
  EXPECT_TRUE(fs::exists(outside() / "a.png"));

  fs::remove(home);
  put(home, "aaa");
  // With a copy in both places, nothing shows which one the entry means, so the pass deletes
  // neither. The late time below gets past the retry delay left by the first failure.
  put(data_dir() / ".asset-trash/1-a.png", "aaa");
  auto both = collect(10'000'000);
  ASSERT_EQ(both->failures.size(), 1u);
  EXPECT_EQ(both->failures[0].error, "数据完整性检查失败：资源 GC 原路径与隔离路径同时存在：" + home.string() + " / " +
                                         (data_dir() / ".asset-trash/1-a.png").string());
  EXPECT_TRUE(fs::exists(home));
}

TEST_F(GcTest, PathChecks) {
  const fs::path d = data_dir();
  const fs::path r = fs::canonical(d);
  EXPECT_EQ(check_gc_path_components(d, "/elsewhere/x", "L").error().display(),
            "数据完整性检查失败：L不在数据目录词法边界内：/elsewhere/x");
  put("sub/x", "1");
  // This path would resolve to the existing sub/x; it is refused for its ".." alone.
  EXPECT_EQ(check_gc_path_components(d, d / "sub/../sub/x", "L").error().display(),
            "数据完整性检查失败：L包含非规范路径组件：" + (d / "sub/../sub/x").string());
  EXPECT_EQ(check_gc_path_components(d, d / "sub/missing", "L").error().as<StorageError::Io>()->operation,
            "读取资源 GC 路径组件");
  fs::create_symlink(d / "nowhere", d / "dangling");
  // A dangling link counts as present, because the check looks at the entry itself and not at what
  // it points to.
  EXPECT_TRUE(check_gc_path(d / "dangling").value());
  EXPECT_FALSE(check_gc_path(d / "absent").value());
  EXPECT_EQ(gc_file_metadata(d, r, d / "sub", "L").error().display(),
            "数据完整性检查失败：L不是普通文件：" + (d / "sub").string());
  EXPECT_EQ(check_gc_directory(d, r, d / "sub/x", "L").error().display(),
            "数据完整性检查失败：L不是目录：" + (d / "sub/x").string());
  ASSERT_TRUE(ensure_gc_directory(d, r, d / "new/deeper", "L"));
  EXPECT_TRUE(fs::is_directory(d / "new/deeper"));
  // Asking again for a folder that exists succeeds, so callers need not check first.
  ASSERT_TRUE(ensure_gc_directory(d, r, d / "new/deeper", "L"));
}

}  // namespace
}  // namespace tova::testing
