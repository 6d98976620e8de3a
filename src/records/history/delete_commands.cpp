/*
 * Binds the three history delete commands to the bodies declared in delete.h. A handler reads its
 * arguments from the call context, moves them into a closure and lets run_history_command execute
 * that closure with the storage. The body reports through its result and a separate `committed`
 * flag, and answer() turns the two into a LAN wake and either JSON or an error text.
 */
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/local_change.h"
#include "records/history/commands.h"
#include "records/history/delete.h"
#include "records/history/frame.h"
#include "records/history/history_dto.h"

namespace tova {

namespace {

// The answer of a delete body. The LAN session wakes for every committed change, also when the
// read-back after the commit failed and the command answers that error.
Result<json::Value, std::string> answer(const Result<HistoryMutationResult, StorageError>& result, bool committed,
                                        const std::shared_ptr<LocalChangeFlag>& lan) {
  if (committed) mark_lan_local_change(lan);
  if (!result) return err(result.error().display());
  return serialize_history_mutation_result(*result);
}

}  // namespace

void register_history_delete_commands(CommandRegistry& registry) {
  registry.bind("delete_history_records", [](CallContext& ctx) -> CommandResult {
    // An argument that fails to parse returns from TOVA_TRY before any storage work is started.
    TOVA_TRY(auto ids, ctx.arg<std::vector<std::string>>("ids"));
    // Taken while ctx is at hand and captured by value, so the closure shares ownership of the
    // flag and needs no ctx for it later.
    std::shared_ptr<LocalChangeFlag> lan = ctx.states().try_get<LocalChangeFlag>();
    return run_history_command(ctx, AppDiagnosticOperation::HistoryWrite,
                               [ids = std::move(ids), lan](Storage& storage) -> Result<json::Value, std::string> {
                                 bool committed = false;
                                 // The call stays a statement of its own: inside the argument list
                                 // of answer(), `committed` could be copied before the body had
                                 // set it, because C++ leaves the order of argument evaluation
                                 // open.
                                 auto result = soft_delete_history_records(storage, ids, committed);
                                 return answer(result, committed, lan);
                               });
  });

  registry.bind("undo_history_delete", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto token, ctx.arg<std::string>("undoToken"));
    std::shared_ptr<LocalChangeFlag> lan = ctx.states().try_get<LocalChangeFlag>();
    return run_history_command(ctx, AppDiagnosticOperation::HistoryWrite,
                               [token = std::move(token), lan](Storage& storage) -> Result<json::Value, std::string> {
                                 bool committed = false;
                                 // The body takes the token as a string_view, which stays valid
                                 // for the call because the closure owns the string.
                                 auto result = restore_history_delete_batch(storage, token, committed);
                                 return answer(result, committed, lan);
                               });
  });

  registry.bind("delete_history_version", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto record_id, ctx.arg<std::string>("recordId"));
    TOVA_TRY(auto version_id, ctx.arg<std::string>("versionId"));
    std::shared_ptr<LocalChangeFlag> lan = ctx.states().try_get<LocalChangeFlag>();
    return run_history_command(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [record_id = std::move(record_id), version_id = std::move(version_id), lan](
            Storage& storage) -> Result<json::Value, std::string> {
          bool committed = false;
          auto result = remove_history_version(storage, record_id, version_id, committed);
          return answer(result, committed, lan);
        });
  });
}

}  // namespace tova
