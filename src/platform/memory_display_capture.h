// The in-memory display capture: scripted displays whose frames are a pattern of global desktop
// coordinates, a scripted pointer position, scripted failures, a display list that changes when a grab starts, frames of the
// wrong size and streams that never deliver.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_capture.h"

namespace tova {

class MemoryDisplayCapture final : public DisplayCapture {
 public:
  // What a stream of one display delivers when it starts.
  enum class FrameBehaviour {
    Pattern,       // one frame of the requested region
    WrongSize,     // one frame a pixel narrower than requested
    None,          // nothing, ever
    InvalidFrame,  // an InvalidFrame error in place of a frame
    SourceFails,   // the source ends with an OperationFailed "stream" error
  };

  explicit MemoryDisplayCapture(std::vector<DisplayInfo> displays = {});

  // The pixel of the pattern at a global desktop position.
  static std::array<std::uint8_t, 4> pattern_pixel(std::int64_t global_x, std::int64_t global_y);
  // The pattern frame of a region of `display`.
  static CapturedFrame pattern_frame(const DisplayInfo& display, std::uint32_t x, std::uint32_t y,
                                     std::uint32_t width, std::uint32_t height);

  void set_displays(std::vector<DisplayInfo> displays);
  // Listing fails with `error` until cleared.
  void set_listing_error(std::optional<ScreenCaptureError> error);
  // Opening a stream (after the region check) fails with `error` until cleared.
  void set_open_error(std::optional<ScreenCaptureError> error);
  // Stopping a stream fails with `error` until cleared.
  void set_stop_error(std::optional<ScreenCaptureError> error);
  void set_frame_behaviour(const std::string& display_id, FrameBehaviour behaviour);
  // The list becomes `displays` as soon as the next stream has opened (a display change during a grab).
  void change_displays_on_next_grab(std::vector<DisplayInfo> displays);

  // What pointer_position answers from now on (none at first: the pointer cannot be read).
  void set_pointer_position(std::optional<ScreenPoint> point);

  Result<std::vector<DisplayInfo>, ScreenCaptureError> list_active_displays() override;
  std::optional<ScreenPoint> pointer_position() override;

  // The excluded windows each opened stream was given, in order.
  std::vector<std::optional<std::vector<std::uint32_t>>> excluded_windows_seen() const;

 protected:
  Result<std::unique_ptr<DisplayCaptureStream>, ScreenCaptureError> open_stream(
      const CaptureRegionRequest& request, const DisplayInfo& display,
      const std::optional<std::vector<std::uint32_t>>& excluded_windows) override;

 private:
  mutable std::mutex mutex_;
  std::vector<DisplayInfo> displays_;
  std::optional<ScreenCaptureError> listing_error_;
  std::optional<ScreenCaptureError> open_error_;
  std::optional<ScreenCaptureError> stop_error_;
  std::map<std::string, FrameBehaviour> behaviours_;
  std::optional<std::vector<DisplayInfo>> displays_after_grab_;
  std::vector<std::optional<std::vector<std::uint32_t>>> excluded_seen_;
  std::optional<ScreenPoint> pointer_;
};

}  // namespace tova
