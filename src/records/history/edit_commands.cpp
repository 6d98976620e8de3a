/*
 * Binds the commands that update an image record, hand out the editor's text snapshot and save a
 * manual text revision. Handlers parse their arguments first, then run the matching body from
 * edit.h under a storage read guard taken from the storage state. The snapshot and the save share
 * that state's generation counter: the first returns its value and the second refuses to write
 * when it has changed. The two writing commands wake the LAN session when their body reports a
 * commit.
 */
#include <memory>
#include <string>
#include <utility>

#include "commands/local_change.h"
#include "records/history/commands.h"
#include "records/history/edit.h"
#include "records/history/frame.h"
#include "records/history/history_dto.h"

namespace tova {

void register_history_edit_commands(CommandRegistry& registry) {
  registry.bind("update_history_record", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto record, ctx.arg<HistoryRecordDto>("record"));
    TOVA_TRY(bool move_to_front, ctx.arg<bool>("moveToFront"));
    std::shared_ptr<LocalChangeFlag> lan = ctx.states().try_get<LocalChangeFlag>();
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [record = std::move(record), move_to_front, lan](const StorageState& state) -> Result<json::Value, std::string> {
          // The row version is optional in the DTO, yet the update has to compare it with the
          // stored one. A record without it, or with 0, is turned away before the guard is taken,
          // which also makes the dereference in the call below valid.
          if (!record.row_version || *record.row_version < 1)
            return err(std::string("update_history_record 需要有效的 rowVersion"));
          return with_storage_read_guard(state, [&](Storage& storage) -> Result<json::Value, std::string> {
            bool committed = false;
            auto result = update_history_record_tx(storage, record, *record.row_version, move_to_front, committed);
            // A stored update wakes the LAN session even when reading it back failed.
            if (committed) mark_lan_local_change(lan);
            if (!result) return err(result.error().display());
            return serialize_history_mutation_result(*result);
          });
        });
  });

  registry.bind("get_ocr_text_edit_snapshot", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto record_id, ctx.arg<std::string>("recordId"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad, [record_id = std::move(record_id)](const StorageState& state) {
          return with_storage_read_guard(state, [&](Storage& storage) -> Result<json::Value, std::string> {
            // The counter is passed as a reference to the atomic, not as a number, so the body can
            // read it after it has loaded the record.
            auto snapshot = ocr_text_edit_snapshot_tx(storage, state.generation(), record_id);
            if (!snapshot) return err(std::move(snapshot).error());
            return json::encode(*snapshot);
          });
        });
  });

  registry.bind("save_ocr_text_revision", [](CallContext& ctx) -> CommandResult {
    SaveOcrTextRevisionArgs args;
    TOVA_TRY(args.record_id, ctx.arg<std::string>("recordId"));
    TOVA_TRY(args.expected_row_version, ctx.arg<std::int64_t>("expectedRowVersion"));
    TOVA_TRY(args.storage_revision, ctx.arg<std::uint64_t>("storageRevision"));
    // An absent baseVersionId leaves the field empty, and the edit is then based on the record's
    // current text.
    TOVA_TRY(args.base_version_id, ctx.opt_arg<std::string>("baseVersionId"));
    TOVA_TRY(args.request_id, ctx.arg<std::string>("requestId"));
    TOVA_TRY(args.text, ctx.arg<std::string>("text"));
    TOVA_TRY(args.ai_review, ctx.opt_arg<ManualReview>("aiReview"));
    std::shared_ptr<LocalChangeFlag> lan = ctx.states().try_get<LocalChangeFlag>();
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite, [args = std::move(args), lan](const StorageState& state) {
          return with_storage_read_guard(state, [&](Storage& storage) -> Result<json::Value, std::string> {
            bool committed = false;
            // Called under the read guard, where the body compares the live counter with
            // args.storage_revision, the number from the editor's snapshot.
            auto dto = save_ocr_text_revision_tx(storage, state.generation(), args, committed);
            // Placed before the error return, because loading the DTO can still fail after the new
            // version is stored.
            if (committed) mark_lan_local_change(lan);
            if (!dto) return err(std::move(dto).error());
            return serialize_history_record_dto(*dto);
          });
        });
  });
}

}  // namespace tova
