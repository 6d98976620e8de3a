#include <string>
#include <utility>
#include <vector>

#include "records/archive/commands.h"
#include "records/archive/return_to_active.h"
#include "records/history/frame.h"
#include "records/history/history_dto.h"
#include "records/history/record_services.h"

namespace tova {

void register_archive_return_commands(CommandRegistry& registry) {
  registry.bind("move_archived_history_to_active", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto ids, ctx.arg<std::vector<std::string>>("ids"));
    TOVA_TRY(auto review, ctx.opt_arg<ManualReview>("aiReview"));
    std::vector<std::string> approved = review ? std::move(review->change_ids) : std::vector<std::string>{};
    return run_history_command(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [ids = std::move(ids), approved = std::move(approved)](Storage& storage) -> Result<json::Value, std::string> {
          auto upserted = unarchive_history_records(storage, ids, approved);
          if (!upserted) return err(upserted.error().display());
          HistoryMutationResult result;
          result.upserted = std::move(*upserted);
          return serialize_history_mutation_result(result);
        });
  });
}

}  // namespace tova
