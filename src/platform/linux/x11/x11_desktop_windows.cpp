// The desktop's windows from the EWMH root properties: _NET_CLIENT_LIST_STACKING (bottom to top),
// _NET_ACTIVE_WINDOW, and per window _NET_WM_PID, _NET_WM_WINDOW_OPACITY and _NET_WM_WINDOW_TYPE.
#include <mutex>
#include <string>

#include "platform/desktop_windows.h"
#include "platform/linux/x11/x11_errors.h"

// Last: Xlib defines Status, None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tova {

namespace {

// Both queries share one connection, opened on first use, and hold mutex_ for their whole run,
// because they are const yet change the mutable members.
class X11DesktopWindows final : public DesktopWindows {
 public:
  ~X11DesktopWindows() override {
    if (!display_) return;
    x11::stop_ignoring_errors_on(display_);
    XCloseDisplay(display_);
  }

  // No display or no readable stacking property gives nullopt; a readable but empty list gives an
  // empty vector, so callers can tell unknown from none.
  std::optional<std::vector<DesktopWindow>> front_to_back() const override {
    std::lock_guard lock(mutex_);
    Display* dpy = display();
    if (!dpy) return std::nullopt;
    auto stacking = window_list(dpy, DefaultRootWindow(dpy), atom(dpy, "_NET_CLIENT_LIST_STACKING"));
    if (!stacking) return std::nullopt;
    std::vector<DesktopWindow> out;
    const Atom dock_type = atom(dpy, "_NET_WM_WINDOW_TYPE_DOCK");
    // Walked backwards to turn bottom-to-top into front-to-back: a property holding 5, 8, 9 comes
    // out as 9, 8, 5.
    for (auto it = stacking->rbegin(); it != stacking->rend(); ++it) {
      const Window w = *it;
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(dpy, w, &attributes)) continue;  // gone meanwhile
      int root_x = 0, root_y = 0;
      Window child = 0;
      // The attributes' own x and y are relative to the parent, which is often a window manager's
      // frame, so the window's corner (0, 0) is translated to root coordinates instead.
      XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &root_x, &root_y, &child);
      DesktopWindow window;
      window.id = static_cast<std::uint32_t>(w);
      window.x = root_x;
      window.y = root_y;
      window.width = attributes.width;
      window.height = attributes.height;
      if (auto pid = cardinals(dpy, w, atom(dpy, "_NET_WM_PID")); pid && !pid->empty())
        window.pid = static_cast<int>((*pid)[0]);
      // Opacity is a fraction of the full 32-bit range: 0xffffffff gives 1.0 and 0x80000000 about
      // 0.5. The mask drops upper bits that widening to a 64-bit long may have set by sign
      // extension.
      if (auto opacity = cardinals(dpy, w, atom(dpy, "_NET_WM_WINDOW_OPACITY")); opacity && !opacity->empty())
        window.opacity = static_cast<double>((*opacity)[0] & 0xffffffffUL) / 4294967295.0;
      // A window may list several types; one match is enough to mark it as a dock.
      if (auto types = atoms(dpy, w, atom(dpy, "_NET_WM_WINDOW_TYPE"))) {
        for (const Atom t : *types) window.dock = window.dock || t == dock_type;
      }
      out.push_back(window);
    }
    return out;
  }

  std::optional<int> active_process_id() const override {
    std::lock_guard lock(mutex_);
    Display* dpy = display();
    if (!dpy) return std::nullopt;
    auto active = window_list(dpy, DefaultRootWindow(dpy), atom(dpy, "_NET_ACTIVE_WINDOW"));
    // A window of 0 is how the property says that nothing is active.
    if (!active || active->empty() || active->front() == 0) return std::nullopt;
    auto pid = cardinals(dpy, active->front(), atom(dpy, "_NET_WM_PID"));
    if (!pid || pid->empty() || (*pid)[0] == 0) return std::nullopt;
    return static_cast<int>((*pid)[0]);
  }

 private:
  Display* display() const {
    // tried_ is set before the open, so a failure is remembered and later calls return null
    // without another attempt.
    if (!tried_) {
      tried_ = true;
      display_ = XOpenDisplay(nullptr);
      // A window may go away between the list and the questions about it.
      if (display_) x11::ignore_errors_on(display_);
    }
    return display_;
  }

  static Atom atom(Display* dpy, const char* name) { return XInternAtom(dpy, name, False); }

  // A 32-bit property of `type` as longs (Xlib widens format-32 items to long).
  static std::optional<std::vector<unsigned long>> property32(Display* dpy, Window w, Atom property, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A bounded read: the lists here hold a few hundred entries at most.
    if (XGetWindowProperty(dpy, w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) != Success)
      return std::nullopt;
    // An absent property still returns Success, but with no actual type, and another type fails
    // the test below; both leave out empty. A present property without items gives an empty
    // vector.
    std::optional<std::vector<unsigned long>> out;
    if (data && actual == type && format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      out.emplace(items, items + count);
    }
    // The items have been copied by now, so Xlib's buffer can go.
    if (data) XFree(data);
    return out;
  }
  static std::optional<std::vector<Window>> window_list(Display* dpy, Window w, Atom property) {
    auto items = property32(dpy, w, property, XA_WINDOW);
    if (!items) return std::nullopt;
    return std::vector<Window>(items->begin(), items->end());
  }
  static std::optional<std::vector<unsigned long>> cardinals(Display* dpy, Window w, Atom property) {
    return property32(dpy, w, property, XA_CARDINAL);
  }
  static std::optional<std::vector<Atom>> atoms(Display* dpy, Window w, Atom property) {
    auto items = property32(dpy, w, property, XA_ATOM);
    if (!items) return std::nullopt;
    return std::vector<Atom>(items->begin(), items->end());
  }

  mutable std::mutex mutex_;
  mutable bool tried_ = false;
  mutable Display* display_ = nullptr;
};

}  // namespace

std::shared_ptr<DesktopWindows> make_system_desktop_windows() { return std::make_shared<X11DesktopWindows>(); }

}  // namespace tova
