// A private session bus for the notification tests and benchmark: a dbus-daemon of its own
// configuration in a scratch folder (its socket at <folder>/bus, its activatable services in
// <folder>/services, nothing of the machine's), and on it python3-dbusmock's notification_daemon
// template, or a program that owns the name and never answers. Everything started here is ended
// by its pid when the object goes; no test ever reaches the user's own bus.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tova::testing {

class PrivateNotificationBus {
 public:
  // Starts the daemon; error() tells why when it did not start.
  explicit PrivateNotificationBus(std::filesystem::path folder);
  ~PrivateNotificationBus();
  PrivateNotificationBus(const PrivateNotificationBus&) = delete;
  PrivateNotificationBus& operator=(const PrivateNotificationBus&) = delete;

  bool started() const { return daemon_ > 0; }
  const std::string& error() const { return error_; }
  // "unix:path=<folder>/bus".
  std::string address() const;
  const std::filesystem::path& socket() const { return socket_; }

  // The mock server, logging each call to mock_log(); `capabilities` (space-separated) replaces the
  // template's list. Returns once it owns org.freedesktop.Notifications; false (and error()) if not.
  bool start_mock_server(std::optional<std::string> capabilities = std::nullopt);
  // A program that owns org.freedesktop.Notifications and never reads a message.
  bool start_silent_owner();
  // Makes the mock's Notify fail with the D-Bus error `name` and the message `message`.
  bool make_notify_fail(const std::string& name, const std::string& message);
  // An activatable service file for org.freedesktop.Notifications whose program cannot start;
  // written before the daemon starts, so give it to the constructor's folder first.
  static void write_unstartable_service(const std::filesystem::path& folder);

  std::filesystem::path mock_log() const { return folder_ / "mock.log"; }
  // The mock's logged calls in order, each without its time stamp: `Notify "Tovaline" 0 …`.
  std::vector<std::string> logged_calls() const;

 private:
  bool wait_for_owner();
  pid_t spawn(const std::vector<std::string>& argv, int stdout_fd, const std::string& err_name);

  std::filesystem::path folder_;
  std::filesystem::path socket_;
  std::string error_;
  pid_t daemon_ = -1;
  std::vector<pid_t> servers_;
};

}  // namespace tova::testing
