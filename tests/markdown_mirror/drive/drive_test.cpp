// The pass driver, the save and sync work and the background loop against a store on disk with one
// record and an output folder on the build tree's disk: guards in their order, the skip of an
// unchanged background pass and what defeats it, the status after a skip, a failure and a stop,
// the save's stop request, and the loop's schedule around busy and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../files/mirror_scratch.h"
#include "../files/mirror_store.h"
#include "core/runtime.h"
#include "markdown_mirror/commands.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/files.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/stop_flags.h"
#include "settings/settings.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::markdown_mirror::drive_tests {
namespace {

namespace fs = std::filesystem;
using namespace ::tova::markdown_mirror;
using namespace std::chrono_literals;
using mirror_testing::read_test_file;
using mirror_testing::write_test_file;

// Scenes marked with this value hold one or two records, so a real pass replaces 77 with 1 or 2. A
// status that still reads 77 afterwards proves that the pass was skipped.
constexpr std::uint64_t kUntouched = 77;  // a count no real pass over this store reports

// A data folder with a store holding one OCR record, an enabled mirror writing into "out", pinned
// settings and a runtime of its own.
class DriveScene : public mirror_testing::MirrorDataStore {
 public:
  // Leaves the scene ready for a first pass: one record, an enabled configuration on disk and a
  // settings snapshot. Nothing is mirrored yet, so the first pass of each test is a real one.
  DriveScene() {
    out_ = scratch() / "out";
    // Only the configured folder is made here. The mirror's own folder, output(), is a different
    // path that does not exist before a pass writes; the refusal tests rely on its absence.
    fs::create_directory(out_);
    add_ocr("r1", "first text");
    MirrorConfig config = stored_config();
    config.enabled = true;
    config.directory = out_.string();
    config.mirror_id = "0123456789abcdef0123456789abcdef";
    config.include_history = true;
    store_config(config);
    // Set by hand because background() and forced() are called without the settings refresh that a
    // sync makes. Both fields count as inputs of the skip, so a test can defeat it by changing
    // either one.
    runtime.settings = MirrorSettingsSnapshot{"en", std::string(64, 'd')};
  }

  // Reads both guards at the moment of the call, so they match whatever the test stored last. A
  // test that wants stale guards has to build its own PassExpectation.
  PassExpectation current() const { return PassExpectation{revision(), storage_revision()}; }

  // The mirrored Markdown files outside the trash.
  std::vector<fs::path> markdown_files() const {
    std::vector<fs::path> found;
    // The directory iterator throws on a missing folder, and before the first pass there is none,
    // so that case answers with an empty list.
    if (!fs::exists(output())) return found;
    // A plain iterator loop rather than a range-for, since leaving out a subfolder needs the
    // iterator itself. The order of the result is unspecified; callers take at(0) only where one
    // file exists.
    for (auto it = fs::recursive_directory_iterator(output()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".trash") {
        // Must be called while the iterator still stands on the folder: the next increment would
        // otherwise descend into it and count retired copies as mirrored files.
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && it->path().extension() == ".md") found.push_back(it->path());
    }
    return found;
  }

  // Without an expectation the pass compares no guards and may be skipped when nothing has
  // changed.
  Status<> background() { return drive_mirror_pass(state(), runtime, std::nullopt); }
  // With an expectation the pass checks its guards first and is then carried out even when nothing
  // has changed.
  Status<> forced() { return drive_mirror_pass(state(), runtime, current()); }
  // Returns a copy taken under the lock, so a test can compare it field by field after the lock is
  // gone.
  MirrorStatus status() {
    PoisonLock lock(runtime.status_mutex);
    return runtime.status;
  }
  // Marks the status so that a skip (which keeps `scanned`) tells itself from a real pass.
  void mark_status() {
    PoisonLock lock(runtime.status_mutex);
    runtime.status.scanned = kUntouched;
  }
  bool has_last_inputs() {
    PoisonLock lock(runtime.last_inputs_mutex);
    return runtime.last_inputs.has_value();
  }

  // Declared before `runtime`, which is built from it: members are initialised in declaration
  // order. The watcher tests give the same flags to a second Runtime, so a flag raised here
  // reaches both.
  std::shared_ptr<MarkdownMirrorRuntime> flags = std::make_shared<MarkdownMirrorRuntime>();
  Runtime runtime{flags};

 private:
  fs::path out_;
};

// Settings pinned in process, so refreshing the snapshot never reads a real settings file.
class DriveTest : public ::testing::Test {
 protected:
  // Runs after the fixture's members are built, so `scene` already exists by now and its
  // constructor cannot count on the pinned settings.
  void SetUp() override {
    AppSettings settings;
    settings.language = "en";
    PinnedSettingsWriteLock lock;
    lock.pin(settings);
  }
  // The pin is shared by the whole process, so it is removed here to keep it from reaching other
  // tests.
  void TearDown() override {
    PinnedSettingsWriteLock lock;
    lock.clear();
  }
  DriveScene scene;
};

std::string upper_case(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
  // pass through unchanged; only letters make the copy differ from the original.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// ---------------------------------------------------------------------------------------------
// Guards of a forced pass

TEST_F(DriveTest, SyncRefusesStaleOrDisabledInTheGuardsOrderAndWritesNothing) {
  // Base value for the cases below: 5 is the current storage revision and 4 is one behind.
  scene.state().generation() = 5;
  const std::string fresh = scene.revision();
  MirrorConfig older = scene.stored_config();
  older.include_notes = !older.include_notes;
  // Computed without storing the configuration, so it is a well-formed revision that does not
  // belong to the file on disk.
  const std::string older_revision = mirror_config_fingerprint(older);
  struct Case {
    const char* name;
    bool enabled;
    std::string revision;
    std::uint64_t storage_revision;
    std::string_view error;
  };
  // The rows fix the order of the guards. A disabled mirror with either guard stale still answers
  // kMirrorSettingsChanged; kMirrorDisabled appears only in the row where both guards are current.
  const std::vector<Case> cases = {
      {"revision of a view before the last save", true, older_revision, 5, kMirrorSettingsChanged},
      {"same revision in upper case", true, upper_case(fresh), 5, kMirrorSettingsChanged},
      {"storage revision one behind", true, fresh, 4, kMirrorSettingsChanged},
      {"disabled with current guards", false, "", 5, kMirrorDisabled},
      {"disabled with a stale revision", false, older_revision, 5, kMirrorSettingsChanged},
      {"disabled with a stale storage revision", false, "", 4, kMirrorSettingsChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorConfig config = scene.stored_config();
    config.enabled = c.enabled;
    scene.store_config(config);
    // Read after the store above, so an empty entry stands for the revision of the configuration
    // this case has just written.
    const std::string revision = c.revision.empty() ? scene.revision() : c.revision;
    auto view = sync_markdown_mirror_work(scene.state(), scene.runtime, revision, c.storage_revision);
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error(), c.error);
    // One scene serves all the cases, so a folder or status left behind by one refusal would also
    // show up in the ones after it.
    EXPECT_FALSE(fs::exists(scene.output()));
    EXPECT_EQ(scene.status(), MirrorStatus{});
    EXPECT_TRUE(try_pass_lock(scene.runtime).ok());  // released on the way out
  }
}

TEST_F(DriveTest, BusyWithoutWaitingWhileAnotherOperationHoldsTheLock) {
  // A conflict preview or a purge holds the lock through its request guard.
  auto preview = take_request_guard(scene.state(), scene.runtime, scene.revision(), scene.storage_revision());
  ASSERT_TRUE(preview.ok()) << preview.error();
  // The sync runs on its own thread so that the test can put a time limit on it while `preview`
  // keeps the lock.
  auto sync = std::async(std::launch::async, [&] {
    return sync_markdown_mirror_work(scene.state(), scene.runtime, scene.revision(), scene.storage_revision());
  });
  // Generous bound: a waiting sync would block until the guard below is released.
  ASSERT_EQ(sync.wait_for(10s), std::future_status::ready);
  auto view = sync.get();
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error(), kMirrorBusy);
  // Called on the very thread that holds the guard: it can return only because the driver tries
  // the lock instead of waiting for it.
  auto background = scene.background();
  ASSERT_FALSE(background.ok());
  EXPECT_EQ(background.error(), kMirrorBusy);
}

TEST_F(DriveTest, PoisonedRuntimeLocksAreBusy) {
  struct Case {
    const char* name;
    // A pointer to member, so each row names one mutex of Runtime and the loop can poison just
    // that one in a new scene.
    PoisonMutex Runtime::*lock;
  };
  const std::vector<Case> cases = {
      {"pass lock", &Runtime::pass_lock},
      {"settings snapshot", &Runtime::settings_mutex},
      {"seen cache", &Runtime::cache_mutex},
      {"last inputs", &Runtime::last_inputs_mutex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene for each case: a poison mark left from an earlier row would give the same busy
    // answer and hide whether the lock under test was looked at.
    DriveScene fresh;
    (fresh.runtime.*c.lock).mark_poisoned();
    auto outcome = fresh.forced();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), kMirrorBusy);
    // Each of the four locks has to be found poisoned before the first file is written, not
    // halfway through a pass.
    EXPECT_TRUE(fresh.markdown_files().empty());
  }
}

TEST_F(DriveTest, AfterShutdownEveryPassIsDisabledAndTheStopRequestStays) {
  scene.flags->stop = true;
  // This flag is what makes the state a shutdown. With `stop` alone the pass would clear the
  // request and run.
  scene.flags->stop_watcher = true;
  auto view = sync_markdown_mirror_work(scene.state(), scene.runtime, scene.revision(), scene.storage_revision());
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error(), kMirrorDisabled);
  auto background = scene.background();
  ASSERT_FALSE(background.ok());
  EXPECT_EQ(background.error(), kMirrorDisabled);
  // Shutdown wins over stale guards: nothing past it is looked at.
  auto stale = drive_mirror_pass(scene.state(), scene.runtime, PassExpectation{"stale", 99});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), kMirrorDisabled);
  // A pass that starts clears `stop`, so finding it raised after three calls shows that each was
  // refused before that point.
  EXPECT_TRUE(scene.flags->stop.load());
  EXPECT_TRUE(scene.markdown_files().empty());
}

TEST_F(DriveTest, ConfigurationErrorsPassThroughUnchanged) {
  fs::remove(scene.data() / std::string(kMirrorConfigFileName));
  // A folder under the file's name makes the read fail while the path still exists, which is a
  // different case from having no configuration.
  fs::create_directory(scene.data() / std::string(kMirrorConfigFileName));
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced);
    // These guards match nothing, yet the answer is not kMirrorSettingsChanged: the configuration
    // is loaded before the guards are compared with it.
    auto outcome = forced ? drive_mirror_pass(scene.state(), scene.runtime, PassExpectation{"x", 0})
                          : scene.background();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), kMirrorInvalidState);
  }
}

// ---------------------------------------------------------------------------------------------
// Forced passes and the view

TEST_F(DriveTest, TwoSyncsInARowBothRunAFullPassAndReturnTheView) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Marked in each round, so a second sync that was wrongly skipped would show 77 instead of 1.
    scene.mark_status();
    auto view = sync_markdown_mirror_work(scene.state(), scene.runtime, scene.revision(), scene.storage_revision());
    ASSERT_TRUE(view.ok()) << view.error();
    EXPECT_EQ(view->revision, scene.revision());
    EXPECT_EQ(view->status.revision, scene.revision());
    EXPECT_FALSE(view->status.running);
    EXPECT_EQ(view->status.scanned, 1u);
    EXPECT_EQ(view->status.verified, 1u);  // full verification: rendered, not confirmed from the cache
    // The first round creates the file. The second renders the same record, finds the file up to
    // date and writes nothing, although it is a full pass.
    EXPECT_EQ(view->status.written, round == 0 ? 1u : 0u);
    EXPECT_TRUE(view->status.last_sync_at.has_value());
    EXPECT_FALSE(view->status.error.has_value());
    ASSERT_TRUE(view->output_directory.has_value());
    EXPECT_EQ(fs::path(*view->output_directory), scene.output());
  }
  EXPECT_EQ(scene.markdown_files().size(), 1u);
  // The sync refreshed the snapshot from the pinned settings.
  EXPECT_EQ(scene.runtime.settings.language, "en");
  EXPECT_EQ(scene.runtime.settings.settings_digest.size(), 64u);
}

TEST_F(DriveTest, APassClearsTheStopRequestWhenItStarts) {
  // Only `stop` is raised, the state a save leaves behind. The next pass has to clear it, or it
  // would end itself at once.
  scene.flags->stop = true;
  ASSERT_TRUE(scene.forced().ok());
  EXPECT_FALSE(scene.flags->stop.load());
  EXPECT_TRUE(scene.status().last_sync_at.has_value());  // it ran to its end
  EXPECT_EQ(scene.markdown_files().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The skip of an unchanged background pass

TEST_F(DriveTest, UnchangedBackgroundPassIsSkippedKeepingScannedAndError) {
  // No inputs are remembered yet, so this first background pass is real. Because it ends clean it
  // stores the inputs that the next one compares.
  ASSERT_TRUE(scene.background().ok());
  ASSERT_TRUE(scene.has_last_inputs());
  const MirrorStatus first = scene.status();
  EXPECT_EQ(first.written, 1u);

  // Values a skip must leave alone, and ones it must reset.
  {
    PoisonLock lock(scene.runtime.status_mutex);
    // All the counts are set to non-zero values, so that a reset to zero and a value left alone
    // can be told apart. The revision is not touched, because a skip updates only a status of the
    // current revision.
    scene.runtime.status.scanned = kUntouched;
    scene.runtime.status.verified = 3;
    scene.runtime.status.retired = 2;
    // Any real clock time is greater than 1. Comparing with the time of the first pass could fail
    // when both fall into the same millisecond.
    scene.runtime.status.last_sync_at = 1;
    scene.runtime.status.error = "mirror_unsafe_path";
  }
  ASSERT_TRUE(scene.background().ok());
  const MirrorStatus skipped = scene.status();
  EXPECT_EQ(skipped.scanned, kUntouched);
  EXPECT_EQ(skipped.verified, 0u);
  EXPECT_EQ(skipped.written, 0u);
  EXPECT_EQ(skipped.retired, 0u);
  ASSERT_TRUE(skipped.last_sync_at.has_value());
  EXPECT_GT(*skipped.last_sync_at, 1);
  EXPECT_EQ(skipped.error, std::optional<std::string>("mirror_unsafe_path"));

  // A forced pass never skips.
  scene.mark_status();
  // Nothing has changed since the skip above, so the expectation passed by forced() is the only
  // reason this pass is real.
  ASSERT_TRUE(scene.forced().ok());
  EXPECT_EQ(scene.status().scanned, 1u);
}

TEST_F(DriveTest, SkipLeavesAStatusOfAnotherRevisionAlone) {
  ASSERT_TRUE(scene.background().ok());
  MirrorStatus foreign;
  foreign.revision = "another revision";
  // A skip that took this status for its own would reset the count to 0 and set a sync time; the
  // comparison of the whole status catches both.
  foreign.written = 4;
  publish_mirror_status(scene.runtime, foreign);
  ASSERT_TRUE(scene.background().ok());
  EXPECT_EQ(scene.status(), foreign);
}

TEST_F(DriveTest, AnythingTheOutputDependsOnMakesTheNextBackgroundPassReal) {
  struct Case {
    const char* name;
    std::function<void(DriveScene&)> change;
  };
  // Each row changes one thing between two background passes. Some touch the remembered inputs or
  // the runtime, others the store, the configuration or the files on disk.
  const std::vector<Case> cases = {
      {"last pass an hour old",
       [](DriveScene& s) {
         PoisonLock lock(s.runtime.last_inputs_mutex);
         // Moves the remembered time back by 3,600,000 ms, one hour, instead of waiting. The
         // optional may be dereferenced here because the loop has asserted that the inputs exist.
         s.runtime.last_inputs->time_ms -= 3'600'000;
       }},
      {"interface language", [](DriveScene& s) { s.runtime.settings.language = "zh-CN"; }},
      {"settings digest", [](DriveScene& s) { s.runtime.settings.settings_digest = std::string(64, 'e'); }},
      {"storage revision", [](DriveScene& s) { s.state().generation() += 1; }},
      {"a write to the store", [](DriveScene& s) { s.add_ocr("r2", "second text"); }},
      {"configuration revision",
       [](DriveScene& s) {
         MirrorConfig config = s.stored_config();
         config.include_notes = !config.include_notes;
         s.store_config(config);
       }},
      {"seen cache of another state folder",
       [](DriveScene& s) {
         PoisonLock lock(s.runtime.cache_mutex);
         s.runtime.cache.folder = s.data() / "elsewhere";
       }},
      {"marker missing", [](DriveScene& s) { fs::remove(s.output() / std::string(kMarkerFileName)); }},
      {"recorded file missing", [](DriveScene& s) { fs::remove(s.markdown_files().at(0)); }},
      {"recorded file touched",
       [](DriveScene& s) {
         const fs::path file = s.markdown_files().at(0);
         // The bytes stay the same and only the time moves, so a changed modification time is
         // enough to end the skip. Ten seconds is well above the resolution of coarse file clocks.
         fs::last_write_time(file, fs::last_write_time(file) - 10s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriveScene fresh;
    ASSERT_TRUE(fresh.background().ok());
    ASSERT_TRUE(fresh.has_last_inputs());
    // The marked pass below is the control: it must be skipped before the change is applied, so
    // that the real pass afterwards can be put down to the change alone.
    fresh.mark_status();
    ASSERT_TRUE(fresh.background().ok());
    ASSERT_EQ(fresh.status().scanned, kUntouched) << "the unchanged pass was not skipped";
    c.change(fresh);
    ASSERT_TRUE(fresh.background().ok());
    // Compared with the marker and not with a fixed count, since the row that adds a record scans
    // two and the others do not.
    EXPECT_NE(fresh.status().scanned, kUntouched);
    EXPECT_FALSE(fresh.status().running);
  }
}

TEST_F(DriveTest, RealPassRewritesARecordedFileThatWentMissing) {
  ASSERT_TRUE(scene.background().ok());
  const fs::path file = scene.markdown_files().at(0);
  // Kept for the comparison below: the restored file has to match byte for byte, so rendering the
  // same record twice must give the same text.
  const std::string bytes = read_test_file(file);
  fs::remove(file);
  // Real without any other change, as the check before a skip notices that a recorded file is
  // gone.
  ASSERT_TRUE(scene.background().ok());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(read_test_file(file), bytes);
  EXPECT_TRUE(scene.has_last_inputs());
}

// ---------------------------------------------------------------------------------------------
// The status after a failure, a conflict and a stop

TEST_F(DriveTest, FailedPassIsReportedInTheStatusAndForcesTheNextPass) {
  ASSERT_TRUE(scene.background().ok());
  ASSERT_TRUE(scene.has_last_inputs());
  // A stray state file ends the next real pass.
  const fs::path stray = scene.state_folder() / "stray.json";
  // A lone brace is not valid JSON, so reading the state folder fails on this file.
  write_test_file(stray, "{");
  // Makes the coming pass real; a skipped one would not get as far as the stray file.
  scene.state().generation() += 1;
  ASSERT_TRUE(scene.background().ok());  // the driver succeeds; the status carries the failure
  MirrorStatus failed = scene.status();
  EXPECT_FALSE(failed.running);
  EXPECT_EQ(failed.error, std::optional<std::string>(std::string(kMirrorInvalidState)));
  // The first pass had set a sync time. Its absence shows that a failed pass publishes a status of
  // its own and does not carry the old time over.
  EXPECT_FALSE(failed.last_sync_at.has_value());
  EXPECT_FALSE(scene.has_last_inputs());

  // The sync answers with the view that shows it.
  auto view = sync_markdown_mirror_work(scene.state(), scene.runtime, scene.revision(), scene.storage_revision());
  // A failed pass is not a failed sync: the call succeeds and the error travels inside the view.
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view->status.error, std::optional<std::string>(std::string(kMirrorInvalidState)));

  // Once mended, the next background pass is real and clears the error.
  fs::remove(stray);
  // No revision bump is needed this time. The failure dropped the last inputs, and without them a
  // background pass cannot be skipped.
  ASSERT_TRUE(scene.background().ok());
  const MirrorStatus mended = scene.status();
  EXPECT_FALSE(mended.error.has_value());
  EXPECT_TRUE(mended.last_sync_at.has_value());
  EXPECT_TRUE(scene.has_last_inputs());
}

TEST_F(DriveTest, PassEndingWithAConflictLeavesNoLastInputs) {
  ASSERT_TRUE(scene.background().ok());
  const fs::path file = scene.markdown_files().at(0);
  write_test_file(file, "edited by hand\n");
  {
    // The inner scope gives the writer connection back before the next pass works on the same
    // store.
    auto storage = read_storage_state(scene.state());
    ASSERT_TRUE(storage.ok());
    auto writer = lock_writer_connection(**storage);
    ASSERT_TRUE(writer.ok());
    // The record changes too, so the pass has new text for a file that no longer holds the bytes
    // it last wrote. It reports a conflict and leaves the hand edit in place.
    ASSERT_TRUE((**writer).execute("UPDATE ocr_records SET result='changed text' WHERE id='r1'").ok());
  }
  ASSERT_TRUE(scene.background().ok());
  const MirrorStatus status = scene.status();
  EXPECT_EQ(status.conflicts, 1u);
  EXPECT_TRUE(status.last_sync_at.has_value());  // completed, just not clean
  EXPECT_FALSE(scene.has_last_inputs());
  EXPECT_EQ(read_test_file(file), "edited by hand\n");

  scene.mark_status();
  // Nothing has changed since the pass before, yet this one must be real: the conflict left no
  // last inputs, so it is looked at again each time.
  ASSERT_TRUE(scene.background().ok());
  EXPECT_NE(scene.status().scanned, kUntouched);
}

TEST_F(DriveTest, StoppedPassSetsNoSyncTimeAndNoLastInputs) {
  // With r1 this makes 41 records, enough work for a stop to arrive before the last one is
  // written.
  for (int i = 0; i < 40; ++i) scene.add_ocr("s" + std::to_string(i), "text " + std::to_string(i));
  // Raised again and again, so it is set right after the driver cleared it.
  std::atomic<bool> done{false};
  // One request raised before the call would not do, because the pass clears it when it starts.
  std::thread stopper([&] {
    while (!done.load()) {
      scene.flags->stop = true;
      std::this_thread::yield();
    }
  });
  auto outcome = scene.forced();
  // Has to be set before the join, or the thread would go on raising the flag and the join would
  // never return.
  done = true;
  stopper.join();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const MirrorStatus status = scene.status();
  EXPECT_FALSE(status.running);
  EXPECT_FALSE(status.last_sync_at.has_value());
  // A stop is neither a success nor a failure: there is no sync time, but no error either.
  EXPECT_FALSE(status.error.has_value());
  // Fewer than all 41. The bound also holds when the stop is seen before the first write and the
  // count is 0.
  EXPECT_LT(status.written, 41u);
  EXPECT_FALSE(scene.has_last_inputs());
}

// ---------------------------------------------------------------------------------------------
// The save

TEST_F(DriveTest, SaveRaisesTheStopRequestAndWaitsForThePassLock) {
  // Both guards are read before the save starts, because the save itself replaces the revision
  // they are compared with.
  const std::string revision = scene.revision();
  const std::uint64_t storage_revision = scene.storage_revision();
  MirrorConfig wanted = scene.stored_config();
  wanted.include_notes = !wanted.include_notes;
  // Declared outside the block on purpose. The destructor of a future from std::async waits for
  // its task, and inside the block it would run before `held` is released, while the save still
  // waits for that lock.
  std::future<Result<MirrorView>> save;
  {
    auto held = try_pass_lock(scene.runtime);  // a pass in progress
    ASSERT_TRUE(held.ok());
    save = std::async(std::launch::async, [&] {
      return save_markdown_mirror_work(scene.state(), scene.runtime, wanted, revision, storage_revision);
    });
    while (!scene.flags->stop.load()) std::this_thread::yield();
    // By now the stop request has been seen, so the save is past raising it. Still being
    // unfinished after 50 ms shows that it waits for the lock instead of answering busy.
    EXPECT_EQ(save.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(scene.revision(), revision);  // nothing stored while it waits
  }
  // The block has ended and the pass lock is free, so the save can go on and finish.
  auto view = save.get();
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_NE(view->revision, revision);
  EXPECT_EQ(view->revision, scene.revision());
  EXPECT_EQ(view->config.include_notes, wanted.include_notes);
  EXPECT_TRUE(scene.flags->stop.load());  // stays raised until the next pass starts
  EXPECT_TRUE(try_pass_lock(scene.runtime).ok());
}

TEST_F(DriveTest, SaveRefusalsChangeNothing) {
  MirrorConfig wanted = scene.stored_config();
  wanted.include_notes = !wanted.include_notes;
  struct Case {
    const char* name;
    std::function<void(DriveScene&)> prepare;
    std::string revision;  // empty: the current one
    // Added to the scene's storage revision of 3: -1 gives 2, one behind, and 0 gives the current
    // one. It is signed so that the sum is formed before the cast to unsigned.
    std::int64_t storage_delta;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"storage revision one behind", [](DriveScene&) {}, "", -1, kMirrorSettingsChanged},
      {"revision of an older configuration", [](DriveScene&) {}, std::string(64, 'a'), 0, kMirrorSettingsChanged},
      {"poisoned pass lock", [](DriveScene& s) { s.runtime.pass_lock.mark_poisoned(); }, "", 0, kMirrorBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriveScene fresh;
    fresh.state().generation() = 3;
    // Taken before `prepare` and the save, as the bytes that every refusal must leave in place.
    const std::string stored = read_test_file(fresh.data() / std::string(kMirrorConfigFileName));
    c.prepare(fresh);
    const std::string revision = c.revision.empty() ? fresh.revision() : c.revision;
    auto view = save_markdown_mirror_work(fresh.state(), fresh.runtime, wanted, revision,
                                          static_cast<std::uint64_t>(3 + c.storage_delta));
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error(), c.error);
    EXPECT_EQ(read_test_file(fresh.data() / std::string(kMirrorConfigFileName)), stored);
  }
}

// ---------------------------------------------------------------------------------------------
// The background loop

// Records every pause the loop asks for and answers with a short one.
struct PauseProbe {
  // Needed because the loop records its pauses on the runtime's threads while the test thread
  // counts them.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::duration> measured;
  // The callback keeps a pointer to this probe, so the probe has to outlive the loop that calls
  // it. What it returns replaces the real pause: 5 ms, whatever the check took.
  WatcherPause seam() {
    return [this](std::chrono::steady_clock::duration took) {
      std::lock_guard lock(mutex);
      measured.push_back(took);
      return std::chrono::steady_clock::duration(5ms);
    };
  }
  // The loop asks for a pause after each check, so the number of recorded pauses is the number of
  // finished turns.
  std::size_t turns() {
    std::lock_guard lock(mutex);
    return measured.size();
  }
};

// Polls every 2 ms and gives up after 20 s. The condition is tested before the deadline, so it is
// evaluated at least once, and false means that it did not hold at the last look.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(DriveTest, WatcherChecksAtOnceKeepsItsScheduleWhenBusyAndEndsAtShutdown) {
  // A Runtime of its own over the scene's flags. Shared ownership lets the test watch the loop:
  // once it has let go, use_count falls back to 1.
  auto mirror = std::make_shared<Runtime>(scene.flags);
  ::tova::Runtime async(2);
  PauseProbe probe;
  {
    // Every turn meets a busy lock: the outcome is dropped and the turns go on.
    auto held = try_pass_lock(*mirror);
    ASSERT_TRUE(held.ok());
    start_mirror_watcher(async, scene.state(), mirror, probe.seam());
    // Three finished turns mean that the loop carried on after at least two busy answers.
    ASSERT_TRUE(wait_until([&] { return probe.turns() >= 3; }));
    PoisonLock lock(mirror->status_mutex);
    EXPECT_EQ(mirror->status, MirrorStatus{});
  }
  // Free again: a later turn mirrors the record, and the turns after it skip.
  ASSERT_TRUE(wait_until([&] {
    // The lock is taken anew for each look and dropped in between, so the waiting test does not
    // keep the loop from publishing.
    PoisonLock lock(mirror->status_mutex);
    return mirror->status.last_sync_at.has_value();
  }));
  ASSERT_TRUE(wait_until([&] { return !scene.markdown_files().empty(); }));

  scene.flags->stop = true;
  scene.flags->stop_watcher = true;
  // The loop's handle goes with its first look at the flag.
  ASSERT_TRUE(wait_until([&] { return mirror.use_count() == 1; }));
  const std::size_t turns = probe.turns();
  // Six times the 5 ms pause, long enough for a loop that was still alive to add further turns.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(probe.turns(), turns);
  async.shutdown();
}

TEST_F(DriveTest, WatcherDropsDisabledAndFailingChecksAndKeepsGoing) {
  MirrorConfig config = scene.stored_config();
  config.enabled = false;
  scene.store_config(config);
  auto mirror = std::make_shared<Runtime>(scene.flags);
  ::tova::Runtime async(2);
  PauseProbe probe;
  start_mirror_watcher(async, scene.state(), mirror, probe.seam());
  ASSERT_TRUE(wait_until([&] { return probe.turns() >= 2; }));
  const fs::path output = scene.output();
  // An unreadable configuration (an I/O-like failure) neither ends the loop nor shows anywhere.
  fs::remove(scene.data() / std::string(kMirrorConfigFileName));
  fs::create_directory(scene.data() / std::string(kMirrorConfigFileName));
  const std::size_t before = probe.turns();
  // Two more turns, not one: the first may belong to a check that had already read the old
  // configuration, while the second starts after the folder is in place.
  ASSERT_TRUE(wait_until([&] { return probe.turns() >= before + 2; }));
  {
    PoisonLock lock(mirror->status_mutex);
    EXPECT_EQ(mirror->status, MirrorStatus{});
  }
  EXPECT_FALSE(fs::exists(output));
  // The pause is computed from what each check took, never a negative time.
  {
    // The loop is still running and may append to the vector, so it is read under the probe's
    // mutex.
    std::lock_guard lock(probe.mutex);
    for (const auto took : probe.measured) EXPECT_GE(took, std::chrono::steady_clock::duration::zero());
  }
  // This flag alone ends the loop; `stop` concerns only a pass in progress.
  scene.flags->stop_watcher = true;
  ASSERT_TRUE(wait_until([&] { return mirror.use_count() == 1; }));
  async.shutdown();
}

TEST_F(DriveTest, WatcherFirstCheckRunsAtStartAndAPendingPauseIsDroppedWithTheRuntime) {
  auto mirror = std::make_shared<Runtime>(scene.flags);
  ::tova::Runtime async(2);
  std::atomic<int> pauses{0};
  start_mirror_watcher(async, scene.state(), mirror, [&](std::chrono::steady_clock::duration) {
    ++pauses;
    // So long that a second turn cannot come due during the test, which leaves the loop waiting in
    // its pause.
    return std::chrono::steady_clock::duration(1h);
  });
  // The pause is asked for only after a check has ended, so the file and the status can be read
  // below without polling.
  ASSERT_TRUE(wait_until([&] { return pauses.load() == 1; }));
  EXPECT_EQ(scene.markdown_files().size(), 1u);
  {
    PoisonLock lock(mirror->status_mutex);
    EXPECT_TRUE(mirror->status.last_sync_at.has_value());
  }
  // The next turn waits in the runtime's delayed tasks; shutting the runtime down drops it and with
  // it the loop's handle.
  async.shutdown();
  EXPECT_EQ(mirror.use_count(), 1);
  EXPECT_EQ(pauses.load(), 1);
}

TEST_F(DriveTest, WatcherStartedAfterShutdownRunsNoCheck) {
  // Raised before the start, so the loop meets it at its first look, ahead of any check.
  scene.flags->stop_watcher = true;
  auto mirror = std::make_shared<Runtime>(scene.flags);
  ::tova::Runtime async(2);
  PauseProbe probe;
  start_mirror_watcher(async, scene.state(), mirror, probe.seam());
  ASSERT_TRUE(wait_until([&] { return mirror.use_count() == 1; }));
  // No pause was asked for, so no check ran: the loop gave up its handle without taking a single
  // turn.
  EXPECT_EQ(probe.turns(), 0u);
  async.shutdown();
}

}  // namespace
}  // namespace tova::markdown_mirror::drive_tests
