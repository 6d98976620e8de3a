#include "records/tags_pins/unpin_commands.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/history/frame.h"
#include "records/history/record_services.h"
#include "records/tags_pins/unpin.h"
#include "storage/ai_write_context.h"
#include "storage/retention.h"

namespace tova {

namespace {

using BodyResult = Result<json::Value, std::string>;

}  // namespace

void register_history_unpin_commands(CommandRegistry& registry) {
  registry.bind("unpin_history_records", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto kind, ctx.arg<std::string>("kind"));
    TOVA_TRY(auto record_ids, ctx.arg<std::vector<std::string>>("recordIds"));
    TOVA_TRY(auto group_id, ctx.opt_arg<std::string>("groupId"));
    return run_history_command_with_state(ctx, AppDiagnosticOperation::HistoryWrite,
                                          [kind = std::move(kind), record_ids = std::move(record_ids),
                                           group_id = std::move(group_id)](const StorageState& state) -> BodyResult {
                                            auto settings = load_retention_settings();
                                            if (!settings) return err(settings.error().display());
                                            // A UI write with the default source. An unpin notes no LAN mark intents,
                                            // so the thread's flag is left alone.
                                            AiWriteContextGuard write_context{AiWriteContext{}};
                                            return with_storage_read_guard(state, [&](Storage& storage) -> BodyResult {
                                              auto result =
                                                  unpin_history_records(storage, *settings, kind, record_ids, group_id);
                                              if (!result) return err(result.error().display());
                                              return json::encode(*result);
                                            });
                                          });
  });

  registry.bind("undo_history_unpin", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto token, ctx.arg<std::string>("undoToken"));
    return run_history_command_with_state(ctx, AppDiagnosticOperation::HistoryWrite,
                                          [token = std::move(token)](const StorageState& state) -> BodyResult {
                                            AiWriteContextGuard write_context{AiWriteContext{}};
                                            // Re-pins by the undo note their "pin" intents.
                                            LanMarkIntentScope lan_marks;
                                            return with_storage_read_guard(state, [&](Storage& storage) -> BodyResult {
                                              if (auto undone = undo_history_unpin_tx(storage, token); !undone)
                                                return err(undone.error().display());
                                              return json::Value(nullptr);
                                            });
                                          });
  });
}

}  // namespace tova
