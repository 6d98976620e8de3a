#include <string>
#include <utility>
#include <vector>

#include "cleanup/clipboard_candidates.h"
#include "cleanup/clipboard_execute.h"
#include "cleanup/clipboard_plan.h"
#include "cleanup/clipboard_replies.h"
#include "cleanup/commands.h"
#include "cleanup/delete_with_files.h"
#include "records/history/frame.h"

namespace tova {

namespace {

// The availability's blocking body: the four counts of each kind from one read snapshot.
Result<json::Value, std::string> count_clipboard_cleanup_availability(Storage& storage) {
  auto counts = run_read_transaction(storage, [](db::Connection& conn) -> StorageResult<ClipboardCleanupAvailability> {
    ClipboardCleanupAvailability a;
    TOVA_TRY(a.ocr, count_clipboard_collected_records(conn, RecordKind::Ocr));
    TOVA_TRY(a.paste, count_clipboard_collected_records(conn, RecordKind::Paste));
    TOVA_TRY(a.path_ref, count_clipboard_collected_records(conn, RecordKind::PathRef));
    return a;
  });
  if (!counts) return err(counts.error().display());
  return json::encode(*counts);
}

}  // namespace

void register_clipboard_cleanup_commands(CommandRegistry& registry) {
  registry.bind("get_clipboard_collection_cleanup_availability", [](CallContext& ctx) -> CommandResult {
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad, count_clipboard_cleanup_availability);
  });

  registry.bind("preview_clipboard_collection_cleanup", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto request, ctx.arg<ClipboardCleanupRequest>("request"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [request = std::move(request)](const StorageState& state) {
          return build_clipboard_cleanup_preview(state, request);
        });
  });

  registry.bind("execute_clipboard_collection_cleanup", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto token, ctx.arg<std::string>("token"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [token = std::move(token)](const StorageState& state) { return run_clipboard_cleanup_execution(state, token); });
  });

  registry.bind("delete_records_with_files", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const HistoryKind kind, ctx.arg<HistoryKind>("kind"));
    TOVA_TRY(auto ids, ctx.arg<std::vector<std::string>>("ids"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [kind, ids = std::move(ids)](const StorageState& state) {
          return delete_records_and_release_files(state, kind, ids);
        });
  });
}

}  // namespace tova
