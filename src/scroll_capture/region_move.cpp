/*
 * Walks a capture region toward a target row in steps and feeds what comes into view to the
 * stitcher. The first step settles the running stream into the result and records a base frame.
 * Each step then moves the windows, opens a second stream on the new rectangle, waits for two
 * equal frames, checks them against the base and appends. The stream, region, mask and scroll
 * target in the shared state are replaced only after that append. A step that fails earlier puts
 * the windows back and leaves those four as they were.
 */
#include "scroll_capture/region_move.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/window_host.h"
#include "scroll_capture/auto_scroll.h"

namespace tova::scroll {

namespace {

// Waits are cut into slices so that the loops get back to their cancellation check: after at most
// 80 ms asked of the stream while settling, 250 ms while waiting for a still view.
constexpr std::chrono::milliseconds kRegionSettleSlice{80};
constexpr std::chrono::milliseconds kRegionMoveSlice{250};

RegionMoveResult region_move_blocked(ScrollCapturePartialReason code) {
  return {RegionMoveResult::Kind::Blocked, 0, code};
}
RegionMoveResult region_move_done(std::uint32_t value) { return {RegionMoveResult::Kind::Done, value, {}}; }

OverlayRegion region_move_overlay(const CaptureRegionRequest& region) {
  return {region.x, region.y, region.width, region.height};
}

// Removes the front target only if it is exactly the row reached. With 900 and 1200 queued,
// arriving at 600 removes nothing and arriving at 900 leaves 1200 for later steps. The queue is
// shared, hence the lock and the fresh look at its front.
void region_move_pop_reached(ScrollCaptureControl& control, std::uint32_t y) {
  std::lock_guard lock(control.move_mutex);
  if (!control.move_queue.empty() && control.move_queue.front() == y) control.move_queue.pop_front();
}

// The settle phase: drains the stream into the stitcher and takes the newest frame's place in the
// result as the first move's base. None when the step may go on.
std::optional<RegionMoveResult> settle_region_before_move(RegionMoveState& s) {
  // Fixed once: frames that keep arriving do not extend the settling.
  const MonoInstant deadline = clock().monotonic() + scroll_capture_drain_time(s.control, s.last_step_at);
  if (s.paused_frame) {
    if (scroll_stitch_push_frame(s.stitcher, *s.paused_frame).kind == PushKind::LimitReached)
      return region_move_blocked(ScrollCapturePartialReason::CaptureLimitReached);
  }
  for (;;) {
    if (s.control.cancelled.load()) break;
    const MonoInstant now = clock().monotonic();
    if (now >= deadline) break;
    auto frame = wait_scroll_capture_frame(*s.stream, std::min<std::chrono::nanoseconds>(deadline - now, kRegionSettleSlice),
                                           s.hud_mask);
    if (!frame) return region_move_blocked(ScrollCapturePartialReason::FrameSourceLost);
    if (!*frame) continue;
    // Copied before the frame is moved into the stitcher, because the comparison below needs the
    // newest frame again.
    s.paused_frame = **frame;
    if (scroll_stitch_push_frame(s.stitcher, std::move(**frame)).kind == PushKind::LimitReached)
      return region_move_blocked(ScrollCapturePartialReason::CaptureLimitReached);
  }
  // A cancelled settle ends here, before staged rows are committed, and is reported with the same
  // code as a failed match.
  if (s.control.cancelled.load()) return region_move_blocked(ScrollCapturePartialReason::LowMatchConfidence);
  if (auto committed = s.stitcher.commit_staged(false); committed && committed->kind == PushKind::LimitReached)
    return region_move_blocked(ScrollCapturePartialReason::CaptureLimitReached);
  if (s.paused_frame) {
    // Dropped before the comparison, so a settle that blocks below leaves no old base behind.
    s.stitcher.set_move_frame(std::nullopt);
    const FrameComparison c = s.stitcher.compare_frame(*s.paused_frame);
    // The frame's place, revisit minus offset, must lie between 0 and room. With 3000 rows
    // captured and a frame of 800, room is 2200: revisit 2200 and offset 300 give 1900 and pass,
    // offset -300 gives 2500 and blocks. The values are signed because room goes negative when the
    // frame is taller than the result, and then no place passes.
    const std::int64_t revisit = s.stitcher.revisit_rows();
    const std::int64_t room =
        static_cast<std::int64_t>(s.stitcher.captured_height()) - static_cast<std::int64_t>(s.paused_frame->height);
    if (c.state == ComparisonState::NotFound || c.offset < std::numeric_limits<std::int32_t>::min() ||
        c.offset > std::numeric_limits<std::int32_t>::max() || revisit - c.offset < 0 || revisit - c.offset > room)
      return region_move_blocked(ScrollCapturePartialReason::LowMatchConfidence);
    s.stitcher.set_move_frame(
        MoveFrame{std::make_shared<const RgbaFrame>(*s.paused_frame), static_cast<std::int32_t>(c.offset)});
  }
  // Set only after a full settle: a blocked one is repeated by the next step, while later steps of
  // the same move skip it as long as the flag stays set.
  s.moving = true;
  return std::nullopt;
}

}  // namespace

void blank_scroll_frame_area(RgbaFrame& frame, const OverlayRegion& mask) {
  // Besides skipping masks outside the frame, this keeps the unsigned subtractions below from
  // wrapping. They clip without adding x and width: in a frame 800 wide, a mask at 700 with width
  // 200 blanks 100 columns.
  if (mask.x >= frame.width || mask.y >= frame.height) return;
  const std::uint32_t width = std::min(mask.width, frame.width - mask.x);
  const std::uint32_t bottom = mask.y + std::min(mask.height, frame.height - mask.y);
  const std::size_t row_bytes = std::size_t{frame.width} * 4;
  for (std::uint32_t y = mask.y; y < bottom; ++y)
    std::memset(frame.pixels.data() + row_bytes * y + std::size_t{mask.x} * 4, 0, std::size_t{width} * 4);
}

Result<std::optional<RgbaFrame>, ScreenCaptureError> wait_scroll_capture_frame(
    DisplayCaptureStream& stream, std::chrono::nanoseconds timeout, const std::optional<OverlayRegion>& hud_mask) {
  TOVA_TRY(std::optional<CapturedFrame> captured, stream.wait_for_frame(timeout));
  // No frame is a success with an empty value, not an error: the loops here try again on it and
  // give up only on an error.
  if (!captured) return std::optional<RgbaFrame>();
  RgbaFrame frame = rgba_frame_from(std::move(*captured));
  if (hud_mask) blank_scroll_frame_area(frame, *hud_mask);
  return std::optional<RgbaFrame>(std::move(frame));
}

std::optional<MaskedArea> scroll_masked_area(const std::optional<OverlayRegion>& hud_mask) {
  if (!hud_mask) return std::nullopt;
  return MaskedArea{hud_mask->x, hud_mask->y, hud_mask->width, hud_mask->height};
}

std::optional<OverlayRegion> scroll_capture_hud_mask(const DisplayInfo& display, const CaptureRegionRequest& region,
                                                     const std::optional<ScrollCaptureHud>& hud) {
  if (!hud) return std::nullopt;
  return hud_cover_in_region(display, region_move_overlay(region), hud->rect);
}

std::optional<std::optional<ScrollCaptureHud>> follow_region_with_scroll_capture_overlays(
    const ScrollCaptureApp& app, ScrollCaptureManager& manager, std::string_view capture_id,
    const CaptureRegionRequest& region) {
  // Copied out under the manager's lock, which ends with the block, so that it is not held during
  // the window calls.
  DisplayInfo display;
  {
    auto state = lock_scroll_capture_manager(manager);
    if (!state) return std::nullopt;
    const auto& session = (*state)->session;
    if (!session || session->view.capture_id != capture_id || !session->hud) return std::nullopt;
    display = session->display;
  }
  WindowHost* host = app.window_host();
  // The outer value is set and the inner one empty: without a window host the move goes on, with
  // no HUD to mask.
  if (!host) return std::optional<ScrollCaptureHud>();
  auto moved = move_scroll_capture_overlays(*host, display, region_move_overlay(region));
  if (!moved) return std::nullopt;
  return std::optional<std::optional<ScrollCaptureHud>>(std::move(moved).value());
}

std::chrono::nanoseconds scroll_capture_drain_time(const ScrollCaptureControl& control,
                                                   const std::optional<MonoInstant>& last_step_at) {
  if (!last_step_at) return kScrollSettleDrain;
  return scroll_step_threshold(control) + kScrollSettleDrain;
}

bool scroll_move_view_matches(const RgbaFrame& base, const RgbaFrame& f, std::int64_t delta,
                              std::uint32_t band_height) {
  if (base.width != f.width || base.height != f.height) return false;
  const std::int64_t shift = delta < 0 ? -delta : delta;
  // Tested before the narrowing cast, so the subtraction below cannot wrap.
  if (shift >= base.height) return false;
  const std::uint32_t overlap = base.height - static_cast<std::uint32_t>(shift);
  if (overlap < band_height) return false;
  // Samples about 160 rows and 96 columns on large views: an overlap of 600 rows is read every 3rd
  // row, a width of 1920 every 20th column. Small views are read in full.
  const std::uint32_t row_step = std::max<std::uint32_t>(1, overlap / 160);
  const std::uint32_t column_step = std::max<std::uint32_t>(1, base.width / 96);
  // Picks the rows that show the same content. With height 900 and delta 300, base rows from 300
  // are compared with rows of f from 0, 600 in all; with delta -300 the starts swap.
  const std::uint32_t base_start = delta > 0 ? static_cast<std::uint32_t>(shift) : 0;
  const std::uint32_t f_start = delta > 0 ? 0 : static_cast<std::uint32_t>(shift);
  const std::size_t row_bytes = std::size_t{base.width} * 4;
  std::uint64_t sum = 0, large = 0, n = 0;
  for (std::uint32_t r = 0; r < overlap; r += row_step) {
    const std::uint8_t* a = base.pixels.data() + row_bytes * (base_start + r);
    const std::uint8_t* b = f.pixels.data() + row_bytes * (f_start + r);
    for (std::uint32_t x = 0; x < base.width; x += column_step) {
      // Red, green and blue only; alpha is left out.
      for (int c = 0; c < 3; ++c) {
        const int d = std::abs(int{a[4 * x + c]} - int{b[4 * x + c]});
        sum += static_cast<std::uint64_t>(d);
        large += d >= 13 ? 1 : 0;
        ++n;
      }
    }
  }
  n = std::max<std::uint64_t>(n, 1);
  // The two limits catch different changes. If 15 % of the samples differ by 20 and the rest by
  // nothing, the mean is 3 and passes, but the share of large differences is over 10 % and fails.
  return static_cast<double>(sum) / static_cast<double>(n) <= 5.0 &&
         static_cast<double>(large) / static_cast<double>(n) <= 0.1;
}

RegionMoveResult run_region_move_step(RegionMoveState& s) {
  if (!s.moving) {
    if (auto blocked = settle_region_before_move(s)) return *blocked;
  }
  const CaptureRegionRequest old_region = s.region;
  // At least 1, so that a region under 3 rows high still advances. With height 900 the step is
  // 300, and a move from 100 to 1000 goes through 400, 700 and 1000.
  const std::uint32_t step = std::max<std::uint32_t>(1, old_region.height / 3);
  const std::uint32_t y = old_region.y;
  std::uint32_t new_y = y;
  if (s.target > y)
    new_y = std::min<std::uint64_t>(std::uint64_t{y} + step, s.target);
  else
    new_y = std::max(y > step ? y - step : 0U, s.target);
  // Read after settling, so the rows settled above do not count as growth by this step.
  const std::uint32_t captured_before = s.stitcher.captured_height();
  // True only when the region already stands on the target, since the step is never 0.
  if (new_y == y) {
    region_move_pop_reached(s.control, y);
    return region_move_done(2);
  }
  CaptureRegionRequest new_region = old_region;
  new_region.y = new_y;
  // Failures leave the windows where they were before the step.
  const auto windows_back = [&] {
    (void)follow_region_with_scroll_capture_overlays(s.app, s.manager, s.capture_id, old_region);
  };
  // The windows go first because the mask for the new stream's frames depends on where the HUD
  // lands.
  auto moved = follow_region_with_scroll_capture_overlays(s.app, s.manager, s.capture_id, new_region);
  if (!moved) {
    // Needed even though the update failed: it stops at the first failing call and may have moved
    // some windows already.
    windows_back();
    return region_move_blocked(ScrollCapturePartialReason::FrameSourceLost);
  }
  const std::optional<OverlayRegion> new_mask = scroll_capture_hud_mask(s.display, new_region, *moved);
  if (!s.app.display_capture) {
    windows_back();
    return region_move_blocked(ScrollCapturePartialReason::FrameSourceLost);
  }
  // The old stream stays in the state while this one is tried, so a failure has nothing to reopen.
  auto opened = s.app.display_capture->start_display_stream(new_region, std::nullopt);
  if (!opened) {
    windows_back();
    return region_move_blocked(ScrollCapturePartialReason::FrameSourceLost);
  }
  std::unique_ptr<DisplayCaptureStream> stream = std::move(opened).value();
  const auto give_up = [&](ScrollCapturePartialReason code) {
    (void)stream->stop();
    windows_back();
    return region_move_blocked(code);
  };
  const std::int64_t delta = std::int64_t{new_y} - std::int64_t{y};
  const MonoInstant deadline = clock().monotonic() + kScrollMoveStillWait;
  std::optional<RgbaFrame> previous;
  for (;;) {
    if (s.control.cancelled.load()) return give_up(ScrollCapturePartialReason::LowMatchConfidence);
    const MonoInstant now = clock().monotonic();
    if (now >= deadline) return give_up(ScrollCapturePartialReason::LowMatchConfidence);
    auto frame = wait_scroll_capture_frame(*stream, std::min<std::chrono::nanoseconds>(deadline - now, kRegionMoveSlice),
                                           new_mask);
    // Checked again before the error, so a cancellation during the wait is not reported as a lost
    // source.
    if (s.control.cancelled.load()) return give_up(ScrollCapturePartialReason::LowMatchConfidence);
    if (!frame) return give_up(ScrollCapturePartialReason::FrameSourceLost);
    if (!*frame) continue;
    RgbaFrame f = std::move(**frame);
    // Still means two successive frames are equal; a differing frame becomes the one to compare
    // with next. If a still view fails a check below, later equal frames are checked again until
    // the deadline.
    if (!previous || !same_frame(*previous, f)) {
      previous = std::move(f);
      continue;
    }
    // The view is still: check it against the view before the move.
    const std::optional<MoveFrame>& move_frame = s.stitcher.move_frame();
    const RgbaFrame* base = move_frame ? move_frame->frame.get() : s.stitcher.reference().get();
    PushOutcome outcome;
    // Nothing to compare with yet: the frame goes in by the ordinary push and may become the first
    // one.
    if (!base) {
      outcome = scroll_stitch_push_frame(s.stitcher, std::move(f));
    } else {
      if (!scroll_move_view_matches(*base, f, delta, s.stitcher.config().band_height)) continue;
      // Offsets add up over steps: a move frame at 120 and a delta of 300 give 420. Without a move
      // frame the delta counts alone.
      const std::int64_t offset = std::int64_t{move_frame ? move_frame->offset : 0} + delta;
      if (offset < std::numeric_limits<std::int32_t>::min() || offset > std::numeric_limits<std::int32_t>::max())
        continue;
      outcome = s.stitcher.append_after_move(std::move(f), static_cast<std::int32_t>(offset));
    }
    if (outcome.kind == PushKind::LimitReached) return give_up(ScrollCapturePartialReason::CaptureLimitReached);
    if (outcome.kind != PushKind::Appended && outcome.kind != PushKind::FirstFrame) continue;
    break;
  }
  // The step has succeeded and nothing below gives up, so the old stream can go. Region, mask and
  // the stitcher's masked area change with it, because they must describe the same frames.
  if (s.stream) (void)s.stream->stop();
  s.stream = std::move(stream);
  s.region = new_region;
  s.hud_mask = new_mask;
  s.stitcher.set_masked_area(scroll_masked_area(new_mask));
  {
    std::lock_guard lock(s.control.scroll_target_mutex);
    s.control.scroll_target =
        ScrollCaptureTarget{new_region.display_id, new_region.x, new_region.y, new_region.width, new_region.height};
  }
  region_move_pop_reached(s.control, new_y);
  // An append may leave the height unchanged, when the region moved over rows already in the
  // result.
  return region_move_done(s.stitcher.captured_height() > captured_before ? 0 : 1);
}

}  // namespace tova::scroll
