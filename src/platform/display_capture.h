// The program's only access to screen pixels: the displays, a check of a capture request against a
// display, and streams of frames of a display region that deliver into a one-result slot from which
// the owner takes the newest result. Frozen capture grabs one still frame of every display. The X11
// implementation lives in linux/x11/, an in-memory twin in memory_display_capture.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace tova {

class ScreenCaptureError {
 public:
  enum class Kind {
    UnsupportedCapability,
    PermissionDenied,
    DisplayUnavailable,
    InvalidRegion,
    InvalidFrame,
    OperationFailed,
    InitializationTimeout,
    Stopped,
    WorkerTerminated,
  };

  static ScreenCaptureError unsupported_capability(std::string text) { return {Kind::UnsupportedCapability, std::move(text)}; }
  static ScreenCaptureError permission_denied(std::string permission) { return {Kind::PermissionDenied, std::move(permission)}; }
  static ScreenCaptureError display_unavailable(std::string id) { return {Kind::DisplayUnavailable, std::move(id)}; }
  static ScreenCaptureError invalid_region(std::string reason) { return {Kind::InvalidRegion, std::move(reason)}; }
  static ScreenCaptureError invalid_frame(std::string reason) { return {Kind::InvalidFrame, std::move(reason)}; }
  static ScreenCaptureError operation_failed(std::string operation, std::string detail) {
    return {Kind::OperationFailed, std::move(detail), std::move(operation)};
  }
  static ScreenCaptureError initialization_timeout() { return {Kind::InitializationTimeout, {}}; }
  static ScreenCaptureError stopped() { return {Kind::Stopped, {}}; }
  static ScreenCaptureError worker_terminated() { return {Kind::WorkerTerminated, {}}; }

  Kind kind() const { return kind_; }
  // What the kind carries: the text, permission, display id, reason or detail.
  const std::string& detail() const { return detail_; }
  // The operation of an OperationFailed; empty otherwise.
  const std::string& operation() const { return operation_; }
  // The text callers show.
  std::string text() const;

  bool operator==(const ScreenCaptureError&) const = default;

 private:
  ScreenCaptureError(Kind kind, std::string detail, std::string operation = {})
      : kind_(kind), detail_(std::move(detail)), operation_(std::move(operation)) {}
  Kind kind_;
  std::string detail_;
  std::string operation_;
};

// One display. JSON keys where other parts serialise it: id, originX, originY, width, height,
// scaleFactor, name, primary.
struct DisplayInfo {
  std::string id;  // how every request names the display
  std::int32_t origin_x = 0;  // top-left corner in the global desktop, pixels
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;  // pixels
  std::uint32_t height = 0;
  double scale_factor = 1.0;  // pixels per point
  std::string name;           // "Primary Display" or "Display N"
  bool primary = false;

  bool operator==(const DisplayInfo&) const = default;
};

// A position on the global desktop, in pixels (the displays' origins and sizes are in the same
// space).
struct ScreenPoint {
  double x = 0;
  double y = 0;

  bool operator==(const ScreenPoint&) const = default;
};

// The name a display gets from its place in the list (1-based) and whether it is the main one.
std::string display_name(std::size_t position, bool primary);

struct CaptureRegionRequest {
  std::string display_id;
  std::uint32_t x = 0;  // physical pixels from the display's top-left corner
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Tightly packed RGBA rows, top to bottom; pixels.size() == width * height * 4.
// Sizing leaves the bytes as they are: a frame is always written whole, and zeroing an 8 MB frame
// first would cost as much as the server's copy.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using FramePixels = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;
// Frame bytes compare with plain byte vectors (decoded images, expected rows).
inline bool operator==(const FramePixels& a, const std::vector<std::uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

struct CapturedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  FramePixels pixels;  // tight RGBA rows

  bool operator==(const CapturedFrame&) const = default;
};

inline constexpr std::uint64_t kMaxFrameBytes = 536'870'912;  // 512 MiB
inline constexpr std::size_t kMaxDisplays = 128;

// The frame byte count of a request against `display`, or why it cannot be captured.
Result<std::uint64_t, ScreenCaptureError> validate_capture_region(const CaptureRegionRequest& request,
                                                                 const DisplayInfo& display);
// width * height * 4, refused above kMaxFrameBytes.
Result<std::uint64_t, ScreenCaptureError> frame_byte_size(std::uint32_t width, std::uint32_t height);

// A frame, or the error the source delivered in its place.
using CaptureResult = std::variant<CapturedFrame, ScreenCaptureError>;

// The meeting point of a stream's producer and its owner. Keeps only the newest result not yet taken;
// stopped is final and drops whatever still arrives.
class FrameSlot {
 public:
  // A producer's result (frame or error). Dropped when stopped; otherwise replaces the older one.
  void deliver(CaptureResult result);
  // The source ended with an error: it is kept for one take, then the slot is stopped.
  void fail(ScreenCaptureError error);
  // The owner stopped the stream: an untaken result is lost.
  void stop();
  bool stopped() const;
  std::uint64_t sequence() const;

  // The owner's take: the first result newer than `last_sequence` (which it updates), Stopped once
  // stopped and nothing newer is left, or nothing when `deadline` (on tova::clock()'s monotonic
  // clock) passes first.
  std::optional<CaptureResult> wait(std::uint64_t& last_sequence, MonoInstant deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<CaptureResult> latest_;
  std::uint64_t sequence_ = 0;
  bool stopped_ = false;
};

// A running stream, owned by one caller. Implementations deliver into slot() and stop their source
// in stop_source(); their destructor must call stop().
class DisplayCaptureStream {
 public:
  DisplayCaptureStream() : slot_(std::make_shared<FrameSlot>()) {}
  virtual ~DisplayCaptureStream() = default;
  DisplayCaptureStream(const DisplayCaptureStream&) = delete;
  DisplayCaptureStream& operator=(const DisplayCaptureStream&) = delete;

  // A frame newer than the last take, no frame when `timeout` passes, or an error (the source's,
  // or Stopped once the stream is over).
  Result<std::optional<CapturedFrame>, ScreenCaptureError> wait_for_frame(std::chrono::nanoseconds timeout);
  // Stops the source; a second call does nothing and succeeds. The slot is stopped in every case.
  Status<ScreenCaptureError> stop();

  const std::shared_ptr<FrameSlot>& slot() const { return slot_; }

 protected:
  // Ends the source once; called by the first stop() only.
  virtual Status<ScreenCaptureError> stop_source() = 0;

 private:
  std::shared_ptr<FrameSlot> slot_;
  std::uint64_t last_sequence_ = 0;
  std::atomic<bool> stopping_done_{false};
};

class DisplayCapture {
 public:
  virtual ~DisplayCapture() = default;

  // The active displays in the system's order; read anew on every call.
  virtual Result<std::vector<DisplayInfo>, ScreenCaptureError> list_active_displays() = 0;

  // Where the pointer is now; none when the system cannot say (no display, the pointer on a screen
  // this program does not capture).
  virtual std::optional<ScreenPoint> pointer_position() = 0;

  // Lists the displays, finds the requested one, checks the region and opens the stream. Blocks;
  // call it off the main thread.
  Result<std::unique_ptr<DisplayCaptureStream>, ScreenCaptureError> start_display_stream(
      const CaptureRegionRequest& request, const std::optional<std::vector<std::uint32_t>>& excluded_windows);

 protected:
  // Opens a stream of a request already checked against `display`.
  virtual Result<std::unique_ptr<DisplayCaptureStream>, ScreenCaptureError> open_stream(
      const CaptureRegionRequest& request, const DisplayInfo& display,
      const std::optional<std::vector<std::uint32_t>>& excluded_windows) = 0;
};

// One still frame of a display, as the frozen-capture selector shows it.
struct FrozenDisplay {
  DisplayInfo display;
  std::string label;  // "frozen-capture-{capture id}-{display index}", the selector window's label
  std::shared_ptr<const CapturedFrame> frame;
};

inline constexpr std::chrono::seconds kFrozenFrameWait{3};

// Grabs the whole of `display`; an error as its text ("FROZEN_CAPTURE_DISPLAY_CHANGED" when the frame
// is not the display's size). Waits at most 3 s on tova::clock() for the frame.
Result<FrozenDisplay, std::string> capture_frozen_display(DisplayCapture& capture, const DisplayInfo& display,
                                                          const std::optional<std::vector<std::uint32_t>>& excluded_windows,
                                                          const std::string& capture_id, std::size_t display_index);

// The native window number of the recording heads-up window; 0 = none.
extern std::atomic<std::uint32_t> recording_hud_window_number;

// The system's display capture: X11 when a display can be opened at first use.
std::shared_ptr<DisplayCapture> make_system_display_capture();

// Takes the application's own windows out of the frozen picture for the time of a grab (on X11 a
// root grab cannot leave windows out: they are unmapped, grabbed around, and mapped back).
class FrozenWindowHiding {
 public:
  virtual ~FrozenWindowHiding() = default;
  // Hides those of `windows` that are showing and waits until the display no longer shows them;
  // answers the ones it hid.
  virtual std::vector<std::uint32_t> hide(const std::vector<std::uint32_t>& windows) = 0;
  // Puts the hidden windows back in place.
  virtual void restore(const std::vector<std::uint32_t>& hidden) = 0;
};

// Unmaps and maps top-level X windows by XID on a connection of its own (opened at first use;
// without a display nothing is hidden).
std::shared_ptr<FrozenWindowHiding> make_system_window_hiding();

}  // namespace tova
