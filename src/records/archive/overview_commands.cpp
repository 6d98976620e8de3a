// get_storage_stats, list_archive_months and get_history_scope_summary in the history command
// frame.
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "records/archive/commands.h"
#include "records/archive/overview.h"
#include "records/archive/storage_stats.h"
#include "records/history/frame.h"

namespace tova {

namespace {

constexpr std::int64_t kMsPerDay = 86400000;

template <typename T>
Result<json::Value, std::string> reply(Result<T, StorageError> r) {
  if (!r) return err(r.error().display());
  return json::encode(*r);
}

CommandResult get_storage_stats_command(CallContext& ctx) {
  TOVA_TRY(auto granularity, ctx.arg<std::string>("granularity"));
  TOVA_TRY(const std::uint32_t range_days, ctx.arg<std::uint32_t>("rangeDays"));
  TOVA_TRY(const std::int32_t offset, ctx.arg<std::int32_t>("timezoneOffsetMinutes"));
  return run_history_command_with_state(
      ctx, AppDiagnosticOperation::StorageMaintenance,
      [granularity = std::move(granularity), range_days, offset](const StorageState& state)
          -> Result<json::Value, std::string> {
        // Both checks come before the storage guard, the granularity first.
        auto pattern = storage_stats_pattern(granularity);
        if (!pattern) return err(pattern.error());
        if (offset < -kStatsMaxOffsetMinutes || offset > kStatsMaxOffsetMinutes)
          return err(std::string("timezoneOffsetMinutes 超出有效范围"));
        // An instant, not the start of a local day: the first bucket is usually partial.
        std::optional<std::int64_t> lower_bound;
        if (range_days != 0) lower_bound = clock().now_ms() - static_cast<std::int64_t>(range_days) * kMsPerDay;
        return with_storage_read_guard(state, [&](Storage& storage) {
          return reply(query_storage_stats(storage, *pattern, lower_bound, offset));
        });
      });
}

}  // namespace

void register_archive_overview_commands(CommandRegistry& registry) {
  registry.bind("get_storage_stats", &get_storage_stats_command);
  registry.bind("list_archive_months", [](CallContext& ctx) -> CommandResult {
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [](Storage& storage) { return reply(list_archive_months(storage)); });
  });
  registry.bind("get_history_scope_summary", [](CallContext& ctx) -> CommandResult {
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [](Storage& storage) { return reply(get_history_scope_summary(storage)); });
  });
}

}  // namespace tova
