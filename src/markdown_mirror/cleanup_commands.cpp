// Emptying the trash at once: a preview that binds the set, then the purge of exactly that set.
#include <cstdint>
#include <string>
#include <utility>

#include "commands/command_registry.h"
#include "core/clock.h"
#include "markdown_mirror/commands.h"
#include "markdown_mirror/guarded_command.h"
#include "markdown_mirror/output.h"

namespace tova::markdown_mirror {

// The guard comes first because it supplies the data folder and configuration that
// open_mirror_output needs, and a refused revision ends the call before any folder is opened. The
// guard lasts only for this call, so purge_markdown_mirror_cleanup_work has to take its own and
// rely on the review to tie the two together.
Result<Review> preview_markdown_mirror_cleanup_work(const StorageState& state, Runtime& runtime,
                                                    std::string_view revision, std::uint64_t storage_revision) {
  TOVA_TRY(auto guard, take_request_guard(state, runtime, revision, storage_revision));
  TOVA_TRY(auto folders, open_mirror_output(guard.data_folder, guard.config));
  // The cutoff is the present moment, not one worked out from the configured retention days.
  return preview_trash_cleanup(folders.output, folders.state, clock().now_ms());
}

Result<std::uint64_t> purge_markdown_mirror_cleanup_work(const StorageState& state, Runtime& runtime,
                                                         std::string_view revision, std::uint64_t storage_revision,
                                                         const Review& review) {
  // The pass lock stays held from the guard to the last deletion: no pass trashes or restores
  // files between the listing and the deletions.
  TOVA_TRY(auto guard, take_request_guard(state, runtime, revision, storage_revision));
  TOVA_TRY(auto folders, open_mirror_output(guard.data_folder, guard.config));
  // No clock is read here: the set comes from the review, so files trashed after the preview do
  // not join it through a later cutoff.
  return purge_trash_cleanup(folders.output, folders.state, review);
}

namespace cleanup_commands_detail {

CommandResult preview_command(CallContext& ctx) {
  return run_guarded_command(ctx, [](const StorageState& state, Runtime& runtime, const std::string& revision,
                                     std::uint64_t storage_revision) {
    return preview_markdown_mirror_cleanup_work(state, runtime, revision, storage_revision);
  });
}

CommandResult purge_command(CallContext& ctx) {
  // Decoded before the guarded run starts, so a malformed review fails without reaching the guard.
  TOVA_TRY(Review review, ctx.arg<Review>("review"));
  // The lambda keeps the review for as long as the work may run and lends it by reference.
  return run_guarded_command(ctx, [review = std::move(review)](const StorageState& state, Runtime& runtime,
                                                               const std::string& revision,
                                                               std::uint64_t storage_revision) {
    return purge_markdown_mirror_cleanup_work(state, runtime, revision, storage_revision, review);
  });
}

}  // namespace cleanup_commands_detail

void register_cleanup_commands(CommandRegistry& registry) {
  using namespace cleanup_commands_detail;
  registry.bind("preview_markdown_mirror_cleanup", preview_command);
  registry.bind("purge_markdown_mirror_cleanup", purge_command);
}

}  // namespace tova::markdown_mirror
