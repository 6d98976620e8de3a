// The mirror's managed state and how passes are driven over it: one `Runtime` per process, shared
// by the watcher, the commands and the exit step. Passes, conflict resolutions, previews, purges
// and saves exclude each other through its pass lock; every pass goes through drive_mirror_pass,
// which skips a background pass when nothing can have changed (a few metadata reads) and otherwise
// runs the pass on the caller's blocking worker and publishes its outcome.
//
// The stop request and the shutdown flag live in MarkdownMirrorRuntime (stop_flags.h, which the
// exit step raises without seeing the rest of this module); `stop` is the stop request,
// `stop_watcher` the shutdown flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_record.h"
#include "core/poison.h"
#include "core/result.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/seen_cache.h"
#include "markdown_mirror/status.h"
#include "markdown_mirror/stop_flags.h"
#include "storage/store.h"

namespace tova {
class Runtime;
}

namespace tova::markdown_mirror {

inline constexpr std::string_view kMirrorBusy = "mirror_busy";
inline constexpr std::string_view kMirrorDisabled = "mirror_disabled";
inline constexpr std::string_view kMirrorSettingsChanged = "mirror_settings_changed";
inline constexpr std::int64_t kPassInputsMaxAgeMs = 3'599'999;

// The settings values that enter rendering: the UI language and SHA-256 of settings_record_serialize
// (empty when that failed).
struct MirrorSettingsSnapshot {
  std::string language;
  std::string settings_digest;
};

// What a pass is made from; two equal ones less than an hour apart let the watcher skip.
struct PassInputs {
  std::filesystem::path data_folder;
  std::string revision;
  std::string language;
  std::string settings_digest;
  std::uint64_t storage_revision = 0;  // StorageState::generation()
  std::int64_t data_version = 0;       // "PRAGMA data_version" on the writer connection
  std::int64_t total_changes = 0;      // the writer connection's total changes
  std::int64_t time_ms = 0;
};
// Older than 3,599,999 ms (as an unsigned difference, so a clock set back counts too) → false;
// else every field equal (the data folder by components).
bool pass_inputs_unchanged(const PassInputs& now, const PassInputs& last);

// The guard values of a forced pass.
struct PassExpectation {
  std::string revision;
  std::uint64_t storage_revision = 0;
};

// The seen cache with the state folder it belongs to (Cache::folder).
class Runtime {
 public:
  explicit Runtime(std::shared_ptr<MarkdownMirrorRuntime> flags);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  PoisonMutex pass_lock;  // a whole pass, a resolution, a save, a preview, a purge
  PoisonMutex status_mutex;
  MirrorStatus status;  // guarded by status_mutex
  PoisonMutex settings_mutex;
  MirrorSettingsSnapshot settings;  // guarded by settings_mutex
  PoisonMutex cache_mutex;
  Cache cache;  // guarded by cache_mutex; held for the whole pass and for the skip test
  PoisonMutex last_inputs_mutex;
  std::optional<PassInputs> last_inputs;  // guarded by last_inputs_mutex

  // The stop request: asks a running pass to stop; cleared when a pass starts; raised by the save
  // and at exit.
  std::atomic<bool>& stop_request() const { return flags_->stop; }
  // The shutdown flag: raised at exit; no pass starts afterwards and the watcher ends.
  std::atomic<bool>& shutdown() const { return flags_->stop_watcher; }

 private:
  std::shared_ptr<MarkdownMirrorRuntime> flags_;
};

// Takes the pass lock without waiting; held or poisoned: "mirror_busy". Released with the guard.
class PassLockGuard {
 public:
  PassLockGuard() = default;
  ~PassLockGuard();
  PassLockGuard(PassLockGuard&& other) noexcept;
  PassLockGuard& operator=(PassLockGuard&&) = delete;
  PassLockGuard(const PassLockGuard&) = delete;

 private:
  friend Result<PassLockGuard> try_pass_lock(Runtime& runtime);
  friend Result<PassLockGuard> wait_pass_lock(Runtime& runtime);
  explicit PassLockGuard(PoisonMutex* lock);
  PoisonMutex* lock_ = nullptr;
  int exceptions_ = 0;
};
Result<PassLockGuard> try_pass_lock(Runtime& runtime);
// The save's form: waits for the lock (poisoned: "mirror_busy").
Result<PassLockGuard> wait_pass_lock(Runtime& runtime);

// Reads current_settings; on success stores the language and the digest; never fails.
void refresh_mirror_settings(Runtime& runtime);
// Replaces the status with `progress` (a poisoned lock keeps the old one).
void publish_mirror_status(Runtime& runtime, const MirrorStatus& progress);

// "PRAGMA data_version" and the total changes on lock_writer_connection; the store's display text.
struct StoreChangeCounters {
  std::int64_t data_version = 0;
  std::int64_t total_changes = 0;
};
Result<StoreChangeCounters> read_store_change_counters(Storage& storage);

// The request guard of the previews and the purge: the pass lock tried, the store's read lock,
// the data folder, the configuration, then `revision` and `storageRevision` compared
// ("mirror_settings_changed"). Everything held until the work ends.
struct RequestGuard {
  PassLockGuard pass;
  StorageReadGuard storage;
  std::filesystem::path data_folder;
  MirrorConfig config;
  std::string revision;
};
Result<RequestGuard> take_request_guard(const StorageState& state, Runtime& runtime, std::string_view revision,
                                        std::uint64_t storage_revision);

// Every pass: pass lock tried ("mirror_busy"); shutdown ("mirror_disabled"); stop request cleared;
// read lock; data folder and configuration; the expectation ("mirror_settings_changed"); disabled
// ("mirror_disabled"); settings snapshot; new inputs; cache and last-inputs locks; the skip test
// (no expectation only; keeps `error`); else last inputs cleared, a fresh running status, the pass
// (full verification exactly with an expectation), the outcome published. A failed pass is
// reported in the status, not as the result.
Status<> drive_mirror_pass(const StorageState& state, Runtime& runtime,
                           const std::optional<PassExpectation>& expectation);

// {"config" (23 keys), "revision", "storageRevision", "status" (empty unless of this revision),
// "outputDirectory" (only when it exists as a folder under its canonical path)}.
struct MirrorView {
  MirrorConfig config;
  std::string revision;
  std::uint64_t storage_revision = 0;
  MirrorStatus status;
  std::optional<std::string> output_directory;
};
const json::Record<MirrorView>& describe(json::Tag<MirrorView>);
json::Value mirror_view_json(const MirrorView& view);
Result<MirrorView> build_mirror_view(const StorageState& state, Runtime& runtime);

// ---------------------------------------------------------------------------------------------
// The watcher

inline constexpr auto kWatcherMinPause = std::chrono::seconds(30);
inline constexpr auto kWatcherMaxPause = std::chrono::seconds(600);
inline constexpr int kWatcherPauseFactor = 20;
// 20 × the check's duration, clamped to 30..600 s, fractions kept (a negative duration counts 0).
std::chrono::steady_clock::duration watcher_pause(std::chrono::steady_clock::duration check_took);

// Starts the background loop once: shutdown checked; on a blocking worker refresh_mirror_settings
// and drive_mirror_pass without an expectation (outcome dropped); the next turn through
// tova::Runtime::spawn_after (dropped at shutdown), which checks the shutdown flag first. `pause`
// turns a check's duration into the wait before the next one (tests shorten it).
using WatcherPause = std::function<std::chrono::steady_clock::duration(std::chrono::steady_clock::duration)>;
void start_mirror_watcher(::tova::Runtime& async_runtime, StorageState state, std::shared_ptr<Runtime> mirror,
                          WatcherPause pause = watcher_pause);

}  // namespace tova::markdown_mirror
