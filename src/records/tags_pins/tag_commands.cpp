/*
 * Turns the tag requests of the record lists into storage writes. A handler unpacks its arguments,
 * then runs a lambda through the history command helpers, where kind or action text is checked
 * before storage is touched. The edit and batch commands set up the manual write context and enter
 * the storage read guard themselves; deletion leaves the context and the transaction to
 * `delete_tag_tx`. Storage errors leave as display text, while a success carries tag ids as JSON,
 * or a default value after a deletion.
 */
#include "records/tags_pins/tag_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/history/frame.h"
#include "records/history/record_services.h"
#include "records/tags_pins/tag_delete.h"
#include "records/tags_pins/tag_edit.h"
#include "storage/ai_write_context.h"

namespace tova {

namespace {

// The user's own tag change: source "manual" with the AI changes the request approves.
AiWriteContext manual_context(const std::optional<ManualReview>& review) {
  AiWriteContext context;
  context.source = kWriteSourceManual;
  // Without a review, `approved` keeps its default and the request adds no approvals of its own.
  if (review) context.approved = review->change_ids;
  return context;
}

}  // namespace

void register_tag_commands(CommandRegistry& registry) {
  install_record_tag_edit_hook();

  registry.bind("set_record_tags", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto kind, ctx.arg<std::string>("kind"));
    TOVA_TRY(auto record_id, ctx.arg<std::string>("recordId"));
    TOVA_TRY(auto tag_ids, ctx.arg<std::vector<std::string>>("tagIds"));
    TOVA_TRY(auto review, ctx.opt_arg<ManualReview>("aiReview"));
    // The lambda owns the moved arguments, so it does not depend on this handler's locals.
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [kind = std::move(kind), record_id = std::move(record_id), tag_ids = std::move(tag_ids),
         review = std::move(review)](const StorageState& state) -> Result<json::Value, std::string> {
          // Both objects live until the lambda returns, so they are in place before the write
          // transaction starts and still there when it has finished.
          LanMarkIntentScope lan_marks;
          AiWriteContextGuard write_context{manual_context(review)};
          auto parsed = parse_record_kind(kind);
          if (!parsed) return err(parsed.error().display());
          return with_storage_read_guard(state, [&](Storage& storage) -> Result<json::Value, std::string> {
            auto edited = run_write_transaction(storage, [&](db::Connection& conn) {
              return tags_pins::apply_record_tag_edit(conn, *parsed, record_id, tag_ids);
            });
            if (!edited) return err(edited.error().display());
            // These ids are read back after the edit, so the caller gets what the record now
            // carries, not an echo of its request.
            return json::encode(edited->tag_ids);
          });
        });
  });

  registry.bind("mutate_records_tags", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto kind, ctx.arg<std::string>("kind"));
    TOVA_TRY(auto record_ids, ctx.arg<std::vector<std::string>>("recordIds"));
    TOVA_TRY(auto tag_ids, ctx.arg<std::vector<std::string>>("tagIds"));
    TOVA_TRY(auto action, ctx.arg<std::string>("action"));
    TOVA_TRY(auto review, ctx.opt_arg<ManualReview>("aiReview"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [kind = std::move(kind), record_ids = std::move(record_ids), tag_ids = std::move(tag_ids),
         action = std::move(action),
         review = std::move(review)](const StorageState& state) -> Result<json::Value, std::string> {
          LanMarkIntentScope lan_marks;
          AiWriteContextGuard write_context{manual_context(review)};
          auto parsed = parse_record_kind(kind);
          if (!parsed) return err(parsed.error().display());
          // Checked before the flag below is formed, since anything but "remove" would otherwise
          // count as an add.
          if (action != "add" && action != "remove")
            return err(std::string("标签批量操作 action 必须是 add 或 remove"));
          const bool remove = action == "remove";
          return with_storage_read_guard(state, [&](Storage& storage) -> Result<json::Value, std::string> {
            // No transaction is opened here, unlike in set_record_tags: the batch function opens
            // its own once its id lists pass.
            auto result = apply_records_tag_mutation(storage, *parsed, record_ids, tag_ids, remove);
            if (!result) return err(result.error().display());
            return json::encode(*result);
          });
        });
  });

  registry.bind("delete_tag", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto tag_id, ctx.arg<std::string>("tagId"));
    TOVA_TRY(const std::int64_t expected, ctx.arg<std::int64_t>("expectedRowVersion"));
    return run_history_command(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [tag_id = std::move(tag_id), expected](Storage& storage) -> Result<json::Value, std::string> {
          auto deleted = delete_tag_tx(storage, tag_id, expected);
          if (!deleted) return err(deleted.error().display());
          return json::Value();
        });
  });
}

}  // namespace tova
