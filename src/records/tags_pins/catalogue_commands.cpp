#include "records/tags_pins/catalogue_commands.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "records/history/frame.h"
#include "records/history/record_services.h"
#include "records/tags_pins/tag_catalogue.h"
#include "storage/ai_write_context.h"

namespace tova {

namespace {

using BodyResult = Result<json::Value, std::string>;

// A storage result as the UI receives it: the value as JSON, or the error's display text.
template <typename T>
BodyResult answer(Result<T, StorageError> result) {
  if (!result) return err(result.error().display());
  return json::encode(*result);
}

}  // namespace

void register_tag_catalogue_commands(CommandRegistry& registry) {
  registry.bind("create_tag", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto name, ctx.arg<std::string>("name"));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryWrite,
                               [name = std::move(name)](Storage& storage) -> BodyResult {
                                 // The default context, never one a pool thread was left with.
                                 AiWriteContextGuard write_context{AiWriteContext{}};
                                 return answer(insert_tag(storage, name));
                               });
  });

  registry.bind("rename_tag", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto tag_id, ctx.arg<std::string>("tagId"));
    TOVA_TRY(const std::int64_t expected, ctx.arg<std::int64_t>("expectedRowVersion"));
    TOVA_TRY(auto name, ctx.arg<std::string>("name"));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryWrite,
                               [tag_id = std::move(tag_id), expected, name = std::move(name)](Storage& storage) {
                                 AiWriteContextGuard write_context{AiWriteContext{}};
                                 return answer(rename_tag_tx(storage, tag_id, expected, name));
                               });
  });

  registry.bind("get_records_tag_ids", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const RecordKind kind, ctx.arg<RecordKind>("kind"));
    TOVA_TRY(auto record_ids, ctx.arg<std::vector<std::string>>("recordIds"));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [kind, record_ids = std::move(record_ids)](Storage& storage) {
                                 return answer(load_records_tag_ids(storage, kind, record_ids));
                               });
  });

  registry.bind("list_tags", [](CallContext& ctx) -> CommandResult {
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [](Storage& storage) { return answer(list_tags_with_usage(storage)); });
  });

  registry.bind("get_tag_usage_summary", [](CallContext& ctx) -> CommandResult {
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [](Storage& storage) { return answer(load_tag_usage_summary(storage)); });
  });

  registry.bind("get_available_filter_tags", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const RecordKind kind, ctx.arg<RecordKind>("kind"));
    TOVA_TRY(const TagFilterScope scope, ctx.arg<TagFilterScope>("scope"));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad, [kind, scope](Storage& storage) {
      return answer(load_available_filter_tags(storage, kind, scope));
    });
  });
}

}  // namespace tova
