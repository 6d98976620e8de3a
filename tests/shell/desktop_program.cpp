/*
 * Launches a helper process through launch_server with its output going to a log file, holds its
 * pid and the log descriptor, and terminates and reaps it on destruction. A failed launch leaves
 * the pid at -1 and fills the error text, which the start helper checks before it polls the
 * display for the two X selections.
 */
#include "shell/desktop_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "core/fs_util.h"
#include "platform/process_launch.h"
#include "support/x_windows.h"

namespace tova::testing {

DesktopProgram::DesktopProgram(const std::string& program, std::vector<std::string> args,
                               const std::filesystem::path& home, const std::string& display,
                               const std::filesystem::path& log,
                               std::vector<std::pair<std::string, std::string>> extra) {
  ServerLaunch launch;
  launch.program = program;
  launch.args = std::move(args);
  launch.environment = {{"DISPLAY", display},
                        {"HOME", home.string()},
                        {"XDG_CONFIG_HOME", (home / ".config").string()},
                        {"XDG_CACHE_HOME", (home / ".cache").string()}};
  // Appended after the four fixed entries, so an extra with one of their names adds a second entry
  // and replaces nothing.
  for (auto& variable : extra) launch.environment.push_back(std::move(variable));
  log_ = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  launch.output_fd = log_;
  auto pid = launch_server(launch);
  if (pid) pid_ = *pid;
  else error_ = program + ": " + os_error_text(pid.error());
}

DesktopProgram::~DesktopProgram() {
  // After a failed launch pid_ is still -1, and kill(-1) would signal every process the user may
  // signal. The wait blocks until the child has ended, so no zombie remains.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (log_ >= 0) ::close(log_);
}

std::string start_window_manager_and_tray(const std::string& display, const std::filesystem::path& folder,
                                          std::unique_ptr<DesktopProgram>& wm, std::unique_ptr<DesktopProgram>& tray) {
  using namespace std::chrono_literals;
  std::filesystem::create_directories(folder);
  wm = std::make_unique<DesktopProgram>("openbox", std::vector<std::string>{}, folder, display, folder / "openbox.log");
  tray = std::make_unique<DesktopProgram>("trayer", std::vector<std::string>{"--edge", "bottom"}, folder, display,
                                          folder / "trayer.log");
  if (!wm->error().empty() || !tray->error().empty()) return wm->error() + tray->error();
  // A launched process is not yet a ready one, so ownership of the selections decides: up to 400
  // rounds of 25 ms, about ten seconds plus query time.
  for (int i = 0; i < 400 && !(x_selection_owned(display, "WM_S0") && x_selection_owned(display, "_NET_SYSTEM_TRAY_S0"));
       ++i)
    std::this_thread::sleep_for(25ms);
  if (!x_selection_owned(display, "WM_S0") || !x_selection_owned(display, "_NET_SYSTEM_TRAY_S0"))
    return "the window manager or the tray host did not start";
  return "";
}

}  // namespace tova::testing
