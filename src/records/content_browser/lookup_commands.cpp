/*
 * Binds five content browser commands to the registry, four that read and one that changes a
 * content group. Each handler parses its arguments first, so a bad argument ends the call before
 * any storage work is started. What was parsed moves into a callback, which a history command
 * runner is given together with a diagnostic operation. The callback calls one storage function
 * and turns its result into JSON, or its error into the command's error text.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_record.h"
#include "records/content_browser/commands.h"
#include "records/content_browser/groups.h"
#include "records/content_browser/lookups.h"
#include "records/content_groups/record_ref.h"
#include "records/history/frame.h"
#include "records/history/record_services.h"

namespace tova {

void register_content_lookup_commands(CommandRegistry& registry) {
  registry.bind("get_content_records", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto references, ctx.arg<std::vector<RecordRef>>("references"));
    // Left out, `summary` counts as false, so the caller gets whole OCR results with all their
    // versions.
    TOVA_TRY(const auto summary, ctx.opt_arg<bool>("summary"));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [references = std::move(references), summary = summary.value_or(false)](
                                   Storage& storage) -> Result<json::Value, std::string> {
                                 auto items = read_content_records(storage, references, summary);
                                 if (!items) return err(items.error().display());
                                 return json::encode(*items);
                               });
  });

  registry.bind("get_content_record", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto reference, ctx.arg<RecordRef>("reference"));
    return run_history_command(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [reference = std::move(reference)](Storage& storage) -> Result<json::Value, std::string> {
          // A reference with no live record is no error here: the read succeeds with an empty
          // optional, and that is what gets encoded.
          auto item = read_content_record(storage, reference);
          if (!item) return err(item.error().display());
          return json::encode(*item);
        });
  });

  registry.bind("get_content_group_records", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto group_id, ctx.arg<std::string>("groupId"));
    // An absent kind stays an empty optional and is passed on as such, with no default chosen
    // here.
    TOVA_TRY(const auto kind, ctx.opt_arg<RecordKind>("kind"));
    return run_history_command(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [group_id = std::move(group_id), kind](Storage& storage) -> Result<json::Value, std::string> {
          auto records = read_content_group_records(storage, group_id, kind);
          if (!records) return err(records.error().display());
          return json::encode(*records);
        });
  });

  registry.bind("query_content_groups", [](CallContext& ctx) -> CommandResult {
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [](Storage& storage) -> Result<json::Value, std::string> {
                                 auto groups = fetch_content_groups(storage);
                                 if (!groups) return err(groups.error().display());
                                 return json::encode(*groups);
                               });
  });

  registry.bind("mutate_content_group", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto mutation, ctx.arg<ContentGroupMutation>("mutation"));
    TOVA_TRY(auto review, ctx.opt_arg<ManualReview>("aiReview"));
    // Without a review the approved list is empty, and the mutation still runs with it. With one,
    // the ids are moved out, so `review->change_ids` must not be read after this line.
    std::vector<std::string> approved = review ? std::move(review->change_ids) : std::vector<std::string>{};
    // The write context goes in before the storage guard is taken, so the frame that takes the
    // guard itself is the one used here.
    return run_history_command_with_state(ctx, AppDiagnosticOperation::HistoryWrite,
                                          [mutation = std::move(mutation), approved = std::move(approved)](
                                              const StorageState& state) -> Result<json::Value, std::string> {
                                            // Unlike the reads, the mutation takes the storage
                                            // state and not an open Storage. Its error is passed
                                            // on directly, without the `display()` step the other
                                            // commands need.
                                            auto result = run_content_group_mutation(state, mutation, approved);
                                            if (!result) return err(std::move(result).error());
                                            return json::encode(*result);
                                          });
  });
}

}  // namespace tova
