// The pass driver: the guards every pass goes through, the skip of an unchanged background pass and
// the publishing of the pass's outcome.
#include <chrono>
#include <exception>
#include <utility>

#include "core/clock.h"
#include "markdown_mirror/output.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/seen_cache.h"

namespace tova::markdown_mirror {

namespace mirror_drive {

// Nothing the output depends on moved since the last clean pass, the cache in memory is this
// mirror's and the output folder still holds what the cache recorded.
bool can_skip_pass(const Runtime& runtime, const PassInputs& inputs, const std::filesystem::path& data_folder,
                   const MirrorConfig& config) {
  if (!runtime.last_inputs || !pass_inputs_unchanged(inputs, *runtime.last_inputs)) return false;
  if (!seen_cache_belongs_to(runtime.cache, mirror_state_folder(data_folder, config))) return false;
  const auto output = mirror_output_folder(config);
  return output && mirror_output_intact(runtime.cache, *output);
}

}  // namespace mirror_drive

Status<> drive_mirror_pass(const StorageState& state, Runtime& runtime,
                           const std::optional<PassExpectation>& expectation) {
  TOVA_TRY(const PassLockGuard pass_lock, try_pass_lock(runtime));
  if (runtime.shutdown().load()) return err(std::string(kMirrorDisabled));
  runtime.stop_request().store(false);
  TOVA_TRY(const StorageReadGuard storage, read_storage_state(state));
  TOVA_TRY(const std::filesystem::path data_folder, mirror_data_folder(*storage));
  TOVA_TRY(const MirrorConfig config, load_mirror_config(data_folder));
  const std::string revision = mirror_config_fingerprint(config);
  if (expectation &&
      (revision != expectation->revision || state.generation().load() != expectation->storage_revision)) {
    return err(std::string(kMirrorSettingsChanged));
  }
  if (!config.enabled) return err(std::string(kMirrorDisabled));

  MirrorSettingsSnapshot snapshot;
  {
    PoisonLock lock(runtime.settings_mutex);
    if (runtime.settings_mutex.poisoned()) return err(std::string(kMirrorBusy));
    snapshot = runtime.settings;
  }
  PassInputs inputs;
  inputs.data_folder = data_folder;
  inputs.revision = revision;
  inputs.language = snapshot.language;
  inputs.settings_digest = snapshot.settings_digest;
  inputs.storage_revision = state.generation().load();
  TOVA_TRY(const StoreChangeCounters counters, read_store_change_counters(*storage));
  inputs.data_version = counters.data_version;
  inputs.total_changes = counters.total_changes;
  inputs.time_ms = clock().now_ms();

  PoisonLock cache_lock(runtime.cache_mutex);
  if (runtime.cache_mutex.poisoned()) return err(std::string(kMirrorBusy));
  PoisonLock inputs_lock(runtime.last_inputs_mutex);
  if (runtime.last_inputs_mutex.poisoned()) return err(std::string(kMirrorBusy));

  if (!expectation && mirror_drive::can_skip_pass(runtime, inputs, data_folder, config)) {
    // The last real pass's counts of what it looked at stay, and so does its error: a skip proves
    // only that nothing changed since, not that the failure went away.
    PoisonLock status_lock(runtime.status_mutex);
    if (!runtime.status_mutex.poisoned() && runtime.status.revision == revision) {
      runtime.status.verified = 0;
      runtime.status.written = 0;
      runtime.status.retired = 0;
      runtime.status.last_sync_at = inputs.time_ms;
    }
    return ok_status();
  }

  // Any started pass forgets the last inputs first, so an interrupted or failed one is followed by
  // a real pass.
  runtime.last_inputs.reset();
  MirrorStatus progress;
  progress.revision = revision;
  progress.running = true;
  publish_mirror_status(runtime, progress);

  PassOutcome outcome = err(std::string());
  try {
    outcome = run_mirror_pass(*storage, data_folder, config, runtime, progress, runtime.cache, snapshot.language,
                              snapshot.settings_digest, expectation.has_value());
  } catch (...) {
    // The locks unwound by this poison themselves; the status must not claim a pass still runs.
    progress.running = false;
    publish_mirror_status(runtime, progress);
    throw;
  }
  progress.running = false;
  if (!outcome) {
    progress.error = outcome.error();
  } else if (outcome->completed) {
    progress.last_sync_at = clock().now_ms();
    if (outcome->clean && progress.conflicts == 0 && progress.failures == 0) runtime.last_inputs = inputs;
  }
  publish_mirror_status(runtime, progress);
  return ok_status();
}

}  // namespace tova::markdown_mirror
