/*
 * Checks capture requests, hands frames from a producer to the stream's owner, and grabs single
 * still frames. A request is matched to a freshly listed display and its region checked before
 * open_stream runs. From then on the source delivers into the stream's FrameSlot, whose mutex
 * guards the newest result, a sequence number and the stopped flag, and wait_for_frame takes from
 * it. A frozen capture runs this whole path once: start, wait, stop, then check the frame.
 */
#include "platform/display_capture.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace tova {

std::atomic<std::uint32_t> recording_hud_window_number{0};

std::string ScreenCaptureError::text() const {
  switch (kind_) {
    case Kind::UnsupportedCapability:
      return "unsupported platform capability: " + detail_;
    case Kind::PermissionDenied:
      return "required permission is not granted: " + detail_;
    case Kind::DisplayUnavailable:
      return "display is no longer available: " + detail_;
    case Kind::InvalidRegion:
      return "invalid capture region: " + detail_;
    case Kind::InvalidFrame:
      return "invalid captured frame: " + detail_;
    case Kind::OperationFailed:
      return operation_ + " failed: " + detail_;
    case Kind::InitializationTimeout:
      return "capture initialization timed out";
    case Kind::Stopped:
      return "capture has stopped";
    case Kind::WorkerTerminated:
      return "capture worker terminated unexpectedly";
  }
  return {};
}

std::string display_name(std::size_t position, bool primary) {
  return primary ? std::string("Primary Display") : "Display " + std::to_string(position);
}

Result<std::uint64_t, ScreenCaptureError> frame_byte_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0)
    return err(ScreenCaptureError::invalid_frame("frame width and height must both be greater than zero"));
  const std::uint64_t pixels = std::uint64_t{width} * height;  // below 2^64: both factors are below 2^32
  // Multiplying 2^62 pixels by 4 would wrap to 0 in 64 bits and slip under the size limit, so this
  // test comes before the product.
  if (pixels >= (std::uint64_t{1} << 62))
    return err(ScreenCaptureError::invalid_frame("RGBA frame byte count overflows addressable memory"));
  const std::uint64_t bytes = pixels * 4;
  // The limit itself is allowed: 16384 x 8192 pixels take exactly 536870912 bytes and pass, one
  // more row is refused.
  if (bytes > kMaxFrameBytes)
    return err(ScreenCaptureError::invalid_frame("RGBA frame requires " + std::to_string(bytes) +
                                                 " bytes, exceeding the " + std::to_string(kMaxFrameBytes) +
                                                 "-byte safety limit"));
  return bytes;
}

Result<std::uint64_t, ScreenCaptureError> validate_capture_region(const CaptureRegionRequest& request,
                                                                 const DisplayInfo& display) {
  if (request.display_id != display.id) return err(ScreenCaptureError::display_unavailable(request.display_id));
  if (request.width == 0 || request.height == 0)
    return err(ScreenCaptureError::invalid_region("width and height must both be greater than zero"));
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  // The sum is made in 64 bits; in 32 bits x = 4294967295 with width 1 would wrap to 0 and seem to
  // lie inside the display.
  const std::uint64_t right = std::uint64_t{request.x} + request.width;
  if (right > u32_max) return err(ScreenCaptureError::invalid_region("x + width overflows u32"));
  const std::uint64_t bottom = std::uint64_t{request.y} + request.height;
  if (bottom > u32_max) return err(ScreenCaptureError::invalid_region("y + height overflows u32"));
  // Right and bottom are exclusive edges: on a display 1920 wide, x = 1820 with width 100 ends at
  // 1920 and fits, width 101 does not.
  if (right > display.width || bottom > display.height)
    return err(ScreenCaptureError::invalid_region(
        "region (" + std::to_string(request.x) + ", " + std::to_string(request.y) + ", " +
        std::to_string(request.width) + "x" + std::to_string(request.height) + ") exceeds display bounds " +
        std::to_string(display.width) + "x" + std::to_string(display.height)));
  return frame_byte_size(request.width, request.height);
}

// ---- FrameSlot

void FrameSlot::deliver(CaptureResult result) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    latest_ = std::move(result);
    // The count stays at its maximum and does not wrap to 0, the value a new stream starts from.
    if (sequence_ != std::numeric_limits<std::uint64_t>::max()) ++sequence_;
  }
  changed_.notify_all();
}

void FrameSlot::fail(ScreenCaptureError error) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    latest_ = std::move(error);
    if (sequence_ != std::numeric_limits<std::uint64_t>::max()) ++sequence_;
    // The flag is set along with the stored error; wait() looks for a new result before it looks
    // at the flag, so the owner still gets this error once and Stopped afterwards.
    stopped_ = true;
  }
  changed_.notify_all();
}

void FrameSlot::stop() {
  {
    std::lock_guard lock(mutex_);
    // The sequence stays as it is, so a waiter that finds it changed but no result here falls
    // through to the stopped check.
    latest_.reset();
    stopped_ = true;
  }
  changed_.notify_all();
}

bool FrameSlot::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::uint64_t FrameSlot::sequence() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

std::optional<CaptureResult> FrameSlot::wait(std::uint64_t& last_sequence, MonoInstant deadline) {
  // The deadline is on the program's clock, which a test may move by hand; a sleeper cannot be woken
  // by such a move, so under any clock but the system's the wait re-reads it in short slices.
  const Clock& time = clock();
  const bool system_time = dynamic_cast<const SystemClock*>(&time) != nullptr;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Tested before any sleep and again after each wake-up, so a result delivered earlier is taken
    // at once and a spurious wake-up does no harm. A reader at 3 that finds 6 gets only the newest
    // result and moves to 6; results 4 and 5 were replaced.
    if (sequence_ != last_sequence) {
      last_sequence = sequence_;
      if (latest_) {
        CaptureResult result = std::move(*latest_);
        latest_.reset();
        return result;
      }
    }
    if (stopped_) return CaptureResult(ScreenCaptureError::stopped());
    const MonoInstant now = time.monotonic();
    if (now >= deadline) return std::nullopt;
    // At most an hour per sleep, so a far deadline cannot overflow the wait's own arithmetic.
    std::chrono::nanoseconds pause = std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::hours(1));
    if (!system_time) pause = std::min<std::chrono::nanoseconds>(pause, std::chrono::milliseconds(5));
    // Releases the mutex while asleep, which lets a producer deliver; the loop then checks
    // everything again.
    changed_.wait_for(lock, pause);
  }
}

// ---- DisplayCaptureStream

Result<std::optional<CapturedFrame>, ScreenCaptureError> DisplayCaptureStream::wait_for_frame(
    std::chrono::nanoseconds timeout) {
  const MonoInstant now = clock().monotonic();
  // A negative timeout acts as zero: the slot is looked at once, and a waiting result is still
  // returned because the deadline is tested after it.
  if (timeout.count() < 0) timeout = std::chrono::nanoseconds::zero();
  // Compares against the room left on the clock, since now + timeout could overflow before it was
  // tested.
  if (timeout > MonoInstant::max() - now)
    return err(ScreenCaptureError::invalid_region("frame wait timeout is too large"));
  auto result = slot_->wait(last_sequence_, now + timeout);
  if (!result) return std::optional<CapturedFrame>{};
  if (auto* error = std::get_if<ScreenCaptureError>(&*result)) return err(std::move(*error));
  return std::optional<CapturedFrame>(std::get<CapturedFrame>(std::move(*result)));
}

Status<ScreenCaptureError> DisplayCaptureStream::stop() {
  // The exchange lets exactly one caller through, even with several threads; later calls report
  // success whatever the first one returned.
  if (stopping_done_.exchange(true)) return Unit{};
  // The result is held back until the slot is stopped too, so a source that fails to stop still
  // leaves waiters woken and later deliveries dropped.
  auto stopped = stop_source();
  slot_->stop();
  return stopped;
}

// ---- DisplayCapture

Result<std::unique_ptr<DisplayCaptureStream>, ScreenCaptureError> DisplayCapture::start_display_stream(
    const CaptureRegionRequest& request, const std::optional<std::vector<std::uint32_t>>& excluded_windows) {
  auto displays = list_active_displays();
  if (!displays) return err(std::move(displays).error());
  const DisplayInfo* display = nullptr;
  for (const auto& d : *displays) {
    if (d.id == request.display_id) {
      display = &d;
      break;
    }
  }
  if (!display) return err(ScreenCaptureError::display_unavailable(request.display_id));
  if (auto checked = validate_capture_region(request, *display); !checked) return err(std::move(checked).error());
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // along with zero and negative values.
  if (!(display->scale_factor > 0) || display->scale_factor == std::numeric_limits<double>::infinity())
    return err(ScreenCaptureError::invalid_region("display scale factor must be finite and positive"));
  return open_stream(request, *display, excluded_windows);
}

Result<FrozenDisplay, std::string> capture_frozen_display(DisplayCapture& capture, const DisplayInfo& display,
                                                          const std::optional<std::vector<std::uint32_t>>& excluded_windows,
                                                          const std::string& capture_id, std::size_t display_index) {
  // The region starts at 0, 0 because request coordinates count from the display's own corner, not
  // from its origin on the desktop.
  CaptureRegionRequest request{display.id, 0, 0, display.width, display.height};
  auto started = capture.start_display_stream(request, excluded_windows);
  if (!started) return err(started.error().text());
  std::unique_ptr<DisplayCaptureStream> stream = std::move(started).value();
  auto waited = stream->wait_for_frame(kFrozenFrameWait);
  // Stopped before the wait's outcome is examined, so each return below leaves no capture running.
  // Errors are then reported in order: the failed wait, the timeout, and last a failed stop, which
  // discards even a good frame.
  auto stopped = stream->stop();
  stream.reset();
  if (!waited) return err(waited.error().text());
  if (!waited->has_value()) return err(ScreenCaptureError::initialization_timeout().text());
  if (!stopped) return err(stopped.error().text());
  CapturedFrame frame = std::move(**waited);
  if (frame.width != display.width || frame.height != display.height)
    return err(std::string("FROZEN_CAPTURE_DISPLAY_CHANGED"));
  FrozenDisplay frozen;
  frozen.display = display;
  frozen.label = "frozen-capture-" + capture_id + "-" + std::to_string(display_index);
  // The pixels are moved, not copied, into a shared read-only frame.
  frozen.frame = std::make_shared<const CapturedFrame>(std::move(frame));
  return frozen;
}

}  // namespace tova
