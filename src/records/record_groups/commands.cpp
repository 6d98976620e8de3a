/*
 * Binds the commands that list and change record groups. Each binding reads its arguments and
 * passes them to one of two shared helpers, one for queries and one for changes, so the general
 * and the image commands differ only in where the kind comes from. The helpers run the storage
 * work through the history command runners and turn a storage error into its display text.
 */
#include "records/record_groups/commands.h"

#include <optional>
#include <utility>

#include "core/json_record.h"
#include "records/history/frame.h"
#include "records/history/record_services.h"
#include "records/record_groups/executor.h"
#include "records/record_groups/listing.h"
#include "records/record_groups/mutation.h"
#include "storage/ai_write_context.h"
#include "storage/retention.h"

namespace tova {

namespace {

// The groups of one kind as the group query commands answer them.
CommandResult query_kind_groups(CallContext& ctx, RecordKind kind) {
  return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                             [kind](Storage& storage) -> Result<json::Value, std::string> {
                               auto groups = read_kind_groups_tx(storage, kind);
                               if (!groups) return err(groups.error().display());
                               return json::encode(*groups);
                             });
}

// One group change of one kind: the user's own write (source "manual" with the AI changes the
// request approves, LAN mark intents on), the retention settings read before any lock, then one
// write transaction.
CommandResult mutate_kind_group(CallContext& ctx, RecordKind kind, GroupMutation mutation,
                                std::optional<ManualReview> review) {
  return run_history_command_with_state(
      ctx, AppDiagnosticOperation::HistoryWrite,
      [kind, mutation = std::move(mutation),
       review = std::move(review)](const StorageState& state) -> Result<json::Value, std::string> {
        // This scope and the write context below are locals of the outer lambda, so both are still
        // in force while the mutation runs. Moving them into a narrower block would end them
        // before the write.
        LanMarkIntentScope lan_marks;
        AiWriteContext manual;
        manual.source = kWriteSourceManual;
        // Without a review the approved list keeps its default. It has to be filled before the
        // next line, which moves the context into the guard.
        if (review) manual.approved = review->change_ids;
        AiWriteContextGuard write_context{std::move(manual)};
        auto retention = load_retention_settings();
        // Failing here returns before the storage is entered, so no group has been changed.
        if (!retention) return err(retention.error().display());
        return with_storage_read_guard(state, [&](Storage& storage) -> Result<json::Value, std::string> {
          auto result = apply_group_mutation_tx(storage, kind, mutation, *retention);
          if (!result) return err(result.error().display());
          return json::encode(*result);
        });
      });
}

}  // namespace

void register_record_groups_commands(CommandRegistry& registry) {
  registry.bind("query_record_groups", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const RecordKind kind, ctx.arg<RecordKind>("kind"));
    return query_kind_groups(ctx, kind);
  });
  // Takes no kind argument: images are the Ocr kind, and the answer has the same form as that of
  // the general query.
  registry.bind("query_image_groups",
                [](CallContext& ctx) -> CommandResult { return query_kind_groups(ctx, RecordKind::Ocr); });
  registry.bind("mutate_record_group", [](CallContext& ctx) -> CommandResult {
    // Arguments are read in order and the first bad one ends the command, so no change starts with
    // part of its input. The review is optional.
    TOVA_TRY(const RecordKind kind, ctx.arg<RecordKind>("kind"));
    TOVA_TRY(auto mutation, ctx.arg<GroupMutation>("mutation"));
    TOVA_TRY(auto review, ctx.opt_arg<ManualReview>("aiReview"));
    return mutate_kind_group(ctx, kind, std::move(mutation), std::move(review));
  });
  // The same change path as above with the kind fixed, so a "kind" argument in the request is not
  // read.
  registry.bind("mutate_image_group", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto mutation, ctx.arg<GroupMutation>("mutation"));
    TOVA_TRY(auto review, ctx.opt_arg<ManualReview>("aiReview"));
    return mutate_kind_group(ctx, RecordKind::Ocr, std::move(mutation), std::move(review));
  });
}

}  // namespace tova
