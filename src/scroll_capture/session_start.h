// The start of a scrolling capture: refuse a second capture, open its diagnostics, make sure the
// screen may be recorded, hide the main window, freeze the display under the pointer into a
// preview, install the session in phase selecting, open the inert full-screen region selector and
// wait until its page reports ready. Runs on the blocking pool; no lock is held across a window
// call, a wait or an emission.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_registry.h"
#include "core/json_record.h"
#include "core/result.h"
#include "platform/display_capture.h"
#include "scroll_capture/session.h"

namespace tova {
class StateRegistry;
class StorageState;
}  // namespace tova

namespace tova::scroll {

enum class AutoScrollSpeed : std::uint8_t { Slow, Normal, Fast };
const json::Enum<AutoScrollSpeed>& describe(json::Tag<AutoScrollSpeed>);

// The argument `options` of start_scroll_capture. Every key may be absent; others are ignored.
struct StartScrollCaptureOptions {
  bool auto_scroll = false;  // null is refused
  std::optional<AutoScrollSpeed> auto_scroll_speed;  // none or null: the setting decides
  std::optional<std::string> diagnostic_capture_id;
  std::optional<std::string> renderer_instance_id;
  bool operator==(const StartScrollCaptureOptions&) const = default;
};
const json::Record<StartScrollCaptureOptions>& describe(json::Tag<StartScrollCaptureOptions>);

// What a successful start answers; "diagnosticCaptureId" is left out when there is none.
struct StartScrollCaptureResponse {
  std::string capture_id;
  ScrollCapturePhase phase = ScrollCapturePhase::Selecting;
  std::optional<std::string> diagnostic_capture_id;
  bool operator==(const StartScrollCaptureResponse&) const = default;
};
const json::Record<StartScrollCaptureResponse>& describe(json::Tag<StartScrollCaptureResponse>);

inline constexpr std::chrono::milliseconds kSelectorPreviewSettle{220};
inline constexpr std::chrono::seconds kSelectorPreviewFrameWait{3};
inline constexpr std::chrono::seconds kSelectorReadyTimeout{15};
inline constexpr std::chrono::milliseconds kScrollCapturePollInterval{25};
inline constexpr std::string_view kScrollCaptureSelectorName = "滚动截图框选层";
inline constexpr std::string_view kScrollCaptureSelectorInitScript =
    "window.__TOVALINE_SCROLL_CAPTURE_SELECTOR_PREWARM__ = true;";

struct AutoScrollPace {
  std::chrono::nanoseconds interval;
  std::uint32_t step = 0;  // pixels
  bool operator==(const AutoScrollPace&) const = default;
};
AutoScrollPace auto_scroll_pace(AutoScrollSpeed speed);
// The option when given; else the setting's text: exactly "slow" or "fast", anything else normal.
AutoScrollSpeed resolve_auto_scroll_speed(const std::optional<AutoScrollSpeed>& option,
                                          std::string_view setting);

// One frozen frame of the target display as PNG, and that display.
struct FrozenSelectorPreview {
  std::shared_ptr<const std::vector<std::uint8_t>> png;
  DisplayInfo display;
};

// The first display containing the pointer, else the first primary one, else the first; none for
// an empty list.
std::optional<DisplayInfo> choose_selector_display(const std::vector<DisplayInfo>& displays,
                                                   const std::optional<ScreenPoint>& pointer);

// Waits 220 ms, chooses the display, snapshots the source-window candidates for the capture log
// id, and takes one whole-display frame with this program's showing windows hidden around it.
// `states` may be null (no source-window candidates).
Result<FrozenSelectorPreview, ScrollCaptureCommandError> capture_frozen_selector_preview(
    const ScrollCaptureApp& app, StateRegistry* states, const std::optional<ScreenPoint>& pointer,
    const std::optional<std::string>& event_log_id);

// The frame as PNG ("编码冻结画面预览失败：" + the encoder's text).
Result<std::vector<std::uint8_t>, ScrollCaptureCommandError> encode_frozen_selector_preview(const CapturedFrame& frame);

// Clears the preparing capture id when it is `capture_id`; false otherwise or with a broken lock.
bool clear_preparing_capture_id(ScrollCaptureManager& manager, std::string_view capture_id);


// Polls every 25 ms for 15 s until the session of `capture_id` has its selector revealed.
Status<ScrollCaptureCommandError> wait_for_scroll_capture_selector(ScrollCaptureManager& manager,
                                                                  std::string_view capture_id);

// The whole start. `states` reaches the source-window candidates; `storage` (may be null) takes
// back the unreferenced asset of a replaced session's result.
Result<StartScrollCaptureResponse, ScrollCaptureCommandError> prepare_scroll_capture_selector(
    const ScrollCaptureApp& app, ScrollCaptureManager& manager, StateRegistry* states,
    const std::shared_ptr<StorageState>& storage, const StartScrollCaptureOptions& options);

// The asynchronous command: `options` decoded first (nothing runs for bad options), then the
// start on the blocking pool; its refusal is the command error's JSON.
Result<Reply, CommandError> start_scroll_capture(CallContext& ctx);

}  // namespace tova::scroll
