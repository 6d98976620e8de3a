/*
 * Binds the two month mutation commands, one for image history and one for path references,
 * through a shared template. A call decodes its arguments, checks the month and ids without
 * touching storage, and only then takes the guard and runs the mutation. The reply is the encoded
 * result or the error's display text.
 */
#include <string>
#include <utility>
#include <vector>

#include "records/archive/commands.h"
#include "records/archive/month_mutation.h"
#include "records/history/frame.h"

namespace tova {

namespace {

// The four required arguments; a record its description refuses fails here, before any work.
template <typename Dto>
Result<ArchiveMonthMutation<Dto>> month_mutation_args(CallContext& ctx) {
  ArchiveMonthMutation<Dto> m;
  TOVA_TRY(m.month, ctx.arg<std::string>("month"));
  TOVA_TRY(m.remove_ids, ctx.arg<std::vector<std::string>>("removeIds"));
  TOVA_TRY(m.restore_records, ctx.arg<std::vector<Dto>>("restoreRecords"));
  TOVA_TRY(m.upsert_records, ctx.arg<std::vector<Dto>>("upsertRecords"));
  return m;
}

template <typename Dto, typename Removed>
void bind_month_mutation(CommandRegistry& registry, std::string_view name,
                         Result<Removed, StorageError> (*mutate)(Storage&, ArchiveMonthMutation<Dto>)) {
  registry.bind(std::string(name), [mutate](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto mutation, month_mutation_args<Dto>(ctx));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [mutate, mutation = std::move(mutation)](const StorageState& state) -> Result<json::Value, std::string> {
          // The month and the ids are refused before the storage guard is taken.
          std::vector<std::string_view> ids;
          // Both lists go into one, so an id that is restored and upserted in the same call counts
          // as a duplicate. The ids to remove are left out: the same id may be removed and
          // restored in one call. The views point into the closure's mutation, which outlives
          // them.
          for (const auto& r : mutation.restore_records) ids.push_back(r.id);
          for (const auto& r : mutation.upsert_records) ids.push_back(r.id);
          if (auto checked = check_archive_month_mutation(mutation.month, ids); !checked)
            return err(checked.error().display());
          return with_storage_read_guard(state, [&](Storage& storage) -> Result<json::Value, std::string> {
            // The closure's mutation is const, so this passes a copy, and the mutation may rewrite
            // the months in its records freely.
            auto removed = mutate(storage, mutation);
            if (!removed) return err(removed.error().display());
            return json::encode(*removed);
          });
        });
  });
}

}  // namespace

void register_archive_month_commands(CommandRegistry& registry) {
  bind_month_mutation<HistoryRecordDto, HistoryArchiveRemoved>(registry, "mutate_history_archive",
                                                                &mutate_history_archive);
  bind_month_mutation<PathRefArchiveDto, PathRefArchiveRemoved>(registry, "mutate_path_ref_archive",
                                                                 &mutate_path_ref_archive);
}

}  // namespace tova
