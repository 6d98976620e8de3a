#include "clipboard_collection/system_screenshot.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "capture_diagnostics/capture_diagnostics.h"
#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/screenshot_state.h"
#include "clipboard_collection/source_apps/capture_sources.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "commands/shell_utils.h"
#include "platform/process_launch.h"
#include "platform/window_host.h"

namespace tova {

namespace {

using diag::CaptureOutcome;
using diag::CaptureStage;

std::mutex g_screenshot_hooks_mutex;
std::function<bool()> g_main_window_showing;                             // guarded by g_screenshot_hooks_mutex
std::function<void(int, ScreenshotOutputFate)> g_output_observer;      // guarded by g_screenshot_hooks_mutex

void record(diag::CaptureDiagnostics* diagnostics, const std::string& key, CaptureStage stage,
            CaptureOutcome outcome) {
  diag::CaptureEvent event;
  event.capture_id = key;
  event.details.stage = stage;
  event.details.outcome = outcome;
  diag::record_backend_capture_event(diagnostics, std::move(event));
}

bool main_window_is_showing() {
  std::function<bool()> query;
  {
    std::lock_guard lock(g_screenshot_hooks_mutex);
    query = g_main_window_showing;
  }
  return query && query();
}

void tell_output_fate(int pid, ScreenshotOutputFate fate) {
  std::function<void(int, ScreenshotOutputFate)> observer;
  {
    std::lock_guard lock(g_screenshot_hooks_mutex);
    observer = g_output_observer;
  }
  if (observer) observer(pid, fate);
}

// The tool with its standard output into a new pipe; answers the process and the pipe's read end.
struct LaunchedTool {
  pid_t pid = -1;
  int output_fd = -1;
};
Result<LaunchedTool, int> launch_tool(const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(errno);
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return err(rc);
  }
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  auto spawned = spawn_program(path, {path, "--select", "--hidecursor", "--format=png"}, &actions);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);  // the tool holds the only write end now: its exit ends our reads
  if (!spawned) {
    ::close(fds[0]);
    return err(spawned.error());
  }
  return LaunchedTool{*spawned, fds[0]};
}

bool is_complete_png(const std::string& bytes) {
  static constexpr std::array<unsigned char, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  static constexpr std::array<unsigned char, 12> kEnd{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  if (bytes.size() < kSignature.size() + kEnd.size()) return false;
  for (std::size_t i = 0; i < kSignature.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) != kSignature[i]) return false;
  const std::size_t tail = bytes.size() - kEnd.size();
  for (std::size_t i = 0; i < kEnd.size(); ++i)
    if (static_cast<unsigned char>(bytes[tail + i]) != kEnd[i]) return false;
  return true;
}

// Offers the PNG on the clipboard through xclip, which reads it from its standard input and keeps
// serving it after its first process exits. The feeder is this function's own child: it is reaped
// here. A socket carries the bytes so that a feeder that dies early gives an error, not SIGPIPE.
bool feed_clipboard(const std::string& png) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return false;
  }
  ::posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
  // The serving process outlives the call; it must not hold the program's own output streams.
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string path(kClipboardFeederPath);
  auto spawned = spawn_program(path, {path, "-selection", "clipboard", "-t", "image/png"}, &actions);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(sv[1]);
  if (!spawned) {
    ::close(sv[0]);
    return false;
  }
  std::size_t sent = 0;
  while (sent < png.size()) {
    const ssize_t n = ::send(sv[0], png.data() + sent, png.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(sv[0]);
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(*spawned, &status, 0);
  } while (r < 0 && errno == EINTR);
  return sent == png.size() && r == *spawned && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The exit status of the tool as its registration learns it. The status is collected through the
// registered entry, under the state's lock, and kept there, so the clipboard wait (which polls the
// same entry) never reaps it a second time. None when the entry is gone before the status was seen;
// `replaced` then tells whether a newer tool took its place.
std::optional<int> collect_tool_status(ScreenshotPlatformState& platform, pid_t pid, bool& replaced) {
  replaced = false;
  for (;;) {
    {
      std::lock_guard lock(platform.mutex);
      if (!platform.process || platform.process->child.pid != pid) {
        replaced = platform.process.has_value();
        return std::nullopt;
      }
      ScreenshotChild& child = platform.process->child;
      if (child.collected) return child.status;
      int status = 0;
      pid_t r = 0;
      do {
        r = ::waitpid(pid, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == pid) {
        child.collected = true;
        child.status = status;
        return status;
      }
      if (r < 0) return std::nullopt;
    }
    // The tool has closed its output and is ending.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reads the tool's output to its end, then hands a PNG of a tool that exited 0 to the clipboard.
void deliver_tool_output(std::shared_ptr<ScreenshotPlatformState> platform, pid_t pid, int fd) {
  std::string png;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    png.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);

  bool replaced = false;
  const auto status = collect_tool_status(*platform, pid, replaced);
  bool deliver = false;
  if (status) {
    deliver = WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && is_complete_png(png);
  } else {
    // The clipboard wait saw the tool end first and released its entry. A complete picture was
    // written out in full, so the tool finished it; a newer tool's capture is never overwritten.
    deliver = !replaced && is_complete_png(png);
  }
  const ScreenshotOutputFate fate =
      !deliver ? ScreenshotOutputFate::NotDelivered
               : (feed_clipboard(png) ? ScreenshotOutputFate::Delivered : ScreenshotOutputFate::FeederFailed);
  {
    std::lock_guard lock(platform->mutex);
    platform->deliveries.erase(pid);
  }
  tell_output_fate(pid, fate);
}

// Puts the new tool in place of the earlier one, which is killed (unless already reaped) and
// reaped under the lock. Failures of those steps change nothing.
void register_tool(ScreenshotPlatformState& platform, const std::string& key, pid_t pid) {
  std::lock_guard lock(platform.mutex);
  if (platform.process) {
    ScreenshotChild& earlier = platform.process->child;
    if (!earlier.collected && earlier.pid > 0) {
      ::kill(earlier.pid, SIGKILL);
      int status = 0;
      pid_t r = 0;
      do {
        r = ::waitpid(earlier.pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (r == earlier.pid) {
        earlier.collected = true;
        earlier.status = status;
      }
    }
  }
  platform.process.emplace(ScreenshotProcess{key, ScreenshotChild(pid)});
  platform.deliveries[pid] = key;
}

}  // namespace

std::string screenshot_tool_path() {
  const char* configured = std::getenv(std::string(kScreenshotToolVariable).c_str());
  if (configured && configured[0] == '/') return configured;
  return std::string(kScreenshotToolPath);
}

bool main_window_showing(const WindowHost& windows) {
  if (!windows.has_window("main")) return false;
  const auto visible = windows.is_visible("main");
  const auto minimized = windows.is_minimized("main");
  return visible.ok() && *visible && minimized.ok() && !*minimized;
}

void set_main_window_showing_query(std::function<bool()> query) {
  std::lock_guard lock(g_screenshot_hooks_mutex);
  g_main_window_showing = std::move(query);
}

void set_screenshot_output_observer(std::function<void(int, ScreenshotOutputFate)> observer) {
  std::lock_guard lock(g_screenshot_hooks_mutex);
  g_output_observer = std::move(observer);
}

Status<> trigger_system_screenshot(StateRegistry& states, const std::shared_ptr<ScreenshotPlatformState>& platform,
                                   const ScreenshotTrigger& trigger) {
  const auto diagnostics = states.try_get<diag::CaptureDiagnostics>();
  const std::string key = diag::resolve_capture_session_key(diagnostics.get(), trigger.capture_id);

  if (trigger.renderer_instance_id && diagnostics) {
    const auto renewed = diag::renew_capture_session_lease(*diagnostics, *trigger.renderer_instance_id, key);
    if (!renewed) return err(std::string(kScreenshotNotOwned));
    if (!*renewed) {
      // The renderer asked for this capture's tool before: one tool per capture.
      record(diagnostics.get(), key, CaptureStage::ScreenclipLaunched, CaptureOutcome::Skipped);
      return ok_status();
    }
  }

  if (source_capture_enabled(states)) {
    frontmost_application_source(states, key);
    // A screenshot taken while the main window is away never names this program as its source.
    if (!main_window_is_showing()) drop_own_foreground_source(states, key);
  }

  {
    auto& slot = capture_bookkeeping();
    std::lock_guard lock(slot.slot_mutex);
    slot.pending_capture = key;
    slot.pending_registered_at = std::chrono::steady_clock::now();
  }
  record(diagnostics.get(), key, CaptureStage::ScreenclipLaunchRequested, CaptureOutcome::Requested);

  {
    // Read before the launch: a failed read leaves the wait to take its own count.
    auto count = pasteboard_change_count();
    std::lock_guard lock(platform->mutex);
    if (count.ok()) {
      platform->launch_count.emplace(key, *count);
    } else {
      platform->launch_count.reset();
    }
  }
  // Screen capture needs no permission on X11.
  auto launched = launch_tool(screenshot_tool_path());
  if (!launched) {
    const int code = launched.error();
    return err(diag::touch_capture_session(diagnostics.get(), key, trigger.renderer_instance_id,
                                           std::string(kScreenshotLaunchFailedPrefix) +
                                               std::generic_category().message(code),
                                           code));
  }
  register_tool(*platform, key, launched->pid);
  try {
    std::thread(deliver_tool_output, platform, launched->pid, launched->output_fd).detach();
  } catch (const std::system_error&) {
    // Without a reader the tool's writes fail and it ends; the launch itself succeeded.
    ::close(launched->output_fd);
    std::lock_guard lock(platform->mutex);
    platform->deliveries.erase(launched->pid);
  }
  record(diagnostics.get(), key, CaptureStage::ScreenclipLaunched, CaptureOutcome::Success);
  return ok_status();
}

void register_system_screenshot_commands(CommandRegistry& registry) {
  registry.bind("trigger_screenshot", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto capture_id, ctx.opt_arg<std::string>("captureId"));
    TOVA_TRY(auto renderer, ctx.opt_arg<std::string>("rendererInstanceId"));
    TOVA_TRY(auto platform, ctx.state<ScreenshotPlatformState>("platform_state"));
    auto done = trigger_system_screenshot(ctx.states(), platform, ScreenshotTrigger{std::move(capture_id), std::move(renderer)});
    if (!done) return err(CommandError(std::move(done).error()));
    return Reply(json::Value(nullptr));
  });
}

}  // namespace tova
