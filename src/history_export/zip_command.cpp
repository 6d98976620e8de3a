// export_history_zip: the filter, the destination and the language, then the archive written as
// one blocking task that takes the storage read guard itself.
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
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [filter = std::move(filter), path = std::move(path),
         lang = std::move(lang)](const StorageState& state) -> Result<json::Value, std::string> {
          TOVA_TRY(const auto summary, write_history_export_archive(state, filter, path, lang));
          return json::encode(summary);
        });
  });
}

}  // namespace tova
