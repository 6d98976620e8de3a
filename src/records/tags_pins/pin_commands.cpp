#include "records/tags_pins/pin_commands.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/history/favorites.h"
#include "records/history/frame.h"
#include "records/history/record_services.h"
#include "records/tags_pins/pin_update.h"
#include "records/tags_pins/pins.h"
#include "storage/ai_write_context.h"

namespace tova {

namespace {

// A missing or null scope means the history pins.
constexpr std::string_view kDefaultPinScope = "history";

using BodyResult = Result<json::Value, std::string>;

BodyResult pin_list_answer(Result<std::vector<RecordPin>, StorageError> pins) {
  if (!pins) return err(pins.error().display());
  return serialize_previous_pins(*pins);
}

}  // namespace

void register_pin_commands(CommandRegistry& registry) {
  registry.bind("set_record_pin", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto kind, ctx.arg<std::string>("kind"));
    TOVA_TRY(auto scope, ctx.opt_arg<std::string>("scope"));
    TOVA_TRY(auto record_id, ctx.arg<std::string>("recordId"));
    TOVA_TRY(const bool pinned, ctx.arg<bool>("pinned"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [kind = std::move(kind), scope = scope.value_or(std::string(kDefaultPinScope)),
         record_id = std::move(record_id), pinned](const StorageState& state) -> BodyResult {
          // A UI write: the default source, never a context the pool thread was left with.
          AiWriteContextGuard write_context{AiWriteContext{}};
          LanMarkIntentScope lan_marks;
          return with_storage_read_guard(state, [&](Storage& storage) -> BodyResult {
            if (auto s = update_record_pin_tx(storage, kind, scope, record_id, pinned); !s)
              return err(s.error().display());
            return pin_list_answer(read_pinned_ids(storage, kind, scope));
          });
        });
  });

  registry.bind("query_record_pins", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto kind, ctx.arg<std::string>("kind"));
    TOVA_TRY(auto scope, ctx.opt_arg<std::string>("scope"));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [kind = std::move(kind), scope = scope.value_or(std::string(kDefaultPinScope))](
                                   Storage& storage) { return pin_list_answer(read_pinned_ids(storage, kind, scope)); });
  });

  registry.bind("reorder_record_pins", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto kind, ctx.arg<std::string>("kind"));
    TOVA_TRY(auto scope, ctx.arg<std::string>("scope"));
    TOVA_TRY(auto record_ids, ctx.arg<std::vector<std::string>>("recordIds"));
    return run_history_command(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [kind = std::move(kind), scope = std::move(scope), record_ids = std::move(record_ids)](Storage& storage) {
          // Reordering notes no LAN mark intents, so the thread's flag is left alone.
          AiWriteContextGuard write_context{AiWriteContext{}};
          return pin_list_answer(reorder_record_pins(storage, kind, scope, record_ids));
        });
  });

  registry.bind("set_history_favorite_pin", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto record_id, ctx.arg<std::string>("recordId"));
    TOVA_TRY(const bool pinned, ctx.arg<bool>("pinned"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [record_id = std::move(record_id), pinned](const StorageState& state) -> BodyResult {
          AiWriteContextGuard write_context{AiWriteContext{}};
          LanMarkIntentScope lan_marks;
          return with_storage_read_guard(state, [&](Storage& storage) -> BodyResult {
            if (auto s = update_record_pin_tx(storage, "ocr", "favorites", record_id, pinned); !s)
              return err(s.error().display());
            auto list = load_pinned_favorite_history(storage);
            if (!list) return err(list.error().display());
            return serialize_history_record_list(*list);
          });
        });
  });

  registry.bind("set_record_selection_pins", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto kind, ctx.arg<std::string>("kind"));
    TOVA_TRY(auto scope, ctx.arg<std::string>("scope"));
    TOVA_TRY(auto record_ids, ctx.arg<std::vector<std::string>>("recordIds"));
    TOVA_TRY(const bool pinned, ctx.arg<bool>("pinned"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [kind = std::move(kind), scope = std::move(scope), record_ids = std::move(record_ids),
         pinned](const StorageState& state) -> BodyResult {
          // History unpins also run the retention rules and leave an undo receipt: another command.
          if (scope == "history" && !pinned) return err(std::string("历史取消置顶须同时应用保留规则"));
          AiWriteContextGuard write_context{AiWriteContext{}};
          LanMarkIntentScope lan_marks;
          return with_storage_read_guard(state, [&](Storage& storage) -> BodyResult {
            auto change = apply_pin_update_tx(storage, kind, scope, std::nullopt, record_ids, pinned);
            if (!change) return err(change.error().display());
            return serialize_pin_change(*change);
          });
        });
  });
}

}  // namespace tova
