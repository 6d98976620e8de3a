// The resolve command's work end to end against a store on disk and its stored configuration: a
// mirrored record edited by hand is reported by the next pass, listed by the preview, resolved to
// the mirror's bytes by the forced pass; stale guards, a disabled mirror, a busy runtime and a file
// removed since the preview are refused with both folders untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../files/mirror_scratch.h"
#include "../files/mirror_store.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/conflicts.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/state.h"
#include "markdown_mirror/stop_flags.h"
#include "settings/settings.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::markdown_mirror::conflict_tests {
namespace {

namespace fs = std::filesystem;
using ::tova::markdown_mirror::mirror_testing::read_test_file;
using ::tova::markdown_mirror::mirror_testing::write_test_file;

// Each test drives the same route on a fresh fixture. Records go into the store, a forced pass
// mirrors them to the output folder, a file is edited by hand, and the preview's listing is turned
// into the selections that resolve sends back. The stored configuration, the runtime and the two
// folders carry state from one step to the next, so a pass has to run before markdown_of or
// preview has anything to find.
class ResolveWorkTest : public ::testing::Test, protected mirror_testing::MirrorDataStore {
 protected:
  void SetUp() override {
    // Settings pinned in process: refreshing the snapshot never reads a real settings file.
    AppSettings settings;
    settings.language = "en";
    PinnedSettingsWriteLock lock;
    lock.pin(settings);

    fs::create_directory(scratch() / "out");
    // The stored configuration is read, changed and written back, so fields not set here keep
    // their stored values.
    MirrorConfig config = stored_config();
    config.enabled = true;
    config.directory = (scratch() / "out").string();
    config.mirror_id = "0123456789abcdef0123456789abcdef";
    config.include_history = true;
    store_config(config);
  }
  void TearDown() override {
    // The pin belongs to the process, not to the fixture, so it is cleared here or it would
    // outlive this test.
    PinnedSettingsWriteLock lock;
    lock.clear();
  }

  // The expectation is built from the revisions read at the moment of the call, so the pass is
  // asked for against the current configuration.
  Status<> forced_pass() { return drive_mirror_pass(state(), runtime_, PassExpectation{revision(), storage_revision()}); }
  MirrorStatus status() {
    // The return value is copied while the lock is still held, so the caller gets one consistent
    // status.
    PoisonLock lock(runtime_.status_mutex);
    return runtime_.status;
  }
  // Finds the record's output path through its saved entry in the state folder, so it works only
  // after a pass has written that entry. It throws because gtest's ASSERT macros cannot be used in
  // a function that returns a value. The double dereference goes through the result and then the
  // optional inside it.
  std::string markdown_of(const std::string& id) const {
    auto entry = load_mirror_entry(state_folder() / (mirror_item_key(RecordKind::Ocr, id) + ".json"));
    if (!entry.ok() || !entry->has_value()) throw std::runtime_error("no entry for " + id);
    return *first_markdown_path(**entry);
  }

  // The preview command's work: the request guard, then the listing.
  std::vector<ConflictPreview> preview() {
    auto guard = take_request_guard(state(), runtime_, revision(), storage_revision());
    EXPECT_TRUE(guard.ok()) << guard.error();
    // EXPECT does not stop the function, so this return keeps the failed guard from being
    // dereferenced below.
    if (!guard.ok()) return {};
    auto previews = collect_conflict_previews(guard->data_folder, guard->config, guard->revision);
    EXPECT_TRUE(previews.ok()) << previews.error();
    return previews.ok() ? *previews : std::vector<ConflictPreview>{};
  }
  // Copies the listed identity, token and files unchanged, which gives the refusal tests a valid
  // selection to spoil one field at a time.
  static Resolution resolution_of(const ConflictPreview& preview) {
    return Resolution{preview.day, preview.kind, preview.id, preview.token, preview.files};
  }
  Result<MirrorView> resolve(const std::vector<Resolution>& selections) {
    return resolve_markdown_mirror_conflicts_work(state(), runtime_, revision(), storage_revision(), selections);
  }

  // Maps full path to content for the regular files in both folders. Comparing two snapshots shows
  // a file added, removed, renamed or rewritten, but not a new empty directory or a changed
  // timestamp.
  std::map<std::string, std::string> disk() const {
    std::map<std::string, std::string> all;
    for (const fs::path& root : {output(), state_folder()})
      for (const auto& item : fs::recursive_directory_iterator(root))
        if (item.is_regular_file()) all[item.path().string()] = read_test_file(item.path());
    return all;
  }

  // Passes, status reads and resolve calls share this one runtime, which is how a lock taken by a
  // test is seen by resolve.
  Runtime runtime_{std::make_shared<MarkdownMirrorRuntime>()};
};

TEST_F(ResolveWorkTest, EditedRecordIsReportedListedAndResolvedToTheMirrorsBytes) {
  add_ocr("r1", "the mirror's words");
  ASSERT_TRUE(forced_pass().ok());
  const std::string path = markdown_of("r1");
  // Kept before the edit, as the bytes that resolving must bring back.
  const std::string mirrored = read_test_file(output() / path);
  write_test_file(output() / path, "my words\n");

  // A conflict is counted in the status and does not make the pass itself fail.
  ASSERT_TRUE(forced_pass().ok());
  EXPECT_EQ(status().conflicts, 1u);
  EXPECT_EQ(read_test_file(output() / path), "my words\n");  // never overwritten by a pass

  auto listed = preview();
  // ASSERT, because listed[0] is read next.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].files, std::vector<std::string>{path});

  auto view = resolve({resolution_of(listed[0])});
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view->revision, revision());
  EXPECT_EQ(view->storage_revision, storage_revision());
  EXPECT_EQ(view->status.conflicts, 0u);
  EXPECT_FALSE(view->status.running);
  EXPECT_EQ(view->status.error, std::nullopt);
  EXPECT_EQ(read_test_file(output() / path), mirrored);
  bool kept = false;
  // The hand edit must survive in the trash. It is looked for by content, so the test does not
  // depend on the name it was given there.
  for (const auto& item : fs::recursive_directory_iterator(output() / ".trash"))
    if (item.is_regular_file() && read_test_file(item.path()) == "my words\n") kept = true;
  EXPECT_TRUE(kept);
  EXPECT_TRUE(preview().empty());
}

TEST_F(ResolveWorkTest, RefusalsLeaveBothFoldersUntouched) {
  add_ocr("r1", "words");
  ASSERT_TRUE(forced_pass().ok());
  const std::string path = markdown_of("r1");
  write_test_file(output() / path, "edit");
  // at(0) throws if the edit was not listed, so no case can run with an empty selection.
  const Resolution chosen = resolution_of(preview().at(0));
  Resolution stale = chosen;
  stale.token = std::string(64, '0');
  Resolution bad_day = chosen;
  // Month 13 fits the shape of a date but names no day. It is the one case in the table that
  // expects mirror_invalid_state.
  bad_day.day = "2026-13-01";

  struct Case {
    const char* name;
    std::function<Result<MirrorView>()> call;
    std::string error;
  };
  // The calls are stored as lambdas and run later in the loop, after the snapshot they are
  // compared with.
  const std::vector<Case> cases = {
      {"a stale revision",
       [&] { return resolve_markdown_mirror_conflicts_work(state(), runtime_, std::string(64, 'e'), storage_revision(),
                                                           {chosen}); },
       "mirror_settings_changed"},
      {"a stale storage revision",
       [&] { return resolve_markdown_mirror_conflicts_work(state(), runtime_, revision(), storage_revision() + 1,
                                                           {chosen}); },
       "mirror_settings_changed"},
      {"a disabled mirror",
       [&] {
         MirrorConfig off = stored_config();
         off.enabled = false;
         store_config(off);
         // The result is held while the mirror is switched on again, so the cases that follow meet
         // an enabled mirror and are refused for their own reasons.
         auto result = resolve({chosen});
         off.enabled = true;
         store_config(off);
         return result;
       },
       "mirror_settings_changed"},
      {"a pass running",
       [&] {
         // The lock lives until the lambda returns, so resolve runs while it is held and the next
         // case finds it free.
         auto held = try_pass_lock(runtime_);
         EXPECT_TRUE(held.ok());
         return resolve({chosen});
       },
       "mirror_busy"},
      {"no selection", [&] { return resolve({}); }, "mirror_settings_changed"},
      {"fifty-one selections", [&] { return resolve(std::vector<Resolution>(51, chosen)); }, "mirror_settings_changed"},
      {"the same entry twice", [&] { return resolve({chosen, chosen}); }, "mirror_settings_changed"},
      {"a stale token", [&] { return resolve({stale}); }, "mirror_settings_changed"},
      {"a day that is no date", [&] { return resolve({bad_day}); }, "mirror_invalid_state"},
  };
  // Taken after the hand edit, and one snapshot serves every case, so a change left by an earlier
  // refusal would show in a later one too.
  const auto before = disk();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(disk(), before);
  }

  // A poisoned pass lock (a holder that failed mid-work) is busy too.
  runtime_.pass_lock.mark_poisoned();
  // This comes after the table because the test never clears the poisoned mark.
  auto poisoned = resolve({chosen});
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error(), "mirror_busy");
  EXPECT_EQ(disk(), before);
}

TEST_F(ResolveWorkTest, FileRemovedSinceThePreviewIsNotResolved) {
  add_ocr("r1", "words");
  add_ocr("r2", "more words");
  ASSERT_TRUE(forced_pass().ok());
  const std::string removed = markdown_of("r1");
  const std::string edited = markdown_of("r2");
  write_test_file(output() / removed, "edit one");
  write_test_file(output() / edited, "edit two");
  std::vector<Resolution> chosen;
  for (const auto& p : preview()) chosen.push_back(resolution_of(p));
  ASSERT_EQ(chosen.size(), 2u);

  fs::remove(output() / removed);
  // Taken after the removal, so a difference can come only from resolve.
  const auto before = disk();
  auto result = resolve(chosen);
  ASSERT_FALSE(result.ok());
  // One missing file refuses the whole request, even though the selection for r2 still matches its
  // file.
  EXPECT_EQ(result.error(), "mirror_settings_changed");
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(read_test_file(output() / edited), "edit two");  // the other one was not moved either
}

}  // namespace
}  // namespace tova::markdown_mirror::conflict_tests
