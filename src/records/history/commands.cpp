#include "records/history/commands.h"

#include <memory>
#include <string>
#include <utility>

#include "commands/local_change.h"
#include "records/history/frame.h"
#include "records/history/history_dto.h"
#include "records/history/notes.h"
#include "records/history/record_services.h"
#include "storage/record_rows.h"

namespace tova {

void register_history_commands(CommandRegistry& registry) {
  registry.bind("get_history_record", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto record_id, ctx.arg<std::string>("recordId"));
    return run_history_command(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [record_id = std::move(record_id)](Storage& storage) -> Result<json::Value, std::string> {
          auto row = fetch_active_history_record(storage, record_id, true);
          if (!row) return err(row.error().display());
          if (!*row) return json::Value(nullptr);
          auto dto = hydrate_history_records(storage, std::move(**row));
          if (!dto) return err(dto.error().display());
          return serialize_history_record_dto(*dto);
        });
  });

  registry.bind("get_record_note", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto kind, ctx.arg<RecordKind>("kind"));
    TOVA_TRY(auto record_id, ctx.arg<std::string>("recordId"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [kind, record_id = std::move(record_id)](const StorageState& state) {
          return with_storage_read_guard(state, [&](Storage& storage) -> Result<json::Value, std::string> {
            auto note = get_record_note_body(storage, state.generation().load(), kind, record_id);
            if (!note) return err(std::move(note).error());
            return json::encode(*note);
          });
        });
  });

  registry.bind("save_record_note", [](CallContext& ctx) -> CommandResult {
    SaveRecordNoteArgs args;
    TOVA_TRY(args.kind, ctx.arg<RecordKind>("kind"));
    TOVA_TRY(args.record_id, ctx.arg<std::string>("recordId"));
    TOVA_TRY(args.expected_row_version, ctx.arg<std::int64_t>("expectedRowVersion"));
    TOVA_TRY(args.storage_revision, ctx.arg<std::uint64_t>("storageRevision"));
    TOVA_TRY(args.content, ctx.arg<std::string>("content"));
    std::shared_ptr<LocalChangeFlag> lan = ctx.states().try_get<LocalChangeFlag>();
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [args = std::move(args), lan](const StorageState& state) {
          return with_storage_read_guard(state, [&](Storage& storage) -> Result<json::Value, std::string> {
            bool changed = false;
            auto note = save_record_note_body(storage, state.generation().load(), args, changed);
            // The LAN session wakes for a committed change only.
            if (changed) mark_lan_local_change(lan);
            if (!note) return err(std::move(note).error());
            return json::encode(*note);
          });
        });
  });
}

}  // namespace tova
