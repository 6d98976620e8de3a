// org.freedesktop.Notifications through GDBus. The bus address is settled here, not by GLib:
// g_bus_get would fall back to `dbus-launch --autolaunch` and start a bus of its own when there is
// none, so the connection is made by address, and an address asking for autolaunch is refused.
#include "platform/linux/dbus/dbus_notification_center.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/secret/secret_credential_store.h"

namespace tova {

namespace dbus_notification_detail {

constexpr int kCallLimitMs = static_cast<int>(std::chrono::milliseconds(kNotificationCallLimit).count());

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Closed (not waited for) and released when the use ends.
struct ConnectionClose {
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close(c, nullptr, nullptr, nullptr);
    g_object_unref(c);
  }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ConnectionClose>;

// Cancels the connection attempt once the call limit passes: connecting, authenticating and the
// bus's Hello take no time-out of their own.
class ConnectWatchdog {
 public:
  ConnectWatchdog() : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, kNotificationCallLimit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~ConnectWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  ConnectWatchdog(const ConnectWatchdog&) = delete;
  ConnectWatchdog& operator=(const ConnectWatchdog&) = delete;
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// How one method call ended when it brought no reply.
struct CallFailure {
  enum class Kind { TimedOut, ServiceError, Other } kind;
  std::string message;  // the service's own description, for ServiceError
};

Result<VariantPtr, CallFailure> call(GDBusConnection* connection, const char* destination, const char* path,
                                     const char* interface, const char* method, GVariant* parameters,
                                     const char* reply_type) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs,
                                                nullptr, &raw);
  if (reply) return VariantPtr(reply);
  ErrorPtr error(raw);
  if (!error) return err(CallFailure{CallFailure::Kind::Other, {}});
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return err(CallFailure{CallFailure::Kind::TimedOut, {}});
  if (g_dbus_error_is_remote_error(error.get())) {
    g_dbus_error_strip_remote_error(error.get());
    return err(CallFailure{CallFailure::Kind::ServiceError, error->message ? error->message : ""});
  }
  return err(CallFailure{CallFailure::Kind::Other, {}});
}

Result<VariantPtr, CallFailure> call_bus(GDBusConnection* connection, const char* method, GVariant* parameters,
                                         const char* reply_type) {
  return call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
              parameters, reply_type);
}

Result<VariantPtr, CallFailure> call_center(GDBusConnection* connection, const char* method, GVariant* parameters,
                                            const char* reply_type) {
  const std::string name(kNotificationsBusName);
  const std::string path(kNotificationsObjectPath);
  return call(connection, name.c_str(), path.c_str(), name.c_str(), method, parameters, reply_type);
}

// A settings read or a capabilities query that brought no answer: the service's silence, or an
// answer that never came.
std::string read_failure_text(const CallFailure& failure) {
  return std::string(failure.kind == CallFailure::Kind::TimedOut ? kNotificationNoResponseText
                                                                 : kNotificationCancelledText);
}

// A post that brought no answer: as a read, except that the service's refusal is its own text.
std::string post_failure_text(const CallFailure& failure) {
  if (failure.kind == CallFailure::Kind::ServiceError) return failure.message;
  return read_failure_text(failure);
}

bool name_is_owned(GDBusConnection* connection, const std::string& name) {
  auto owned = call_bus(connection, "NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)");
  if (!owned) return false;
  gboolean has_owner = FALSE;
  g_variant_get(owned->get(), "(b)", &has_owner);
  return has_owner;
}

bool name_is_activatable(GDBusConnection* connection, const std::string& name) {
  auto listed = call_bus(connection, "ListActivatableNames", nullptr, "(as)");
  if (!listed) return false;
  VariantPtr names(g_variant_get_child_value(listed->get(), 0));
  GVariantIter iter;
  g_variant_iter_init(&iter, names.get());
  const char* each = nullptr;
  while (g_variant_iter_next(&iter, "&s", &each))
    if (name == each) return true;
  return false;
}

// A connection to the session bus on which the service is there, or the bundle text.
Result<ConnectionPtr> connect_center() {
  auto address = pick_session_bus_address(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"));
  if (!address) return err(std::string(kNotificationBundleText));
  ConnectWatchdog watchdog;
  GError* raw = nullptr;
  GDBusConnection* made = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, watchdog.cancellable(), &raw);
  ErrorPtr error(raw);
  if (!made) return err(std::string(kNotificationBundleText));
  ConnectionPtr connection(made);
  const std::string name(kNotificationsBusName);
  if (!name_is_owned(connection.get(), name) && !name_is_activatable(connection.get(), name))
    return err(std::string(kNotificationBundleText));
  return connection;
}

Result<std::vector<std::string>, CallFailure> query_capabilities(GDBusConnection* connection) {
  auto reply = call_center(connection, "GetCapabilities", nullptr, "(as)");
  if (!reply) return err(std::move(reply).error());
  std::vector<std::string> out;
  VariantPtr list(g_variant_get_child_value(reply->get(), 0));
  GVariantIter iter;
  g_variant_iter_init(&iter, list.get());
  const char* each = nullptr;
  while (g_variant_iter_next(&iter, "&s", &each)) out.emplace_back(each);
  return out;
}

bool is_bus_text(const std::string& text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

class DbusNotificationCenter : public NotificationCenter {
 public:
  Status<> check_available() override {
    TOVA_TRY(auto connection, connect_center());
    return ok_status();
  }

  // The service has no per-application permission: one that answers lets every application post
  // and shows what it is sent.
  Result<NotificationSettings> read_settings() override {
    TOVA_TRY(auto connection, connect_center());
    auto info = call_center(connection.get(), "GetServerInformation", nullptr, "(ssss)");
    if (!info) return err(read_failure_text(info.error()));
    return NotificationSettings{NotificationPermissionState::Granted, true};
  }

  Result<std::vector<std::string>> capabilities() override {
    TOVA_TRY(auto connection, connect_center());
    auto listed = query_capabilities(connection.get());
    if (!listed) return err(read_failure_text(listed.error()));
    return std::move(listed).value();
  }

  Status<> post(const std::string& title, const std::string& body) override {
    TOVA_TRY(auto connection, connect_center());
    // Checked before the message is built: GVariant takes neither a NUL nor bytes outside UTF-8.
    if (!is_bus_text(title) || !is_bus_text(body)) return err(std::string(kNotificationTextRefused));
    auto listed = query_capabilities(connection.get());
    if (!listed) return err(post_failure_text(listed.error()));
    const std::string sent_body = notification_body_as_sent(*listed, body);
    const std::string app_name(kNotificationAppName);
    const std::string desktop_entry(kNotificationDesktopEntry);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry.c_str()));
    GVariant* no_actions = g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0);
    GVariant* parameters = g_variant_new("(susss@asa{sv}i)", app_name.c_str(), 0u, "", title.c_str(),
                                         sent_body.c_str(), no_actions, &hints, -1);
    auto posted = call_center(connection.get(), "Notify", parameters, "(u)");
    if (!posted) return err(post_failure_text(posted.error()));
    return ok_status();
  }
};

}  // namespace dbus_notification_detail

std::shared_ptr<NotificationCenter> make_dbus_notification_center() {
  return std::make_shared<dbus_notification_detail::DbusNotificationCenter>();
}

}  // namespace tova
