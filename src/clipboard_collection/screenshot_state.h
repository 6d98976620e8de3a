// The screenshot road's managed state: the clipboard intent of a capture, the cancel generation
// and the system screenshot tool's process (clipboard_collection/system_screenshot.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>
#include <unistd.h>

namespace tova {

struct ScreenshotClipboardIntent {
  std::mutex mutex;
  std::optional<std::string> intent;
};

struct ScreenshotCancelGen {
  std::atomic<std::uint64_t> generation{0};
};

// The system screenshot tool started for a capture: its process, the exit status once collected,
// and the standard-stream pipes the launcher kept (each -1 when none). Move-only; releasing it
// closes the pipes, never the process.
struct ScreenshotChild {
  pid_t pid = -1;
  bool collected = false;  // the exit status was collected (the process is reaped)
  int status = 0;          // waitpid's status, meaningful when collected
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;

  ScreenshotChild() = default;
  explicit ScreenshotChild(pid_t id) : pid(id) {}
  ScreenshotChild(ScreenshotChild&& o) noexcept { *this = std::move(o); }
  ScreenshotChild& operator=(ScreenshotChild&& o) noexcept {
    if (this != &o) {
      close_pipes();
      pid = std::exchange(o.pid, -1);
      collected = o.collected;
      status = o.status;
      stdin_fd = std::exchange(o.stdin_fd, -1);
      stdout_fd = std::exchange(o.stdout_fd, -1);
      stderr_fd = std::exchange(o.stderr_fd, -1);
    }
    return *this;
  }
  ScreenshotChild(const ScreenshotChild&) = delete;
  ScreenshotChild& operator=(const ScreenshotChild&) = delete;
  ~ScreenshotChild() { close_pipes(); }

  void close_pipes() {
    for (int* fd : {&stdin_fd, &stdout_fd, &stderr_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};

// The screenshot tool registered under the capture session key of the capture that launched it.
struct ScreenshotProcess {
  std::string capture_key;
  ScreenshotChild child;
};

// The screenshot tool running for the current capture, if any. The mutex is held only for short
// checks and registrations, never across a sleep or a clipboard read.
struct ScreenshotPlatformState {
  std::mutex mutex;
  std::optional<ScreenshotProcess> process;  // guarded by mutex
  // Tools whose output is still being read and put on the clipboard, by process id, with their
  // capture key (guarded by mutex). The tool writes its picture to its output and exits, and the
  // picture reaches the clipboard only after that: until then the tool does not count as gone.
  std::map<int, std::string> deliveries;
  // The clipboard's change count just before the tool of this capture key was launched (guarded
  // by mutex). A fast tool's picture can reach the clipboard before the wait starts; the wait
  // counts changes from here so that picture is still a change.
  std::optional<std::pair<std::string, std::int64_t>> launch_count;
};

}  // namespace tova
