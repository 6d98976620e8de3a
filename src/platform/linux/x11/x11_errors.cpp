#include "platform/linux/x11/x11_errors.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <X11/Xlib.h>

namespace tova::x11 {

namespace {

std::mutex g_mutex;
std::vector<Display*> g_ours;
XErrorHandler g_previous = nullptr;
std::map<Display*, int> g_first_error;  // per display of ours, until taken

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (std::find(g_ours.begin(), g_ours.end(), display) != g_ours.end()) {
      g_first_error.try_emplace(display, event->error_code);
      return 0;
    }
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
  g_first_error.erase(display);
}

int take_error(Display* display) {
  std::lock_guard lock(g_mutex);
  auto it = g_first_error.find(display);
  if (it == g_first_error.end()) return 0;
  const int code = it->second;
  g_first_error.erase(it);
  return code;
}

}  // namespace tova::x11
