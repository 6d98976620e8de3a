// The desktop's notification service as the notification commands use it: whether the service can
// be had, the user's notification settings, what the service can show, and posting one
// notification. Every wait on the service is bounded by kNotificationCallLimit. The Linux center is
// org.freedesktop.Notifications on the session bus (linux/dbus/); the in-memory twin serves tests.
//
// The failure texts name macOS: the front end shows them as they are on every platform and words
// its own screens around them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tova {

inline constexpr std::string_view kNotificationBundleText = "No desktop notification service is running on the session bus";
inline constexpr std::string_view kNotificationNoResponseText = "The desktop notification service did not respond";
inline constexpr std::string_view kNotificationCancelledText = "The desktop notification call was cancelled";

// The longest wait on the service for one step (finding it, reading the settings, posting).
inline constexpr std::chrono::seconds kNotificationCallLimit{10};

// The capability of a service that reads a notification's body as markup.
inline constexpr std::string_view kBodyMarkupCapability = "body-markup";

enum class NotificationPermissionState { NotDetermined, Denied, Granted };

struct NotificationSettings {
  NotificationPermissionState permission = NotificationPermissionState::NotDetermined;
  bool alerts_enabled = false;
  bool operator==(const NotificationSettings&) const = default;
};

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // Whether the service can be had now: nothing, or kNotificationBundleText. Looked up anew on
  // every call, never kept.
  virtual Status<> check_available() = 0;
  // The user's settings: the bundle text when the service cannot be had, kNotificationNoResponseText
  // when it did not answer in time, kNotificationCancelledText when the answer never came otherwise.
  virtual Result<NotificationSettings> read_settings() = 0;
  // What the service can show (e.g. "body", "body-markup"), with the same failure texts.
  virtual Result<std::vector<std::string>> capabilities() = 0;
  // Hands one notification to the service; its body is escaped when the service reads markup
  // (notification_body_as_sent). The bundle, no-response and cancelled texts, or the service's own
  // description of why it refused.
  virtual Status<> post(const std::string& title, const std::string& body) = 0;
};

// The body as a service with `capabilities` gets it: "&", "<" and ">" escaped as entities when it
// lists "body-markup", so that the text shows as written; unchanged otherwise.
std::string notification_body_as_sent(const std::vector<std::string>& capabilities, std::string_view body);

// The center the notification commands and the start-up check use: the one installed (by a test),
// else the session bus center, made on first use. Every run mode gets the same one.
std::shared_ptr<NotificationCenter> notification_center();
// Installs `center` in its place; null goes back to the session bus center.
void set_notification_center(std::shared_ptr<NotificationCenter> center);

// The center on the session bus (linux/dbus/dbus_notification_center.cpp).
std::shared_ptr<NotificationCenter> make_dbus_notification_center();

}  // namespace tova
