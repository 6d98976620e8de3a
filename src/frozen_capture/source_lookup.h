// Which application's windows lie under a captured region: the region is turned into the window
// candidates' coordinates and the capture's source entry gets the application under it (or none).
#pragma once

#include <optional>
#include <string>

#include "clipboard_collection/source_apps/capture_sources.h"
#include "commands/managed_state.h"
#include "platform/display_capture.h"

namespace tova {

// The region in the window candidates' coordinates (root-window pixels of the global desktop), or
// none when it does not lie on `display`: another display id, a scale that is not finite and
// positive, an edge past 2^32 - 1 or past the display's width or height.
std::optional<CaptureRegion> region_on_desktop(const DisplayInfo& display, const CaptureRegionRequest& region);

// Records in the capture's source entry the application covering at least 960 of the 40 x 40
// sample points of the region, or none. Without CaptureSources or an entry for the key nothing
// changes.
void locate_region_source(StateRegistry& states, const std::string& capture_key, const DisplayInfo& display,
                          const CaptureRegionRequest& region);

}  // namespace tova
