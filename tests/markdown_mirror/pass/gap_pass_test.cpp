// Whole passes where items fail: more failures than the status lists, and a record changed in the
// store after it was rendered and before its files were committed.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

namespace tova::markdown_mirror::gap_tests {
namespace {

namespace fs = std::filesystem;

// The Markdown files of the output folder outside its trash, relative to it.
std::vector<std::string> gap_markdown_files(const fs::path& root) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".trash") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".md") found.push_back(fs::relative(it->path(), root).string());
  }
  return found;
}

class GapPassTest : public ::testing::Test, protected mirror_testing::MirrorPassScene {
 protected:
  GapPassTest() : MirrorPassScene("fedcba9876543210fedcba9876543210") {}

  PassOutcome run(MirrorStatus& progress) {
    progress = MirrorStatus{};
    return run_mirror_pass(store.storage(), data(), config, runtime, progress, cache, "en", "", false);
  }
};

TEST_F(GapPassTest, FiftyFirstIssueIsCountedButNotListed) {
  // Ids in their text order, so the issues' order is known.
  for (int i = 100; i < 151; ++i) store.add_ocr("c" + std::to_string(i), "words " + std::to_string(i));
  MirrorStatus progress;
  ASSERT_TRUE(run(progress).ok());
  const auto files = gap_markdown_files(output());
  ASSERT_EQ(files.size(), 51u);
  for (const auto& path : files) mirror_testing::write_test_file(output() / path, "the user's own text\n");

  auto outcome = run(progress);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_FALSE(outcome->clean);
  EXPECT_EQ(progress.conflicts, 51u);
  EXPECT_EQ(progress.failures, 0u);
  ASSERT_EQ(progress.issues.size(), 50u);
  // The state walk takes entries in the folder's listing order: fifty different records are listed.
  std::set<std::string> listed;
  for (const auto& issue : progress.issues) {
    listed.insert(issue.id);
    EXPECT_EQ(issue.message, "mirror_conflict") << issue.id;
    EXPECT_FALSE(issue.daily);
    ASSERT_TRUE(issue.path.has_value()) << issue.id;
    EXPECT_TRUE(issue.path->ends_with(".md"));
  }
  EXPECT_EQ(listed.size(), 50u);
  // Nothing of the user's edits was replaced.
  for (const auto& path : files) EXPECT_EQ(mirror_testing::read_test_file(output() / path), "the user's own text\n");
}

TEST_F(GapPassTest, RecordChangedAfterItsRenderIsNotCommitted) {
  // Claim the folder first, so the only temporary files of the next pass are the record's.
  MirrorStatus progress;
  ASSERT_TRUE(run(progress).ok());

  const std::int64_t image = store.asset_file();
  const std::string managed = store.query_text("SELECT managed_path FROM asset_files WHERE asset_file_pk=?1", {image});
  fs::create_directories((data() / managed).parent_path());
  mirror_testing::write_test_file(data() / managed, std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  store.add_ocr("img", "before the change", image);

  bool changed = false;
  {
    // The attachment is staged while rendering; the store changes right then, before the commit.
    ScopedFaultHook hook([&](FileStep step, const fs::path& path) -> Status<> {
      if (step == FileStep::CreateTemp && !changed && path.string().find("attachments") != std::string::npos) {
        changed = true;
        store.exec("UPDATE ocr_records SET result='after the change' WHERE id='img'");
      }
      return ok_status();
    });
    auto outcome = run(progress);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_FALSE(outcome->clean);
  }
  ASSERT_TRUE(changed) << "the render staged no attachment";
  EXPECT_EQ(progress.failures, 1u);
  EXPECT_EQ(progress.written, 0u);
  ASSERT_EQ(progress.issues.size(), 1u);
  EXPECT_EQ(progress.issues[0].message, "mirror_record_changed");
  EXPECT_EQ(progress.issues[0].id, "img");
  EXPECT_EQ(gap_markdown_files(output()), std::vector<std::string>{});
  if (fs::exists(output() / "attachments")) {
    EXPECT_EQ(std::distance(fs::directory_iterator(output() / "attachments"), fs::directory_iterator()), 0)
        << "neither the attachment nor its temporary file";
  }
  EXPECT_TRUE(cache.records[mirror_item_key(RecordKind::Ocr, "img")].fingerprint.empty());

  // The next pass writes what the store holds now.
  auto again = run(progress);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->clean);
  EXPECT_TRUE(progress.issues.empty());
  const auto files = gap_markdown_files(output());
  ASSERT_EQ(files.size(), 1u);
  const std::string text = mirror_testing::read_test_file(output() / files[0]);
  EXPECT_NE(text.find("after the change"), std::string::npos);
  EXPECT_EQ(text.find("before the change"), std::string::npos);
}

}  // namespace
}  // namespace tova::markdown_mirror::gap_tests
