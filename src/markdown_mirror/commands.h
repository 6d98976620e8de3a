// The mirror's nine commands and its start-up wiring. Start-up calls register_markdown_mirror_commands
// once from register_command_handlers; each binds the dispatcher's entry of the same name (all
// Async, their work on the blocking pool), replacing the not-in-this-build answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/trash.h"

namespace tova {
class CommandRegistry;
class StateRegistry;
class Runtime;
}

namespace tova::markdown_mirror {

// get_markdown_mirror, save_markdown_mirror, sync_markdown_mirror, resolve_markdown_mirror_directory,
// get_markdown_mirror_choices, preview_markdown_mirror_conflicts, resolve_markdown_mirror_conflicts,
// preview_markdown_mirror_cleanup, purge_markdown_mirror_cleanup.
void register_markdown_mirror_commands(CommandRegistry& registry);

// The areas' parts of it.
void register_config_commands(CommandRegistry& registry);    // get, save (arguments config, revision, storageRevision)
void register_sync_commands(CommandRegistry& registry);      // sync (revision, storageRevision)
void register_choices_commands(CommandRegistry& registry);   // resolve directory (path), choices
void register_conflict_commands(CommandRegistry& registry);  // preview (revision, storageRevision), resolve (+ selections)
void register_cleanup_commands(CommandRegistry& registry);   // preview (revision, storageRevision), purge (+ review)

// Manages the mirror's Runtime beside the shell's MarkdownMirrorRuntime (whose flags it shares);
// called once at start-up after that state is managed.
void manage_markdown_mirror(StateRegistry& states);
// Starts the watcher once per process (SetupHooks::markdown_mirror and the headless bridge's
// start_background_work both come here; never for a single command).
void start_markdown_mirror(StateRegistry& states, ::tova::Runtime& runtime);

// ---------------------------------------------------------------------------------------------
// The bodies, each run on a blocking worker with the managed states (testable without the shell).

// save: stop request raised first; then the pass lock waited for (poisoned "mirror_busy"); the read
// lock; storageRevision; the data folder; save_mirror_config; the read lock released; the view.
Result<MirrorView> save_markdown_mirror_work(const StorageState& state, Runtime& runtime, const MirrorConfig& config,
                                             std::string_view revision, std::uint64_t storage_revision);
// sync: refresh_mirror_settings, drive_mirror_pass with the expectation, the view.
Result<MirrorView> sync_markdown_mirror_work(const StorageState& state, Runtime& runtime, std::string_view revision,
                                             std::uint64_t storage_revision);

// realpath of `path`, which must be a folder (links followed); "mirror_directory_unavailable"
// otherwise (an empty text among them). Looks at no configuration and no store.
inline constexpr std::string_view kMirrorDirectoryUnavailable = "mirror_directory_unavailable";
Result<std::string> resolve_markdown_mirror_directory_work(std::string_view path);

// {"tags":[{"value","label"}…],"groups":[…]}: user tags of list_tags_with_usage ("system:" ids left
// out), then fetch_content_groups, under the store's read lock.
struct MirrorChoice {
  std::string value;
  std::string label;
};
const json::Record<MirrorChoice>& describe(json::Tag<MirrorChoice>);
struct MirrorChoices {
  std::vector<MirrorChoice> tags;
  std::vector<MirrorChoice> groups;
};
const json::Record<MirrorChoices>& describe(json::Tag<MirrorChoices>);
Result<MirrorChoices> get_markdown_mirror_choices_work(const StorageState& state);

// cleanup preview: request guard, open_mirror_output, now as cutoff, preview_trash_cleanup.
Result<Review> preview_markdown_mirror_cleanup_work(const StorageState& state, Runtime& runtime,
                                                    std::string_view revision, std::uint64_t storage_revision);
// purge: request guard, open_mirror_output, purge_trash_cleanup with the review; the count deleted.
Result<std::uint64_t> purge_markdown_mirror_cleanup_work(const StorageState& state, Runtime& runtime,
                                                         std::string_view revision, std::uint64_t storage_revision,
                                                         const Review& review);

}  // namespace tova::markdown_mirror
