/*
 * Binds the two commands that change the archive state of content records and take such a change
 * back by its token. Each handler decodes its arguments first, so a bad one ends the call before
 * any task starts, then hands a task to run_history_command_with_state. Inside the task the AI
 * write context is installed before the storage guard is taken and outlives it, so the whole write
 * runs under that context. Storage errors leave as display text.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/content_browser/archive.h"
#include "records/content_browser/commands.h"
#include "records/history/frame.h"
#include "records/history/record_services.h"
#include "storage/ai_write_context.h"
#include "storage/retention.h"

namespace tova {

namespace {

using BodyResult = Result<json::Value, std::string>;

}  // namespace

void register_content_archive_commands(CommandRegistry& registry) {
  registry.bind("set_content_archive", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto references, ctx.arg<std::vector<RecordRef>>("references"));
    TOVA_TRY(const bool archived, ctx.arg<bool>("archived"));
    TOVA_TRY(auto review, ctx.opt_arg<ManualReview>("aiReview"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [references = std::move(references), archived,
         review = std::move(review)](const StorageState& state) -> BodyResult {
          // A manual write carries the change ids the user approved in the review. Without a
          // review the approved list keeps its default.
          AiWriteContext manual;
          manual.source = kWriteSourceManual;
          if (review) manual.approved = review->change_ids;
          AiWriteContextGuard write_context{std::move(manual)};
          // The settings are loaded before the storage guard is taken, so a failed load returns
          // without touching the records.
          auto settings = load_retention_settings();
          if (!settings) return err(settings.error().display());
          return with_storage_read_guard(state, [&](Storage& storage) -> BodyResult {
            auto result = set_content_archive(storage, *settings, references, archived);
            if (!result) return err(result.error().display());
            return json::encode(*result);
          });
        });
  });

  registry.bind("undo_content_archive", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto token, ctx.arg<std::string>("undoToken"));
    return run_history_command_with_state(ctx, AppDiagnosticOperation::HistoryWrite,
                                          [token = std::move(token)](const StorageState& state) -> BodyResult {
                                            // The default context, never one a pool thread kept.
                                            AiWriteContextGuard write_context{AiWriteContext{}};
                                            return with_storage_read_guard(state, [&](Storage& storage) -> BodyResult {
                                              // The result of a successful undo is not passed on:
                                              // the caller gets JSON null, and a failure arrives
                                              // as error text.
                                              if (auto undone = undo_content_archive(storage, token); !undone)
                                                return err(undone.error().display());
                                              return json::Value(nullptr);
                                            });
                                          });
  });
}

}  // namespace tova
