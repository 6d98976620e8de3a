// The confirmed region of a frozen capture: checked against the display as it is now, cut out of
// the frozen frame and encoded as PNG, with the application under it recorded for the capture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/managed_state.h"
#include "core/result.h"
#include "platform/display_capture.h"

namespace tova {

inline constexpr std::string_view kFrozenDisplayChanged = "FROZEN_CAPTURE_DISPLAY_CHANGED";
inline constexpr std::string_view kFrozenInvalidRegion = "FROZEN_CAPTURE_INVALID_REGION";

// Physical pixels relative to the frozen display's top-left corner.
struct FrozenRegion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrozenRegion&) const = default;
};

// The PNG (RGBA, 8 bits, fast deflate, adaptive filters, no ancillary chunk) of the region of the
// frozen frame. FROZEN_CAPTURE_INVALID_REGION for an empty region or one reaching outside the
// display; FROZEN_CAPTURE_DISPLAY_CHANGED when the frame is not the display's size; else the
// encoder's text.
Result<std::vector<std::uint8_t>, std::string> crop_frozen_region(const FrozenDisplay& frozen, const FrozenRegion& region);

// Lists the displays now and requires one equal to the frozen display in every field
// (FROZEN_CAPTURE_DISPLAY_CHANGED otherwise, the listing's text on its failure), crops the region
// and records the application under it in the capture's source entry. Blocks: run it on the
// blocking pool.
Result<std::vector<std::uint8_t>, std::string> extract_confirmed_region(StateRegistry& states, DisplayCapture& capture,
                                                                        const std::string& capture_key,
                                                                        const FrozenDisplay& frozen,
                                                                        const FrozenRegion& region);

}  // namespace tova
