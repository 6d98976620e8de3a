/*
 * Reads window facts straight from an X server and can hand one window the keyboard focus. Each
 * public function opens its own connection, sends its requests and closes it, so no connection
 * outlives a call. Windows are found either among the root's children or by walking the whole
 * tree, and are matched by a property they carry. Wherever windows are read an error guard is in
 * force, and it has to end before the connection closes, because its destructor still talks to the
 * server.
 */
#include "support/x_windows.h"

#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace tova::testing {

namespace {

int swallow_x_error(Display*, XErrorEvent*) { return 0; }

// A window listed by XQueryTree can be gone by the time it is read (GTK makes and drops windows of
// its own): that read fails with BadWindow, which Xlib's default handler answers by ending the
// process. Such a window is simply not the one looked for.
class IgnoreXErrors {
 public:
  // Xlib keeps one error handler for the whole process, not one per display, so the old one is
  // kept and put back; nested guards unwind in reverse order.
  explicit IgnoreXErrors(Display* d) : display_(d), before_(XSetErrorHandler(swallow_x_error)) {}
  ~IgnoreXErrors() {
    XSync(display_, False);  // errors of the requests made meanwhile arrive while ignored
    XSetErrorHandler(before_);
  }
  IgnoreXErrors(const IgnoreXErrors&) = delete;
  IgnoreXErrors& operator=(const IgnoreXErrors&) = delete;

 private:
  Display* display_;
  XErrorHandler before_;
};

// The top-level windows (children of the root) whose WM_WINDOW_ROLE is `role`, in stacking order.
std::vector<Window> windows_with_role(Display* d, const std::string& role) {
  const Atom role_atom = XInternAtom(d, "WM_WINDOW_ROLE", False);
  std::vector<Window> found;
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  // XQueryTree lists children bottom-most first, so a caller that takes the first match gets the
  // lowest one in the stack.
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* value = nullptr;
    // The length counts 32-bit units, so at most 256 * 4 = 1024 bytes of the role are read. A
    // missing property leaves `value` null; one of another type gives zero items but still a
    // buffer, which has to be freed.
    if (XGetWindowProperty(d, children[i], role_atom, 0, 256, False, XA_STRING, &type, &format, &items, &after,
                           &value) != Success ||
        !value)
      continue;
    if (std::string(reinterpret_cast<char*>(value), items) == role) found.push_back(children[i]);
    XFree(value);
  }
  if (children) XFree(children);
  return found;
}

// Every window below `top`, depth first, `top` included.
void every_window(Display* d, Window top, std::vector<Window>& out) {
  // The window goes in before its children are asked for, so one that vanishes stays in the list;
  // its later reads fail and the callers skip it.
  out.push_back(top);
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, top, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) every_window(d, children[i], out);
  if (children) XFree(children);
}

std::string role_of(Display* d, Window w) {
  const Atom role_atom = XInternAtom(d, "WM_WINDOW_ROLE", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* value = nullptr;
  if (XGetWindowProperty(d, w, role_atom, 0, 256, False, XA_STRING, &type, &format, &items, &after, &value) != Success ||
      !value)
    return {};
  std::string role(reinterpret_cast<char*>(value), items);
  XFree(value);
  return role;
}

}  // namespace

std::optional<std::string> x_map_state_with_role(const std::string& display, const std::string& role) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> state;
  {
    IgnoreXErrors ignore(d);
    std::vector<Window> all;
    every_window(d, DefaultRootWindow(d), all);
    for (const Window w : all) {
      if (role_of(d, w) != role) continue;
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d, w, &a)) continue;
      // Unviewable means the window itself is mapped but an ancestor is not, such as a client
      // inside an unmapped frame.
      state = a.map_state == IsViewable ? "IsViewable" : a.map_state == IsUnviewable ? "IsUnviewable" : "IsUnMapped";
      break;
    }
  }
  XCloseDisplay(d);
  return state;
}

std::vector<XIconPlace> x_embedded_icons(const std::string& display) {
  std::vector<XIconPlace> icons;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return icons;
  {
    IgnoreXErrors ignore(d);
    const Atom info = XInternAtom(d, "_XEMBED_INFO", False);
    std::vector<Window> all;
    every_window(d, DefaultRootWindow(d), all);
    for (const Window w : all) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* value = nullptr;
      // Any type will do, since only the presence of the property counts; the value is freed
      // unread.
      if (XGetWindowProperty(d, w, info, 0, 2, False, AnyPropertyType, &type, &format, &items, &after, &value) != Success ||
          !value)
        continue;
      XFree(value);
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) continue;
      XIconPlace place{w, 0, 0, a.width, a.height};
      Window child;
      // The attributes give a position relative to the parent, so the window's own (0, 0) is
      // translated to the root instead.
      XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &place.x, &place.y, &child);
      icons.push_back(place);
    }
  }
  XCloseDisplay(d);
  return icons;
}

std::optional<XWindowFacts> x_window_with_role(const std::string& role) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  // Held in an optional so that reset() can end the guard, with its XSync, while the display is
  // still open.
  std::optional<IgnoreXErrors> ignore(std::in_place, d);
  std::optional<XWindowFacts> found;
  for (const Window w : windows_with_role(d, role)) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a)) continue;  // gone meanwhile
    found = XWindowFacts{a.width, a.height, a.depth, a.map_state == IsViewable, false};
    found->id = w;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &found->x, &found->y, &child);
    int event_base = 0, error_base = 0;
    if (XShapeQueryExtension(d, &event_base, &error_base)) {
      int n = 0, ordering = 0;
      // A window with no input shape of its own reports one rectangle, its default region. Without
      // the extension the count stays -1.
      XRectangle* rects = XShapeGetRectangles(d, w, ShapeInput, &n, &ordering);
      found->input_rectangles = n;
      if (rects) XFree(rects);
    }
    Atom type;
    int format;
    unsigned long items, after;
    Atom icon_atom = XInternAtom(d, "_NET_WM_ICON", False);
    unsigned char* icon = nullptr;
    if (XGetWindowProperty(d, w, icon_atom, 0, 4, False, XA_CARDINAL, &type, &format, &items, &after, &icon) ==
            Success &&
        icon) {
      // The property starts with width and height, so two items already show an icon; asking for
      // four units avoids fetching the pixels.
      found->has_icon = items >= 2;
      XFree(icon);
    }
    if (XWMHints* hints = XGetWMHints(d, w)) {
      found->has_icon = found->has_icon || (hints->flags & IconPixmapHint) != 0;
      XFree(hints);
    }
    XSizeHints size;
    long supplied = 0;
    if (XGetWMNormalHints(d, w, &size, &supplied) && (size.flags & PMinSize)) {
      found->min_width = size.min_width;
      found->min_height = size.min_height;
    }
    break;
  }
  ignore.reset();
  XCloseDisplay(d);
  return found;
}

std::string focus_window_with_role(const std::string& display, const std::string& role) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return "cannot open display " + display;
  std::optional<IgnoreXErrors> ignore(std::in_place, d);
  bool focused = false;
  for (const Window w : windows_with_role(d, role)) {
    XWindowAttributes a{};
    // Focusing a window that is not viewable is a BadMatch error, so those are passed over and the
    // search goes on.
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) continue;
    XRaiseWindow(d, w);
    XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    focused = true;
    break;
  }
  ignore.reset();
  XCloseDisplay(d);
  return focused ? "" : "no mapped window with the role " + role;
}

bool x_selection_owned(const std::string& display, const std::string& name) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  // Interning creates the atom if nobody has used the name yet; such a selection simply has no
  // owner.
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
  XCloseDisplay(d);
  return owned;
}

}  // namespace tova::testing
