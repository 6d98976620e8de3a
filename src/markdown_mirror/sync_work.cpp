// The work of the save and sync commands, run on a blocking worker with the managed states.
#include <optional>
#include <utility>

#include "markdown_mirror/commands.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/runtime.h"

namespace tova::markdown_mirror {

Result<MirrorView> save_markdown_mirror_work(const StorageState& state, Runtime& runtime, const MirrorConfig& config,
                                             std::string_view revision, std::uint64_t storage_revision) {
  // Raised before waiting, so a running pass stops early instead of making the save wait it out;
  // the next pass clears it.
  runtime.stop_request().store(true);
  TOVA_TRY(const PassLockGuard pass_lock, wait_pass_lock(runtime));
  {
    TOVA_TRY(const StorageReadGuard storage, read_storage_state(state));
    if (state.generation().load() != storage_revision) return err(std::string(kMirrorSettingsChanged));
    TOVA_TRY(const std::filesystem::path data_folder, mirror_data_folder(*storage));
    TOVA_TRY(const MirrorConfig stored, save_mirror_config(data_folder, config, revision));
    (void)stored;  // the caller sees it inside the view, read back from the file
  }
  // Built while the pass lock is still held: no pass can slip in between the write and the view.
  return build_mirror_view(state, runtime);
}

Result<MirrorView> sync_markdown_mirror_work(const StorageState& state, Runtime& runtime, std::string_view revision,
                                             std::uint64_t storage_revision) {
  refresh_mirror_settings(runtime);
  TOVA_CHECK(drive_mirror_pass(state, runtime, PassExpectation{std::string(revision), storage_revision}));
  return build_mirror_view(state, runtime);
}

}  // namespace tova::markdown_mirror
