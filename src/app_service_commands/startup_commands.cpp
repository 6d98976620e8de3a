// Start at login for the settings page: the status read from the shell's autostart facility (the
// same one the tray and the autostart plug-in switch), and the Windows-only mode switch, which this
// platform refuses without touching anything.
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_service_commands/commands.h"
#include "commands/blocking_task.h"
#include "commands/command_registry.h"
#include "core/json_record.h"
#include "platform/shell_plugins.h"

namespace tova::app_service_commands {

namespace {

constexpr std::string_view kStatusTaskFailed = "读取登录自启动状态失败：";
constexpr std::string_view kModeTaskFailed = "设置登录自启动失败：";
constexpr std::string_view kWindowsOnly = "此接口仅用于 Windows 登录自启动";
// The description of blocking work that never ran: the pool was shutting down.
constexpr std::string_view kTaskCancelled = "the task was cancelled before it ran";

struct StartupStatus {
  bool enabled = false;
  bool administrator = false;
};

const json::Record<StartupStatus>& describe(json::Tag<StartupStatus>) {
  static const auto& r = json::describe_record<StartupStatus>("StartupStatus", [](auto& r) {
    r.field("enabled", &StartupStatus::enabled).required();
    r.field("administrator", &StartupStatus::administrator).required();
  });
  return r;
}

// `work` on the blocking pool; when it throws, or is dropped unrun, the answer is `prefix` and the
// description of that end.
CommandResult run_startup_task(CallContext& ctx, std::string_view prefix, std::function<CommandResult()> work) {
  std::string failed(prefix);
  return run_blocking_or_fail(
      ctx,
      [failed, work = std::move(work)]() -> CommandResult {
        try {
          return work();
        } catch (...) {
          return err(CommandError(task_failure_text(failed, std::current_exception())));
        }
      },
      failed + std::string(kTaskCancelled));
}

}  // namespace

void register_startup_commands(CommandRegistry& registry) {
  registry.bind("get_startup_status", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::shared_ptr<Autostart> autostart, ctx.state<Autostart>("app"));
    return run_startup_task(ctx, kStatusTaskFailed, [autostart]() -> CommandResult {
      auto enabled = autostart->is_enabled();
      if (!enabled) return err(CommandError(std::move(enabled).error()));
      return json::encode(StartupStatus{*enabled, false});
    });
  });
  registry.bind("set_startup_mode", [](CallContext& ctx) -> CommandResult {
    // Decoded so that a malformed call is refused as such; the values change nothing here.
    TOVA_TRY(bool enabled, ctx.arg<bool>("enabled"));
    TOVA_TRY(bool administrator, ctx.arg<bool>("administrator"));
    (void)enabled;
    (void)administrator;
    return run_startup_task(ctx, kModeTaskFailed,
                            []() -> CommandResult { return err(CommandError(std::string(kWindowsOnly))); });
  });
}

}  // namespace tova::app_service_commands
