// The notification commands' bodies over a notification center, each run on a blocking worker by
// its command (testable without the dispatcher), and their reply record.
//
//   send_system_notification {title, body} → true once handed to the service, false (nothing
//                                             posted) unless the permission is "granted"
//   get_notification_permission             → NotificationPermission
//   request_notification_permission         → NotificationPermission, read again under one
//                                             process-wide lock (the desktop asks nobody)
//   open_notification_settings              → null: the desktop's notification settings started,
//                                             not waited for
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "platform/notification_center.h"

namespace tova {
class ProcessLauncher;
const json::Enum<NotificationPermissionState>& describe(json::Tag<NotificationPermissionState>);
}  // namespace tova

namespace tova::app_service_commands {

struct NotificationPermission {
  NotificationPermissionState permission = NotificationPermissionState::NotDetermined;
  bool alerts_enabled = false;
};
const json::Record<NotificationPermission>& describe(json::Tag<NotificationPermission>);

inline constexpr std::string_view kOpenNotificationSettingsFailed = "Unable to open notification settings";
inline constexpr std::string_view kNotificationSettingsTaskFailed = "Notification settings task failed";

Result<bool> send_system_notification_work(NotificationCenter& center, const std::string& title,
                                           const std::string& body);
Result<NotificationPermission> get_notification_permission_work(NotificationCenter& center);
Result<NotificationPermission> request_notification_permission_work(NotificationCenter& center);

// The desktops' notification settings programs, in the order they are looked for on PATH.
struct NotificationSettingsProgram {
  std::string_view program;
  std::vector<std::string> args;
};
const std::vector<NotificationSettingsProgram>& notification_settings_programs();
// Starts the first of them found on `path_list` (PATH's form; empty and relative entries are
// passed over) through `launcher`; kOpenNotificationSettingsFailed when none is found or it
// cannot be started.
Status<> open_notification_settings_work(ProcessLauncher& launcher, std::string_view path_list);

}  // namespace tova::app_service_commands
