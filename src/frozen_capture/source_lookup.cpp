#include "frozen_capture/source_lookup.h"

#include <cmath>
#include <cstdint>

#include "records/history/capture_sources.h"

namespace tova {

std::optional<CaptureRegion> region_on_desktop(const DisplayInfo& display, const CaptureRegionRequest& region) {
  if (region.display_id != display.id) return std::nullopt;
  if (!std::isfinite(display.scale_factor) || display.scale_factor <= 0) return std::nullopt;
  const std::uint64_t right = std::uint64_t{region.x} + region.width;
  const std::uint64_t bottom = std::uint64_t{region.y} + region.height;
  if (right > UINT32_MAX || bottom > UINT32_MAX) return std::nullopt;
  if (right > display.width || bottom > display.height) return std::nullopt;
  // Window bounds come from the X server in root-window pixels, so the region stays in pixels and
  // is only moved by the display's origin; dividing by the scale would compare unlike units.
  return CaptureRegion{static_cast<double>(display.origin_x) + region.x,
                       static_cast<double>(display.origin_y) + region.y, static_cast<double>(region.width),
                       static_cast<double>(region.height)};
}

void locate_region_source(StateRegistry& states, const std::string& capture_key, const DisplayInfo& display,
                          const CaptureRegionRequest& region) {
  const auto sources = states.try_get<CaptureSources>();
  if (!sources) return;
  // Holds the sources' lock for the whole tally; an invalid region resolves the entry to none.
  confirm_capture_region_source(*sources, capture_key, region_on_desktop(display, region));
}

}  // namespace tova
