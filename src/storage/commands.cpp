/*
 * Exposes the data directory through three commands that read it, preview a new one and move to
 * it, and defines the JSON form of the preview and move results. Each handler first fetches its
 * arguments and the shared state, then passes copies to a job on the blocking pool, so the job
 * does not refer to the call context. Standard exceptions from the storage calls become error
 * results. Only the move is timed and has its failures recorded.
 */
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "commands/command_registry.h"
#include "core/json_record.h"
#include "storage/assets_fs.h"
#include "storage/commands.h"
#include "storage/maintenance.h"
#include "storage/relocation.h"

namespace tova {

namespace {

constexpr std::uint64_t kMaxDurationMs = 604'800'000;  // seven days

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  // A negative difference would turn into a huge number in the unsigned cast below. Long spans are
  // capped instead: eight days, 691,200,000 ms, comes back as 604,800,000.
  if (now < start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(ms), kMaxDurationMs);
}

}  // namespace

const json::Record<RelocationPreview>& describe(json::Tag<RelocationPreview>) {
  // Built on the first call and shared afterwards. The quoted names are the JSON keys callers see,
  // so they can differ from the member names.
  static const auto& r = json::describe_record<RelocationPreview>("RelocationPreview", [](auto& r) {
    r.field("path", &RelocationPreview::path);
    r.field("same", &RelocationPreview::same);
    r.field("containsAppData", &RelocationPreview::contains_app_data);
  });
  return r;
}

const json::Record<RelocationResult>& describe(json::Tag<RelocationResult>) {
  static const auto& r = json::describe_record<RelocationResult>("RelocationResult", [](auto& r) {
    r.field("current", &RelocationResult::current);
    r.field("previous", &RelocationResult::previous);
    r.field("previousTarget", &RelocationResult::previous_target);
  });
  return r;
}

void register_storage_commands(CommandRegistry& registry) {
  // The three work on the file system and the database: on the blocking pool.
  registry.bind("get_config_dir", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    return ctx.run_blocking([state]() -> CommandResult {
      try {
        auto dir = current_data_directory(*state);
        if (!dir) return err(std::move(dir).error());
        return json::Value(assets_fs::lossy_text(*dir));
      } catch (const std::exception& e) {
        return err(fmt::format("data directory read task failed: {}", e.what()));
      }
    });
  });

  registry.bind("preview_config_dir", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto path, ctx.arg<std::string>("path"));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    return ctx.run_blocking([state, path]() -> CommandResult {
      try {
        auto preview = preview_data_directory(*state, path);
        if (!preview) return err(std::move(preview).error());
        return json::encode(*preview);
      } catch (const std::exception& e) {
        return err(std::string(e.what()));
      }
    });
  });

  registry.bind("set_config_dir", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto path, ctx.arg<std::string>("path"));
    TOVA_TRY(auto details, ctx.opt_arg<bool>("includeDetails"));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    return ctx.run_blocking([state, path, details]() -> CommandResult {
      const auto start = std::chrono::steady_clock::now();
      // Placeholder that both paths below replace. A caught exception lands in the same variable
      // as an ordinary error, so both are recorded alike.
      Result<RelocationResult> moved = err(std::string());
      try {
        moved = relocate_data_directory(*state, path);
      } catch (const std::exception& e) {
        moved = err(fmt::format("数据目录搬迁任务失败：{}", e.what()));
      }
      if (!moved) {
        // Must come before the return, which moves the error out.
        record_storage_failure(AppDiagnosticOperation::StorageMove, moved.error(), elapsed_ms(start));
        return err(std::move(moved).error());
      }
      // Without includeDetails, or with it false, the reply is the bare current value; with true
      // it is the whole record.
      if (!details.value_or(false)) return json::Value(moved->current);
      return json::encode(*moved);
    });
  });
}

}  // namespace tova
