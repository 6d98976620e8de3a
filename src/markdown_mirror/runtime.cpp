/*
 * Guards the state that mirror passes, requests and views share, and decides when a pass has
 * anything to do. One pass lock covers the work itself; two smaller mutexes cover the settings
 * snapshot and the status, so either can be read or replaced while a pass runs. build_mirror_view
 * hands out a config fingerprint and a storage generation, and take_request_guard accepts a
 * request only if both still match. A poisoned lock is refused rather than used.
 */
#include "markdown_mirror/runtime.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/crypto.h"
#include "markdown_mirror/files.h"
#include "markdown_mirror/output.h"
#include "settings/settings.h"
#include "storage/errors.h"

namespace tova::markdown_mirror {

bool pass_inputs_unchanged(const PassInputs& now, const PassInputs& last) {
  // Unsigned, so a clock that went backwards looks like a very old pass and forces a real one.
  const auto age = static_cast<std::uint64_t>(now.time_ms) - static_cast<std::uint64_t>(last.time_ms);
  // With now at 1000 and last at 5000 the subtraction wraps to 2^64 - 4000, far over the limit. An
  // age exactly at the limit still counts as fresh.
  if (age > static_cast<std::uint64_t>(kPassInputsMaxAgeMs)) return false;
  return now.storage_revision == last.storage_revision && same_path_components(now.data_folder, last.data_folder) &&
         now.revision == last.revision && now.language == last.language &&
         now.settings_digest == last.settings_digest && now.data_version == last.data_version &&
         now.total_changes == last.total_changes;
}

// Null flags are replaced by a fresh object, so flags_ is set once construction ends.
Runtime::Runtime(std::shared_ptr<MarkdownMirrorRuntime> flags) : flags_(std::move(flags)) {
  if (!flags_) flags_ = std::make_shared<MarkdownMirrorRuntime>();
}

// ---------------------------------------------------------------------------------------------
// The pass lock

PassLockGuard::PassLockGuard(PoisonMutex* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}

// The exception count is compared with the one at construction, not with zero: a guard made while
// another exception is already unwinding (1 then, 1 now) ends normally, and only a rise to 2
// poisons the lock.
PassLockGuard::~PassLockGuard() {
  if (!lock_) return;
  // A holder unwound mid-work may have left the mirror half-changed: later takers must refuse.
  if (std::uncaught_exceptions() > exceptions_) lock_->mark_poisoned();
  // Unlocking comes last, so the next taker already sees the poison mark.
  lock_->unlock();
}

// Emptying the source leaves a single guard to unlock; its destructor then returns early.
PassLockGuard::PassLockGuard(PassLockGuard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}

Result<PassLockGuard> try_pass_lock(Runtime& runtime) {
  if (!runtime.pass_lock.try_lock()) return err(std::string(kMirrorBusy));
  // The mark is read only once the lock is held. No guard exists yet, so this path must unlock by
  // hand.
  if (runtime.pass_lock.poisoned()) {
    runtime.pass_lock.unlock();
    return err(std::string(kMirrorBusy));
  }
  return PassLockGuard(&runtime.pass_lock);
}

// Waits for a running holder, but can still fail: a poisoned lock gives the same busy error as in
// try_pass_lock.
Result<PassLockGuard> wait_pass_lock(Runtime& runtime) {
  runtime.pass_lock.lock();
  if (runtime.pass_lock.poisoned()) {
    runtime.pass_lock.unlock();
    return err(std::string(kMirrorBusy));
  }
  return PassLockGuard(&runtime.pass_lock);
}

// ---------------------------------------------------------------------------------------------
// Settings snapshot and status

void refresh_mirror_settings(Runtime& runtime) {
  auto settings = current_settings();
  if (!settings) return;  // keep the last snapshot; the next refresh tries again
  // Serializing and hashing happen before the mutex is taken, which is then held just for the
  // move.
  MirrorSettingsSnapshot fresh{settings->language, sha256_hex_of(settings_record_serialize(*settings))};
  PoisonLock lock(runtime.settings_mutex);
  if (runtime.settings_mutex.poisoned()) return;
  runtime.settings = std::move(fresh);
}

void publish_mirror_status(Runtime& runtime, const MirrorStatus& progress) {
  PoisonLock lock(runtime.status_mutex);
  // The update is dropped silently here, as the caller gets no result to check.
  if (runtime.status_mutex.poisoned()) return;
  runtime.status = progress;
}

Result<StoreChangeCounters> read_store_change_counters(Storage& storage) {
  auto writer = lock_writer_connection(storage);
  if (!writer) return err(writer.error().display());
  // SQLite's data_version moves when another connection commits, while total_changes counts this
  // connection's own row changes. Both are needed, and values are comparable only when read from
  // the same connection.
  auto version = (**writer).query_i64("PRAGMA data_version");
  if (!version) return err(version.error().display());
  return StoreChangeCounters{*version, (**writer).total_changes()};
}

// ---------------------------------------------------------------------------------------------
// The request guard

Result<RequestGuard> take_request_guard(const StorageState& state, Runtime& runtime, std::string_view revision,
                                        std::uint64_t storage_revision) {
  // Taken before anything is read, so no other holder can work between the checks and the request.
  // Any early return below releases it.
  TOVA_TRY(auto pass, try_pass_lock(runtime));
  TOVA_TRY(auto storage, read_storage_state(state));
  TOVA_TRY(auto data_folder, mirror_data_folder(*storage));
  TOVA_TRY(auto config, load_mirror_config(data_folder));
  std::string current = mirror_config_fingerprint(config);
  if (current != revision) return err(std::string(kMirrorSettingsChanged));
  // Checked after the reads above, so a generation that moved during them is refused too.
  if (state.generation().load() != storage_revision) return err(std::string(kMirrorSettingsChanged));
  return RequestGuard{std::move(pass), std::move(storage), std::move(data_folder), std::move(config),
                      std::move(current)};
}

// ---------------------------------------------------------------------------------------------
// The view

const json::Record<MirrorView>& describe(json::Tag<MirrorView>) {
  using T = MirrorView;
  static const auto& r = json::describe_record<T>("MirrorView", [](auto& r) {
    r.field("config", &T::config);
    r.field("revision", &T::revision);
    r.field("storageRevision", &T::storage_revision);
    r.field("status", &T::status);
    r.field("outputDirectory", &T::output_directory);
  });
  return r;
}

json::Value mirror_view_json(const MirrorView& view) { return json::encode(view); }

namespace runtime_view {

// The output folder's text only when it is reachable as itself: a folder reached through a link,
// or one not made yet, is not shown.
std::optional<std::string> existing_output_directory(const MirrorConfig& config) {
  const auto folder = mirror_output_folder(config);
  if (!folder) return std::nullopt;
  auto canonical = canonical_mirror_path(*folder);
  // If /a/link points to /b, the canonical path is /b, which differs from the configured one, so
  // nothing is shown.
  if (!canonical || !same_path_components(*canonical, *folder)) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_directory(*canonical, ec) || ec) return std::nullopt;
  return path_text_lossy(*folder);
}

}  // namespace runtime_view

Result<MirrorView> build_mirror_view(const StorageState& state, Runtime& runtime) {
  TOVA_TRY(auto storage, read_storage_state(state));
  TOVA_TRY(auto data_folder, mirror_data_folder(*storage));
  TOVA_TRY(auto config, load_mirror_config(data_folder));
  MirrorView view;
  view.revision = mirror_config_fingerprint(config);
  {
    // The block ends the lock before the file system is queried below.
    PoisonLock lock(runtime.status_mutex);
    if (runtime.status_mutex.poisoned()) return err(std::string(kMirrorBusy));
    // A status of another configuration describes another mirror: show the empty one.
    if (runtime.status.revision == view.revision) view.status = runtime.status;
  }
  view.output_directory = runtime_view::existing_output_directory(config);
  view.storage_revision = state.generation().load();
  // Moved last, because the fingerprint and the output directory are both derived from config.
  view.config = std::move(config);
  return view;
}

// ---------------------------------------------------------------------------------------------
// The watcher's pause

std::chrono::steady_clock::duration watcher_pause(std::chrono::steady_clock::duration check_took) {
  using Duration = std::chrono::steady_clock::duration;
  const Duration min = kWatcherMinPause;
  const Duration max = kWatcherMaxPause;
  if (check_took <= Duration::zero()) return min;
  // Compared before multiplying so a huge measurement cannot overflow.
  if (check_took >= max / kWatcherPauseFactor) return max;
  // The check above keeps this product within max, so only the lower bound is left to apply. With
  // a factor of 10 and a maximum of 60 s, a 6 s check would already have returned.
  const Duration pause = check_took * kWatcherPauseFactor;
  return pause < min ? min : pause;
}

}  // namespace tova::markdown_mirror
