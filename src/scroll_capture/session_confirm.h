// The confirmation of a drawn region: checks in order under the manager lock, the session moved to
// ready with a new HUD token, the region attributed to its source window and made the scroll
// target, the HUD opened and awaited, the borders opened, a final check by token, the selector
// closed, the state announced and the frame loop started. Every later step re-checks the session by
// capture id and HUD token, since no lock is held across a window call or a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commands/command_registry.h"
#include "core/result.h"
#include "scroll_capture/session.h"

namespace tova {
class StateRegistry;
class StorageState;
}  // namespace tova

namespace tova::scroll {

inline constexpr std::uint64_t kMaxScrollRegionPixels = 48'000'000;
inline constexpr std::chrono::seconds kHudReadyTimeout{15};

// 160 × 200 at least, inside a W × H display (no 32-bit overflow), at most 48,000,000 pixels.
Status<ScrollCaptureCommandError> validate_confirmed_region(const ScrollCaptureRegion& region,
                                                           std::uint32_t display_width,
                                                           std::uint32_t display_height);

// Polls every 25 ms for 15 s until the HUD of confirmation `hud_token` reports ready; the session
// changing hands ends it early.
Status<ScrollCaptureCommandError> wait_for_scroll_capture_hud(ScrollCaptureManager& manager,
                                                             std::string_view capture_id, std::uint64_t hud_token);

// The whole confirmation; answers the snapshot it announced (phase ready). `states` reaches the
// source-window attribution (may be null); `storage` goes on to the frame loop.
Result<ScrollCaptureSnapshot, ScrollCaptureCommandError> confirm_scroll_capture_region(
    const ScrollCaptureApp& app, const std::shared_ptr<ScrollCaptureManager>& manager, StateRegistry* states,
    const std::shared_ptr<StorageState>& storage, std::string_view capture_id, std::uint64_t expected_revision,
    const ScrollCaptureRegion& region);

// After a HUD failure: closes the HUD and borders and, when the session is still this
// confirmation's, puts it in error (window_closed, recoverable, `reason`). The selector stays.
void abort_scroll_capture_confirmation(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                       std::string_view capture_id, std::uint64_t hud_token, std::string reason);

// The confirmation job died: a finished session is announced again, a cancelled one ends as
// cancelled, otherwise the capture's final outcome is recorded and the session fails for good.
void handle_confirm_job_failure(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                std::string_view capture_id);

// The asynchronous command: captureId, expectedRevision and region decoded first, then the
// confirmation on the blocking pool; a job that died is handled and answered as internal.
Result<Reply, CommandError> scroll_capture_confirm_region(CallContext& ctx);

}  // namespace tova::scroll
