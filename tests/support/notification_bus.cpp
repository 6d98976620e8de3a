/*
 * Runs a throwaway D-Bus session bus in a folder and puts a chosen owner of the notification name
 * on it. The constructor writes the bus configuration, spawns dbus-daemon and waits for its
 * printed address; a failure leaves `daemon_` at -1 and the reason in `error_`. The start
 * functions then spawn a Python process against that address, remember its pid in `servers_` and
 * poll the bus until the name is owned. Once the mock is up, `make_notify_fail` alters its
 * behaviour and `logged_calls` reads back what it recorded. The destructor ends the servers first
 * and the daemon last.
 */
#include "support/notification_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/scratch.h"

extern char** environ;

namespace tova::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
// Applies separately to the wait for the daemon's address and to each wait for the name's owner,
// so a start can take up to two such spans.
constexpr auto kStartLimit = std::chrono::seconds(15);

// Owns the name and then sleeps: messages for it queue up unread and are never answered.
constexpr const char* kSilentOwner =
    "import dbus, sys, time\n"
    "bus = dbus.bus.BusConnection(sys.argv[1])\n"
    "bus.request_name('org.freedesktop.Notifications', dbus.bus.NAME_FLAG_DO_NOT_QUEUE)\n"
    "time.sleep(3600)\n";

// Asks with SIGTERM, then polls for about two seconds (100 times 20 ms) before using SIGKILL. The
// `waitpid` calls also reap the child, so no zombie remains. A pid of 0 or below must return
// early, because `kill` would take it as a process group or as every process it may signal.
void end_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

PrivateNotificationBus::PrivateNotificationBus(fs::path folder) : folder_(std::move(folder)), socket_(folder_ / "bus") {
  fs::create_directories(folder_ / "services");
  const fs::path config = folder_ / "bus.conf";
  {
    // The inner scope closes the stream, so the whole configuration is on disk before the daemon
    // is spawned to read it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n"
        << "  <listen>unix:path=" << socket_.string() << "</listen>\n"
        << "  <servicedir>" << (folder_ / "services").string() << "</servicedir>\n"
        << "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
  }
  int out[2];
  // Close-on-exec keeps both pipe ends out of spawned programs; only the copy that `spawn` makes
  // as descriptor 1 survives there. Together with closing `out[1]` here, this lets the read below
  // see end of file if the daemon exits early.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  daemon_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}, out[1],
                  "daemon.err");
  ::close(out[1]);
  if (daemon_ <= 0) {
    ::close(out[0]);
    error_ = "cannot start dbus-daemon";
    return;
  }
  // The daemon prints its address once it listens.
  std::string printed;
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{out[0], POLLIN, 0};
    // The 100 ms timeout brings control back to the deadline check even when the daemon stays
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    printed.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (printed.find('\n') == std::string::npos) {
    error_ = "dbus-daemon printed no address";
    end_process(daemon_);
    daemon_ = -1;
  }
}

PrivateNotificationBus::~PrivateNotificationBus() {
  for (pid_t pid : servers_) end_process(pid);
  end_process(daemon_);
}

std::string PrivateNotificationBus::address() const { return "unix:path=" + socket_.string(); }

pid_t PrivateNotificationBus::spawn(const std::vector<std::string>& argv, int stdout_fd, const std::string& err_name) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    // Inherited bus variables are dropped so that the child sees just the private address added
    // below.
    if (std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) == 0 || std::strncmp(*e, "DBUS_STARTER_", 13) == 0) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("DBUS_SESSION_BUS_ADDRESS=" + address());
  std::vector<char*> envp;
  // Pointers are taken only after `env_text` is complete, since a later `push_back` could move the
  // strings and leave them dangling.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // With a negative `stdout_fd` the child keeps the standard output of the test process.
  if (stdout_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  // Each program's complaints go to a file of the folder, read when a test fails.
  const std::string err_path = (folder_ / err_name).string();
  ::posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool PrivateNotificationBus::wait_for_owner() {
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < end) {
    // The question goes to the bus daemon itself, not to the owner of the name, so it is answered
    // for the silent owner too.
    auto asked = run_process("/usr/bin/dbus-send",
                             {"--bus=" + address(), "--print-reply=literal", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.Notifications"},
                             {});
    if (asked.exit_code == 0 && asked.out.find("true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "nothing took org.freedesktop.Notifications: " + read_file(folder_ / "mock.err") +
           read_file(folder_ / "silent.err");
  return false;
}

bool PrivateNotificationBus::start_mock_server(std::optional<std::string> capabilities) {
  std::vector<std::string> argv{kPython, "-m", "dbusmock", "--template", "notification_daemon", "-l",
                                mock_log().string()};
  if (capabilities) {
    argv.push_back("-p");
    argv.push_back("{\"capabilities\": \"" + *capabilities + "\"}");
  }
  const pid_t pid = spawn(argv, -1, "mock.err");
  if (pid <= 0) {
    error_ = "cannot start python3-dbusmock";
    return false;
  }
  // Recorded before the wait, so the destructor ends the process even if it never takes the name.
  servers_.push_back(pid);
  return wait_for_owner();
}

bool PrivateNotificationBus::start_silent_owner() {
  const pid_t pid = spawn({kPython, "-c", kSilentOwner, address()}, -1, "silent.err");
  if (pid <= 0) {
    error_ = "cannot start the silent owner";
    return false;
  }
  servers_.push_back(pid);
  return wait_for_owner();
}

// Sends the mock a replacement `Notify` whose Python body just raises the error. Both arguments
// are pasted between single quotes in that code, so they must not contain a quote or a backslash.
// The mock has to be running already.
bool PrivateNotificationBus::make_notify_fail(const std::string& name, const std::string& message) {
  const std::string code = "raise dbus.exceptions.DBusException('" + message + "', name='" + name + "')";
  auto added = run_process("/usr/bin/dbus-send",
                           {"--bus=" + address(), "--print-reply", "--dest=org.freedesktop.Notifications",
                            "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock.AddMethod", "string:",
                            "string:Notify", "string:susssasa{sv}i", "string:u", "string:" + code},
                           {});
  if (added.exit_code != 0) error_ = "AddMethod failed: " + added.err;
  return added.exit_code == 0;
}

void PrivateNotificationBus::write_unstartable_service(const fs::path& folder) {
  fs::create_directories(folder / "services");
  std::ofstream out(folder / "services" / "org.freedesktop.Notifications.service");
  out << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n";
}

std::vector<std::string> PrivateNotificationBus::logged_calls() const {
  std::vector<std::string> calls;
  std::ifstream in(mock_log());
  for (std::string line; std::getline(in, line);) {
    // Cuts through the first space: `12.5 Notify "x"` becomes `Notify "x"`. A line without a space
    // is kept whole, and a log that cannot be opened gives an empty list.
    const auto space = line.find(' ');
    calls.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return calls;
}

}  // namespace tova::testing
