// Starting the program again while it runs brings the running instance's main window back: the
// desktop run listens beside its lock file, and a second desktop launch that finds the lock taken
// asks it to reopen before it falls back to the "already running" alert. The command-line runs
// (`invoke`, `bridge`) are no launches and never ask.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace tova {

class InstanceChannel;
class InstanceListener;
class WindowHost;
struct ShellMenuServices;

// How long a second launch waits for the running instance's answer.
inline constexpr std::chrono::milliseconds kReopenAnswerLimit{2000};

// Where the running instance listens. In $XDG_RUNTIME_DIR/com.pelkaro.desktop/ (when absolute)
// the name carries a digest of the lock file's path, so that instances with separate lock folders
// (another XDG_DATA_HOME) never meet on one socket; without that variable it is "runtime.sock" in
// the lock folder itself. None without a lock folder.
std::optional<std::filesystem::path> instance_endpoint();

// The desktop run's side: from construction until stop() (or destruction), a second launch of the
// same user makes `restore_main_window_if_ready` run on the windows' main thread, and is answered
// once it has. A failure to listen goes to standard error; the run goes on without it.
class SecondLaunchListener {
 public:
  SecondLaunchListener(std::shared_ptr<ShellMenuServices> menus, WindowHost& windows,
                       InstanceChannel& channel);
  ~SecondLaunchListener();
  SecondLaunchListener(const SecondLaunchListener&) = delete;
  SecondLaunchListener& operator=(const SecondLaunchListener&) = delete;
  void stop();

 private:
  std::unique_ptr<InstanceListener> listener_;
};

// The second launch's side: true when the running instance answered within kReopenAnswerLimit.
// A refusal (the socket or its process of another user) is explained on standard error.
bool ask_running_instance_to_reopen(InstanceChannel& channel);

}  // namespace tova
