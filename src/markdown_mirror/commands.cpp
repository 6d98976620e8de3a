#include "markdown_mirror/commands.h"

#include <atomic>
#include <memory>

#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/runtime.h"
#include "markdown_mirror/stop_flags.h"
#include "storage/store.h"

namespace tova::markdown_mirror {

namespace mirror_commands_detail {

// Marks that this process's watcher runs: the desktop setup hook and the headless bridge both ask
// for it, and it must start once.
struct MirrorWatcherLatch {
  std::atomic<bool> started{false};
};

}  // namespace mirror_commands_detail

void register_markdown_mirror_commands(CommandRegistry& registry) {
  register_config_commands(registry);
  register_sync_commands(registry);
  register_choices_commands(registry);
  register_conflict_commands(registry);
  register_cleanup_commands(registry);
}

void manage_markdown_mirror(StateRegistry& states) {
  auto flags = states.try_get<MarkdownMirrorRuntime>();
  // Without the shell's flags the exit step could not stop the mirror; keep them together.
  if (!flags) {
    flags = std::make_shared<MarkdownMirrorRuntime>();
    states.manage(flags);
  }
  states.manage(std::make_shared<Runtime>(std::move(flags)));
  states.manage(std::make_shared<mirror_commands_detail::MirrorWatcherLatch>());
}

void start_markdown_mirror(StateRegistry& states, ::tova::Runtime& runtime) {
  auto latch = states.try_get<mirror_commands_detail::MirrorWatcherLatch>();
  auto storage = states.try_get<StorageState>();
  auto mirror = states.try_get<Runtime>();
  if (!latch || !storage || !mirror) return;
  if (latch->started.exchange(true)) return;
  start_mirror_watcher(runtime, *storage, std::move(mirror));
}

}  // namespace tova::markdown_mirror
