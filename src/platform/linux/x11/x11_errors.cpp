#include "platform/linux/x11/x11_errors.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <X11/Xlib.h>

namespace tova::x11 {

namespace {

struct Trap {
  std::mutex mutex;
  std::once_flag installed;
  std::vector<Display*> ours;
  XErrorHandler previous = nullptr;
  std::map<Display*, int> first_error;  // per display of ours, until taken
};

// Never destroyed: the handler stays Xlib's for every connection until the process ends, and the
// holders of our connections close them from static destructors too, in an order nobody sets.
Trap& trap() {
  static Trap* const state = new Trap();
  return *state;
}

int on_x_error(Display* display, XErrorEvent* event) {
  Trap& t = trap();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(t.mutex);
    if (std::find(t.ours.begin(), t.ours.end(), display) != t.ours.end()) {
      t.first_error.try_emplace(display, event->error_code);
      return 0;
    }
    previous = t.previous;
  }
  return previous ? previous(display, event) : 0;
}

}  // namespace

void ignore_errors_on(Display* display) {
  Trap& t = trap();
  std::call_once(t.installed, [&t] { t.previous = XSetErrorHandler(on_x_error); });
  std::lock_guard lock(t.mutex);
  t.ours.push_back(display);
}

void stop_ignoring_errors_on(Display* display) {
  Trap& t = trap();
  std::lock_guard lock(t.mutex);
  std::erase(t.ours, display);
  t.first_error.erase(display);
}

int take_error(Display* display) {
  Trap& t = trap();
  std::lock_guard lock(t.mutex);
  auto it = t.first_error.find(display);
  if (it == t.first_error.end()) return 0;
  const int code = it->second;
  t.first_error.erase(it);
  return code;
}

}  // namespace tova::x11
