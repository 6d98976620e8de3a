// The cleanup inventory: which files are in use, which may be released, which belong to
// annotation documents, and how two spellings of one file are tied together.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "cleanup/inventory.h"
#include "cleanup/missing_seed.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

using namespace missing;
namespace fs = std::filesystem;


struct Membership {
  bool in_use = false;
  bool releasable = false;
  bool annotation = false;
  bool operator==(const Membership&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Membership& m) {
  return os << "{in_use=" << m.in_use << " releasable=" << m.releasable << " annotation=" << m.annotation << "}";
}
Membership membership(const CleanupInventory& inv, std::int64_t pk) {
  return {inv.in_use.count(pk) > 0, inv.releasable.count(pk) > 0, inv.annotation_files.count(pk) > 0};
}

// Each case seeds rows and names the file whose membership it expects, plus optionally a second.
struct InventoryCase {
  const char* name;
  std::function<std::pair<std::int64_t, std::int64_t>(SeedStore&)> seed;  // (file, other file or 0)
  Membership first;
  Membership second;
};

FileRow managed(const std::string& path, char sha = 'a') {
  FileRow row;
  row.managed = path;
  row.sha256 = digest(sha);
  return row;
}
FileRow retained(const std::string& path, char sha = 'a') {
  FileRow row = managed(path, sha);
  row.retained_at_ms = kOld;
  return row;
}

TEST(CleanupInventory, ClassifiesFilesByReferencesGraceLinksAndAnnotations) {
  const std::vector<InventoryCase> cases = {
      {"asset created 4,999 ms ago is in use",
       [](SeedStore& s) { return std::pair{add_asset_with_file(s, kNow - 4999, retained("a/x.png")), std::int64_t{0}}; },
       {true, true, false}, {}},
      {"asset created 5,001 ms ago is not in use on that account",
       [](SeedStore& s) { return std::pair{add_asset_with_file(s, kNow - 5001, retained("a/x.png")), std::int64_t{0}}; },
       {false, true, false}, {}},
      {"asset created exactly 5,000 ms ago is past the grace",
       [](SeedStore& s) { return std::pair{add_asset_with_file(s, kNow - 5000, managed("a/x.png")), std::int64_t{0}}; },
       {false, false, false}, {}},
      {"image of an OCR record deleted 3 s ago stays in use",
       [](SeedStore& s) {
         auto f = add_asset_with_file(s, kOld, managed("a/x.png"));
         add_ocr(s, "r", f, kNow - 3000);
         return std::pair{f, std::int64_t{0}};
       },
       {true, false, false}, {}},
      {"image of an OCR record deleted 6 s ago is releasable",
       [](SeedStore& s) {
         auto f = add_asset_with_file(s, kOld, managed("a/x.png"));
         add_ocr(s, "r", f, kNow - 6000);
         return std::pair{f, std::int64_t{0}};
       },
       {false, true, false}, {}},
      {"image of a live OCR record is in use",
       [](SeedStore& s) {
         auto f = add_asset_with_file(s, kOld, managed("a/x.png"));
         add_ocr(s, "r", f, std::nullopt);
         return std::pair{f, std::int64_t{0}};
       },
       {true, false, false}, {}},
      {"two rows of one managed path: a reference to one protects both",
       [](SeedStore& s) {
         auto a = add_asset_with_file(s, kOld, managed("a/x.png", 'a'));
         auto b = add_asset_with_file(s, kOld, managed("a/x.png", 'b'));
         add_path_ref(s, "p", "/elsewhere/p", a);
         return std::pair{a, b};
       },
       {true, false, false}, {true, false, false}},
      {"a retained file sharing its path with an unreferenced one makes both releasable",
       [](SeedStore& s) {
         auto a = add_asset_with_file(s, kOld, retained("a/x.png", 'a'));
         auto b = add_asset_with_file(s, kOld, managed("a/x.png", 'b'));
         return std::pair{a, b};
       },
       {false, true, false}, {false, true, false}},
      {"a queued file shares releasability only along links",
       [](SeedStore& s) {
         auto a = add_asset_with_file(s, kOld, managed("a/x.png", 'a'));
         add_queue(s, a, QueueRow{.managed = "a/x.png"});
         auto b = add_asset_with_file(s, kOld, managed("a/y.png", 'b'));
         return std::pair{a, b};
       },
       {false, true, false}, {false, false, false}},
      {"a relative original_path is resolved against the storage root",
       [](SeedStore& s) {
         auto a = add_asset_with_file(s, kOld, retained("a/x.png"));
         add_path_ref(s, "p", "a/x.png");
         return std::pair{a, std::int64_t{0}};
       },
       {true, true, false}, {}},
      {"an absolute original_path into the root protects the managed file",
       [](SeedStore& s) {
         auto a = add_asset_with_file(s, kOld, retained("a/x.png"));
         add_path_ref(s, "p", (s.data_dir() / "a" / "x.png").string());
         return std::pair{a, std::int64_t{0}};
       },
       {true, true, false}, {}},
      {"an external file is always in use",
       [](SeedStore& s) {
         FileRow row;
         row.external = "/nowhere/external.png";
         row.retained_at_ms = kOld;
         return std::pair{add_asset_with_file(s, kOld, row), std::int64_t{0}};
       },
       {true, true, false}, {}},
      {"a queue row eligible later than now keeps the file in use",
       [](SeedStore& s) {
         auto a = add_asset_with_file(s, kOld, managed("a/x.png"));
         add_queue(s, a, QueueRow{.managed = "a/x.png", .eligible_at_ms = kNow + 1});
         return std::pair{a, std::int64_t{0}};
       },
       {true, true, false}, {}},
      {"a queue row eligible now does not",
       [](SeedStore& s) {
         auto a = add_asset_with_file(s, kOld, managed("a/x.png"));
         add_queue(s, a, QueueRow{.managed = "a/x.png", .eligible_at_ms = kNow});
         return std::pair{a, std::int64_t{0}};
       },
       {false, true, false}, {}},
      {"annotation pair: the referenced source protects the rendered image",
       [](SeedStore& s) {
         auto source = add_asset_with_file(s, kOld, managed("a/src.png", 'a'));
         auto rendered = add_asset_with_file(s, kOld, retained("a/out.png", 'b'));
         add_annotation(s, source, rendered);
         add_ocr(s, "r", source, std::nullopt);
         return std::pair{source, rendered};
       },
       {true, true, true}, {true, true, true}},
      {"annotation files are not closed over path links",
       [](SeedStore& s) {
         auto source = add_asset_with_file(s, kOld, managed("a/src.png", 'a'));
         auto rendered = add_asset_with_file(s, kOld, managed("a/out.png", 'b'));
         add_annotation(s, source, rendered);
         auto twin = add_asset_with_file(s, kOld, retained("a/out.png", 'c'));
         return std::pair{rendered, twin};
       },
       {false, true, true}, {false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedStore store;
    const auto [first, second] = c.seed(store);
    const auto inv = inventory(store, kNow);
    EXPECT_EQ(membership(inv, first), c.first);
    if (second) EXPECT_EQ(membership(inv, second), c.second);
  }
}

TEST(CleanupInventory, TwoSpellingsOfOneFileThroughALinkedFolderAreLinked) {
  SeedStore store;
  fs::create_directories(store.data_dir() / "real");
  write_file(store.data_dir() / "real" / "x.png", "data");
  fs::create_directory_symlink(store.data_dir() / "real", store.data_dir() / "alias");
  const auto a = add_asset_with_file(store, kOld, managed("real/x.png", 'a'));
  const auto b = add_asset_with_file(store, kOld, managed("alias/x.png", 'b'));
  const auto other = add_asset_with_file(store, kOld, managed("real/y.png", 'c'));
  store.exec("INSERT INTO paste_items(id, kind, asset_file_pk, filename, modified_at_ms) VALUES ('p', 'image', ?1, 'x', 1)",
             {db::SqlValue(b)});
  const auto inv = inventory(store, kNow);
  EXPECT_TRUE(inv.in_use.count(a));
  EXPECT_TRUE(inv.in_use.count(b));
  EXPECT_FALSE(inv.in_use.count(other));
}

TEST(CleanupInventory, ReadsEveryFactOfTheEntryAndItsQueueRowNewestFirst) {
  SeedStore store;
  const auto asset = add_asset(store, kOld);
  FileRow row = retained("a/x.png");
  row.modified_at_ms = kOld + 7;
  row.present = false;
  const auto first = add_file(store, asset, row);
  FileRow plain = managed("a/y.png", 'b');
  plain.size = std::nullopt;
  plain.sha256 = std::nullopt;
  const auto second = add_file(store, asset, plain);
  add_queue(store, first, QueueRow{.managed = "a/x.png", .eligible_at_ms = 9, .state = "retry", .quarantine = "q/1"});

  const auto inv = inventory(store, kNow);
  ASSERT_EQ(inv.entries.size(), 2u);
  EXPECT_EQ(inv.entries[0].asset_file_pk, second);
  const CleanupEntry& s = inv.entries[0];
  EXPECT_EQ(s.modified_at_ms, kOld);  // the asset's creation time without a file time
  EXPECT_FALSE(s.byte_size);
  EXPECT_FALSE(s.sha256);
  EXPECT_FALSE(s.queue);
  EXPECT_FALSE(s.retry);
  EXPECT_TRUE(s.is_present);

  const CleanupEntry& e = inv.entries[1];
  EXPECT_EQ(e.asset_file_pk, first);
  EXPECT_EQ(e.asset_pk, asset);
  EXPECT_EQ(e.role, "primary");
  EXPECT_EQ(e.managed_path, "a/x.png");
  EXPECT_EQ(e.byte_size, 4u);
  EXPECT_EQ(e.created_at_ms, kOld);
  EXPECT_EQ(e.modified_at_ms, kOld + 7);
  EXPECT_TRUE(e.retained);
  EXPECT_EQ(e.retained_reason, "test");
  EXPECT_FALSE(e.is_present);
  EXPECT_EQ(e.quarantine_path, "q/1");
  EXPECT_TRUE(e.retry);
  ASSERT_TRUE(e.queue);
  EXPECT_EQ(e.queue->managed_path, "a/x.png");
  EXPECT_EQ(e.queue->expected_byte_size, 4u);
  EXPECT_EQ(e.queue->eligible_at_ms, 9);
  EXPECT_EQ(e.queue->state, "retry");
}

TEST(CleanupInventory, ComparablePathResolvesWhatExistsAndKeepsTheRest) {
  ScratchDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "folder");
  write_file(real / "folder" / "file", "x");
  fs::create_directory_symlink(real / "folder", real / "link");

  EXPECT_EQ(comparable_path(real / "link" / "file"), (real / "folder" / "file").string());
  EXPECT_EQ(comparable_path(real / "link" / "." / "file"), (real / "folder" / "file").string());
  // A missing file under an existing folder: the canonical folder and the name.
  EXPECT_EQ(comparable_path(real / "link" / "gone"), (real / "folder" / "gone").string());
  EXPECT_EQ(comparable_path(real / "link" / ".." / "link" / "gone"), (real / "folder" / "gone").string());
  // A missing folder: the path as given.
  EXPECT_EQ(comparable_path(real / "none" / "gone"), (real / "none" / "gone").string());
  EXPECT_EQ(comparable_path("relative/gone"), "relative/gone");
  // Invalid UTF-8 becomes U+FFFD.
  EXPECT_EQ(comparable_path(real / "none" / "bad\xff"), (real / "none" / "bad\xEF\xBF\xBD").string());
}

TEST(CleanupInventory, StorageRootIsTheDatabaseFolder) {
  SeedStore disk;
  auto root = cleanup_storage_root(disk.storage());
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, disk.data_dir());

  SeedStore memory(SeedStorage::InMemory);
  auto none = cleanup_storage_root(memory.storage());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "数据格式错误：CLEANUP_STORAGE_UNAVAILABLE");
}

}  // namespace
}  // namespace tova::testing
