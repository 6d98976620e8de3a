// The selection copy on X11, on a display connection of its own: key state from XQueryKeymap, the
// active window from the window manager's _NET_ACTIVE_WINDOW and its _NET_WM_PID, the keystroke
// as Control+C through XTest. A terminal (by WM_CLASS) gets no keystroke: its PRIMARY selection is
// read instead.
#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard_host.h"
#include "platform/linux/x11/x11_errors.h"
#include "platform/selection_copy.h"

// Last: Xlib defines Status, None, Bool and Success as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tova {

namespace {

using SteadyClock = std::chrono::steady_clock;
// How long the owner of PRIMARY may take to answer (and between two increments).
constexpr auto kPrimaryAnswerLimit = std::chrono::seconds(1);

class X11SelectionCopier final : public SelectionCopier {
 public:
  ~X11SelectionCopier() override {
    if (!display_) return;
    if (window_) XDestroyWindow(display_, window_);
    x11::stop_ignoring_errors_on(display_);
    XCloseDisplay(display_);
  }

  bool may_post_events() override {
    std::lock_guard lock(mutex_);
    Display* dpy = display();
    return dpy && has_xtest(dpy);
  }

  bool is_key_down(SelectionKey key) override {
    std::lock_guard lock(mutex_);
    Display* dpy = display();
    if (!dpy) return false;
    const auto symbols = keysyms_of(key);
    if (symbols.empty()) return false;
    char keys[32] = {};
    XQueryKeymap(dpy, keys);
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(dpy, &min_code, &max_code);
    // A key symbol may sit on several keys; any of them down counts.
    for (int code = min_code; code <= max_code; ++code) {
      if (!(keys[code / 8] & (1 << (code % 8)))) continue;
      for (const KeySym symbol : symbols)
        if (key_has_symbol(dpy, static_cast<KeyCode>(code), symbol)) return true;
    }
    return false;
  }

  std::uint64_t frontmost_process() override {
    std::lock_guard lock(mutex_);
    Display* dpy = display();
    if (!dpy) return 0;
    const Window active = active_window(dpy);
    return active ? process_of(dpy, active) : 0;
  }

  CopyRequest request_copy(std::uint64_t target) override {
    std::lock_guard lock(mutex_);
    Display* dpy = display();
    if (!dpy) return CopyRequest{CopyRequestStatus::Unavailable, std::nullopt};
    const Window active = active_window(dpy);
    if (target == 0 || !active || process_of(dpy, active) != target || !focus_lies_in(dpy, active))
      return CopyRequest{CopyRequestStatus::FocusChanged, std::nullopt};
    if (is_terminal(dpy, active)) return CopyRequest{CopyRequestStatus::TerminalSelection, primary_text(dpy)};
    if (!has_xtest(dpy)) return CopyRequest{CopyRequestStatus::Unavailable, std::nullopt};
    const KeyCode control = XKeysymToKeycode(dpy, XK_Control_L);
    const KeyCode c = XKeysymToKeycode(dpy, XK_c);
    if (control == 0 || c == 0) return CopyRequest{CopyRequestStatus::Unavailable, std::nullopt};
    x11::take_error(dpy);
    XTestFakeKeyEvent(dpy, control, True, CurrentTime);
    XTestFakeKeyEvent(dpy, c, True, CurrentTime);
    XTestFakeKeyEvent(dpy, c, False, CurrentTime);
    XTestFakeKeyEvent(dpy, control, False, CurrentTime);
    XSync(dpy, False);
    if (x11::take_error(dpy) != 0) return CopyRequest{CopyRequestStatus::Unavailable, std::nullopt};
    return CopyRequest{CopyRequestStatus::KeystrokeSent, std::nullopt};
  }

  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  Display* display() {
    if (!tried_) {
      tried_ = true;
      display_ = XOpenDisplay(nullptr);
      // Windows may go away between two questions about them.
      if (display_) x11::ignore_errors_on(display_);
    }
    return display_;
  }

  static Atom atom(Display* dpy, const char* name) { return XInternAtom(dpy, name, False); }

  static bool has_xtest(Display* dpy) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor);
  }

  static std::vector<KeySym> keysyms_of(SelectionKey key) {
    switch (key) {
      case SelectionKey::RightCommand:
        return {XK_Super_R};
      case SelectionKey::Command:
        return {XK_Super_L};
      case SelectionKey::Shift:
        return {XK_Shift_L};
      case SelectionKey::RightShift:
        return {XK_Shift_R};
      case SelectionKey::Option:
        return {XK_Alt_L};
      case SelectionKey::RightOption:
        return {XK_Alt_R};
      case SelectionKey::Control:
        return {XK_Control_L};
      case SelectionKey::RightControl:
        return {XK_Control_R};
      case SelectionKey::Function:
        return {};
      case SelectionKey::C:
        return {XK_c, XK_C};
    }
    return {};
  }

  static bool key_has_symbol(Display* dpy, KeyCode code, KeySym symbol) {
    int per_code = 0;
    KeySym* symbols = XGetKeyboardMapping(dpy, code, 1, &per_code);
    if (!symbols) return false;
    bool found = false;
    for (int i = 0; i < per_code && !found; ++i) found = symbols[i] == symbol;
    XFree(symbols);
    return found;
  }

  static std::optional<unsigned long> first_item(Display* dpy, Window w, Atom property, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, property, 0, 1, False, type, &actual, &format, &count, &after, &data) != Success)
      return std::nullopt;
    std::optional<unsigned long> out;
    if (data && actual == type && format == 32 && count >= 1) out = reinterpret_cast<const unsigned long*>(data)[0];
    if (data) XFree(data);
    return out;
  }

  static Window active_window(Display* dpy) {
    auto w = first_item(dpy, DefaultRootWindow(dpy), atom(dpy, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
    return w ? static_cast<Window>(*w) : 0;
  }

  static std::uint64_t process_of(Display* dpy, Window w) {
    auto pid = first_item(dpy, w, atom(dpy, "_NET_WM_PID"), XA_CARDINAL);
    return pid && *pid > 0 ? static_cast<std::uint64_t>(*pid & 0xffffffffUL) : 0;
  }

  // Whether `w` is `ancestor` or lies inside it.
  static bool lies_in(Display* dpy, Window w, Window ancestor) {
    const Window root = DefaultRootWindow(dpy);
    for (int depth = 0; w && w != root && depth < 64; ++depth) {
      if (w == ancestor) return true;
      Window root_out = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(dpy, w, &root_out, &parent, &children, &count)) return false;
      if (children) XFree(children);
      w = parent;
    }
    return false;
  }

  static bool focus_lies_in(Display* dpy, Window active) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus == None) return false;
    if (focus == PointerRoot) {
      // The keyboard follows the pointer: the deepest window under it.
      Window at = DefaultRootWindow(dpy);
      for (int depth = 0; depth < 64; ++depth) {
        Window root_out = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(dpy, at, &root_out, &child, &rx, &ry, &wx, &wy, &mask) || child == None) break;
        at = child;
      }
      focus = at;
    }
    return lies_in(dpy, focus, active);
  }

  static bool is_terminal(Display* dpy, Window w) {
    XClassHint hint{};
    if (!XGetClassHint(dpy, w, &hint)) return false;
    const bool terminal = (hint.res_name && is_terminal_window_class(hint.res_name)) ||
                          (hint.res_class && is_terminal_window_class(hint.res_class));
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return terminal;
  }

  Window own_window(Display* dpy) {
    if (!window_) {
      XSetWindowAttributes attributes{};
      attributes.event_mask = PropertyChangeMask;
      window_ = XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                              CWEventMask, &attributes);
    }
    return window_;
  }

  // Waits for an event of `type` on the own window that `match` accepts, until the deadline.
  template <typename Match>
  bool wait_for(Display* dpy, int type, SteadyClock::time_point deadline, XEvent& event, Match match) {
    for (;;) {
      while (XCheckTypedWindowEvent(dpy, window_, type, &event))
        if (match(event)) return true;
      const auto now = SteadyClock::now();
      if (now >= deadline) return false;
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      ::poll(&fd, 1, static_cast<int>(std::max<long long>(1, std::min<long long>(left, 50))));
      XEventsQueued(dpy, QueuedAfterReading);
    }
  }

  // Reads and deletes the property; none when it is missing or not of `want` (any when 0).
  static std::optional<std::pair<Atom, std::string>> take_property(Display* dpy, Window w, Atom property) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const long max_longs = static_cast<long>(kMaxClipboardTransfer / 4);
    if (XGetWindowProperty(dpy, w, property, 0, max_longs, True, AnyPropertyType, &actual, &format, &count, &after,
                           &data) != Success)
      return std::nullopt;
    std::optional<std::pair<Atom, std::string>> out;
    if (actual != None) {
      const std::size_t unit = format == 16 ? sizeof(short) : format == 32 ? sizeof(long) : 1;
      out.emplace(actual, std::string(reinterpret_cast<const char*>(data), data ? count * unit : 0));
    }
    if (data) XFree(data);
    return out;
  }

  // The text of the PRIMARY selection as UTF-8; none when nobody owns it or it holds no text.
  std::optional<std::string> primary_text(Display* dpy) {
    if (XGetSelectionOwner(dpy, XA_PRIMARY) == None) return std::nullopt;
    const Window w = own_window(dpy);
    const Atom into = atom(dpy, "TOVA_PRIMARY_TEXT");
    const Atom incr = atom(dpy, "INCR");
    for (const Atom target : {atom(dpy, "UTF8_STRING"), XA_STRING}) {
      XEvent event;
      while (XCheckTypedWindowEvent(dpy, w, SelectionNotify, &event)) {
      }
      XDeleteProperty(dpy, w, into);
      XConvertSelection(dpy, XA_PRIMARY, target, into, w, CurrentTime);
      XFlush(dpy);
      if (!wait_for(dpy, SelectionNotify, SteadyClock::now() + kPrimaryAnswerLimit, event,
                    [&](const XEvent& e) { return e.xselection.selection == XA_PRIMARY; }))
        return std::nullopt;
      if (event.xselection.property == None) continue;
      auto value = take_property(dpy, w, into);
      if (!value) continue;
      std::string bytes;
      if (value->first == incr) {
        // Sent in pieces: each new value of the property is the next piece, an empty one ends it.
        XFlush(dpy);
        for (;;) {
          if (!wait_for(dpy, PropertyNotify, SteadyClock::now() + kPrimaryAnswerLimit, event, [&](const XEvent& e) {
                return e.xproperty.atom == into && e.xproperty.state == PropertyNewValue;
              }))
            return std::nullopt;
          auto piece = take_property(dpy, w, into);
          XFlush(dpy);
          if (!piece || piece->second.empty()) break;
          if (bytes.size() + piece->second.size() > kMaxClipboardTransfer) return std::nullopt;
          bytes += piece->second;
        }
      } else {
        bytes = std::move(value->second);
      }
      if (target == XA_STRING) return latin1_to_utf8(bytes);
      return bytes;
    }
    return std::nullopt;
  }

  std::mutex mutex_;
  bool tried_ = false;
  Display* display_ = nullptr;
  Window window_ = 0;
};

}  // namespace

std::shared_ptr<SelectionCopier> make_system_selection_copier() { return std::make_shared<X11SelectionCopier>(); }

}  // namespace tova
