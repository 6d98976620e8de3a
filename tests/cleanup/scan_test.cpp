// The cleanup scan: which released files are listed and with what, the reasons of the candidates
// that fail, the cap on reported failures, one listing per file on disk, the token across the
// collector's quarantine move, the kinds, and the re-verification of a chosen file.
#include "cleanup/scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "file_fixture.h"

namespace tova::testing::cleanup_files {
namespace {

namespace fs = std::filesystem;

using CleanupScanTest = CleanupFileTest;

TEST_F(CleanupScanTest, ListsReleasedFilesOnlyWithTheirFacts) {
  const auto released = add_file("assets/a/photo.png", "png bytes", FileRow{.modified_at_ms = 777});
  const auto queued = add_file("assets/a/notes.txt", "some text", FileRow{.retained = false});
  queue(queued, "assets/a/notes.txt", "some text");
  // Referenced by a live record: never a candidate, not even when its file is gone.
  const auto referenced = add_row("assets/a/gone.png", "gone");
  ImageSeed record;
  record.id = "live";
  record.image_asset_file_pk = referenced;
  store.add_image(record);
  // Neither retained nor queued nor trashed: not released.
  add_file("assets/a/kept.bin", "kept", FileRow{.retained = false});
  // A file created within the grace period is in use.
  const auto fresh = add_file("assets/a/fresh.txt", "fresh");
  store.exec(
      "UPDATE assets SET created_at_ms = ?1 WHERE asset_pk = (SELECT asset_pk FROM asset_files WHERE "
      "asset_file_pk = ?2)",
      {db::SqlValue(kNow - 4'999), db::SqlValue(fresh)});

  const auto s = scan();
  EXPECT_EQ(ids(s), (std::vector<std::int64_t>{queued, released}));
  EXPECT_EQ(s.unavailable, 0u);
  EXPECT_TRUE(s.skipped.empty());

  const auto* photo = item(s, released);
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->name, "photo.png");
  EXPECT_EQ(photo->path, (store.data_dir() / "assets/a/photo.png").string());
  EXPECT_EQ(photo->kind, "image");
  EXPECT_EQ(photo->size, 9u);
  EXPECT_EQ(photo->modified_at_ms, 777);
  EXPECT_TRUE(photo->retained);
  EXPECT_FALSE(photo->retry);
  EXPECT_EQ(photo->token.size(), 64u);
  EXPECT_EQ(photo->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto* notes = item(s, queued);
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->kind, "text");
  EXPECT_FALSE(notes->retained);
  // Without a modification time the asset's creation time stands in.
  EXPECT_EQ(notes->modified_at_ms, 1);
  EXPECT_NE(notes->token, photo->token);
}

TEST_F(CleanupScanTest, RetryStateIsReported) {
  const auto id = add_file("assets/r.txt", "retry me", FileRow{.retained = false});
  queue(id, "assets/r.txt", "retry me", std::nullopt, 10, "retry");
  const auto s = scan();
  ASSERT_EQ(ids(s), std::vector<std::int64_t>{id});
  EXPECT_TRUE(s.items[0].retry);
}

struct SkipCase {
  const char* label;
  const char* reason;
  bool with_path;  // name and path reported
};

TEST_F(CleanupScanTest, SkipReasons) {
  // missing: released, gone from its place, no quarantine: the entry token lets the UI clear it.
  const auto missing = add_row("assets/m/missing.png", "was here");
  fs::create_directories(full("assets/m"));
  // missing but part of an annotation document: no token, blocked as linked.
  const auto linked = add_row("assets/m/linked.png", "was here too");
  const auto partner = add_row("assets/m/partner.png", "partner");
  annotate(linked, partner);
  // changed: the length differs from the stored size.
  const auto changed = add_file("assets/c/changed.txt", "now longer", FileRow{.byte_size = 3});
  // identity_missing: no size; a 63-character digest.
  const auto no_size = add_file("assets/c/nosize.txt", "x", FileRow{.no_size = true});
  const auto short_sha = add_file("assets/c/shortsha.txt", "y", FileRow{.sha256 = std::string(63, 'a')});
  // unsafe: a climbing managed path, a symbolic link on the way.
  const auto climbing = add_row("assets/../../etc/passwd", "root");
  write("elsewhere/linked.txt", "through a link");
  fs::create_directory_symlink(full("elsewhere"), full("assets/link"));
  const auto through_link = add_row("assets/link/linked.txt", "through a link");
  // unreadable: a component of the path is a file (not "not found").
  write("assets/u/plain", "a file, not a folder");
  const auto not_dir = add_row("assets/u/plain/inner.txt", "inner");
  // The path's examination turns that into unsafe when a symbolic link is on the way.
  fs::create_symlink(full("assets/u/plain"), full("assets/u/filelink"));
  const auto link_not_dir = add_row("assets/u/filelink/inner.txt", "inner");
  // unreadable: a managed path that is not UTF-8 cannot enter the token.
  const auto not_utf8 = add_file("assets/u/caf\xE9.txt", "latin-1 name");

  const auto s = scan();
  EXPECT_TRUE(s.items.empty());
  // The partner is linked to a missing released entry, so it is released as well and missing too.
  EXPECT_EQ(s.unavailable, 11u);
  ASSERT_EQ(s.skipped.size(), 11u);

  const std::vector<std::pair<std::int64_t, SkipCase>> cases = {
      {missing, {"missing", "missing", true}},
      {linked, {"linked", "missing", true}},
      {changed, {"changed", "changed", true}},
      {no_size, {"no size", "identity_missing", true}},
      {short_sha, {"63 chars", "identity_missing", true}},
      {climbing, {"climbing", "unsafe", false}},
      {through_link, {"symlink", "unsafe", false}},
      {not_dir, {"not a folder", "unreadable", true}},
      {not_utf8, {"not UTF-8", "unreadable", true}},
      {link_not_dir, {"link on the way", "unsafe", false}},
  };
  for (const auto& [id, c] : cases) {
    SCOPED_TRACE(c.label);
    const auto* e = skipped(s, id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->reason, c.reason);
    EXPECT_EQ(e->name.has_value(), c.with_path);
    EXPECT_EQ(e->path.has_value(), c.with_path);
  }
  EXPECT_EQ(skipped(s, missing)->name, "missing.png");
  EXPECT_EQ(skipped(s, missing)->path, (store.data_dir() / "assets/m/missing.png").string());
  ASSERT_TRUE(skipped(s, missing)->token);
  EXPECT_EQ(skipped(s, missing)->token->size(), 64u);
  EXPECT_FALSE(skipped(s, missing)->clear_blocked_reason);
  EXPECT_FALSE(skipped(s, linked)->token);
  EXPECT_EQ(skipped(s, linked)->clear_blocked_reason, "linked");
  EXPECT_EQ(skipped(s, not_utf8)->name, "caf\xEF\xBF\xBD.txt");
  for (auto id : {changed, no_size, short_sha, climbing, through_link, not_dir, not_utf8, link_not_dir}) {
    EXPECT_FALSE(skipped(s, id)->token) << id;
    EXPECT_FALSE(skipped(s, id)->clear_blocked_reason) << id;
  }
  // Inventory order: asset_file_pk descending.
  for (std::size_t i = 1; i < s.skipped.size(); ++i) EXPECT_GT(s.skipped[i - 1].id, s.skipped[i].id);
}

TEST_F(CleanupScanTest, MissingEntryWhoseFileIsInTheTrashIsChanged) {
  const auto id = add_row("assets/t/moved.png", "moved bytes", FileRow{.retained = false});
  const auto gc = queue(id, "assets/t/moved.png", "moved bytes");
  // The collector's trash name of this queue row, though the row names no quarantine path.
  write(".asset-trash/" + std::to_string(gc) + "-moved.png", "moved bytes");
  const auto s = scan();
  ASSERT_EQ(s.skipped.size(), 1u);
  EXPECT_EQ(s.skipped[0].reason, "changed");
  EXPECT_TRUE(s.skipped[0].path);
  EXPECT_FALSE(s.skipped[0].token);
}

TEST_F(CleanupScanTest, FiftyFailuresAreReportedTheRestCounted) {
  fs::create_directories(full("assets/gone"));
  std::vector<std::int64_t> rows;
  for (int i = 0; i < 51; ++i) rows.push_back(add_row("assets/gone/" + std::to_string(i) + ".txt", "x"));
  const auto listed = add_file("assets/here.txt", "here");

  const auto s = scan();
  EXPECT_EQ(ids(s), std::vector<std::int64_t>{listed});
  EXPECT_EQ(s.unavailable, 51u);
  ASSERT_EQ(s.skipped.size(), 50u);
  // The first 50 in inventory order: the lowest id is the one only counted.
  EXPECT_EQ(s.skipped.front().id, rows.back());
  EXPECT_EQ(s.skipped.back().id, rows[1]);
  for (const auto& e : s.skipped) EXPECT_EQ(e.reason, "missing");
}

TEST_F(CleanupScanTest, OneFileOnDiskIsListedOnce) {
  // Two rows of one file, both with its digest: the higher id stays.
  const std::string content = "shared content";
  write("assets/d/shared.txt", content);
  const auto lower = add_row("assets/d/shared.txt", content);
  const auto higher = add_row("assets/d/./shared.txt", content, FileRow{.sha256 = [&] {
                                std::string upper = sha_of(content);
                                for (char& c : upper) c = static_cast<char>(std::toupper(c));
                                return upper;
                              }()});
  // Two rows whose digests both differ from the file: neither is listed, nothing is reported.
  write("assets/d/other.txt", "other content");
  add_row("assets/d/other.txt", "other content", FileRow{.sha256 = std::string(64, 'a')});
  add_row("assets/d/other.txt", "other content", FileRow{.sha256 = std::string(64, 'b')});
  // Of two rows, only the one whose digest matches stays, even when it has the lower id.
  write("assets/d/third.txt", "third");
  const auto matching = add_row("assets/d/third.txt", "third");
  add_row("assets/d/./third.txt", "third", FileRow{.sha256 = std::string(64, 'c')});

  const auto s = scan();
  EXPECT_EQ(ids(s), (std::vector<std::int64_t>{matching, higher}));
  EXPECT_EQ(s.unavailable, 0u);
  EXPECT_TRUE(s.skipped.empty());
  (void)lower;
}

TEST_F(CleanupScanTest, QuarantinedFileKeepsItsNameAndToken) {
  const std::string content = "quarantined";
  const auto id = add_file("assets/q/report.txt", content, FileRow{.retained = false});
  const auto gc = queue(id, "assets/q/report.txt", content);
  const auto before = scan();
  ASSERT_EQ(ids(before), std::vector<std::int64_t>{id});

  const std::string trash = ".asset-trash/" + std::to_string(gc) + "-report.txt";
  fs::create_directories(full(".asset-trash"));
  fs::rename(full("assets/q/report.txt"), full(trash));
  store.exec("UPDATE asset_gc_queue SET quarantine_path = ?1 WHERE gc_pk = ?2",
             {db::SqlValue(trash), db::SqlValue(gc)});

  const auto after = scan();
  ASSERT_EQ(ids(after), std::vector<std::int64_t>{id});
  EXPECT_EQ(after.items[0].name, "report.txt");
  EXPECT_EQ(after.items[0].path, full(trash).string());
  EXPECT_EQ(after.items[0].token, before.items[0].token);

  // A stored fact that changes changes the token.
  store.exec("UPDATE asset_files SET managed_path = 'assets/q/renamed.txt' WHERE asset_file_pk = ?1",
             {db::SqlValue(id)});
  store.exec("UPDATE asset_gc_queue SET managed_path = 'assets/q/renamed.txt' WHERE gc_pk = ?1", {db::SqlValue(gc)});
  const auto renamed = scan();
  ASSERT_EQ(ids(renamed), std::vector<std::int64_t>{id});
  EXPECT_NE(renamed.items[0].token, before.items[0].token);
}

TEST_F(CleanupScanTest, UnsafeQuarantinePathHasNoPath) {
  const auto id = add_row("assets/q/gone.txt", "gone", FileRow{.retained = false});
  queue(id, "assets/q/gone.txt", "gone", std::string("../outside.txt"));
  const auto s = scan();
  ASSERT_EQ(s.skipped.size(), 1u);
  EXPECT_EQ(s.skipped[0].reason, "unsafe");
  EXPECT_FALSE(s.skipped[0].path);
}

TEST(CleanupFileKind, ByExtension) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"photo.JPG", "image"},
      {"notes.Md", "text"},
      {".profile", "file"},
      {"archive.tar.gz", "file"},
      {"a/b/image.SVG", "image"},
      {"x.heic", "image"},
      {"config.toml", "text"},
      {"noext", "file"},
      {"trailing.", "file"},
      {"dir/..", "file"},
      {"", "file"},
      {"data.json", "text"},
      {"folder/", "file"},
      {"img.webp", "image"},
      {"x.tiff", "image"},
      {"script.py", "text"},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(cleanup_file_kind(path), kind) << path;
}

TEST_F(CleanupScanTest, VerificationComparesTokenAndContent) {
  const auto id = add_file("assets/v/same.txt", "abcdef");
  const auto s = scan();
  const auto* it = item(s, id);
  ASSERT_NE(it, nullptr);
  EXPECT_TRUE(verify_cleanup_selection(store.storage(), *it, it->token));

  std::string wrong = it->token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  auto stale = verify_cleanup_selection(store.storage(), *it, wrong);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "数据格式错误：CLEANUP_FILE_CHANGED");
  // An upper-case token is another token.
  std::string upper = it->token;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  if (upper != it->token) EXPECT_FALSE(verify_cleanup_selection(store.storage(), *it, upper));

  // Same length, other bytes: the size check of the scan cannot see it, the digest does.
  write("assets/v/same.txt", "ABCDEF");
  auto changed = verify_cleanup_selection(store.storage(), *it, it->token);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display(), "数据格式错误：CLEANUP_FILE_CHANGED");

  // Gone: the file access error is the result.
  fs::remove(full("assets/v/same.txt"));
  auto gone = verify_cleanup_selection(store.storage(), *it, it->token);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().display().find("读取资源 GC 路径组件"), std::string::npos) << gone.error().display();
}

TEST(CleanupScanStore, InMemoryStoreIsUnavailable) {
  SeedStore memory(SeedStorage::InMemory);
  auto s = scan_cleanup_files(memory.storage());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "数据格式错误：CLEANUP_STORAGE_UNAVAILABLE");
}

}  // namespace
}  // namespace tova::testing::cleanup_files
