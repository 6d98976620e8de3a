// A program of the desktop around the application under Xvfb (a window manager, a tray host),
// started on the display with its own home and ended with the object.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tova::testing {

class DesktopProgram {
 public:
  // Starts `program` (looked up on PATH) on `display` with HOME and its XDG config and cache folders
  // under `home`, and `extra` in its environment besides; its output appended to `log`.
  DesktopProgram(const std::string& program, std::vector<std::string> args, const std::filesystem::path& home,
                 const std::string& display, const std::filesystem::path& log,
                 std::vector<std::pair<std::string, std::string>> extra = {});
  ~DesktopProgram();
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;
  // Why the program did not start; empty when it did.
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int log_ = -1;
  std::string error_;
};

// Starts openbox and trayer (at the bottom edge) on `display` with their homes under `folder`, and
// waits until both own their selections. "" or what went wrong.
std::string start_window_manager_and_tray(const std::string& display, const std::filesystem::path& folder,
                                          std::unique_ptr<DesktopProgram>& wm, std::unique_ptr<DesktopProgram>& tray);

}  // namespace tova::testing
