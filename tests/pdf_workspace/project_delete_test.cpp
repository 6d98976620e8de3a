// Project deletion against a real store: the guard, the cascade, the hand-over of files to the
// collection queue, the retention of a source copy that may be the user's own file, and the
// failures that leave every row in place.
#include "pdf_workspace/project_delete.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/clock.h"
#include "pdf_workspace/project_seed.h"
#include "records/record_pages/seed.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
using namespace pdf_workspace;
using namespace pdf_seed;

const ManagedFile kSource{};
const ManagedFile kPage0{.relative = "pdf_projects/pdf_1-0/pages/page-00000-43960000-aa.png", .content = "png 0"};
const ManagedFile kPage1{.relative = "pdf_projects/pdf_1-0/pages/page-00001-43960000-bb.png", .content = "png 1"};

// An exception that unwinds through a live write guard leaves the lock marked as broken, and later
// attempts to take it fail. Catching it here lets the test carry on with the store in that state.
void poison_storage_guard(StorageState& state) {
  try {
    auto guard = write_storage_state(state);
    throw std::runtime_error("left while holding the guard");
  } catch (const std::runtime_error&) {
  }
}

class PdfProjectDeleteTest : public ::testing::Test {
 protected:
  // A fixed clock makes the queue's time stamps exact. It is set globally, so TearDown takes it
  // away again.
  void SetUp() override { set_clock(std::make_shared<TestClock>(kNow)); }
  void TearDown() override { set_clock(nullptr); }

  // Without a revision the store's current generation is passed, which satisfies the revision
  // check; tests of that check pass a number of their own.
  Result<PdfProjectDeletion, std::string> remove(SeedStore& store, const std::string& id,
                                                 std::optional<std::uint64_t> revision = std::nullopt) {
    return delete_pdf_project(store.state(), id, revision.value_or(store.state().generation().load()));
  }
  Result<PdfProjectDeletion, std::string> remove(const std::string& id) { return remove(store_, id); }

  // A project with its source copy, two rendered pages, two page rows and a version.
  struct Seeded {
    std::int64_t project_pk = 0, source = 0, page0 = 0, page1 = 0;
  };
  // The source file comes first because the project row stores its key, and the project comes
  // before the rows that point to it. The version hangs on page 0, not on the project, so a
  // deletion has to reach two levels down.
  Seeded seed_project(SeedStore& store, const std::string& source_path, const std::string& id = "pdf_1-0",
                      ManagedFile source = kSource) {
    Seeded s;
    s.source = add_managed(store, source);
    s.project_pk = add_project(store, {.id = id, .source_path = source_path, .source = s.source});
    s.page0 = add_managed(store, kPage0);
    s.page1 = add_managed(store, kPage1);
    add_project_file(store, s.project_pk, s.page0, 0);
    add_project_file(store, s.project_pk, s.page1, 1);
    const auto page = add_page(store, s.project_pk, 0, "done", "text");
    add_page(store, s.project_pk, 1, "failed", std::nullopt);
    add_version(store, page, "v-1", 0);
    return s;
  }
  // The user's original, outside the data folder and still there.
  std::string outside_original() {
    // The original has the same bytes as the managed copy, so the content cannot tell the two
    // apart. A second call in one test writes the same file again.
    write_file(outside_.path() / "a.pdf", kSource.content);
    return (outside_.path() / "a.pdf").string();
  }

  static std::int64_t queued(SeedStore& store, std::int64_t key) {
    return count(store, "SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = ?1", key);
  }
  static std::int64_t queue_size(SeedStore& store) { return store.query_i64("SELECT count(*) FROM asset_gc_queue"); }
  // Both the time and the exact reason must match, so a file kept for another reason counts as not
  // retained here.
  static bool retained(SeedStore& store, std::int64_t key) {
    return count(store,
                 "SELECT count(*) FROM asset_files WHERE asset_file_pk = ?1 AND retained_at_ms IS NOT NULL AND "
                 "retained_reason = 'PDF project deletion preserves the selected original source'",
                 key) == 1;
  }
  // Sums four tables over the whole store. Zero after a deletion means that no page, version or
  // file link was left behind; an unchanged sum means that a refusal removed nothing.
  static std::int64_t project_rows(SeedStore& store) {
    return store.query_i64(
        "SELECT (SELECT count(*) FROM pdf_projects) + (SELECT count(*) FROM pdf_project_files) + "
        "(SELECT count(*) FROM pdf_pages) + (SELECT count(*) FROM pdf_page_versions)");
  }

  // Both members are built before SetUp runs, so the store is opened before the fixed clock is in
  // place.
  SeedStore store_;
  ScratchDir outside_;
};

TEST_F(PdfProjectDeleteTest, DeletesTheProjectWithItsRowsAndQueuesItsFilesAtTheDeletionTime) {
  const auto s = seed_project(store_, outside_original());
  auto deleted = remove("pdf_1-0");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(deleted->deleted);
  EXPECT_EQ(project_rows(store_), 0);
  // Eligible time and creation time both equal the deletion time: there is no grace period before
  // the collector may take the files.
  for (const auto key : {s.source, s.page0, s.page1}) {
    EXPECT_EQ(count(store_, "SELECT eligible_at_ms FROM asset_gc_queue WHERE asset_file_pk = ?1", key), kNow);
    EXPECT_EQ(count(store_, "SELECT created_at_ms FROM asset_gc_queue WHERE asset_file_pk = ?1", key), kNow);
    EXPECT_FALSE(retained(store_, key));
  }
  // Only the collector removes files, later.
  EXPECT_TRUE(fs::exists(store_.data_dir() / kSource.relative));
  EXPECT_TRUE(fs::exists(store_.data_dir() / kPage0.relative));

  auto again = remove("pdf_1-0");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->deleted);
}

TEST_F(PdfProjectDeleteTest, AnIdNoProjectHasExactlyDeletesNothing) {
  seed_project(store_, outside_original());
  const auto rows = project_rows(store_);
  // The id is compared as it stands: no trimming, no folding of case, no resolving of path parts.
  // A good id with a space beside it is not a blank one either, so the answer is a plain "not
  // deleted" and no error.
  for (const char* id : {"pdf_9-9", " pdf_1-0", "pdf_1-0 ", "PDF_1-0", "../pdf_1-0", "pdf_1-0/.", "a/b"}) {
    auto deleted = remove(id);
    ASSERT_TRUE(deleted) << id << ": " << deleted.error();
    EXPECT_FALSE(deleted->deleted) << id;
  }
  EXPECT_EQ(project_rows(store_), rows);
  EXPECT_EQ(queue_size(store_), 0);
}

TEST_F(PdfProjectDeleteTest, ABlankIdIsRefusedBeforeTheGuardWhateverTheRevision) {
  seed_project(store_, outside_original());
  // With the guard poisoned, taking it would fail otherwise.
  poison_storage_guard(store_.state());
  // Blank covers tabs, newlines and the ideographic space U+3000. Getting the id error and not the
  // storage one shows that this check comes before the guard.
  for (const char* id : {"", "   ", "\t\n", "\u3000"}) {
    auto deleted = remove(store_, id, 77);
    ASSERT_FALSE(deleted) << id;
    EXPECT_EQ(deleted.error(), "PDF_PROJECT_INVALID_ID");
  }
  ::testing::internal::CaptureStderr();
  // The same store with a usable id does hit the broken guard. The caller gets a bare code; the
  // cause goes to standard error.
  auto poisoned = remove("pdf_1-0");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "PDF project deletion could not acquire storage: 存储状态写锁已损坏\n");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "PDF_PROJECT_DELETE_FAILED");
}

TEST_F(PdfProjectDeleteTest, AnotherRevisionIsRefusedAndTheCurrentOneDeletes) {
  seed_project(store_, outside_original());
  const auto rows = project_rows(store_);
  const std::uint64_t listed = store_.state().generation().load();
  store_.state().generation().fetch_add(1);  // what the data directory move does
  ::testing::internal::CaptureStderr();
  // A stale revision is an expected refusal with a code of its own, so nothing is logged for it,
  // unlike a failed step.
  auto stale = remove(store_, "pdf_1-0", listed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "PDF_PROJECT_STORAGE_CHANGED");
  EXPECT_EQ(project_rows(store_), rows);
  EXPECT_EQ(queue_size(store_), 0);

  auto current = remove(store_, "pdf_1-0", listed + 1);
  ASSERT_TRUE(current) << current.error();
  EXPECT_TRUE(current->deleted);
}

TEST_F(PdfProjectDeleteTest, ASharedFileIsQueuedOnlyWithTheLastProjectUsingIt) {
  const auto first = seed_project(store_, outside_original());
  const auto second_source = add_managed(store_, {.relative = "assets/pdf_source/2026/01/b.pdf", .content = "b"});
  const auto second = add_project(store_, {.id = "pdf_2-1", .source_path = outside_original(), .source = second_source});
  // The second project also uses page 0 of the first. Deleting the first leaves that reference, so
  // page 0 stays out of the queue while page 1 and the first source go in; the second deletion
  // releases it.
  add_project_file(store_, second, first.page0, 0);

  ASSERT_TRUE(remove("pdf_1-0"));
  EXPECT_EQ(queued(store_, first.page0), 0);
  EXPECT_EQ(queued(store_, first.page1), 1);
  EXPECT_EQ(queued(store_, first.source), 1);
  EXPECT_EQ(queued(store_, second_source), 0);

  ASSERT_TRUE(remove("pdf_2-1"));
  EXPECT_EQ(queued(store_, first.page0), 1);
  EXPECT_EQ(queued(store_, second_source), 1);
}

TEST_F(PdfProjectDeleteTest, RetainsTheSourceCopyWhenItMayBeTheUsersOwnFile) {
  struct Case {
    const char* name;
    // Prepares the scene (data folder, outside folder) and gives the recorded source path.
    std::function<std::string(const fs::path& data, const fs::path& outside)> scene;
    bool retain;
  };
  // The copy is retained when both paths resolve to one file, or when their difference cannot be
  // shown; otherwise it is queued. A missing original in an existing folder still has a known
  // place, so it counts as different.
  const Case cases[] = {
      {"opened from the managed path itself",
       [](const fs::path& data, const fs::path&) { return (data / kSource.relative).string(); }, true},
      {"opened through a link to the managed file",
       [](const fs::path& data, const fs::path& outside) {
         // The link is to a folder above the file, so the two path texts differ while the file is
         // the same; comparing strings would queue the user's file.
         fs::create_directory_symlink(data / "assets", outside / "linked");
         return (outside / "linked/pdf_source/2026/01/a.pdf").string();
       },
       true},
      {"the original deleted by the user, its folder kept",
       [](const fs::path&, const fs::path& outside) { return (outside / "a.pdf").string(); }, false},
      {"the original still where it was",
       [](const fs::path&, const fs::path& outside) {
         write_file(outside / "a.pdf", kSource.content);
         return (outside / "a.pdf").string();
       },
       false},
      {"both files gone with their folders",
       [](const fs::path& data, const fs::path& outside) {
         // Now neither path has a folder to resolve it in: the copy's is removed here and
         // outside/gone was never made.
         fs::remove_all(data / "assets/pdf_source/2026");
         return (outside / "gone/a.pdf").string();
       },
       true},
      {"both files gone, their folders kept",
       [](const fs::path& data, const fs::path& outside) {
         // The remaining folders are enough to resolve both paths, and the results differ.
         fs::remove(data / kSource.relative);
         return (outside / "a.pdf").string();
       },
       false},
      {"a dangling link at the source path",
       [](const fs::path&, const fs::path& outside) {
         // The link exists but leads nowhere, so resolving fails instead of treating the file as
         // merely missing.
         fs::create_symlink(outside / "nowhere.pdf", outside / "a.pdf");
         return (outside / "a.pdf").string();
       },
       true},
      {"a source path ending in ..",
       [](const fs::path&, const fs::path& outside) { return (outside / "gone/..").string(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedStore store;
    ScratchDir outside;
    // The scenes link to or remove the managed file, so seeding has to come first; the path they
    // return then replaces the placeholder.
    const auto s = seed_project(store, "placeholder");
    const std::string source_path = c.scene(store.data_dir(), outside.path());
    // No WHERE clause is needed, as each case has a new store with one project.
    store.exec("UPDATE pdf_projects SET source_path = ?1", {db::SqlValue(source_path)});
    auto deleted = remove(store, "pdf_1-0");
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_TRUE(deleted->deleted);
    EXPECT_EQ(retained(store, s.source), c.retain);
    EXPECT_EQ(queued(store, s.source), c.retain ? 0 : 1);
    EXPECT_EQ(queued(store, s.page0), 1);
    EXPECT_EQ(queued(store, s.page1), 1);
    EXPECT_EQ(project_rows(store), 0);
  }
}

TEST_F(PdfProjectDeleteTest, AnExternalOrRetainedFileIsNeitherQueuedNorStampedAgain) {
  const auto s = seed_project(store_, outside_original());
  const auto external_asset = store_.exec("INSERT INTO assets(kind, created_at_ms) VALUES ('image', 1)");
  // This row has an external_path and no managed one, so it must stay out of the queue although
  // its hash and size are known.
  const auto external = store_.exec(
      "INSERT INTO asset_files(asset_pk, external_path, sha256, byte_size) VALUES (?1, '/pictures/x.png', ?2, 3)",
      {db::SqlValue(external_asset), db::SqlValue(sha_of("png"))});
  add_project_file(store_, s.project_pk, external, 2);
  // The stamp 7 differs from the deletion time, so stamping the file again would show.
  store_.exec("UPDATE asset_files SET retained_at_ms = 7, retained_reason = 'kept by hand' WHERE asset_file_pk = ?1",
              {db::SqlValue(s.page1)});
  ASSERT_TRUE(remove("pdf_1-0"));
  EXPECT_EQ(queued(store_, external), 0);
  EXPECT_EQ(queued(store_, s.page1), 0);
  EXPECT_EQ(count(store_, "SELECT retained_at_ms FROM asset_files WHERE asset_file_pk = ?1", s.page1), 7);
  EXPECT_EQ(queued(store_, s.page0), 1);
  EXPECT_EQ(queued(store_, s.source), 1);
}

// No fixture, hence no fixed clock: the test looks at the queue and the retention mark, not at
// times.
TEST(PdfProjectDeleteInMemoryTest, SkipsTheRetentionTestWithoutDataFolder) {
  SeedStore store(SeedStorage::InMemory);
  // SQLite normally leaves foreign keys off on a new connection, and then no cascade runs.
  store.exec("PRAGMA foreign_keys = ON");  // as every opened store has it
  ManagedFile copy = kSource;
  copy.write = false;
  const auto source = add_managed(store, copy);
  // The recorded path would name the copy if there were a data folder; without one it is not asked.
  add_project(store, {.id = "pdf_1-0", .source_path = "/nowhere/a.pdf", .source = source});
  auto deleted = delete_pdf_project(store.state(), "pdf_1-0", store.state().generation().load());
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(deleted->deleted);
  EXPECT_EQ(count(store, "SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = ?1", source), 1);
  EXPECT_EQ(count(store, "SELECT count(*) FROM asset_files WHERE asset_file_pk = ?1 AND retained_at_ms IS NULL", source), 1);
}

TEST_F(PdfProjectDeleteTest, AFailedStepKeepsEveryRowAndWritesItsDetailToStandardError) {
  // The expected detail can carry database keys, which exist only after seeding, so spoil returns
  // it and the table does not hold it.
  struct Case {
    const char* name;
    // Changes the seeded project and gives the expected detail from the keys.
    std::function<std::string(SeedStore&, const Seeded&)> spoil;
    std::string source_path;  // "managed": the copy's own path
    ManagedFile source = kSource;
  };
  const Case cases[] = {
      {"a file without its SHA-256",
       [](SeedStore& store, const Seeded& s) {
         // One unfit file among three must undo the whole deletion, whatever was queued before it.
         store.exec("UPDATE asset_files SET sha256 = NULL WHERE asset_file_pk = ?1", {db::SqlValue(s.page1)});
         return fmt::format("数据格式错误：managed asset_file 缺少不可变 SHA-256，拒绝入队：asset_file_pk={}", s.page1);
       },
       ""},
      {"a file without its byte size",
       [](SeedStore& store, const Seeded& s) {
         store.exec("UPDATE asset_files SET byte_size = NULL WHERE asset_file_pk = ?1", {db::SqlValue(s.page0)});
         return fmt::format("数据格式错误：managed asset_file 缺少不可变 byte_size，拒绝入队：asset_file_pk={}", s.page0);
       },
       ""},
      {"a source copy whose managed path climbs",
       [](SeedStore&, const Seeded&) {
         return std::string("数据完整性检查失败：GC managed path 不是安全相对路径：../a.pdf");
       },
       "", ManagedFile{.relative = "../a.pdf", .write = false}},
      {"a retention the collector's move refuses",
       [](SeedStore& store, const Seeded& s) {
         // The collector is already moving this copy, while the source path is the copy's own and
         // calls for retaining it. The two conflict, so the deletion fails.
         store.exec(
             "INSERT INTO asset_gc_queue(asset_file_pk, managed_path, expected_sha256, expected_byte_size, state, "
             "eligible_at_ms, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, 'moving', 1, 1, 1)",
             {db::SqlValue(s.source), db::SqlValue(kSource.relative), db::SqlValue(sha_of(kSource.content)),
              db::SqlValue(static_cast<std::int64_t>(kSource.content.size()))});
         return fmt::format("数据格式错误：资源已进入 GC 移动/隔离阶段，不能直接保留：asset_file_pk={}", s.source);
       },
       "managed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedStore store;
    ScratchDir outside;
    // Where source_path is empty, the original is absent but its folder exists. The two paths then
    // differ, so the copy is not due for retention.
    const std::string source_path =
        c.source_path == "managed" ? (store.data_dir() / kSource.relative).string() : (outside.path() / "a.pdf").string();
    const auto s = seed_project(store, source_path, "pdf_1-0", c.source);
    const std::string detail = c.spoil(store, s);
    const auto rows = project_rows(store);
    // Counted after spoiling, since the last case adds a queue row itself: there the queue must
    // stay at 1, not 0.
    const auto queue = queue_size(store);

    ::testing::internal::CaptureStderr();
    auto deleted = remove(store, "pdf_1-0");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "PDF project deletion/GC handoff failed: " + detail + "\n");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), "PDF_PROJECT_DELETE_FAILED");
    EXPECT_EQ(project_rows(store), rows);
    EXPECT_EQ(queue_size(store), queue);
    EXPECT_FALSE(retained(store, s.source));
  }
}

TEST(PdfComparablePathTest, ResolvesExistingMissingAndUnresolvablePaths) {
  ScratchDir dir;
  // The temporary folder may itself lie behind a link; without canonical the expected paths could
  // differ from the resolved ones.
  const fs::path root = fs::canonical(dir.path());
  write_file(root / "file.pdf", "x");
  fs::create_directory_symlink(root, root / "link");
  fs::create_symlink(root / "nowhere", root / "dangling");

  // Resolving has three outcomes: a path, nullopt when the parent folder is missing, or an error.
  // The lambda records an error as a failure and folds it into nullopt, so the checks below can
  // compare plain values.
  const auto path_of = [](const fs::path& p) -> std::optional<fs::path> {
    auto r = resolve_comparable_path(p);
    EXPECT_TRUE(r) << p << ": " << (r ? "" : r.error().message());
    return r ? *r : std::nullopt;
  };
  EXPECT_EQ(path_of(root / "link/file.pdf"), root / "file.pdf");
  EXPECT_EQ(path_of(root / "link/missing.pdf"), root / "missing.pdf");
  // The trailing slash must go, as std::filesystem treats missing.pdf/ and missing.pdf as
  // different paths.
  EXPECT_EQ(path_of(root / "link/missing.pdf/"), root / "missing.pdf");
  EXPECT_EQ(path_of(root / "gone/missing.pdf"), std::nullopt);

  // These give an error, not nullopt. A final .. is not cancelled out textually: that would turn
  // gone/.. into the root folder although gone does not exist.
  for (const fs::path& p : {root / "dangling", root / "gone/..", fs::path("/no-such-root-folder/..")}) {
    auto r = resolve_comparable_path(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().value(), ENOENT) << p;
  }
}

}  // namespace
}  // namespace tova::testing
