// The shell's run flags that the shortcut status reads: whether the main window is ready and
// whether a shortcut repair is running.
#pragma once

#include <atomic>

namespace tova {

// Main-window-ready flag and shortcut-repair flag.
struct RuntimeFlags {
  std::atomic<bool> main_window_ready{false};
  std::atomic<bool> shortcut_repair{false};
  // Set at shut-down: a repair's pauses end and no further attempt is made.
  std::atomic<bool> shortcut_repair_stopped{false};
};

}  // namespace tova
