// What LAN sync reads of a path reference for sending (its backup location by precedence, the
// favourite flag, its organisation) and which file stands for it: the original while the
// file system knows it, else the backup, absolute as given or relative to the data folder.
#include "lan_sync/local/path_reference.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lan_sync/data/path_ref_seed.h"
#include "storage/store.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using path_ref_seed::PathRefRow;
using path_ref_seed::PathRefStore;

class SyncPathReferenceTest : public ::testing::Test {
 protected:
  Result<std::optional<SyncPathReference>, StorageError> load(const std::string& id) {
    auto guard = read_storage_state(*store_.state());
    EXPECT_TRUE(guard);
    auto conn = lock_read_connection(**guard);
    EXPECT_TRUE(conn);
    return load_sync_path_reference(**conn, id);
  }
  SyncPathReference loaded(const std::string& id) {
    auto r = load(id);
    EXPECT_TRUE(r && *r) << id << (r ? "" : r.error().display());
    return r && *r ? **r : SyncPathReference{};
  }
  // The resolved path, or "error: " + the LAN text of the failure.
  std::string resolve(const SyncPathReference& ref) {
    auto guard = read_storage_state(*store_.state());
    EXPECT_TRUE(guard);
    auto file = resolve_path_ref_sync_file(**guard, ref);
    return file ? file->string() : "error: " + lan_storage_error_text(file.error());
  }

  PathRefStore store_;
};

TEST_F(SyncPathReferenceTest, ReadsTheRowWithTheBackupLocationByPrecedence) {
  const auto managed = store_.insert_asset_file("assets/copy.bin", std::nullopt);
  const auto external = store_.insert_asset_file(std::nullopt, "/backups/ext.bin");
  store_.insert({.id = "managed", .original_path = "/o/1", .filename = "one.txt", .backup_path = "legacy/one",
                 .backup_asset_file_pk = managed, .created_at_ms = 11});
  store_.insert({.id = "external", .original_path = "/o/2", .filename = "two.txt", .backup_path = "legacy/two",
                 .backup_asset_file_pk = external});
  store_.insert({.id = "legacy", .original_path = "/o/3", .filename = "three.txt", .backup_path = "legacy/three"});
  store_.insert({.id = "none", .original_path = "/o/4", .filename = "four.txt"});

  const SyncPathReference first = loaded("managed");
  EXPECT_EQ(first.id, "managed");
  EXPECT_EQ(first.original_path, "/o/1");
  EXPECT_EQ(first.filename, "one.txt");
  EXPECT_EQ(first.created_at_ms, 11);
  EXPECT_GT(first.key, 0);
  EXPECT_EQ(first.backup_location, "assets/copy.bin");
  EXPECT_EQ(loaded("external").backup_location, "/backups/ext.bin");
  EXPECT_EQ(loaded("legacy").backup_location, "legacy/three");
  EXPECT_EQ(loaded("none").backup_location, std::nullopt);

  auto missing = load("nobody");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(SyncPathReferenceTest, FavouriteOnlyForAPositiveIntegerMark) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"favoriteAtMs":5})", true},   {R"({"favoriteAtMs":0})", false},   {R"({"favoriteAtMs":-3})", false},
      {R"({"favoriteAtMs":"5"})", false}, {R"({"favoriteAtMs":5.5})", false}, {"{}", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "fav-" + std::to_string(i);
    store_.insert({.id = id, .original_path = "/o", .filename = "f", .unknown_json = cases[i].first});
    EXPECT_EQ(loaded(id).favorite, cases[i].second) << cases[i].first;
  }
}

TEST_F(SyncPathReferenceTest, OrganisationIsReadWithTheRowAndItsErrorsPassThrough) {
  store_.insert({.id = "p1", .original_path = "/o", .filename = "f"});
  RecordOrganizationPart none;
  none.note = std::string();
  EXPECT_EQ(loaded("p1").organization, none);

  store_.execute("INSERT INTO tags (id, name, name_key) VALUES ('tag-work', 'work', 'work')");
  store_.execute("INSERT INTO path_reference_tags (path_ref_pk, tag_pk) SELECT path_ref_pk, tag_pk "
                 "FROM path_references, tags WHERE path_references.id = 'p1'");
  store_.execute("INSERT INTO path_reference_favorite_pins (path_ref_pk, position, pinned_at_ms) "
                 "SELECT path_ref_pk, 0, 1 FROM path_references WHERE id = 'p1'");
  RecordOrganizationPart part = none;
  part.tags = {"work"};
  part.pinned_favorites = true;
  EXPECT_EQ(loaded("p1").organization, part);

  // The notes table gone, reading the organisation fails and the load with it.
  store_.execute("DROP TABLE record_notes");
  auto failed = load("p1");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("record_notes"), std::string::npos) << failed.error().display();
  // A missing row reads no organisation.
  auto missing = load("nobody");
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_EQ(*missing, std::nullopt);
}

TEST_F(SyncPathReferenceTest, ResolvesTheOriginalWhileItExistsElseTheBackup) {
  const fs::path original = store_.write_file("files/report.pdf", 3);
  const fs::path folder = store_.scratch() / "files";
  fs::create_symlink(store_.scratch() / "gone.bin", store_.scratch() / "broken-link");
  struct Case {
    std::string original;
    std::optional<std::string> backup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {original.string(), "assets/x.bin", original.string()},
      // Any kind of entry counts as the original.
      {folder.string(), std::nullopt, folder.string()},
      // An absolute backup is used as given, existing or not.
      {(store_.scratch() / "deleted.pdf").string(), "/nowhere/backup.pdf", "/nowhere/backup.pdf"},
      {(store_.scratch() / "deleted.pdf").string(), "assets/x.bin", (store_.data_dir() / "assets/x.bin").string()},
      {(store_.scratch() / "broken-link").string(), "assets/y.bin", (store_.data_dir() / "assets/y.bin").string()},
      {(store_.scratch() / "deleted.pdf").string(), std::nullopt, "error: SYNC_FILE_UNAVAILABLE"},
      {"", std::nullopt, "error: SYNC_FILE_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SyncPathReference ref;
    ref.original_path = c.original;
    ref.backup_location = c.backup;
    EXPECT_EQ(resolve(ref), c.expected) << c.original << " / " << c.backup.value_or("(none)");
  }
}

// A received reference names its file inside the data folder; once an edit or a folder move
// leaves its original path outside, only its managed copy stands for it.
TEST_F(SyncPathReferenceTest, ReceivedReferencesResolveOnlyInsideTheDataFolder) {
  const fs::path inside = store_.data_dir() / "assets/files/lan-sync/k/report.pdf";
  fs::create_directories(inside.parent_path());
  std::ofstream(inside) << "pdf";
  const fs::path outside = store_.write_file("elsewhere/secret.txt", 3);
  fs::create_symlink(outside, store_.data_dir() / "link-out");
  struct Case {
    std::string original;
    std::optional<std::string> backup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {inside.string(), std::nullopt, inside.string()},
      {outside.string(), "assets/files/lan-sync/k/report.pdf", inside.string()},
      // A link inside the folder that leads out of it is outside.
      {(store_.data_dir() / "link-out").string(), std::nullopt, "error: SYNC_FILE_UNAVAILABLE"},
      {outside.string(), std::nullopt, "error: SYNC_FILE_UNAVAILABLE"},
      // An absolute or climbing backup is not a managed copy.
      {outside.string(), outside.string(), "error: SYNC_FILE_UNAVAILABLE"},
      {outside.string(), "../elsewhere/secret.txt", "error: SYNC_FILE_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SyncPathReference ref;
    ref.lan_received = true;
    ref.original_path = c.original;
    ref.backup_location = c.backup;
    EXPECT_EQ(resolve(ref), c.expected) << c.original << " / " << c.backup.value_or("(none)");
  }
  // The loader tells received references by their flags or their id.
  store_.insert({.id = "lan-file-" + std::string(64, 'b'), .original_path = outside.string(), .filename = "a"});
  store_.insert({.id = "r-flag", .original_path = outside.string(), .filename = "b",
                 .unknown_json = R"({"lanTransferReceived":true})"});
  store_.insert({.id = "r-own", .original_path = outside.string(), .filename = "c",
                 .unknown_json = R"({"lanSyncReceived":false})"});
  EXPECT_TRUE(loaded("lan-file-" + std::string(64, 'b')).lan_received);
  EXPECT_TRUE(loaded("r-flag").lan_received);
  EXPECT_FALSE(loaded("r-own").lan_received);
  EXPECT_EQ(resolve(loaded("r-own")), outside.string());
}

TEST(SyncPathReferenceStandalone, RelativeBackupNeedsADataFolderOnDisk) {
  // Without a store on disk there is no data folder to resolve a relative backup against.
  auto writer = db::Connection::open_in_memory();
  ASSERT_TRUE(writer);
  Storage memory(fs::path(), std::move(writer).value());
  SyncPathReference ref;
  ref.original_path = "/definitely/not/here";
  ref.backup_location = "assets/x.bin";
  auto file = resolve_path_ref_sync_file(memory, ref);
  ASSERT_FALSE(file);
  EXPECT_EQ(lan_storage_error_text(file.error()), "数据格式错误：局域网同步需要磁盘数据目录");
  ref.backup_location = "/abs/x.bin";
  EXPECT_EQ(resolve_path_ref_sync_file(memory, ref).value(), fs::path("/abs/x.bin"));
}

TEST(LanStorageErrorText, BareCodesOnlyForLanCodes) {
  EXPECT_EQ(lan_storage_error_text(StorageError::invalid_data("SYNC_FILE_UNAVAILABLE")), "SYNC_FILE_UNAVAILABLE");
  EXPECT_EQ(lan_storage_error_text(StorageError::invalid_data("SYNC_file")), "数据格式错误：SYNC_file");
  EXPECT_EQ(lan_storage_error_text(StorageError::invalid_data("SYNC")), "数据格式错误：SYNC");
  EXPECT_EQ(lan_storage_error_text(StorageError::invalid_data("NOT_SYNC_X")), "数据格式错误：NOT_SYNC_X");
  EXPECT_EQ(lan_storage_error_text(StorageError::lock_poisoned()), StorageError::lock_poisoned().display());
}

}  // namespace
}  // namespace tova::lan_sync
