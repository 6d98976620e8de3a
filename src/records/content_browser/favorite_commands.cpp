/*
 * Binds one command that sets or clears the favourite state of a list of record references. The
 * handler decodes all arguments first, then moves them into a task that calls run_content_favorite
 * and encodes the changes it returns, which a later call can send back as its undo argument.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_registry.h"
#include "records/content_browser/commands.h"
#include "records/content_browser/favorites.h"
#include "records/content_groups/record_ref.h"
#include "records/history/frame.h"
#include "records/history/record_services.h"

namespace tova {

void register_content_favorite_commands(CommandRegistry& registry) {
  registry.bind("set_content_favorite", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto references, ctx.arg<std::vector<RecordRef>>("references"));
    TOVA_TRY(const bool favorite, ctx.arg<bool>("favorite"));
    TOVA_TRY(auto group, ctx.opt_arg<FavoriteGroupTarget>("group"));
    TOVA_TRY(auto undo, ctx.opt_arg<std::vector<FavoriteChange>>("undo"));
    TOVA_TRY(auto review, ctx.opt_arg<ManualReview>("aiReview"));
    // A missing review becomes an empty list, so the task has no optional to unpack.
    std::vector<std::string> approved = review ? std::move(review->change_ids) : std::vector<std::string>{};
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [references = std::move(references), favorite, group = std::move(group), undo = std::move(undo),
         approved = std::move(approved)](const StorageState& state) -> Result<json::Value, std::string> {
          // The settings of the write go in before the storage guard is taken.
          auto changes = run_content_favorite(state, references, favorite, group, undo, approved);
          // The error is already display text here, so it is moved on as it stands.
          if (!changes) return err(std::move(changes).error());
          return json::encode(*changes);
        });
  });
}

}  // namespace tova
