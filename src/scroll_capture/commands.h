// The scrolling capture's commands: the permission commands, and the synchronous commands through
// which the selector, the HUD, the border windows and the main window's page reach the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app_config/labels.h"
#include "core/json_record.h"
#include "scroll_capture/session.h"

namespace tova {
class CommandRegistry;
// Which capture window asks, written "selector", "hud", "frame" (also the `source` of a cancel).
const json::Enum<ScrollCaptureWindowRole>& describe(json::Tag<ScrollCaptureWindowRole>);
}  // namespace tova

namespace tova::scroll {

enum class ScrollCapturePermissionState : std::uint8_t { Granted, Denied, NotDetermined, Restricted, Unsupported };
const json::Enum<ScrollCapturePermissionState>& describe(json::Tag<ScrollCapturePermissionState>);

inline constexpr std::uint32_t kMinScrollRegionWidth = 160;
inline constexpr std::uint32_t kMinScrollRegionHeight = 200;

// What a capture window learns of itself and the session; the keys its role has no use for are
// left out.
struct ScrollCaptureWindowContext {
  ScrollCaptureWindowRole role = ScrollCaptureWindowRole::Selector;
  ScrollCaptureSnapshot state;
  std::optional<double> scale_factor;  // null when not finite
  std::optional<std::uint32_t> display_width;
  std::optional<std::uint32_t> display_height;
  std::optional<std::uint32_t> min_region_width;
  std::optional<std::uint32_t> min_region_height;
  std::optional<ScrollCaptureRegion> initial_region;
  std::string language;
  std::optional<bool> automatic_capture;
};
const json::Record<ScrollCaptureWindowContext>& describe(json::Tag<ScrollCaptureWindowContext>);

void register_scroll_capture_commands(CommandRegistry& registry);

}  // namespace tova::scroll
