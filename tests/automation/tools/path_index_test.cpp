// The library path index: what it holds, that it is kept only while the store is unchanged, and
// that its in-memory link search finds exactly the records the single recursive statement finds,
// over a seeded library and a table of filters and grants.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "automation/config/model.h"
#include "automation/tools/file_policy.h"
#include "automation/tools/path_index.h"
#include "records/record_pages/seed.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

namespace fs = std::filesystem;
using tova::testing::AssetFileSeed;
using tova::testing::ScratchDir;
using tova::testing::SeedStore;

void path_index_write(const fs::path& path) {
  fs::create_directories(path.parent_path());
  tova::testing::write_file(path, "x");
}

class PathIndexTest : public ::testing::Test {
 protected:
  // Expected paths are built from user_ and compared as exact strings with resolved ones, so a
  // symlink anywhere above the scratch directory has to be resolved here first.
  void SetUp() override { user_ = fs::canonical(user_dir_.path()); }

  // A failed build is recorded without ending the test and gives null, so callers assert on the
  // pointer before dereferencing it. The fatal ASSERT macros cannot be used in a function that
  // returns a value.
  std::shared_ptr<const LibraryPathIndex> index() {
    auto r = build_library_path_index(store_.storage());
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : nullptr;
  }
  // Adds an asset file row that points outside the data directory and returns its key, which the
  // tests use as image_asset_file_pk and asset_file_pk.
  std::int64_t external(const fs::path& path) {
    AssetFileSeed seed;
    seed.external_path = path.native();
    return store_.add_asset_file(seed);
  }

  ScratchDir user_dir_;
  SeedStore store_;
  fs::path user_;
};

// Covers a managed file, a path through a symlink and paths with nothing on disk. The vectors are
// compared unsorted, so the order of insertion is part of what is checked.
TEST_F(PathIndexTest, HoldsEveryStoredPathInCanonicalFormInRowOrder) {
  path_index_write(user_ / "real/a.png");
  fs::create_symlink(user_ / "real", user_ / "link");
  const std::int64_t managed = store_.add_managed_file("assets/image/m.png", "m");
  const std::int64_t linked = external((user_ / "link/a.png").native());
  // Nothing is written at gone/b.png, yet its path must still appear in the index, under the same
  // name.
  const std::int64_t gone = external((user_ / "gone/b.png").native());
  store_.add_path_ref({.id = "r1", .original_path = (user_ / "link/a.png").native()});
  store_.add_path_ref({.id = "r2", .original_path = "/nowhere/c.txt"});
  // Gives r2 a second path, so it yields two entries, original first and backup second. The backup
  // goes through the link and resolves to real/a.png, the same path r1 has, which shows that one
  // path may belong to several references.
  store_.exec("UPDATE path_references SET backup_path = ?1 WHERE id = 'r2'", {(user_ / "link/a.png").native()});

  auto idx = index();
  ASSERT_TRUE(idx);
  const std::string data = fs::canonical(store_.data_dir()).native();
  EXPECT_EQ(idx->data_directory, data);
  using AssetPaths = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(idx->asset_paths, (AssetPaths{{data + "/assets/image/m.png", managed},
                                          {(user_ / "real/a.png").native(), linked},
                                          {(user_ / "gone/b.png").native(), gone}}));
  using ReferencePaths = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(idx->reference_paths, (ReferencePaths{{(user_ / "real/a.png").native(), "r1"},
                                                  {"/nowhere/c.txt", "r2"},
                                                  {(user_ / "real/a.png").native(), "r2"}}));
  // The JSON form is a compact array of [path, id] pairs in the same order as reference_paths,
  // repeated paths included.
  EXPECT_EQ(idx->reference_paths_json(),
            "[[\"" + (user_ / "real/a.png").native() + "\",\"r1\"],[\"/nowhere/c.txt\",\"r2\"],[\"" +
                (user_ / "real/a.png").native() + "\",\"r2\"]]");
}

TEST_F(PathIndexTest, IsKeptUntilTheStoreChanges) {
  auto first = index();
  auto again = index();
  ASSERT_TRUE(first);
  // Equal pointers mean the second call reused the index rather than building an equal one.
  // Holding first for the whole test also keeps its address from being reused, so the later
  // inequality check is reliable.
  EXPECT_EQ(first.get(), again.get());

  // A commit through the writer is seen by the checking connection's data version.
  store_.add_path_ref({.id = "new", .original_path = "/files/new"});
  auto after = index();
  ASSERT_TRUE(after);
  EXPECT_NE(after.get(), first.get());
  ASSERT_EQ(after->reference_paths.size(), 1u);
  EXPECT_EQ(after->reference_paths[0].second, "new");
  EXPECT_EQ(index().get(), after.get());

  // A write that changes no row leaves the database as it was.
  store_.exec("UPDATE path_references SET filename = filename WHERE id = 'none'");
  EXPECT_EQ(index().get(), after.get());
}

// The index is built while the store is empty and then passed to the search after rows have been
// added, as happens when a write lands between building and using it.
TEST_F(PathIndexTest, AnIndexOlderThanTheDatabaseIsJudgedByTheWholeStatement) {
  const fs::path file = user_ / "photo.png";
  path_index_write(file);
  auto old_index = index();
  ASSERT_TRUE(old_index);
  // After the index was built a hidden record takes the file.
  const std::int64_t tag = store_.add_tag("tag-x", "x");
  store_.tag("ocr", store_.add_image({.id = "img", .image_asset_file_pk = external(file)}), tag);
  Config settings;
  settings.record_filter.excluded_tag_ids = {"tag-x"};
  settings.restrict_file_access = false;

  // old_index has no entry for this file, so the row can only come from the current database. It
  // comes back with visible false because its tag is excluded, not left out, which lets the
  // authorization below refuse the path.
  auto rows = find_file_records(store_.storage(), settings, *old_index, std::nullopt, file.native());
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, (std::vector<FileRecordRow>{{"ocr", false}}));
  auto decided = authorize_ai_file_path(store_.storage(), settings, file, false, *old_index);
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error(), kAiFileRecordsDenied);
}

// A library whose files are linked in every way the policy follows, and a table of settings: both
// searches must find the same records for every stored path and a few others.
class PathIndexEquivalenceTest : public PathIndexTest {
 protected:
  // The base SetUp must run first, since it sets user_, from which the paths below are built.
  void SetUp() override {
    PathIndexTest::SetUp();
    const std::int64_t priv = store_.add_tag("system:private", "private");
    const std::int64_t hidden = store_.add_tag("tag-hidden", "hidden");
    for (const char* f : {"docs/a.pdf", "docs/b.pdf", "pics/c.png", "pics/d.png", "other/e.txt"})
      path_index_write(user_ / f);
    fs::create_symlink(user_ / "docs", user_ / "docs-link");

    const std::int64_t img_file = store_.add_managed_file("assets/image/i1.png", "i1");
    const std::int64_t rendered = store_.add_managed_file("assets/image/i1-r.png", "i1r");
    // This file row is shared by images i2 and i3 and paste item p2, so a single path leads to
    // several records.
    const std::int64_t img2_file = external(user_ / "pics/c.png");
    // Same content as the rendered file, elsewhere.
    store_.exec("INSERT INTO asset_files(asset_pk, external_path) SELECT asset_pk, ?1 FROM asset_files "
                "WHERE asset_file_pk = ?2",
                {(user_ / "pics/d.png").native(), rendered});
    // Ties i1.png as source to i1-r.png as rendered output, so a record can be linked to a file
    // through an annotation as well as by its own file key.
    store_.exec(
        "INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, "
        "source_width, source_height, output_width, output_height, updated_at_ms) "
        "VALUES (?1, ?2, '{}', 1, 1, 1, 1, 1)",
        {img_file, rendered});
    // The timestamps are set around the 200 to 6000 window used later: i1 at 5000 lies inside it,
    // i2 at 100 before it.
    store_.add_image({.id = "i1", .timestamp_ms = 5000, .image_asset_file_pk = img_file});
    store_.tag("ocr", store_.add_image({.id = "i2", .timestamp_ms = 100, .image_asset_file_pk = img2_file}), priv);
    store_.add_image({.id = "i3", .archived_month = "2020-01", .image_asset_file_pk = img2_file});
    // A deleted image on the rendered file; both searches have to treat deleted rows alike.
    store_.add_image({.id = "i4", .image_asset_file_pk = rendered, .deleted_at_ms = 9});

    const std::int64_t p1 = store_.add_paste({.id = "p1", .text = "t"});
    path_index_write(store_.data_dir() / "assets/paste/seed-1");
    store_.tag("paste", p1, hidden);
    const std::int64_t p2 = store_.add_paste({.id = "p2", .modified_at_ms = 7000, .kind = "image"});
    // Moves p2 onto the file of pics/c.png. Its modification time of 7000 lies past the end of the
    // 200 to 6000 window.
    store_.exec("UPDATE paste_items SET asset_file_pk = ?1 WHERE item_pk = ?2", {img2_file, p2});
    store_.exec("UPDATE paste_items SET unknown_json = '{\"favorite\":true}' WHERE item_pk = ?1", {p2});

    store_.add_path_ref({.id = "r1", .original_path = (user_ / "docs-link/a.pdf").native(), .created_at_ms = 300});
    const std::int64_t r2 = store_.add_path_ref({.id = "r2", .original_path = (user_ / "docs/b.pdf").native()});
    const std::int64_t backup = store_.add_managed_file("assets/references/b.pdf", "b");
    // r2 is now reachable by three paths: its original docs/b.pdf, the managed backup file, and
    // pics/c.png through backup_path, which the images i2 and i3 also use.
    store_.exec("UPDATE path_references SET backup_asset_file_pk = ?1, backup_path = ?2 WHERE path_ref_pk = ?3",
                {backup, (user_ / "pics/c.png").native(), r2});
    store_.tag("path_ref", r2, hidden);
    store_.add_path_ref({.id = "r3", .original_path = "/gone/away.txt", .archived_month = "2021-02"});
    path_index_write(store_.data_dir() / "assets/image/unused.png");
    // No record is attached to this file, so it is a stored path for which both searches may have
    // nothing to return.
    store_.add_managed_file("assets/image/unused.png", "u");
  }
};

// Puts both results in one order, by kind and then hidden before visible, so that row order does
// not count in the comparison. Duplicates are kept, so a record found twice by only one search
// still shows as a difference.
std::vector<FileRecordRow> path_index_sorted(std::vector<FileRecordRow> rows) {
  std::sort(rows.begin(), rows.end(), [](const FileRecordRow& a, const FileRecordRow& b) {
    return std::tie(a.kind, a.visible) < std::tie(b.kind, b.visible);
  });
  return rows;
}

TEST_F(PathIndexEquivalenceTest, TheLinkedSearchFindsWhatTheStatementFinds) {
  auto idx = index();
  ASSERT_TRUE(idx);
  const std::string data = idx->data_directory;

  struct Candidate {
    std::string path;
    std::optional<std::string> managed;
  };
  std::vector<Candidate> candidates;
  for (const auto& [path, file] : idx->asset_paths) {
    std::optional<std::string> managed;
    // Under a data directory /d, the path /d/assets/image/i1.png gives assets/image/i1.png; the
    // added 1 drops the slash. Including that slash in the prefix test keeps a sibling such as
    // /d2/x from matching.
    if (path.rfind(data + "/", 0) == 0) managed = path.substr(data.size() + 1);
    candidates.push_back({path, managed});
  }
  for (const auto& [path, ref] : idx->reference_paths) candidates.push_back({path, std::nullopt});
  // Exists on disk, but no stored row names it.
  candidates.push_back({(user_ / "other/e.txt").native(), std::nullopt});
  candidates.push_back({"/gone/away.txt", std::nullopt});

  std::vector<std::pair<std::string, Config>> settings_table;
  // Every entry starts from a fresh default Config, so a filter set in one row of the table does
  // not carry over into the next.
  auto add = [&](std::string name, auto change) {
    Config c;
    change(c);
    settings_table.emplace_back(std::move(name), std::move(c));
  };
  add("default", [](Config&) {});
  add("redact", [](Config& c) { c.record_filter.private_records = PrivateRecordsMode::Redact; });
  add("excluded tag", [](Config& c) { c.record_filter.excluded_tag_ids = {"tag-hidden"}; });
  add("archived", [](Config& c) { c.record_filter.exclude_archived = true; });
  add("favourites", [](Config& c) { c.record_filter.exclude_favorites = true; });
  add("time window", [](Config& c) {
    c.record_filter.from_ms = 200;
    c.record_filter.to_ms = 6000;
  });
  // The folder is spelled through the symlink and with a trailing slash. r1 was stored through
  // docs-link and r2 through docs, so both spellings of the same directory are put to the filter.
  add("reference folder",
      [&](Config& c) { c.record_filter.excluded_reference_folders = {(user_ / "docs-link").native() + "/"}; });
  add("everything", [&](Config& c) {
    c.record_filter.exclude_archived = true;
    c.record_filter.exclude_grouped = true;
    c.record_filter.excluded_tag_ids = {"tag-hidden", "system:private"};
    c.record_filter.from_ms = 0;
  });

  // Counts pairs of settings and path that gave at least one row, not the rows themselves; hidden
  // rows count too.
  std::size_t with_rows = 0;
  for (const auto& [name, settings] : settings_table) {
    for (const Candidate& c : candidates) {
      // Both calls get the same index, settings and path and differ only in the search mode, which
      // is named explicitly so that neither falls back to the default choice.
      auto linked = find_file_records(store_.storage(), settings, *idx, c.managed, c.path, FileRecordSearch::Linked);
      auto statement =
          find_file_records(store_.storage(), settings, *idx, c.managed, c.path, FileRecordSearch::Statement);
      ASSERT_TRUE(linked) << linked.error().display();
      ASSERT_TRUE(statement) << statement.error().display();
      EXPECT_EQ(path_index_sorted(*linked), path_index_sorted(*statement)) << name << " " << c.path;
      if (!linked->empty()) ++with_rows;
    }
  }
  // The library links most paths to records; a search that found nothing everywhere proves nothing.
  EXPECT_GT(with_rows, settings_table.size() * candidates.size() / 2);

  // One path reaches records of all three kinds: the private and the archived image's file is the
  // paste item's too and a reference's backup path.
  auto all = find_file_records(store_.storage(), Config{}, *idx, std::nullopt, (user_ / "pics/c.png").native(),
                               FileRecordSearch::Linked);
  ASSERT_TRUE(all);
  // i2 gives the hidden ocr row through its private tag, and i3 the visible one, as archived
  // records are not excluded by default. p2 gives the paste row. r2 is reached by its backup path
  // and stays visible, because tag-hidden is excluded only where the settings list it.
  EXPECT_EQ(path_index_sorted(*all), (std::vector<FileRecordRow>{
                                         {"ocr", false}, {"ocr", true}, {"paste", true}, {"path_ref", true}}));
}

}  // namespace
}  // namespace tova::automation
