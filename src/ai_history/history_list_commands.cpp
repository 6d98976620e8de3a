// The history list and the history cleanup: list_ai_operation_history, preview_ai_history_cleanup
// and cleanup_ai_operation_history. Arguments are decoded before any work; the bodies run on the
// blocking pool under the read side of the storage lock.
#include <memory>
#include <string>
#include <utility>

#include "ai_history/commands.h"
#include "ai_history/history_list.h"
#include "commands/command_registry.h"
#include "storage/store.h"

namespace tova::ai_history {

namespace history_list_commands_detail {

// The closure owns both the state handle and the body, so neither depends on the caller's frame.
// The guard lives until body returns, which means the reply is also encoded under the lock. The
// lambda is not mutable, so body is called as const and cannot change its own captures.
template <typename Body>
CommandResult run_with_storage(CallContext& ctx, Body body) {
  TOVA_TRY(auto state, ctx.state<StorageState>("state"));
  return ctx.run_blocking([state = std::move(state), body = std::move(body)]() -> CommandResult {
    auto guard = read_storage_state(*state);
    // When the lock cannot be taken, its error becomes the command's error and body does not run.
    if (!guard) return err(CommandError(std::move(guard).error()));
    return body(**guard);
  });
}

CommandResult list_history_command(CallContext& ctx) {
  TOVA_TRY(auto filter, ctx.arg<HistoryFilter>("filter"));
  return run_with_storage(ctx, [filter = std::move(filter)](Storage& storage) -> CommandResult {
    // Limits are checked in this call, not while decoding: a filter with limit 201 decodes, then
    // fails here with AI_HISTORY_INVALID.
    auto page = load_ai_operation_history_page(storage, filter);
    if (!page) return err(CommandError(page.error().display()));
    return Reply(json::encode(*page));
  });
}

CommandResult preview_cleanup_command(CallContext& ctx) {
  TOVA_TRY(auto filter, ctx.arg<HistoryFilter>("filter"));
  return run_with_storage(ctx, [filter = std::move(filter)](Storage& storage) -> CommandResult {
    // With apply false the run returns its count and token before the token comparison and the
    // deletes.
    auto run = run_ai_history_cleanup(storage, filter, std::nullopt, false);
    if (!run) return err(CommandError(run.error().display()));
    return Reply(json::encode(CleanupPreview{run->count, std::move(run->token)}));
  });
}

CommandResult cleanup_history_command(CallContext& ctx) {
  TOVA_TRY(auto filter, ctx.arg<HistoryFilter>("filter"));
  // The token is required, and it must come from a preview whose selection still holds. If the
  // preview saw operations a and b and c matches by now, the token is recomputed over a, b and c,
  // differs, and nothing is deleted.
  TOVA_TRY(auto token, ctx.arg<std::string>("previewToken"));
  return run_with_storage(ctx, [filter = std::move(filter), token = std::move(token)](Storage& storage) -> CommandResult {
    auto run = run_ai_history_cleanup(storage, filter, token, true);
    if (!run) return err(CommandError(run.error().display()));
    return Reply(json::encode(CleanupOutcome{run->removed}));
  });
}

}  // namespace history_list_commands_detail

// Preview and cleanup are bound separately, but both go through run_ai_history_cleanup, so they
// select by the same SQL.
void register_history_list_commands(CommandRegistry& registry) {
  registry.bind("list_ai_operation_history", history_list_commands_detail::list_history_command);
  registry.bind("preview_ai_history_cleanup", history_list_commands_detail::preview_cleanup_command);
  registry.bind("cleanup_ai_operation_history", history_list_commands_detail::cleanup_history_command);
}

}  // namespace tova::ai_history
