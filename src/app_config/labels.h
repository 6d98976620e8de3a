// Window labels: the label of every window the system opens and the operations that go
// with them. Labels compare byte by byte, exactly and case-sensitively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tova {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kScreenshotRecordingWindowLabel = "screenshot-recording";
inline constexpr std::string_view kScrollCaptureSelectorLabel = "scroll-capture-selector";
inline constexpr std::string_view kScrollCaptureHudLabel = "scroll-capture-hud";
inline constexpr std::string_view kScrollCaptureFrameTopLabel = "scroll-capture-frame-top";
inline constexpr std::string_view kScrollCaptureFrameRightLabel = "scroll-capture-frame-right";
inline constexpr std::string_view kScrollCaptureFrameBottomLabel = "scroll-capture-frame-bottom";
inline constexpr std::string_view kScrollCaptureFrameLeftLabel = "scroll-capture-frame-left";
// The four frame labels in the order scroll capture opens them: top, right, bottom, left.
inline constexpr std::string_view kScrollCaptureFrameLabels[] = {
    kScrollCaptureFrameTopLabel, kScrollCaptureFrameRightLabel, kScrollCaptureFrameBottomLabel,
    kScrollCaptureFrameLeftLabel};
// The six scroll-capture labels.
inline constexpr std::string_view kScrollCaptureLabels[] = {
    kScrollCaptureSelectorLabel,   kScrollCaptureHudLabel,         kScrollCaptureFrameTopLabel,
    kScrollCaptureFrameRightLabel, kScrollCaptureFrameBottomLabel, kScrollCaptureFrameLeftLabel};
inline constexpr std::string_view kFrozenCaptureLabelPrefix = "frozen-capture-";
inline constexpr std::string_view kScrollCaptureLabelPrefix = "scroll-capture-";

// "frozen-capture-" + capture id + "-" + display index in decimal.
std::string frozen_capture_window_label(std::string_view capture_id, std::uint64_t display_index);
// "frozen-capture-" + capture id + "-": a window belongs to the capture when its label begins so.
std::string frozen_capture_label_prefix(std::string_view capture_id);
// Whether the label begins "frozen-capture-" or "scroll-capture-".
bool is_capture_window_label(std::string_view label);

enum class ScrollCaptureWindowRole : std::uint8_t { Selector, Hud, Frame };
// Selector, HUD or frame for the six exact scroll-capture labels; none for every other label (the
// suffixed "-scroll-" forms included).
std::optional<ScrollCaptureWindowRole> scroll_capture_window_role(std::string_view label);

// A label character: an ASCII letter or digit, "-", "/", ":" or "_".
bool is_window_label_char(char c);
// A non-empty text of label characters: what the web-view shell accepts as a label.
bool is_valid_window_label(std::string_view label);

}  // namespace tova
