/*
 * Drives the pointer through XTest and lists the top-level windows of a display. Each public
 * function opens its own connection and closes it before returning, so nothing is kept here
 * between calls; the pointer's place and the held buttons live in the server. That is what lets a
 * drag be built from separate press, move and release calls. The functions that send input end
 * with XSync, so the server has processed the request before the connection closes.
 */
#include "support/x_pointer.h"

// Last: Xlib defines Status, None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tova::testing {

namespace {

// Xlib's default handler ends the process on a protocol error; this one lets the failed call
// report it through its return value.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// XTest on `display`, or the reason there is none.
Display* open_with_xtest(const std::string& display, std::string& error) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) {
    error = "cannot open display " + display;
    return nullptr;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(dpy);
    error = "the display has no XTest";
    return nullptr;
  }
  return dpy;
}

}  // namespace

std::string move_pointer(const std::string& display, int x, int y) {
  std::string error;
  Display* dpy = open_with_xtest(display, error);
  if (!dpy) return error;
  // Screen -1 means the screen the pointer is on now, and the last argument is a delay in
  // milliseconds.
  XTestFakeMotionEvent(dpy, -1, x, y, 0);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return "";
}

std::optional<std::pair<int, int>> pointer_at(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return std::nullopt;
  Window root = 0, child = 0;
  int x = 0, y = 0, window_x = 0, window_y = 0;
  unsigned mask = 0;
  // The result is false when the pointer is on another screen of the display, which also ends as
  // no position.
  const bool same_screen = XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &window_x, &window_y, &mask);
  XCloseDisplay(dpy);
  if (!same_screen) return std::nullopt;
  return std::make_pair(x, y);
}

std::string click_at(const std::string& display, int x, int y, int button) {
  std::string error;
  Display* dpy = open_with_xtest(display, error);
  if (!dpy) return error;
  XTestFakeMotionEvent(dpy, -1, x, y, 0);
  // The delays are waited out before each event: the press comes 20 ms after the move and the
  // release 60 ms after the press.
  XTestFakeButtonEvent(dpy, static_cast<unsigned>(button), True, 20);
  XTestFakeButtonEvent(dpy, static_cast<unsigned>(button), False, 60);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return "";
}

std::string button_event(const std::string& display, int button, bool down) {
  std::string error;
  Display* dpy = open_with_xtest(display, error);
  if (!dpy) return error;
  XTestFakeButtonEvent(dpy, static_cast<unsigned>(button), down ? True : False, 0);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return "";
}

std::vector<XPopup> mapped_popups(const std::string& display) {
  std::vector<XPopup> out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  // A window listed can be gone by the time it is read; such a window is simply not listed.
  XErrorHandler before = XSetErrorHandler(ignore_x_error);
  const Atom type_atom = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a{};
      // Menus and tooltips set override_redirect to bypass a window manager; viewable leaves out
      // those that exist but are not mapped.
      if (!XGetWindowAttributes(d, children[i], &a) || !a.override_redirect || a.map_state != IsViewable) continue;
      XPopup popup{children[i], a.x, a.y, a.width, a.height, ""};
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* value = nullptr;
      // Asks for one item only, so a window that lists several types is described by its first.
      if (XGetWindowProperty(d, children[i], type_atom, 0, 1, False, XA_ATOM, &type, &format, &items, &after, &value) ==
              Success &&
          value) {
        // A property of another type can still return a buffer, but with no items in it.
        if (items == 1) {
          if (char* name = XGetAtomName(d, *reinterpret_cast<Atom*>(value))) {
            std::string text = name;
            const std::string prefix = "_NET_WM_WINDOW_TYPE_";
            // "_NET_WM_WINDOW_TYPE_TOOLTIP" becomes "TOOLTIP"; a name without the prefix is kept
            // whole.
            popup.type = text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
            XFree(name);
          }
        }
        XFree(value);
      }
      out.push_back(popup);
    }
    if (children) XFree(children);
  }
  // Errors arrive late, so they are drained while the ignoring handler is still in place.
  XSync(d, False);
  XSetErrorHandler(before);
  XCloseDisplay(d);
  return out;
}

std::string describe_mapped_windows(const std::string& display) {
  std::string out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return "cannot open display " + display;
  XErrorHandler before = XSetErrorHandler(ignore_x_error);
  const Atom role_atom = XInternAtom(d, "WM_WINDOW_ROLE", False);
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a{};
      // Unlike mapped_popups, this keeps ordinary windows too and only marks the override-redirect
      // ones.
      if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
      std::string label;
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* value = nullptr;
      if (XGetWindowProperty(d, children[i], role_atom, 0, 256, False, XA_STRING, &type, &format, &items, &after, &value) ==
              Success &&
          value) {
        label.assign(reinterpret_cast<char*>(value), items);
        XFree(value);
      }
      // Without a role the window's title serves as its label. A line reads, for example, "menu
      // override-redirect at 10,20 200x100".
      if (label.empty()) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name) {
          label = name;
          XFree(name);
        }
      }
      out += (label.empty() ? std::string("(unnamed)") : label) + (a.override_redirect ? " override-redirect" : "") + " at " +
             std::to_string(a.x) + "," + std::to_string(a.y) + " " + std::to_string(a.width) + "x" + std::to_string(a.height) + "\n";
    }
    if (children) XFree(children);
  }
  XSync(d, False);
  XSetErrorHandler(before);
  XCloseDisplay(d);
  return out;
}

}  // namespace tova::testing
