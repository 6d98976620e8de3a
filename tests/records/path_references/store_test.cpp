// The path reference store: batch insertion with backups and retention, the single-row upsert,
// backup resolution (asset row, legacy absolute, relative and climbing paths), the item's flag rules
// and exact key order, and the batch loader agreeing with the single-item loader.
#include "records/path_references/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/record_pages/seed.h"
#include "support/scratch.h"
#include "settings/retention_reader.h"
#include "settings/settings.h"
#include "storage/store.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using db::SqlValue;
using testing::SeedStore;

// Each test gets its own store and a separate scratch directory for files that lie outside the
// data folder. Inserting references also applies the retention limit, which reads the pinned
// settings, so the fixture controls those as well.
class PathReferenceStoreTest : public ::testing::Test {
 protected:
  // Default settings are pinned first, so a test that needs a limit has to pin its own before it
  // inserts.
  void SetUp() override {
    pin(AppSettings{});
    install_retention_settings_reader();
  }
  // The pin isn't held by the fixture object, so it has to be removed here or the next test would
  // run under this one's settings.
  void TearDown() override {
    PinnedSettingsWriteLock lock;
    lock.clear();
  }
  static void pin(AppSettings settings) {
    PinnedSettingsWriteLock lock;
    lock.pin(std::move(settings));
  }
  // Creates the parent folders first, since opening a stream doesn't, and writes in binary so the
  // bytes on disk are exactly those given. The path is returned so a file can be written and named
  // in one statement.
  fs::path write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  fs::path outside(const std::string& name) { return outside_.path() / name; }
  // An error becomes text starting with "error: ", so a failed query shows its reason in the
  // comparison that uses it.
  std::string text(std::string_view sql, const std::vector<SqlValue>& params = {}) {
    auto conn = lock_read_connection(s_.storage());
    auto t = (*conn)->query_text(sql, params);
    return t ? *t : "error: " + t.error().display();
  }
  PathReferenceRow row(const std::string& id) {
    auto r = load_path_reference(s_.storage(), id);
    EXPECT_TRUE(r && *r) << id;
    return **r;
  }
  // Goes through the stored row again instead of a kept copy, so the text reflects the database at
  // the time of the call.
  std::string item_text(const std::string& id) {
    auto item = load_path_reference_item(s_.storage(), row(id));
    return item ? json::encode_text(*item) : "error: " + item.error().display();
  }
  // The size of 3 matches the "abc" the tests write, but it is stated here and not measured, so an
  // entry can also be made for a file that doesn't exist.
  static PathReferenceEntry entry(std::string id, const fs::path& path, std::int64_t created = 1000) {
    return PathReferenceEntry{.id = std::move(id),
                              .original_path = path.string(),
                              .filename = path.filename().string(),
                              .byte_size = 3,
                              .created_at_ms = created};
  }

  SeedStore s_;
  testing::ScratchDir outside_;
};

TEST_F(PathReferenceStoreTest, BatchStoresRowsWithBackupsAndAnswersTheirItems) {
  const fs::path file = write_file(outside("a.txt"), "abc");
  // This file is never created, which is how the batch meets an original whose modification time
  // can't be read.
  const fs::path gone = outside("gone.txt");
  // The backup has to lie under the store's data directory; the refusal test below shows that one
  // elsewhere rejects the batch.
  const fs::path backup = write_file(s_.data_dir() / "assets/path/2026/01/b_a.txt", "abc");
  auto e1 = entry("r1", file);
  e1.backup_path = backup;
  // One entry with a backup and one without go in together, and the answers come back in the order
  // of the entries, which the index checks below rely on.
  auto items = insert_path_references(s_.storage(), {e1, entry("r2", gone)});
  ASSERT_TRUE(items) << items.error().display();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(json::encode_text((*items)[0]),
            R"({"id":"r1","clipboardCollected":false,"lanSyncReceived":false,"lanTransferReceived":false,)"
            R"("privacyReviewPending":false,"original_path":")" +
                file.string() + R"(","backup_path":")" + backup.string() +
                R"(","filename":"a.txt","size":3,"created_at":1000,"tagIds":[],"favoritedAt":null})");
  EXPECT_FALSE((*items)[1].backup_path);

  // The backup is a registered asset with the backup role; a missing original stores a null time.
  EXPECT_EQ(text("SELECT a.kind || '|' || f.managed_path FROM path_references p JOIN asset_files f "
                 "ON f.asset_file_pk = p.backup_asset_file_pk JOIN assets a ON a.asset_pk = f.asset_pk "
                 "WHERE p.id = 'r1'"),
            "path_reference_backup|assets/path/2026/01/b_a.txt");
  // The key is written even when the time is unknown, with a JSON null as its value, so it isn't
  // simply left out.
  EXPECT_EQ(text("SELECT unknown_json FROM path_references WHERE id = 'r2'"), R"({"sourceModifiedAtMs":null})");
  EXPECT_NE(text("SELECT json_type(unknown_json, '$.sourceModifiedAtMs') FROM path_references WHERE id = 'r1'"),
            "null");
  // The item answered by the insert must equal the one loaded afterwards, so a caller can show it
  // without reading the store again.
  EXPECT_EQ(item_text("r1"), json::encode_text((*items)[0]));

  // An empty batch is a success with an empty list, not a refusal.
  auto empty = insert_path_references(s_.storage(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(PathReferenceStoreTest, BatchRefusalsWriteNothing) {
  const fs::path file = write_file(outside("a.txt"), "abc");
  const fs::path stray = write_file(outside("stray.bin"), "xyz");
  const fs::path inside = write_file(s_.data_dir() / "assets/path/ok.txt", "abc");
  struct Case {
    std::string name;
    std::vector<PathReferenceEntry> entries;
    std::string error;
  };
  // Every entry made here shares the same original file, so only the id or the backup can be the
  // cause of a refusal.
  auto with_backup = [&](std::string id, const fs::path& backup) {
    auto e = entry(std::move(id), file);
    e.backup_path = backup;
    return e;
  };
  // In each case the entry that causes the refusal comes after an acceptable one. Zero rows
  // afterwards therefore means the whole batch was rejected, not just its bad member. The
  // duplicate case also gives its first entry a valid backup, which makes the asset count worth
  // checking.
  const std::vector<Case> cases = {
      {"duplicate id", {with_backup("d", inside), entry("d", file)}, "数据格式错误：文件引用批次包含重复 id：d"},
      {"backup outside",
       {entry("x", file), with_backup("y", stray)},
       "数据格式错误：文件引用备份必须位于当前 managed 数据目录：" + stray.string()},
      {"blank id", {entry("ok", file), entry("  ", file)}, "数据格式错误：文件引用 id/original_path 不能为空"},
  };
  for (const auto& c : cases) {
    auto r = insert_path_references(s_.storage(), c.entries);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
    EXPECT_EQ(s_.query_i64("SELECT COUNT(*) FROM path_references"), 0) << c.name;
    EXPECT_EQ(s_.query_i64("SELECT COUNT(*) FROM asset_files"), 0) << c.name;
  }
  auto big = entry("big", file);
  // The value 9223372036854775808 fits the entry's unsigned field but is one more than a signed
  // 64-bit SQLite integer can hold, so it must be refused before it is stored.
  big.byte_size = static_cast<std::uint64_t>(INT64_MAX) + 1;
  auto r = insert_path_references(s_.storage(), {big});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "数据格式错误：引用文件大小超出 SQLite INTEGER");
}

TEST_F(PathReferenceStoreTest, StoringAnExistingIdKeepsItsKeyTagsPinsAndOtherFlags) {
  // The row starts archived, with a favourite time and an old source time, so that what the second
  // store keeps can be told from what it replaces.
  const std::int64_t pk = s_.add_path_ref({.id = "r1",
                                           .archived_month = std::string("2024-05"),
                                           .unknown_json = R"({"favoriteAtMs":5,"sourceModifiedAtMs":1})"});
  // The new entry carries no backup, so this old path must be gone afterwards.
  s_.exec("UPDATE path_references SET backup_path = 'assets/path/old.txt' WHERE id = 'r1'");
  s_.tag("path_ref", pk, s_.add_tag("t1", "one"));
  s_.pin("path_reference_pins", pk, 3);
  const fs::path file = write_file(outside("new.txt"), "abc");
  auto items = insert_path_references(s_.storage(), {entry("r1", file, 77)});
  ASSERT_TRUE(items) << items.error().display();
  // Joined with bars, the expected row reads: same key, new path, creation time 77, no archive
  // month, no backup, favourite 5 kept, and a source time raised above 1 from the real file.
  // COALESCE is needed because joining a NULL with || would turn the whole text into NULL.
  EXPECT_EQ(text("SELECT path_ref_pk || '|' || original_path || '|' || created_at_ms || '|' || "
                 "COALESCE(archived_month, '-') || '|' || COALESCE(backup_path, '-') || '|' || "
                 "json_extract(unknown_json, '$.favoriteAtMs') || '|' || "
                 "(json_extract(unknown_json, '$.sourceModifiedAtMs') > 1) FROM path_references"),
            std::to_string(pk) + "|" + file.string() + "|77|-|-|5|1");
  // Tags and pins hang on the numeric key, so they stay attached only if the existing row is
  // updated in place and keeps it.
  EXPECT_EQ(s_.query_i64("SELECT COUNT(*) FROM path_reference_tags WHERE path_ref_pk = ?1", {SqlValue(pk)}), 1);
  EXPECT_EQ(s_.query_i64("SELECT COUNT(*) FROM path_reference_pins WHERE path_ref_pk = ?1", {SqlValue(pk)}), 1);
}

TEST_F(PathReferenceStoreTest, EntriesArchivedByRetentionInTheSameTransactionAreNotListed) {
  AppSettings settings;
  settings.enable_path_ref_history_limit = true;
  // Four rows compete for two places, with creation times 1, 10, 20 and 5000. The newest two,
  // "fresh" and "old2", stay, while "ancient" and "old1" are archived, although "ancient" arrived
  // in this very batch.
  settings.path_ref_history_limit = 2;
  pin(settings);
  s_.add_path_ref({.id = "old1", .created_at_ms = 10});
  s_.add_path_ref({.id = "old2", .created_at_ms = 20});
  const fs::path file = write_file(outside("a.txt"), "abc");
  // "ancient" is older than everything kept; "fresh" is the newest.
  auto items = insert_path_references(s_.storage(), {entry("ancient", file, 1), entry("fresh", file, 5000)});
  ASSERT_TRUE(items) << items.error().display();
  // Two entries give one item, so once a limit is active a caller must match items to entries by
  // id and not by position.
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].id, "fresh");
  // The inner query sorts the ids before group_concat joins them, so the text doesn't depend on
  // the order in which rows were archived.
  EXPECT_EQ(text("SELECT group_concat(id, ',') FROM (SELECT id FROM path_references WHERE archived_month IS NOT "
                 "NULL ORDER BY id)"),
            "ancient,old1");
}

TEST_F(PathReferenceStoreTest, BackupResolution) {
  const std::int64_t asset = s_.add_managed_file("assets/path/kept.txt", "abc");
  s_.add_path_ref({.id = "by-asset"});
  s_.exec("UPDATE path_references SET backup_asset_file_pk = ?1 WHERE id = 'by-asset'", {SqlValue(asset)});
  struct Case {
    std::string id;
    std::optional<std::string> backup_path;
    std::optional<fs::path> expected;
  };
  // A path that leaves the data directory gives a successful but empty answer, not an error. In
  // "assets/../../x" the first ".." only returns to the root and the second one leaves it, so
  // looking at the start of the path alone would miss it. An absolute path is returned as it
  // stands. No file is created for any of these, so resolution doesn't depend on the backup being
  // there.
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt},
      {"absolute", std::string("/elsewhere/copy.txt"), fs::path("/elsewhere/copy.txt")},
      {"relative", std::string("assets/path/legacy.txt"), s_.data_dir() / "assets/path/legacy.txt"},
      {"climbing", std::string("../../etc/passwd"), std::nullopt},
      {"climbing inside", std::string("assets/../../x"), std::nullopt},
  };
  for (const auto& c : cases) {
    s_.add_path_ref({.id = c.id});
    if (c.backup_path)
      s_.exec("UPDATE path_references SET backup_path = ?2 WHERE id = ?1", {SqlValue(c.id), SqlValue(*c.backup_path)});
    auto resolved = resolve_path_reference_backup(s_.storage(), row(c.id));
    ASSERT_TRUE(resolved) << c.id << ": " << resolved.error().display();
    EXPECT_EQ(*resolved, c.expected) << c.id;
  }
  auto by_asset = resolve_path_reference_backup(s_.storage(), row("by-asset"));
  ASSERT_TRUE(by_asset);
  EXPECT_EQ(*by_asset, s_.data_dir() / "assets/path/kept.txt");

  // A deleted asset row leaves the legacy relative path to resolve.
  s_.exec("UPDATE path_references SET backup_path = 'assets/path/legacy2.txt' WHERE id = 'by-asset'");
  s_.exec("DELETE FROM asset_files WHERE asset_file_pk = ?1", {SqlValue(asset)});
  // The row is read again after the deletion, so the resolver sees the reference as the database
  // left it, with the legacy path as the only way to a backup.
  auto fallback = resolve_path_reference_backup(s_.storage(), row("by-asset"));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, s_.data_dir() / "assets/path/legacy2.txt");

  // Without a data directory there is nothing to join onto.
  SeedStore memory(testing::SeedStorage::InMemory);
  // No backup is set on this row, just like "none" above, which gives an empty answer on a disk
  // store. Here the same call fails, so callers must expect an error even for a reference without
  // a backup.
  memory.add_path_ref({.id = "m"});
  auto none = resolve_path_reference_backup(memory.storage(), **load_path_reference(memory.storage(), "m"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "数据格式错误：当前存储没有磁盘数据目录，无法解析 managed asset");
}

TEST_F(PathReferenceStoreTest, ItemFlagRules) {
  const std::string hex(64, 'a');
  const std::string upper_hex(64, 'A');
  struct Case {
    std::string id;
    std::string unknown_json;
    bool clipboard = false;
    bool lan_sync = false;
    bool lan_transfer = false;
    bool privacy = false;
    std::optional<std::int64_t> favorite;
  };
  // The values after the JSON are, in order, clipboard, LAN sync, LAN transfer, privacy and
  // favourite, and those left out mean false or none. A clipboard id needs three numbers: the
  // first may reach 4294967295 but not 4294967296, and a second number of 0 is refused. The manual
  // flag cancels a stored clipboard collection. A transfer also sets sync, and the string "true"
  // sets neither.
  const std::vector<Case> cases = {
      {"plain", "{}"},
      {"clipboard-file-1-2-3", "{}", true},
      {"clipboard-file-1-2", "{}"},
      {"clipboard-file-4294967296-2-3", "{}"},
      {"clipboard-file-4294967295-9223372036854775807-1", "{}", true},
      {"clipboard-file-1-0-3", "{}"},
      {"clipboard-file-1-2-3x", R"({"clipboard_collection_manual":true})"},
      {"kept", R"({"clipboard_collection":{}})", true},
      {"kept-manual", R"({"clipboard_collection":{},"clipboard_collection_manual":true})"},
      {"lan-file-" + hex, "{}", false, true},
      {"lan-file-" + upper_hex, "{}"},
      {"sync", R"({"lanSyncReceived":true})", false, true},
      {"transfer", R"({"lanTransferReceived":true})", false, true, true},
      {"transfer-text", R"({"lanTransferReceived":"true"})"},
      {"private", R"({"privacyManagement":{"automatic":true,"reason":"model_pending"}})", false, false, false, true},
      {"private-manual", R"({"privacyManagement":{"automatic":false,"reason":"model_pending"}})"},
      {"private-other", R"({"privacyManagement":{"automatic":true,"reason":"manual"}})"},
      {"fav", R"({"favoriteAtMs":42})", false, false, false, false, 42},
      {"fav-max", R"({"favoriteAtMs":9223372036854775807})", false, false, false, false, INT64_MAX},
      {"fav-zero", R"({"favoriteAtMs":0})"},
      {"fav-negative", R"({"favoriteAtMs":-5})"},
      {"fav-real", R"({"favoriteAtMs":1.5})"},
      {"fav-text", R"({"favoriteAtMs":"123"})"},
  };
  for (const auto& c : cases) {
    // The row exists only in memory: the flags depend on its id and its stored JSON alone, so no
    // query is involved.
    PathReferenceRow r;
    r.id = c.id;
    r.unknown_json = *json::parse(c.unknown_json);
    const PathReferenceDto dto = path_reference_dto(r, {}, std::nullopt);
    EXPECT_EQ(dto.clipboard_collected, c.clipboard) << c.id;
    EXPECT_EQ(dto.lan_sync_received, c.lan_sync) << c.id;
    EXPECT_EQ(dto.lan_transfer_received, c.lan_transfer) << c.id;
    EXPECT_EQ(dto.privacy_review_pending, c.privacy) << c.id;
    EXPECT_EQ(dto.favorited_at, c.favorite) << c.id;
  }
}

TEST_F(PathReferenceStoreTest, LoadedItemCarriesRestoreTimeArchiveMonthAndTagsInOrder) {
  const std::int64_t pk = s_.add_path_ref({.id = "r", .created_at_ms = 5, .archived_month = std::string("2024-05")});
  s_.set_activity("path_ref", "r", 5, 99, 1);
  // The tags are added in reverse, so the expected a-tag before b-tag can't come from insertion
  // order. The archive tag isn't added by the test at all; it follows from the archive month and
  // comes after the stored tags.
  s_.tag("path_ref", pk, s_.add_tag("b-tag", "beta"));
  s_.tag("path_ref", pk, s_.add_tag("a-tag", "alpha"));
  EXPECT_EQ(item_text("r"),
            R"({"restoredAt":99,"id":"r","clipboardCollected":false,"lanSyncReceived":false,)"
            R"("lanTransferReceived":false,"privacyReviewPending":false,"original_path":"/files/r",)"
            R"("backup_path":null,"filename":"r","size":1,"created_at":5,)"
            R"("tagIds":["a-tag","b-tag","system:archive"],"favoritedAt":null,"archiveMonth":"2024-05"})");
  // An id made only of spaces counts as empty and is refused with its own message, different from
  // that of a record that can't be found.
  auto blank = load_path_reference_item(s_.storage(), PathReferenceRow{.id = " "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "数据格式错误：文件引用 ID 不能为空");
}

TEST_F(PathReferenceStoreTest, BatchLoaderAgreesWithTheSingleLoader) {
  const std::int64_t asset = s_.add_managed_file("assets/path/k.txt", "abc");
  std::vector<PathReferenceRow> rows;
  // The rows are made to differ from their neighbours so that a value attached to the wrong row
  // shows. Rows r0 and r3 share one asset, r4 has a legacy path, r2 a restore time, and r1, r3 and
  // r5 each have a favourite time and a tag of their own. Row r3 combines an asset with both.
  for (int i = 0; i < 6; ++i) {
    const std::string id = "r" + std::to_string(i);
    const std::int64_t pk = s_.add_path_ref({.id = id, .created_at_ms = 100 + i,
                                             .unknown_json = i % 2 ? R"({"favoriteAtMs":3})" : "{}"});
    if (i % 3 == 0)
      s_.exec("UPDATE path_references SET backup_asset_file_pk = ?1 WHERE id = ?2", {SqlValue(asset), SqlValue(id)});
    if (i == 4) s_.exec("UPDATE path_references SET backup_path = 'assets/x.txt' WHERE id = 'r4'");
    if (i == 2) s_.set_activity("path_ref", id, 1, 50, 1);
    if (i % 2) s_.tag("path_ref", pk, s_.add_tag("t" + std::to_string(i), "n" + std::to_string(i)));
    // Read only after all the updates of this round, since a copy taken earlier would lack the
    // backup columns.
    rows.push_back(row(id));
  }
  auto batch = load_path_reference_items(s_.storage(), rows);
  ASSERT_TRUE(batch) << batch.error().display();
  // The sizes must agree before the loop below indexes both lists with the same position.
  ASSERT_EQ(batch->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto single = load_path_reference_item(s_.storage(), rows[i]);
    ASSERT_TRUE(single);
    // Compares the complete items, so a field that only one of the two loaders fills in fails
    // here, as does a batch answered in another order.
    EXPECT_EQ((*batch)[i], *single) << rows[i].id;
  }
  // A row deleted since it was read fails the batch as it fails the single load.
  s_.remove("path_references", "r5");
  // The list still holds the removed r5 along with five rows that exist. The batch fails as a
  // whole and doesn't return the other five, with the same message the single load gives.
  auto missing = load_path_reference_items(s_.storage(), rows);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), load_path_reference_item(s_.storage(), rows[5]).error().display());
}

}  // namespace
}  // namespace tova
