#include "clipboard_collection/clipboard_screenshot_wait.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "clipboard_collection/clipboard_image.h"
#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/screenshot_state.h"
#include "core/clock.h"
#include "storage/assets_fs.h"
#include "core/crypto.h"

namespace tova {

namespace {

std::mutex g_pause_mutex;
std::function<void(std::chrono::milliseconds)> g_pause;  // guarded by g_pause_mutex

void pause_for(std::chrono::milliseconds duration) {
  std::function<void(std::chrono::milliseconds)> pause;
  {
    std::lock_guard lock(g_pause_mutex);
    pause = g_pause;
  }
  if (pause) {
    pause(duration);
  } else {
    std::this_thread::sleep_for(duration);  // resumes for the remaining time when interrupted
  }
}

// Waits for the child to end and collects its status; an error (not our child, already reaped)
// is ignored.
void reap(ScreenshotChild& child) {
  if (child.pid <= 0 || child.collected) return;
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(child.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == child.pid) {
    child.collected = true;
    child.status = status;
  }
}

// Kills (unless already reaped) and reaps the child. A pid that is not a single process is never
// signalled: kill() with 0 or -1 would reach a whole group or every process.
void kill_and_reap(ScreenshotChild& child) {
  if (!child.collected && child.pid > 0) ::kill(child.pid, SIGKILL);  // a failure to send is ignored
  reap(child);
}

// The tool check of one pass: true when the tool registered under `key` is gone (exited, never
// registered, or registered for another capture). A tool seen to be gone is taken out.
bool screenshot_tool_gone(ScreenshotPlatformState& platform, const std::string& key) {
  std::lock_guard lock(platform.mutex);
  // An ended tool whose picture is still on its way to the clipboard is not gone yet: on a slow
  // machine that takes longer than the grace after the exit.
  for (const auto& [pid, delivering_key] : platform.deliveries)
    if (delivering_key == key) return false;
  if (!platform.process || platform.process->capture_key != key) return true;
  ScreenshotChild& child = platform.process->child;
  if (!child.collected) {
    int status = 0;
    pid_t r = 0;
    do {
      r = child.pid > 0 ? ::waitpid(child.pid, &status, WNOHANG) : -1;
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;  // still running
    if (r < 0) {
      // The poll failed: the tool is stopped and counted as gone.
      ScreenshotProcess taken = std::move(*platform.process);
      platform.process.reset();
      kill_and_reap(taken.child);
      return true;
    }
    child.collected = true;
    child.status = status;
  }
  platform.process.reset();  // releases the key and the pipes
  return true;
}

}  // namespace

std::string_view to_word(ScreenshotWaitOutcome outcome) {
  switch (outcome) {
    case ScreenshotWaitOutcome::Changed:
      return "changed";
    case ScreenshotWaitOutcome::Timeout:
      return "timeout";
    case ScreenshotWaitOutcome::Cancelled:
      break;
  }
  return "cancelled";
}

std::string clipboard_image_fingerprint(std::string_view png) { return sha256_hex_of(png); }

void set_screenshot_wait_pause(std::function<void(std::chrono::milliseconds)> pause) {
  std::lock_guard lock(g_pause_mutex);
  g_pause = std::move(pause);
}

void stop_screenshot_process(ScreenshotPlatformState& platform, const std::optional<std::string>& key) {
  std::optional<ScreenshotProcess> taken;
  {
    std::lock_guard lock(platform.mutex);
    if (!platform.process) return;
    if (key && platform.process->capture_key != *key) return;
    taken = std::move(platform.process);
    platform.process.reset();
  }
  kill_and_reap(taken->child);
  // Leaving scope releases the key text and closes the pipes.
}

ScreenshotWaitOutcome wait_for_screenshot_on_clipboard(ScreenshotCancelGen& cancel, ScreenshotPlatformState& platform,
                                                       const ScreenshotWaitRequest& request) {
  using std::chrono::milliseconds;
  const auto now = [] { return clock().monotonic(); };
  const MonoInstant wait_start = now();
  const MonoInstant timeout = milliseconds(request.timeout_ms);

  // The image that was there before: a later image must differ from it unless the change count
  // moved. Without a trustworthy baseline nothing can count as new.
  std::optional<std::string> baseline;
  bool comparison = true;
  if (request.baseline_fingerprint) {
    baseline = request.baseline_fingerprint;
  } else if (!request.baseline_reliable) {
    auto read = read_clipboard_image_png();
    if (!read) {
      comparison = false;
    } else if (*read) {
      const auto& png = **read;
      baseline = clipboard_image_fingerprint({reinterpret_cast<const char*>(png.data()), png.size()});
    }
  }

  MonoInstant next_count_check = now() + kScreenshotCountCheckEvery;
  std::optional<std::int64_t> previous_count;
  {
    // Counted from the launch of this capture's tool when there was one, so a picture that
    // arrived before this wait began still shows as a change.
    std::lock_guard lock(platform.mutex);
    if (platform.launch_count && platform.launch_count->first == request.key) {
      previous_count = platform.launch_count->second;
    }
  }
  if (!previous_count) {
    if (auto count = pasteboard_change_count()) previous_count = *count;
  }
  std::optional<MonoInstant> gone_since;

  const std::optional<std::string> own_key = request.key;
  const auto finish = [&](ScreenshotWaitOutcome outcome) {
    stop_screenshot_process(platform, own_key);
    return outcome;
  };
  // One image read: true when it shows a new screenshot.
  const auto image_is_new = [&](bool count_changed) {
    auto read = read_clipboard_image_png();
    if (!read || !*read) return false;  // a failed read or no image changes nothing
    const auto& png = **read;
    const std::string fingerprint =
        clipboard_image_fingerprint({reinterpret_cast<const char*>(png.data()), png.size()});
    return count_changed || !baseline || fingerprint != *baseline;
  };

  for (;;) {
    if (cancel.generation.load() != request.generation) return finish(ScreenshotWaitOutcome::Cancelled);
    if (now() - wait_start >= timeout) return finish(ScreenshotWaitOutcome::Timeout);

    if (screenshot_tool_gone(platform, request.key) && !gone_since) gone_since = now();

    bool image_checked = false;
    if (now() >= next_count_check) {
      next_count_check = now() + kScreenshotCountCheckEvery;
      if (auto count = pasteboard_change_count()) {  // a failed read is ignored
        if (previous_count && *previous_count != *count) {
          previous_count = *count;
          if (comparison) {
            image_checked = true;
            if (image_is_new(true)) return finish(ScreenshotWaitOutcome::Changed);
          }
        } else {
          previous_count = *count;
        }
      }
    }
    if (!image_checked && gone_since && comparison && image_is_new(false)) {
      return finish(ScreenshotWaitOutcome::Changed);
    }
    // The tool under this key is already gone: nothing left to stop.
    if (gone_since && now() - *gone_since >= kScreenshotToolGoneGrace) return ScreenshotWaitOutcome::Cancelled;
    pause_for(kScreenshotWaitPass);
  }
}

}  // namespace tova
