#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/content_browser/commands.h"
#include "records/content_browser/preferences.h"
#include "records/content_browser/query.h"
#include "records/content_browser/related.h"
#include "records/content_groups/record_ref.h"
#include "records/history/frame.h"

namespace tova {

void register_content_related_commands(CommandRegistry& registry) {
  registry.bind("query_related_records", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto reference, ctx.arg<RecordRef>("reference"));
    TOVA_TRY(auto query, ctx.arg<ContentQuery>("query"));
    TOVA_TRY(auto reason, ctx.opt_arg<std::string>("reason"));
    TOVA_TRY(auto offset, ctx.opt_arg<std::uint64_t>("offset"));
    // Any offset past the limit is refused alike; clamping keeps a huge one from wrapping negative.
    const std::int64_t skip = static_cast<std::int64_t>(
        std::min<std::uint64_t>(offset.value_or(0), static_cast<std::uint64_t>(kRelatedMaxOffset) + 1));
    return run_history_command(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [reference = std::move(reference), query = std::move(query), reason = std::move(reason),
         skip](Storage& storage) -> Result<json::Value, std::string> {
          auto related = query_related_records(storage, reference, query, reason, skip);
          if (!related) return err(related.error().display());
          return json::encode(*related);
        });
  });

  registry.bind("get_content_preferences", [](CallContext& ctx) -> CommandResult {
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [](Storage& storage) -> Result<json::Value, std::string> {
                                 auto prefs = read_content_preferences(storage);
                                 if (!prefs) return err(prefs.error().display());
                                 return json::encode(*prefs);
                               });
  });

  registry.bind("save_content_preferences", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto order, ctx.opt_arg<std::vector<std::string>>("workspaceOrder"));
    TOVA_TRY(auto browse_mode, ctx.opt_arg<std::string>("browseMode"));
    return run_history_command(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [order = std::move(order), browse_mode = std::move(browse_mode)](Storage& storage)
            -> Result<json::Value, std::string> {
          auto prefs = save_content_preferences(storage, order, browse_mode);
          if (!prefs) return err(prefs.error().display());
          return json::encode(*prefs);
        });
  });
}

}  // namespace tova
