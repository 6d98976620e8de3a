/*
 * Exercises the state that mirror passes, requests and views share: the watcher's pause, the test
 * for skipping a pass, the pass lock, the published status and the settings snapshot. The first
 * tests use plain values or a Runtime in memory; from MirrorStore on, a real store in a scratch
 * folder supplies the configuration, whose fingerprint is the revision that guards and views
 * compare against. Poisoned locks are part of the contract: taking the pass lock or building a
 * view then reports busy, while publishing and refreshing leave the old values in place.
 */
#include "markdown_mirror/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../files/mirror_scratch.h"
#include "core/crypto.h"
#include "core/json.h"
#include "markdown_mirror/output.h"
#include "settings/settings.h"
#include "storage/db.h"

namespace tova::markdown_mirror::runtime_tests {
namespace {

namespace fs = std::filesystem;
using namespace ::tova::markdown_mirror;
using namespace std::chrono_literals;
using mirror_testing::MirrorScratch;
using mirror_testing::write_test_file;

// ---------------------------------------------------------------------------------------------
// The watcher's pause

TEST(WatcherPause, TwentyTimesTheCheckWithinThirtyToSixHundredSeconds) {
  struct Case {
    std::chrono::steady_clock::duration took;
    std::chrono::steady_clock::duration pause;
  };
  // The pause is twenty times `took`, clamped to 30..600 seconds. 1500ms gives exactly 30s, so
  // 1550ms is the first row above the floor (20 x 1.55 = 31s); 29990ms gives 599.8s and 30s
  // reaches the ceiling. A negative duration falls to the floor, and duration::max() must land on
  // the ceiling although multiplying it by twenty would overflow.
  const std::vector<Case> cases = {
      {-5s, 30s},
      {0s, 30s},
      {200ms, 30s},
      {1500ms, 30s},
      {1550ms, 31s},
      {1600ms, 32s},
      {15s, 300s},
      {29990ms, 599800ms},
      {30s, 600s},
      {30s + 1us, 600s},
      {31s, 600s},
      {std::chrono::steady_clock::duration::max(), 600s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::microseconds>(c.took).count());
    EXPECT_EQ(watcher_pause(c.took), c.pause);
  }
}

// ---------------------------------------------------------------------------------------------
// The skip test

PassInputs sample_inputs() {
  // Both sides of each comparison start from these values, so a case that edits one field shows
  // the effect of that field alone.
  PassInputs inputs;
  inputs.data_folder = "/data/tovaline";
  inputs.revision = std::string(64, 'a');
  inputs.language = "zh-CN";
  inputs.settings_digest = std::string(64, 'b');
  inputs.storage_revision = 3;
  inputs.data_version = 7;
  inputs.total_changes = 11;
  inputs.time_ms = 1'700'000'000'000;
  return inputs;
}

TEST(PassInputsUnchanged, EveryInputAndTheAgeDecide) {
  struct Case {
    const char* name;
    std::function<void(PassInputs&)> change;  // applied to the new inputs
    bool unchanged;
  };
  // A pass counts as unchanged while its age is at least 0 and below 3'600'000 ms, so a clock that
  // went back by 1 ms forces a new one. The "by components" row needs more than `==` on
  // std::filesystem::path, which sees a trailing slash as an additional empty component.
  const std::vector<Case> cases = {
      {"identical, same time", [](PassInputs&) {}, true},
      {"data folder by components", [](PassInputs& p) { p.data_folder = "/data//tovaline/"; }, true},
      {"data folder", [](PassInputs& p) { p.data_folder = "/data/other"; }, false},
      {"revision", [](PassInputs& p) { p.revision = std::string(64, 'A'); }, false},
      {"language", [](PassInputs& p) { p.language = "en"; }, false},
      {"settings digest", [](PassInputs& p) { p.settings_digest.clear(); }, false},
      {"storage revision", [](PassInputs& p) { p.storage_revision = 4; }, false},
      {"data version", [](PassInputs& p) { p.data_version = 8; }, false},
      {"total changes", [](PassInputs& p) { p.total_changes = 12; }, false},
      {"just under an hour", [](PassInputs& p) { p.time_ms += 3'599'999; }, true},
      {"an hour", [](PassInputs& p) { p.time_ms += 3'600'000; }, false},
      {"clock went back", [](PassInputs& p) { p.time_ms -= 1; }, false},
  };
  const PassInputs last = sample_inputs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassInputs now = sample_inputs();
    c.change(now);
    EXPECT_EQ(pass_inputs_unchanged(now, last), c.unchanged);
  }
}

// ---------------------------------------------------------------------------------------------
// The pass lock

TEST(PassLock, HeldOrPoisonedIsBusyAndReleasedWithTheGuard) {
  Runtime runtime(std::make_shared<MarkdownMirrorRuntime>());
  {
    auto held = try_pass_lock(runtime);
    ASSERT_TRUE(held.ok());
    auto second = try_pass_lock(runtime);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), kMirrorBusy);
    // Moving the guard keeps the lock held exactly once.
    PassLockGuard moved(std::move(held).value());
    EXPECT_FALSE(try_pass_lock(runtime).ok());
  }
  // Leaving the scope destroyed both the guard and the object it was moved from, and the lock must
  // come out free. The guard taken on this line is a temporary that dies with the statement,
  // before the waiting call below.
  EXPECT_TRUE(try_pass_lock(runtime).ok());
  EXPECT_TRUE(wait_pass_lock(runtime).ok());

  // A holder unwound by an exception leaves the lock poisoned for every later taker.
  try {
    auto held = try_pass_lock(runtime);
    ASSERT_TRUE(held.ok());
    // Unwinding destroys `held` while the exception is in flight, and that is what poisons the
    // lock. The ordinary scope exit earlier in this test released the same kind of guard without
    // poisoning.
    throw std::runtime_error("pass failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(runtime.pass_lock.poisoned());
  for (auto take : {&try_pass_lock, &wait_pass_lock}) {
    auto taken = take(runtime);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), kMirrorBusy);
  }
  // The refusals did not leave the mutex locked.
  EXPECT_TRUE(runtime.pass_lock.try_lock());
  runtime.pass_lock.unlock();
}

TEST(RuntimeFlags, AreTheShellsStopFlags) {
  auto flags = std::make_shared<MarkdownMirrorRuntime>();
  Runtime runtime(flags);
  // The flags are set after the Runtime was built, through the test's own pointer, so this passes
  // only if Runtime shares the object. Setting `stop` must not look like a shutdown, which follows
  // `stop_watcher`.
  flags->stop = true;
  EXPECT_TRUE(runtime.stop_request().load());
  EXPECT_FALSE(runtime.shutdown().load());
  flags->stop_watcher = true;
  EXPECT_TRUE(runtime.shutdown().load());
}

// ---------------------------------------------------------------------------------------------
// Status publishing and the settings snapshot

MirrorStatus running_status(std::string revision) {
  MirrorStatus status;
  status.revision = std::move(revision);
  status.running = true;
  status.scanned = 4;
  status.written = 2;
  status.failures = 1;
  status.issues.push_back(MirrorIssue{false, RecordKind::Ocr, "r1", "a/r1.md", "mirror_unsafe_path"});
  return status;
}

TEST(PublishMirrorStatus, ReplacesTheStatusUnlessTheLockIsPoisoned) {
  Runtime runtime(std::make_shared<MarkdownMirrorRuntime>());
  const MirrorStatus first = running_status("rev-1");
  publish_mirror_status(runtime, first);
  EXPECT_EQ(runtime.status, first);

  MirrorStatus second;
  second.revision = "rev-2";
  second.last_sync_at = 5;
  publish_mirror_status(runtime, second);
  EXPECT_EQ(runtime.status, second);  // replaced whole: no issue or counter of the first left

  runtime.status_mutex.mark_poisoned();
  publish_mirror_status(runtime, first);
  EXPECT_EQ(runtime.status, second);
}

// What the lock pins outlives the lock and belongs to no object of the test, so TearDown clears
// it; otherwise later tests in the same process would read these settings. Each helper's lock ends
// with its call, before refresh_mirror_settings runs.
class PinnedSettings : public ::testing::Test {
 protected:
  static void pin(AppSettings settings) {
    PinnedSettingsWriteLock lock;
    lock.pin(std::move(settings));
  }
  void TearDown() override {
    PinnedSettingsWriteLock lock;
    lock.clear();
  }
};

TEST_F(PinnedSettings, RefreshTakesLanguageAndDigestAndAPoisonedSnapshotKeepsItsValues) {
  AppSettings settings;
  settings.language = "en";
  pin(settings);
  Runtime runtime(std::make_shared<MarkdownMirrorRuntime>());
  refresh_mirror_settings(runtime);
  EXPECT_EQ(runtime.settings.language, "en");
  EXPECT_EQ(runtime.settings.settings_digest, sha256_hex_of(settings_record_serialize(settings)));
  EXPECT_EQ(runtime.settings.settings_digest.size(), 64u);

  // Any change of the record moves the digest, even one the language does not show.
  const std::string first_digest = runtime.settings.settings_digest;
  settings.language = "zh-CN";
  pin(settings);
  refresh_mirror_settings(runtime);
  EXPECT_EQ(runtime.settings.language, "zh-CN");
  EXPECT_NE(runtime.settings.settings_digest, first_digest);

  const MirrorSettingsSnapshot kept = runtime.settings;
  settings.language = "en";
  // Going back to "en" makes the pinned settings differ from the snapshot, which holds "zh-CN". A
  // refresh that ignored the poison would bring back the first language and digest, so the
  // comparison with `kept` cannot pass by accident.
  pin(settings);
  runtime.settings_mutex.mark_poisoned();
  refresh_mirror_settings(runtime);
  EXPECT_EQ(runtime.settings.language, kept.language);
  EXPECT_EQ(runtime.settings.settings_digest, kept.settings_digest);
}

// ---------------------------------------------------------------------------------------------
// A store on disk with a data folder the mirror can read its configuration from

class MirrorStore : public ::testing::Test {
 protected:
  // Failures throw because GoogleTest records an exception from SetUp as a failure and skips the
  // test body, which would otherwise dereference an empty state_.
  void SetUp() override {
    data_ = scratch_.path() / "data";
    fs::create_directory(data_);
    auto opened = open_storage(data_);
    if (!opened) throw std::runtime_error("open_storage failed: " + opened.error().debug());
    state_ = std::make_unique<StorageState>(std::move(opened).value());
  }

  // Reads from disk on each call, so a configuration written by store_config shows up in the next
  // current_revision(). It throws instead of using the ASSERT macros, which need a function
  // returning void.
  MirrorConfig stored_config() {
    auto config = load_mirror_config(data_);
    if (!config) throw std::runtime_error("load failed: " + config.error());
    return std::move(config).value();
  }
  std::string current_revision() { return mirror_config_fingerprint(stored_config()); }
  void store_config(const MirrorConfig& config) {
    write_test_file(data_ / std::string(kMirrorConfigFileName), mirror_config_file_text(config));
  }
  // An enabled configuration writing into `directory`.
  MirrorConfig enabled_config(const fs::path& directory) {
    MirrorConfig config = stored_config();
    config.enabled = true;
    config.directory = directory.string();
    config.mirror_id = "0123456789abcdef0123456789abcdef";
    config.started_at = 1'700'000'000'000;
    return config;
  }

  // Declared first so that it is destroyed last: state_, whose store lies inside the scratch
  // folder, has to go before it.
  MirrorScratch scratch_;
  fs::path data_;
  std::unique_ptr<StorageState> state_;
  Runtime runtime_{std::make_shared<MarkdownMirrorRuntime>()};
};

TEST_F(MirrorStore, ChangeCountersMoveWithOwnWritesAndOtherConnectionsCommits) {
  Storage* storage = nullptr;
  fs::path database;
  {
    auto guard = read_storage_state(*state_);
    ASSERT_TRUE(guard.ok());
    storage = &**guard;
    database = *storage->database_path();
  }
  {
    auto writer = lock_writer_connection(*storage);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE((**writer).execute("CREATE TABLE mirror_probe(x INTEGER)").ok());
  }
  auto before = read_store_change_counters(*storage);
  ASSERT_TRUE(before.ok()) << before.error();
  // Two readings in a row must agree. If reading moved a counter, the skip test would see a change
  // each time.
  auto again = read_store_change_counters(*storage);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->data_version, before->data_version);
  EXPECT_EQ(again->total_changes, before->total_changes);

  {
    auto writer = lock_writer_connection(*storage);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE((**writer).execute("INSERT INTO mirror_probe(x) VALUES (1)").ok());
  }
  auto own = read_store_change_counters(*storage);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->total_changes, before->total_changes + 1);

  auto other = db::Connection::open(database.string(), db::Connection::OpenMode::ReadWrite);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->execute("INSERT INTO mirror_probe(x) VALUES (2)").ok());
  auto foreign = read_store_change_counters(*storage);
  ASSERT_TRUE(foreign.ok());
  // The counters complement each other: a commit through another connection moves data_version and
  // leaves total_changes alone, whereas the store's own insert raised total_changes by one.
  // PassInputs carries both, so neither kind of write goes unnoticed.
  EXPECT_NE(foreign->data_version, own->data_version);
  EXPECT_EQ(foreign->total_changes, own->total_changes);
}

// ---------------------------------------------------------------------------------------------
// The request guard

TEST_F(MirrorStore, RequestGuardHoldsThePassLockWithCurrentValues) {
  const std::string revision = current_revision();
  auto guard = take_request_guard(*state_, runtime_, revision, state_->generation().load());
  ASSERT_TRUE(guard.ok()) << guard.error();
  EXPECT_EQ(guard->revision, revision);
  EXPECT_EQ(guard->data_folder, data_);
  EXPECT_EQ(mirror_config_fingerprint(guard->config), revision);
  auto busy = try_pass_lock(runtime_);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), kMirrorBusy);
}

TEST_F(MirrorStore, RequestGuardRefusesStaleValuesAndReleasesTheLock) {
  // Five leaves room on both sides: 4 and 6 are both refused, so the storage revision must be
  // equal, not merely recent enough.
  state_->generation() = 5;
  const std::string revision = current_revision();
  std::string upper = revision;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string revision;
    std::uint64_t storage_revision;
  };
  const std::vector<Case> cases = {
      {"revision of an older configuration", mirror_config_fingerprint(MirrorConfig{}), 5},
      {"same revision in upper case", upper, 5},
      {"empty revision", "", 5},
      {"storage revision one behind", revision, 4},
      {"storage revision ahead", revision, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto guard = take_request_guard(*state_, runtime_, c.revision, c.storage_revision);
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.error(), kMirrorSettingsChanged);
    // Each refusal must have given the lock back, or the next row would get kMirrorBusy in place
    // of kMirrorSettingsChanged. The lock taken by this check ends with the statement.
    EXPECT_TRUE(try_pass_lock(runtime_).ok());
  }
}

TEST_F(MirrorStore, RequestGuardIsBusyFirstThenReportsAnUnreadableConfiguration) {
  {
    auto held = try_pass_lock(runtime_);
    ASSERT_TRUE(held.ok());
    // Busy wins over stale values.
    auto guard = take_request_guard(*state_, runtime_, "stale", 99);
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.error(), kMirrorBusy);
  }
  // A directory under the configuration's file name makes the load fail. The values passed are
  // still stale, so kMirrorInvalidState shows that reading comes before the comparison, which
  // needs the loaded configuration's fingerprint.
  fs::create_directory(data_ / std::string(kMirrorConfigFileName));
  auto guard = take_request_guard(*state_, runtime_, "stale", 99);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error(), kMirrorInvalidState);
  EXPECT_TRUE(try_pass_lock(runtime_).ok());
}

// ---------------------------------------------------------------------------------------------
// The view

const json::Value& member(const json::Value& object, std::string_view key) {
  const json::Value* found = object.get(key);
  if (found == nullptr) throw std::runtime_error("missing key " + std::string(key));
  return *found;
}

std::vector<std::string> keys_of(const json::Value& value) {
  std::vector<std::string> keys;
  // Keys come out in their stored order, and callers compare them as a list. "config", "revision",
  // "storageRevision", "status", "outputDirectory" is not alphabetical, so the order is checked
  // along with the names.
  for (const auto& [key, ignored] : value.as_object()) keys.push_back(key);
  return keys;
}

TEST_F(MirrorStore, ViewJsonHasItsFiveKeysAndTheConfigurationsTwentyThree) {
  state_->generation() = 2;
  auto view = build_mirror_view(*state_, runtime_);
  ASSERT_TRUE(view.ok()) << view.error();
  const json::Value value = mirror_view_json(*view);
  EXPECT_EQ(keys_of(value),
            (std::vector<std::string>{"config", "revision", "storageRevision", "status", "outputDirectory"}));
  EXPECT_EQ(member(value, "config").as_object().size(), 23u);
  EXPECT_TRUE(member(value, "config").as_object().contains("keepRemoteImages"));
  EXPECT_EQ(member(value, "revision").as_string(), current_revision());
  EXPECT_EQ(member(value, "storageRevision").as_uint(), 2u);
  EXPECT_EQ(keys_of(member(value, "status")),
            (std::vector<std::string>{"revision", "running", "scanned", "verified", "written", "retired",
                                      "conflicts", "failures", "issues", "lastSyncAt", "error"}));
  EXPECT_TRUE(member(value, "outputDirectory").is_null());
}

TEST_F(MirrorStore, ViewShowsOnlyTheStatusOfTheCurrentRevision) {
  // A status belongs to the configuration it was made under. When its revision is not the current
  // fingerprint, the view gets a default status as a whole, with no counter or issue carried over.
  publish_mirror_status(runtime_, running_status("another revision"));
  auto stale = build_mirror_view(*state_, runtime_);
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(stale->status, MirrorStatus{});

  const MirrorStatus current = running_status(current_revision());
  publish_mirror_status(runtime_, current);
  auto shown = build_mirror_view(*state_, runtime_);
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown->status, current);

  runtime_.status_mutex.mark_poisoned();
  auto busy = build_mirror_view(*state_, runtime_);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), kMirrorBusy);
}

TEST_F(MirrorStore, ViewNamesTheOutputFolderOnlyWhenItExistsUnderItsOwnPath) {
  const fs::path chosen = scratch_.path() / "chosen";
  fs::create_directory(chosen);
  fs::create_directory_symlink(chosen, scratch_.path() / "via-link");
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string folder_name = "Tovaline-" + id;
  write_test_file(scratch_.path() / "a-file", "x");

  struct Case {
    const char* name;
    fs::path directory;
    std::function<void()> prepare;
    std::optional<std::string> shown;
  };
  // The rows run in order and build on each other. The second creates the folder under `chosen`,
  // so in the third the path through via-link does lead to a real folder and is withheld because
  // of the link alone. The fourth uses the scratch folder itself, where a regular file has taken
  // the folder's name.
  const std::vector<Case> cases = {
      {"not created yet", chosen, [] {}, std::nullopt},
      {"created", chosen, [&] { fs::create_directory(chosen / folder_name); },
       (chosen / folder_name).string()},
      {"reached through a link", scratch_.path() / "via-link", [] {}, std::nullopt},
      {"a file in its place", scratch_.path(),
       [&] { write_test_file(scratch_.path() / folder_name, "x"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // The view reads the file written here, so preparing and storing come first. The chosen
    // directory still shows in its config where output_directory is empty.
    store_config(enabled_config(c.directory));
    auto view = build_mirror_view(*state_, runtime_);
    ASSERT_TRUE(view.ok()) << view.error();
    EXPECT_EQ(view->output_directory, c.shown);
    EXPECT_EQ(view->config.directory, c.directory.string());
  }
}

}  // namespace
}  // namespace tova::markdown_mirror::runtime_tests
