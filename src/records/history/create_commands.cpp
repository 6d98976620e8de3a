#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "commands/local_change.h"
#include "records/history/capture_sources.h"
#include "records/history/commands.h"
#include "records/history/create.h"
#include "records/history/frame.h"
#include "storage/store.h"

namespace tova {

void register_history_create_commands(CommandRegistry& registry) {
  registry.bind("create_history_record", [](CallContext& ctx) -> CommandResult {
    CreateHistoryRecordArgs args;
    TOVA_TRY(args.record, ctx.arg<HistoryRecordDto>("record"));
    TOVA_TRY(args.capture_id, ctx.opt_arg<std::string>("captureId"));
    std::shared_ptr<LocalChangeFlag> lan = ctx.states().try_get<LocalChangeFlag>();
    std::shared_ptr<CaptureSources> sources = ctx.states().try_get<CaptureSources>();
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [args = std::move(args), lan, sources](const StorageState& state) -> Result<json::Value, std::string> {
          // Content saves run one after the other, from the duplicate check to the events.
          std::lock_guard saves(content_save_lock());
          bool committed = false;
          auto answer = create_history_record_body(state, sources, args, committed);
          // The LAN session wakes for a committed change, also when its read-back failed.
          if (committed) mark_lan_local_change(lan);
          return answer;
        });
  });
}

}  // namespace tova
