// Own windows out of a root grab: unmapped on a connection of our own, mapped back afterwards
// unless the window host hid them meanwhile.
// Our headers first: Xlib defines macros (Status, Bool) that our names would collide with.
#include "platform/display_capture.h"
#include "platform/host_window_hides.h"
#include "platform/linux/x11/x11_errors.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tova {
namespace {

// The longest wait for the unmapped windows to leave the screen: long enough for the clients
// beneath to repaint what the windows covered, short enough to keep the capture quick.
constexpr auto kSettle = std::chrono::milliseconds(200);

class X11WindowHiding final : public FrozenWindowHiding {
 public:
  ~X11WindowHiding() override {
    if (display_) {
      x11::stop_ignoring_errors_on(display_);
      XCloseDisplay(display_);
    }
  }

  std::vector<std::uint32_t> hide(const std::vector<std::uint32_t>& windows) override {
    std::lock_guard lock(mutex_);
    if (!open()) return {};
    // Taken before the windows are looked at: a hide by the host after it keeps its window hidden.
    const std::uint64_t mark = host_window_hides().mark();
    std::vector<std::uint32_t> hidden;
    for (std::uint32_t w : windows) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, w, &attributes) || attributes.map_state != IsViewable) continue;
      XUnmapWindow(display_, w);
      hidden.push_back(w);
      marks_[w] = mark;
    }
    XSync(display_, False);
    (void)x11::take_error(display_);  // a window gone meanwhile needs no hiding
    if (hidden.empty()) return hidden;
    const auto deadline = std::chrono::steady_clock::now() + kSettle;
    for (;;) {
      bool gone = true;
      for (std::uint32_t w : hidden) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display_, w, &attributes) && attributes.map_state == IsViewable) gone = false;
      }
      (void)x11::take_error(display_);
      if (gone || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::nanoseconds::zero())
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kOwnWindowRepaint));
    return hidden;
  }

  void restore(const std::vector<std::uint32_t>& hidden) override {
    std::lock_guard lock(mutex_);
    if (!display_) return;
    // Windows of one hide share its mark; a window this object did not hide counts from now.
    std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>> by_mark;
    for (std::uint32_t w : hidden) {
      auto known = marks_.find(w);
      const std::uint64_t mark = known != marks_.end() ? known->second : host_window_hides().mark();
      if (known != marks_.end()) marks_.erase(known);
      auto group = std::find_if(by_mark.begin(), by_mark.end(), [mark](const auto& g) { return g.first == mark; });
      if (group == by_mark.end()) group = by_mark.insert(by_mark.end(), {mark, {}});
      group->second.push_back(w);
    }
    for (const auto& [mark, windows] : by_mark)
      host_window_hides().map_back(windows, mark, [this](const std::vector<std::uint32_t>& kept) {
        for (std::uint32_t w : kept) XMapWindow(display_, w);
        XSync(display_, False);
        (void)x11::take_error(display_);
      });
  }

 private:
  bool open() {
    if (display_) return true;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    x11::ignore_errors_on(display_);
    return true;
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  std::map<std::uint32_t, std::uint64_t> marks_;  // unmapped window → the host's hides when it was
};

}  // namespace

std::shared_ptr<FrozenWindowHiding> make_system_window_hiding() { return std::make_shared<X11WindowHiding>(); }

}  // namespace tova
