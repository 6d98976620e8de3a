// export_history_zip: the filter, the destination, the language and whether private records' texts
// go in as stored (no unless asked), then the archive written as one blocking task that takes the
// storage read guard itself.
#include <optional>
#include <string>
#include <utility>

#include "core/json_record.h"
#include "history_export/commands.h"
#include "history_export/export.h"
#include "records/history/frame.h"

namespace tova {

void register_history_export_zip_command(CommandRegistry& registry) {
  registry.bind("export_history_zip", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto filter, read_export_filter_argument(ctx));
    TOVA_TRY(auto path, ctx.arg<std::string>("path"));
    TOVA_TRY(auto lang, ctx.arg<std::string>("lang"));
    TOVA_TRY(const std::optional<bool> include_private, ctx.opt_arg<bool>("includePrivate"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [filter = std::move(filter), path = std::move(path), lang = std::move(lang),
         in_clear = include_private.value_or(false)](const StorageState& state) -> Result<json::Value, std::string> {
          TOVA_TRY(const auto summary, write_history_export_archive(state, filter, path, lang, in_clear));
          return json::encode(summary);
        });
  });
}

}  // namespace tova
