/*
 * Produces capture streams whose outcome is settled while they are being opened: open_stream looks
 * up the display's behaviour and puts a pattern frame, an error or nothing in the stream's slot.
 * Pixels depend on global desktop position alone, so a test can work out what a region on a given
 * display must contain. The scripted state sits behind one mutex, and a stream carries its own
 * copy of the stop error, so it does not refer back to the capture object.
 */
#include "platform/memory_display_capture.h"

#include <utility>

namespace tova {

namespace {

class MemoryStream final : public DisplayCaptureStream {
 public:
  explicit MemoryStream(std::optional<ScreenCaptureError> stop_error) : stop_error_(std::move(stop_error)) {}
  // Stops while this object is still a MemoryStream; a virtual call made from the base destructor
  // would no longer reach the stop_source below. The result is dropped because a destructor has no
  // way to return it.
  ~MemoryStream() override { (void)stop(); }

 protected:
  Status<ScreenCaptureError> stop_source() override {
    if (stop_error_) return err(*stop_error_);
    return Unit{};
  }

 private:
  std::optional<ScreenCaptureError> stop_error_;
};

}  // namespace

MemoryDisplayCapture::MemoryDisplayCapture(std::vector<DisplayInfo> displays) : displays_(std::move(displays)) {}

// The first two bytes are the low bytes of x and y, the third packs their higher parts: (300, 520)
// gives 44, 8, 1 * 16 + 2 = 18 and 255. Positions from 0 to 4095 on both axes have distinct
// pixels; beyond that the pattern can repeat. Negative positions wrap into the byte range, so (-1,
// 0) gives 255, 0, 240, 255.
std::array<std::uint8_t, 4> MemoryDisplayCapture::pattern_pixel(std::int64_t global_x, std::int64_t global_y) {
  return {static_cast<std::uint8_t>(global_x), static_cast<std::uint8_t>(global_y),
          static_cast<std::uint8_t>((global_x >> 8) * 16 + (global_y >> 8)), 255};
}

CapturedFrame MemoryDisplayCapture::pattern_frame(const DisplayInfo& display, std::uint32_t x, std::uint32_t y,
                                                  std::uint32_t width, std::uint32_t height) {
  CapturedFrame frame{width, height, {}};
  // Widening the first factor makes the whole product std::size_t, rather than multiplying width
  // by height in 32 bits.
  frame.pixels.reserve(std::size_t{width} * height * 4);
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t col = 0; col < width; ++col) {
      // Summed in signed 64 bits so that displays with a negative origin work: origin -1920, x 10
      // and column 5 give -1905.
      const auto px = pattern_pixel(std::int64_t{display.origin_x} + x + col, std::int64_t{display.origin_y} + y + row);
      frame.pixels.insert(frame.pixels.end(), px.begin(), px.end());
    }
  }
  return frame;
}

void MemoryDisplayCapture::set_displays(std::vector<DisplayInfo> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

void MemoryDisplayCapture::set_listing_error(std::optional<ScreenCaptureError> error) {
  std::lock_guard lock(mutex_);
  listing_error_ = std::move(error);
}

void MemoryDisplayCapture::set_open_error(std::optional<ScreenCaptureError> error) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(error);
}

void MemoryDisplayCapture::set_stop_error(std::optional<ScreenCaptureError> error) {
  std::lock_guard lock(mutex_);
  stop_error_ = std::move(error);
}

void MemoryDisplayCapture::set_frame_behaviour(const std::string& display_id, FrameBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviours_[display_id] = behaviour;
}

void MemoryDisplayCapture::change_displays_on_next_grab(std::vector<DisplayInfo> displays) {
  std::lock_guard lock(mutex_);
  displays_after_grab_ = std::move(displays);
}

Result<std::vector<DisplayInfo>, ScreenCaptureError> MemoryDisplayCapture::list_active_displays() {
  std::lock_guard lock(mutex_);
  if (listing_error_) return err(*listing_error_);
  // Exactly kMaxDisplays is still accepted. The check sits here and not in set_displays, so an
  // oversized list can be scripted and fails when listed.
  if (displays_.size() > kMaxDisplays)
    return err(ScreenCaptureError::operation_failed(
        "enumerate active displays", "reported " + std::to_string(displays_.size()) +
                                         " displays, exceeding safety limit " + std::to_string(kMaxDisplays)));
  return displays_;
}

void MemoryDisplayCapture::set_pointer_position(std::optional<ScreenPoint> point) {
  std::lock_guard lock(mutex_);
  pointer_ = point;
}

std::optional<ScreenPoint> MemoryDisplayCapture::pointer_position() {
  std::lock_guard lock(mutex_);
  return pointer_;
}

std::vector<std::optional<std::vector<std::uint32_t>>> MemoryDisplayCapture::excluded_windows_seen() const {
  std::lock_guard lock(mutex_);
  return excluded_seen_;
}

Result<std::unique_ptr<DisplayCaptureStream>, ScreenCaptureError> MemoryDisplayCapture::open_stream(
    const CaptureRegionRequest& request, const DisplayInfo& display,
    const std::optional<std::vector<std::uint32_t>>& excluded_windows) {
  std::lock_guard lock(mutex_);
  // A refused opening leaves no entry in excluded_seen_ and keeps a pending display change for the
  // next stream that opens.
  if (open_error_) return err(*open_error_);
  excluded_seen_.push_back(excluded_windows);
  // The stop error is copied as it stands now; a later set_stop_error affects streams opened after
  // it.
  auto stream = std::make_unique<MemoryStream>(stop_error_);
  const auto found = behaviours_.find(display.id);
  // A display with no scripted behaviour delivers the pattern. Behaviours are keyed by id and
  // outlive set_displays.
  const FrameBehaviour behaviour = found == behaviours_.end() ? FrameBehaviour::Pattern : found->second;
  auto& slot = *stream->slot();
  switch (behaviour) {
    case FrameBehaviour::Pattern:
      slot.deliver(pattern_frame(display, request.x, request.y, request.width, request.height));
      break;
    case FrameBehaviour::WrongSize:
      // The frame agrees with itself and differs from the request alone: 100 by 50 yields 99 by 50
      // with 99 * 50 * 4 = 19800 bytes.
      slot.deliver(pattern_frame(display, request.x, request.y, request.width - 1, request.height));
      break;
    case FrameBehaviour::None:
      break;
    case FrameBehaviour::InvalidFrame:
      slot.deliver(ScreenCaptureError::invalid_frame("scripted frame failure"));
      break;
    case FrameBehaviour::SourceFails:
      slot.fail(ScreenCaptureError::operation_failed("stream", "scripted source failure"));
      break;
  }
  // Applied after the frame was made, so this stream still shows the old layout and the next
  // listing shows the new one. The reset is needed because a moved-from optional still holds a
  // value, and the change would be applied again.
  if (displays_after_grab_) {
    displays_ = std::move(*displays_after_grab_);
    displays_after_grab_.reset();
  }
  return std::unique_ptr<DisplayCaptureStream>(std::move(stream));
}

}  // namespace tova
