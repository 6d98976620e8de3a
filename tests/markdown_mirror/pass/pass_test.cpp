// Whole passes against a scratch store and a scratch output folder: the selection in pages, a
// second pass that only confirms, deletions and filters retiring files, a bad state file ending the
// pass, and the stop request.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "commands/shared_states.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/seen_cache.h"
#include "markdown_mirror/state.h"
#include "privacy_management/state/privacy_store.h"
#include "../files/mirror_scratch.h"

namespace tova::markdown_mirror {
namespace {

namespace fs = std::filesystem;
using ::tova::markdown_mirror::mirror_testing::MirrorScratch;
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

class MirrorPassTest : public ::testing::Test {
 protected:
  MirrorPassTest() : runtime(std::make_shared<MarkdownMirrorRuntime>()) {
    config.enabled = true;
    config.directory = scratch.path().string();
    config.mirror_id = "0123456789abcdef0123456789abcdef";
    config.include_history = true;
  }

  fs::path output() const { return *mirror_output_folder(config); }
  fs::path state() const { return mirror_state_folder(data(), config); }
  fs::path data() const { return *store.storage().data_directory(); }

  PassOutcome run(MirrorStatus& progress, bool full = false) {
    progress = MirrorStatus{};
    return run_mirror_pass(store.storage(), data(), config, runtime, progress, cache, "en", "", full);
  }

  std::size_t mirrored() const { return markdown_files_under(output(), ".trash"); }

  mutable ::tova::testing::PrivacyStore store;
  MirrorScratch scratch;
  MirrorConfig config;
  Runtime runtime;
  Cache cache;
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

}  // namespace
}  // namespace tova::markdown_mirror
