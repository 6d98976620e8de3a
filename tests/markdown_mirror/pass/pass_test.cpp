// Whole passes against a scratch store and a scratch output folder: the selection in pages, a
// second pass that only confirms, deletions and filters retiring files, a bad state file ending the
// pass, and the stop request.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "commands/shared_states.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/files.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/seen_cache.h"
#include "markdown_mirror/state.h"
#include "privacy_management/state/privacy_store.h"
#include "../files/mirror_scratch.h"
#include "../files/mirror_pass_scene.h"

namespace tova::markdown_mirror {
namespace {

namespace fs = std::filesystem;
using ::tova::markdown_mirror::mirror_testing::write_test_file;

std::size_t markdown_files_under(const fs::path& root, std::string_view skip_prefix) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().rfind(skip_prefix, 0) == 0) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".md") ++n;
  }
  return n;
}

class MirrorPassTest : public ::testing::Test, protected mirror_testing::MirrorPassScene {
 protected:
  MirrorPassTest() : MirrorPassScene("0123456789abcdef0123456789abcdef") {}

  PassOutcome run(MirrorStatus& progress, bool full = false) {
    progress = MirrorStatus{};
    return run_mirror_pass(store.storage(), data(), config, runtime, progress, cache, "en", "", full);
  }

  std::size_t mirrored() const { return markdown_files_under(output(), ".trash"); }
};

TEST_F(MirrorPassTest, SelectionInPagesThenConfirmedThenRetired) {
  // More than two pages of one kind, and another kind.
  for (int i = 0; i < 205; ++i) store.add_ocr("o" + std::to_string(1000 + i), "ocr text " + std::to_string(i));
  store.add_paste("p1", "paste text");

  MirrorStatus progress;
  auto first = run(progress);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->completed);
  EXPECT_TRUE(first->clean);
  EXPECT_EQ(progress.scanned, 206u);
  EXPECT_EQ(progress.written, 206u);
  EXPECT_EQ(mirrored(), 206u);
  EXPECT_EQ(runtime.status.scanned, 206u);  // published as it went

  auto second = run(progress);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(progress.scanned, 206u);
  EXPECT_EQ(progress.verified, 0u);
  EXPECT_EQ(progress.written, 0u);

  // A deleted record and a kind no longer mirrored both leave the mirror.
  store.exec("DELETE FROM ocr_records WHERE id='o1000'");
  config.kinds = {RecordKind::Ocr};
  auto third = run(progress);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(progress.retired, 2u);
  EXPECT_EQ(mirrored(), 204u);
  EXPECT_EQ(cache.records.size(), 204u);  // entries of retired records pruned
}

TEST_F(MirrorPassTest, PageQueryFollowsTheTextOrderOfIds) {
  for (const char* id : {"b", "a", "c"}) store.add_ocr(id, id);
  auto page = select_mirror_page(store.storage(), config, RecordKind::Ocr, "a", 0);
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(*page, (std::vector<std::string>{"b", "c"}));
}

TEST_F(MirrorPassTest, BadStateFileEndsThePass) {
  store.add_ocr("r1", "t");
  MirrorStatus progress;
  ASSERT_TRUE(run(progress).ok());
  struct Case {
    const char* name;
    const char* content;
  };
  const Case cases[] = {
      {"not-json.json", "{"},
      {"misnamed.json", nullptr},  // a valid entry under another key's name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content =
        c.content ? std::string(c.content) : entry_text(new_record_entry(RecordKind::Ocr, "someone-else"));
    write_test_file(state() / c.name, content);
    auto outcome = run(progress);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "mirror_invalid_state");
    fs::remove(state() / c.name);
  }
}

TEST_F(MirrorPassTest, RetentionPurgesOnlyTrashOlderThanItsDays) {
  store.add_ocr("r1", "version one");
  MirrorStatus progress;
  ASSERT_TRUE(run(progress).ok());
  store.exec("UPDATE ocr_records SET result='version two' WHERE id='r1'");
  ASSERT_TRUE(run(progress).ok());
  // Date the one receipt back to the epoch.
  std::size_t receipts = 0;
  for (const auto& item : fs::directory_iterator(state() / "trash")) {
    auto receipt = load_mirror_receipt(item.path());
    ASSERT_TRUE(receipt.ok() && receipt->has_value());
    Receipt old = **receipt;
    old.created = 1;
    write_test_file(item.path(), receipt_text(old));
    ++receipts;
  }
  ASSERT_EQ(receipts, 1u);

  // The same pass trashes "version two" now: kept, while the old one goes.
  store.exec("UPDATE ocr_records SET result='version three' WHERE id='r1'");
  config.trash_retention_days = 1;
  auto outcome = run(progress);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  std::string trashed;
  for (const auto& item : fs::recursive_directory_iterator(output() / ".trash"))
    if (item.is_regular_file()) trashed += ::tova::markdown_mirror::mirror_testing::read_test_file(item.path());
  EXPECT_EQ(trashed.find("version one"), std::string::npos);
  EXPECT_NE(trashed.find("version two"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(state() / "trash"), fs::directory_iterator()), 1);
}

TEST_F(MirrorPassTest, StopRequestLeavesThePassNotCompleted) {
  store.add_ocr("r1", "t");
  runtime.stop_request() = true;
  MirrorStatus progress;
  auto outcome = run(progress);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_FALSE(outcome->completed);
  EXPECT_EQ(progress.written, 0u);
  EXPECT_EQ(cache.verified_at, 0);  // not a completed verification
}

// The person deletes the mirror's folder while a pass writes into it, whole or cut short (rm
// leaves what the pass wrote meanwhile, without the marker): the pass must not go on writing into
// a folder without its marker (every later pass would refuse it as someone else's), it counts what
// it did not write, and the next pass claims the folder again and writes everything. A file that
// is not the mirror's keeps the folder refused.
TEST_F(MirrorPassTest, FolderDeletedDuringAPassIsClaimedAgainByTheNext) {
  constexpr int kRecords = 150;
  enum class Deletion { Whole, CutShort, CutShortThenForeignFile };
  for (const Deletion deletion : {Deletion::Whole, Deletion::CutShort, Deletion::CutShortThenForeignFile}) {
    SCOPED_TRACE(static_cast<int>(deletion));
    mirror_testing::MirrorPassScene scene("0123456789abcdef0123456789abcd0" + std::to_string(static_cast<int>(deletion)));
    for (int i = 0; i < kRecords; ++i) scene.store.add_paste("p" + std::to_string(1000 + i), "text " + std::to_string(i));
    const auto pass = [&](MirrorStatus& progress) {
      progress = MirrorStatus{};
      return run_mirror_pass(scene.store.storage(), scene.data(), scene.config, scene.runtime, progress, scene.cache,
                             "en", "", false);
    };
    const fs::path folder = scene.output();
    MirrorStatus progress;
    {
      int published = 0;
      ScopedFaultHook hook([&](FileStep step, const fs::path& path) -> Status<> {
        if (step != FileStep::Publish || path.extension() != ".md" || ++published != 50) return ok_status();
        if (deletion == Deletion::Whole) {
          fs::remove_all(folder);
        } else {
          // rm got as far as the marker and every other file.
          fs::remove(folder / kMarkerFileName);
          bool drop = true;
          for (const auto& item : fs::recursive_directory_iterator(folder))
            if (item.is_regular_file() && (drop = !drop)) fs::remove(item.path());
        }
        return ok_status();
      });
      auto outcome = pass(progress);
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_FALSE(outcome->clean);
      // The file being published when the folder went may still land (rm had passed its folder).
      EXPECT_GE(progress.written, 49u);
      EXPECT_LE(progress.written, 50u);
      EXPECT_EQ(progress.written + progress.failures, static_cast<std::uint64_t>(kRecords));
    }
    // Nothing made or filled the folder again without its marker.
    if (fs::exists(folder)) {
      EXPECT_FALSE(fs::exists(folder / kMarkerFileName));
      EXPECT_LE(markdown_files_under(folder, ".trash"), 25u);
    }

    if (deletion == Deletion::CutShortThenForeignFile) {
      write_test_file(folder / "mine.md", "the person's own note");
      auto refused = pass(progress);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), kMirrorForeignDirectory);
      EXPECT_FALSE(fs::exists(folder / kMarkerFileName));
      EXPECT_EQ(mirror_testing::read_test_file(folder / "mine.md"), "the person's own note");
      continue;
    }
    auto next = pass(progress);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_TRUE(next->completed);
    EXPECT_EQ(progress.failures, 0u);
    EXPECT_TRUE(fs::exists(folder / kMarkerFileName));
    EXPECT_EQ(markdown_files_under(folder, ".trash"), static_cast<std::size_t>(kRecords));
    auto again = pass(progress);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(progress.written, 0u);
    EXPECT_EQ(markdown_files_under(folder, ".trash"), static_cast<std::size_t>(kRecords));
  }
}

// A killed writer leaves its temporary file (a whole record's text) in the output or the state
// folder: the next pass removes it, and never a live writer's, a link, or a file of another form.
TEST_F(MirrorPassTest, PassSweepsTemporaryFilesOfKilledWriters) {
  store.add_paste("p1", "text");
  MirrorStatus progress;
  ASSERT_TRUE(run(progress).ok());
  const fs::path records_folder = output() / "notes";
  ASSERT_TRUE(fs::is_directory(records_folder));
  const auto put = [](const fs::path& path, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    write_test_file(path, "---\ntitle: \"a private text\"\n---\n");
    fs::permissions(path, perms);
    return path;
  };
  const fs::path left[] = {put(output() / ".tmpAb12Cd"), put(records_folder / ".tmpZZZZZ9"),
                           put(state() / ".tmp000000"), put(state() / "cache" / ".tmpq1w2e3")};
  const fs::path kept[] = {put(output() / ".tmpAb12C"), put(output() / ".tmpAb12Cd1"), put(output() / ".tmpAb-2Cd"),
                           put(output() / "tmpAb12Cde"),
                           put(records_folder / ".tmpGroupR", fs::perms::owner_all | fs::perms::group_read)};
  fs::create_symlink(output() / ".tmpAb12C", output() / ".tmpLinkLk");
  auto live = create_temp_file(records_folder);
  ASSERT_TRUE(live.ok()) << live.error();

  ASSERT_TRUE(run(progress).ok());
  for (const auto& path : left) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_symlink(output() / ".tmpLinkLk"));
  EXPECT_TRUE(fs::exists(live->path()));
}

}  // namespace
}  // namespace tova::markdown_mirror
