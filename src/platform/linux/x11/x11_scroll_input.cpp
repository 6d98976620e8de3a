// Scroll-wheel input on X11, on a display connection of its own: the permission is the XTEST
// extension (an X client needs no grant beyond it), a scroll is wheel clicks (buttons 4 and 5)
// posted through XTest at the point, and the pointer goes back where the user left it.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/display_capture.h"
#include "platform/linux/x11/x11_display_capture.h"
#include "platform/linux/x11/x11_errors.h"
#include "platform/linux/x11/x11_scroll_input.h"
#include "platform/scroll_input.h"

// Last: Xlib defines Status, None, Bool and Success as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tova {

namespace {

// The core protocol's wheel buttons.
constexpr unsigned kScrollInputWheelUp = 4;
constexpr unsigned kScrollInputWheelDown = 5;

class X11ScrollInput final : public ScrollInput {
 public:
  explicit X11ScrollInput(std::string name) : name_(std::move(name)), displays_(make_x11_display_capture(name_)) {}
  ~X11ScrollInput() override {
    if (!display_) return;
    x11::stop_ignoring_errors_on(display_);
    XCloseDisplay(display_);
  }

  bool preflight() override {
    std::lock_guard lock(mutex_);
    Display* dpy = display();
    return dpy && has_xtest(dpy);
  }

  // Nobody to ask on X11: the extension is there or not.
  bool request() override { return preflight(); }

  Result<Unit> post_scroll(DesktopPoint at, std::int32_t pixels) override {
    const double scale = x11_window_scale();
    const double px = at.x * scale, py = at.y * scale;
    if (!std::isfinite(px) || !std::isfinite(py) || px < INT32_MIN || px > INT32_MAX || py < INT32_MIN ||
        py > INT32_MAX)
      return err("the scroll point lies outside the X coordinate range");
    const std::uint32_t clicks = wheel_clicks_for(pixels);
    std::lock_guard lock(mutex_);
    Display* dpy = display();
    if (!dpy) return err("cannot open X display \"" + shown_name() + "\"");
    if (!has_xtest(dpy)) return err("the X server has no XTEST extension");
    if (clicks == 0) return Unit{};
    const Window root = DefaultRootWindow(dpy);
    Window root_out = 0, child = 0;
    int was_x = 0, was_y = 0, window_x = 0, window_y = 0;
    unsigned int mask = 0;
    const bool pointer_known = XQueryPointer(dpy, root, &root_out, &child, &was_x, &was_y, &window_x, &window_y, &mask);
    (void)x11::take_error(dpy);
    const unsigned button = pixels > 0 ? kScrollInputWheelDown : kScrollInputWheelUp;
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), static_cast<int>(std::lround(px)), static_cast<int>(std::lround(py)),
                         CurrentTime);
    for (std::uint32_t i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(dpy, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    }
    // The clicks reach the window under the point before the pointer leaves it: the server
    // handles one client's requests in order.
    if (pointer_known) XTestFakeMotionEvent(dpy, DefaultScreen(dpy), was_x, was_y, CurrentTime);
    XSync(dpy, False);
    if (const int code = x11::take_error(dpy); code != 0)
      return err("the X server refused the scroll (X error " + std::to_string(code) + ")");
    return Unit{};
  }

  std::optional<DesktopRect> display_bounds(const std::string& display_id) override {
    auto listed = displays_->list_active_displays();
    if (!listed) return std::nullopt;
    for (const DisplayInfo& d : *listed) {
      if (d.id != display_id) continue;
      const double s = d.scale_factor;
      return DesktopRect{d.origin_x / s, d.origin_y / s, d.width / s, d.height / s};
    }
    return std::nullopt;
  }

 private:
  Display* display() {
    if (!tried_) {
      tried_ = true;
      display_ = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
      if (display_) x11::ignore_errors_on(display_);
    }
    return display_;
  }

  std::string shown_name() const {
    if (!name_.empty()) return name_;
    const char* env = std::getenv("DISPLAY");
    return env ? env : "";
  }

  static bool has_xtest(Display* dpy) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor);
  }

  const std::string name_;
  std::shared_ptr<DisplayCapture> displays_;
  std::mutex mutex_;
  bool tried_ = false;
  Display* display_ = nullptr;
};

}  // namespace

std::shared_ptr<ScrollInput> make_x11_scroll_input(std::string display_name) {
  return std::make_shared<X11ScrollInput>(std::move(display_name));
}

std::shared_ptr<ScrollInput> make_system_scroll_input() { return make_x11_scroll_input(); }

}  // namespace tova
