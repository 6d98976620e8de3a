// Synthetic scroll-wheel input for automatic scrolling: whether the program may post input events
// to other applications, one scroll at a point of the desktop, and a display's bounds in the
// coordinates the scroll takes. The X11 implementation (linux/x11/x11_scroll_input.cpp) posts
// wheel clicks through XTest; MemoryScrollInput (memory_scroll_input.h) records posts for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace tova {

// A position or rectangle of the global desktop in points: pixels divided by the display's scale
// factor (on X11 one scale for every display, so a point is root pixels ÷ that scale).
struct DesktopPoint {
  double x = 0;
  double y = 0;

  bool operator==(const DesktopPoint&) const = default;
};

struct DesktopRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const DesktopRect&) const = default;
};

// Pixels one wheel click scrolls: a post of n pixels becomes max(1, |n| / 120) clicks.
inline constexpr std::int32_t kPixelsPerWheelClick = 120;

// The wheel clicks a post of `pixels` makes (0 for 0).
std::uint32_t wheel_clicks_for(std::int32_t pixels);

class ScrollInput {
 public:
  virtual ~ScrollInput() = default;

  // Whether input events may be posted now, without asking anybody.
  virtual bool preflight() = 0;
  // Asks for the permission where the system can ask; whether it is granted afterwards.
  virtual bool request() = 0;
  // Scrolls whatever lies under `at` by `pixels`: positive moves the content up to show what lies
  // below (the wheel turned towards the user), negative the other way, 0 posts nothing. The pointer
  // is moved there for the scroll and put back where it was; the events have reached the system
  // when this returns. The error's text when nothing could be posted.
  virtual Status<> post_scroll(DesktopPoint at, std::int32_t pixels) = 0;
  // The bounds of the active display `display_id` (an id of the display capture's list) in
  // desktop points; none when no such display is active.
  virtual std::optional<DesktopRect> display_bounds(const std::string& display_id) = 0;
};

// The scroll input of the desktop this program runs on (X11 through XTest); the display is opened
// on first use.
std::shared_ptr<ScrollInput> make_system_scroll_input();

}  // namespace tova
