// The end of a scrolling capture that was not cancelled: the session finalizes, the stitcher's
// pieces become one tall image, the image is saved as a PNG asset, and the session publishes its
// result (partial with the loop's end code), closes its windows and gives the main window back.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "scroll_capture/session.h"
#include "scroll_capture/stitcher.h"

namespace tova {
class StorageState;
}

namespace tova::scroll {

// Runs on the frame loop's thread after its stream stopped. A session replaced meanwhile gets no
// publication; its stored asset is released again so that nothing keeps an unreferenced file.
void save_scroll_capture_result(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                const std::shared_ptr<StorageState>& storage, std::string_view capture_id,
                                const ScrollStitcher& stitcher, std::optional<ScrollCapturePartialReason> end_code);

}  // namespace tova::scroll
