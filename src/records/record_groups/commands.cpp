#include "records/record_groups/commands.h"

#include <utility>

#include "core/json_record.h"
#include "records/history/frame.h"
#include "records/history/record_services.h"
#include "records/record_groups/listing.h"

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

}  // namespace

void register_record_groups_commands(CommandRegistry& registry) {
  registry.bind("query_record_groups", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const RecordKind kind, ctx.arg<RecordKind>("kind"));
    return query_kind_groups(ctx, kind);
  });
  registry.bind("query_image_groups",
                [](CallContext& ctx) -> CommandResult { return query_kind_groups(ctx, RecordKind::Ocr); });
}

}  // namespace tova
