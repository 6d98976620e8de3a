#include "app_config/labels.h"

#include <fmt/format.h>

#include <algorithm>

namespace tova {

std::string frozen_capture_window_label(std::string_view capture_id, std::uint64_t display_index) {
  return fmt::format("{}{}-{}", kFrozenCaptureLabelPrefix, capture_id, display_index);
}

std::string frozen_capture_label_prefix(std::string_view capture_id) {
  return fmt::format("{}{}-", kFrozenCaptureLabelPrefix, capture_id);
}

bool is_capture_window_label(std::string_view label) {
  return label.starts_with(kFrozenCaptureLabelPrefix) || label.starts_with(kScrollCaptureLabelPrefix);
}

std::optional<ScrollCaptureWindowRole> scroll_capture_window_role(std::string_view label) {
  if (label == kScrollCaptureSelectorLabel) return ScrollCaptureWindowRole::Selector;
  if (label == kScrollCaptureHudLabel) return ScrollCaptureWindowRole::Hud;
  for (auto frame : kScrollCaptureFrameLabels)
    if (label == frame) return ScrollCaptureWindowRole::Frame;
  return std::nullopt;
}

bool is_window_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

bool is_valid_window_label(std::string_view label) {
  return !label.empty() && std::all_of(label.begin(), label.end(), is_window_label_char);
}

}  // namespace tova
