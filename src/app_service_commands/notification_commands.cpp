// The system notification commands. Each waits on the desktop's notification service (or starts a
// program), so each replies from the blocking pool; the service's own waits are bounded there.
#include "app_service_commands/notification_commands.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "app_service_commands/commands.h"
#include "commands/blocking_task.h"
#include "commands/command_registry.h"
#include "core/program_path.h"
#include "platform/shell_plugins.h"

namespace tova {

// Maps the permission to the strings used in JSON and back; the table is a function-local static,
// so it is built once, on the first call.
const json::Enum<NotificationPermissionState>& describe(json::Tag<NotificationPermissionState>) {
  using E = NotificationPermissionState;
  static const auto& e =
      json::describe_enum<E>({{"not_determined", E::NotDetermined}, {"denied", E::Denied}, {"granted", E::Granted}});
  return e;
}

}  // namespace tova

namespace tova::app_service_commands {

const json::Record<NotificationPermission>& describe(json::Tag<NotificationPermission>) {
  using T = NotificationPermission;
  static const auto& r = json::describe_record<T>("NotificationPermission", [](auto& r) {
    r.field("permission", &T::permission).required();
    r.field("alertsEnabled", &T::alerts_enabled).required();
  });
  return r;
}

namespace notification_commands_detail {

// Copies the two fields a reply carries out of the service's settings, so the get and request
// commands answer in the same shape.
NotificationPermission permission_of(const NotificationSettings& settings) {
  return NotificationPermission{settings.permission, settings.alerts_enabled};
}

// Held by request_notification_permission from start to end, so that overlapping requests ask the
// service one after the other and all answer what it said last.
std::mutex& permission_request_lock() {
  // Built on first use and shared by the whole process. It is not recursive: a holder that asks
  // for it again would deadlock.
  static std::mutex lock;
  return lock;
}

}  // namespace notification_commands_detail

// A failed read or post comes back as an error; false is a successful answer for "denied" and
// "not_determined". alerts_enabled is not consulted, so a granted permission with alerts off still
// posts.
Result<bool> send_system_notification_work(NotificationCenter& center, const std::string& title,
                                           const std::string& body) {
  TOVA_TRY(const NotificationSettings settings, center.read_settings());
  // Without the permission nothing is posted and nobody is asked.
  if (settings.permission != NotificationPermissionState::Granted) return false;
  TOVA_CHECK(center.post(title, body));
  return true;
}

Result<NotificationPermission> get_notification_permission_work(NotificationCenter& center) {
  TOVA_TRY(const NotificationSettings settings, center.read_settings());
  return notification_commands_detail::permission_of(settings);
}

// A first read of "granted" or "denied" is answered as it stands. "not_determined" leads to a
// second read, whose value is returned even if it is "not_determined" again.
Result<NotificationPermission> request_notification_permission_work(NotificationCenter& center) {
  // Taken before the first read, so both reads of one request finish before the next request
  // starts. The plain get command does not take it and never waits here.
  std::lock_guard lock(notification_commands_detail::permission_request_lock());
  TOVA_TRY(const NotificationSettings settings, center.read_settings());
  if (settings.permission != NotificationPermissionState::NotDetermined)
    return notification_commands_detail::permission_of(settings);
  // The desktop has no prompt to show: what the service says now is the answer.
  TOVA_TRY(const NotificationSettings again, center.read_settings());
  return notification_commands_detail::permission_of(again);
}

// The order is the priority: with both gnome-control-center and systemsettings on PATH, the first
// is started. An entry without arguments, like the last, is launched by its path alone.
const std::vector<NotificationSettingsProgram>& notification_settings_programs() {
  static const std::vector<NotificationSettingsProgram> programs = {
      {"gnome-control-center", {"notifications"}},
      {"systemsettings", {"kcm_notifications"}},
      {"xfce4-notifyd-config", {}},
  };
  return programs;
}

// Only the first program found gets a try. If it is found but fails to launch, the loop ends with
// the error instead of going on to the next candidate.
Status<> open_notification_settings_work(ProcessLauncher& launcher, std::string_view path_list) {
  for (const auto& candidate : notification_settings_programs()) {
    auto found = find_program_on_path(candidate.program, path_list);
    if (!found) continue;
    if (!launcher.launch(*found, candidate.args)) return err(std::string(kOpenNotificationSettingsFailed));
    return ok_status();
  }
  // An empty list, or one holding none of the programs, ends here with the same text as a failed
  // launch, so callers cannot tell the two apart.
  return err(std::string(kOpenNotificationSettingsFailed));
}

namespace notification_commands_detail {

CommandResult reply_of(Result<NotificationPermission> permission) {
  if (!permission) return err(CommandError(std::move(permission).error()));
  return Reply(json::encode(*permission));
}

// Both arguments are decoded before any work is queued, so a malformed call is refused without
// occupying a worker.
CommandResult send_command(CallContext& ctx) {
  TOVA_TRY(std::string title, ctx.arg<std::string>("title"));
  TOVA_TRY(std::string body, ctx.arg<std::string>("body"));
  // The closure owns the strings, because this function's locals do not last until a worker has
  // run it.
  return ctx.run_blocking([title = std::move(title), body = std::move(body)]() -> CommandResult {
    auto sent = send_system_notification_work(*notification_center(), title, body);
    if (!sent) return err(CommandError(std::move(sent).error()));
    // False travels as a normal reply; only a failed read or post becomes a command error.
    return Reply(json::Value(*sent));
  });
}

CommandResult get_permission_command(CallContext& ctx) {
  return ctx.run_blocking([]() -> CommandResult { return reply_of(get_notification_permission_work(*notification_center())); });
}

CommandResult request_permission_command(CallContext& ctx) {
  return ctx.run_blocking(
      []() -> CommandResult { return reply_of(request_notification_permission_work(*notification_center())); });
}

CommandResult open_settings_command(CallContext& ctx) {
  return run_blocking_or_fail(
      ctx,
      []() -> CommandResult {
        // getenv gives null when PATH is unset, and a string_view must not be built from null. The
        // empty string stands in, finds no program and yields the usual failure.
        const char* path = std::getenv("PATH");
        auto opened = open_notification_settings_work(*system_launcher(), path ? path : "");
        if (!opened) return err(CommandError(std::move(opened).error()));
        // There is no result to report, so success is a JSON null.
        return Reply(json::Value(nullptr));
      },
      std::string(kNotificationSettingsTaskFailed));
}

}  // namespace notification_commands_detail

void register_notification_commands(CommandRegistry& registry) {
  using namespace notification_commands_detail;
  registry.bind("send_system_notification", send_command);
  registry.bind("get_notification_permission", get_permission_command);
  registry.bind("request_notification_permission", request_permission_command);
  registry.bind("open_notification_settings", open_settings_command);
}

}  // namespace tova::app_service_commands
