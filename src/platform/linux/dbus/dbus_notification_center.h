// The notification center on the session bus: org.freedesktop.Notifications through GDBus.
//
// The bus is DBUS_SESSION_BUS_ADDRESS, else the socket $XDG_RUNTIME_DIR/bus; it is never started
// (no autolaunch), and each use connects anew and closes again. The service counts as there when
// its name has an owner or can be activated. Every step waits at most kNotificationCallLimit.
#pragma once

#include <string_view>

#include "platform/notification_center.h"

namespace tova {

inline constexpr std::string_view kNotificationsBusName = "org.freedesktop.Notifications";
inline constexpr std::string_view kNotificationsObjectPath = "/org/freedesktop/Notifications";
// What Notify is given: the application's name, and its desktop entry as the "desktop-entry" hint.
inline constexpr std::string_view kNotificationAppName = "Tovaline";
inline constexpr std::string_view kNotificationDesktopEntry = "com.pelkaro.desktop";

// D-Bus strings are UTF-8 without NUL: the text a post with another title or body fails with.
inline constexpr std::string_view kNotificationTextRefused =
    "notification title and body must be UTF-8 text without NUL characters";

// make_dbus_notification_center() (platform/notification_center.h) makes the center.

}  // namespace tova
