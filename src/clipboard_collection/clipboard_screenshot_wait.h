// Waiting for the system screenshot tool's image on the clipboard: the blocking wait behind
// `wait_for_clipboard_change`, the generation that a newer wait or a cancel moves on, and the
// stopping of the tool registered in ScreenshotPlatformState.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tova {

struct ScreenshotCancelGen;
struct ScreenshotPlatformState;

enum class ScreenshotWaitOutcome { Changed, Timeout, Cancelled };
// "changed", "timeout", "cancelled".
std::string_view to_word(ScreenshotWaitOutcome outcome);

// Pauses of the wait's loop and of its count checks, in milliseconds.
inline constexpr std::chrono::milliseconds kScreenshotWaitPass{40};
inline constexpr std::chrono::milliseconds kScreenshotCountCheckEvery{500};
inline constexpr std::chrono::milliseconds kScreenshotToolGoneGrace{900};

struct ScreenshotWaitRequest {
  std::string key;  // the capture session key the tool is registered under
  std::optional<std::string> baseline_fingerprint;
  bool baseline_reliable = false;
  std::uint32_t timeout_ms = 0;
  std::uint64_t generation = 0;  // the value of the cancel generation that belongs to this wait
};

// Lower-case hex SHA-256 of PNG bytes: how clipboard images are told apart.
std::string clipboard_image_fingerprint(std::string_view png);

// Blocks until a new image is on the clipboard ("changed"), the generation moved or the tool has
// been gone for the grace period without one ("cancelled"), or the time-out passed ("timeout").
// Time is read from clock().monotonic(); the pause between passes goes through the pause hook.
ScreenshotWaitOutcome wait_for_screenshot_on_clipboard(ScreenshotCancelGen& cancel, ScreenshotPlatformState& platform,
                                                       const ScreenshotWaitRequest& request);

// Takes the registered tool out when no key is given or it is registered under `key`, kills it
// unless it was reaped already, reaps it and releases its pipes. Otherwise does nothing.
void stop_screenshot_process(ScreenshotPlatformState& platform, const std::optional<std::string>& key);

// The pause between passes (a real sleep by default). Tests install one that moves a test clock;
// an empty function restores the sleep.
void set_screenshot_wait_pause(std::function<void(std::chrono::milliseconds)> pause);

}  // namespace tova
