#include "platform/linux/x11/x11_errors.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <X11/Xlib.h>

namespace tova::x11 {

namespace {

std::mutex g_mutex;
std::vector<Display*> g_ours;
XErrorHandler g_previous = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (std::find(g_ours.begin(), g_ours.end(), display) != g_ours.end()) return 0;
    previous = g_previous;
  }
  return previous ? previous(display, event) : 0;
}

}  // namespace

void ignore_errors_on(Display* display) {
  static std::once_flag installed;
  std::call_once(installed, [] { g_previous = XSetErrorHandler(on_x_error); });
  std::lock_guard lock(g_mutex);
  g_ours.push_back(display);
}

void stop_ignoring_errors_on(Display* display) {
  std::lock_guard lock(g_mutex);
  std::erase(g_ours, display);
}

}  // namespace tova::x11
