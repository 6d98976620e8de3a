// The capture worker of a scrolling capture: it opens the region's stream, pushes every frame into
// the stitcher, paces automatic scrolling, carries out region moves, re-finds its place after an
// automatic stop, publishes each change, and at the end drains the stream and hands the stitcher to
// the result step. It learns of the commands only through the control block's flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"

#include "scroll_capture/session.h"

namespace tova {
class StorageState;
}

namespace tova::scroll {

// Rows the result may reach for a region: max(height, min(48,000,000 ÷ max(width, 1), 32,768)).
std::uint32_t scroll_capture_max_output_height(std::uint32_t width, std::uint32_t height);

// How long the loop waits before applying the oldest queued move (call it with the move mutex
// held): only a lone small step (under a third of the region height) of a drag still in motion
// (a move less than 120 ms ago) waits, for min(settle time left, quiet time left, 40 ms), where the
// settle time is height ÷ 6 ÷ max(speed, 1) seconds within 0.08 … 0.4 s. None: apply it now.
std::optional<std::chrono::nanoseconds> scroll_move_settle_delay(const ScrollCaptureControl& control, std::uint32_t y,
                                                                 std::uint32_t height, MonoInstant now);

// Runs one session's loop to its end (blocking; run it on a worker of its own). Ends at once,
// changing nothing, unless the session is ready, not cancelled, its HUD record carries `hud_token`
// and is ready and no longer opening, a capture target is set and no other loop runs for it.
void run_scroll_capture_frame_loop(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                   std::shared_ptr<StorageState> storage, std::string capture_id,
                                   std::uint64_t hud_token);

// Frames the frame loops of this process have pushed into their stitchers while capturing (every
// push, whatever its outcome): the capture's frame rate for diagnostics and the benchmark.
std::uint64_t scroll_capture_frames_pushed();

}  // namespace tova::scroll
