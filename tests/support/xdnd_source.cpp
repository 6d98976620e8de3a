/*
 * Plays the source side of an XDND drag over a private X connection. A drag runs from enter(),
 * which takes the selection, picks the target and repeats positions until it accepts, to either
 * drop() or leave(). Replies and data requests arrive as events, and pump() is the loop that
 * handles them while a call waits; between calls nothing is served. What the handlers learn is
 * kept as flags in the shared state, which the waiting calls and the accessors read. The target
 * field doubles as the mark that a drag is under way.
 */
#include "support/xdnd_source.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <functional>

namespace tova::testing {

namespace {
constexpr long kOurVersion = 5;
// Versions before 3 are obsolete: no toolkit of today speaks them, nor reads their messages.
constexpr long kOldestVersion = 3;
}  // namespace

struct XdndSource::State {
  std::string type_name;
  std::string data;
  std::string error;
  Display* display = nullptr;
  Window root = None;
  Window window = None;  // the drag source, never mapped
  Atom aware = None, selection = None, enter = None, position = None, status = None, leave = None, drop = None,
       finished = None, copy = None, targets = None, type = None, stamp = None;

  Window target = None;  // the drag's current target
  long version = 0;
  Time time = CurrentTime;  // when the selection was taken
  int x = 0, y = 0;
  bool status_seen = false;
  bool accepted = false;
  bool finished_seen = false;
  bool finished_ok = false;
  int data_requests = 0;

  // The XDND version the window declares; 0 for none.
  long aware_version(Window w) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(display, w, aware, 0, 1, False, XA_ATOM, &actual, &format, &items, &after, &value) !=
            Success ||
        !value)
      return 0;
    // Xlib hands out format 32 items as an array of long, even where long has 64 bits, hence the
    // cast.
    const long v = actual == XA_ATOM && format == 32 && items == 1 ? *reinterpret_cast<long*>(value) : 0;
    XFree(value);
    return v;
  }

  // The outermost XDND-aware window under (x, y), going down from the root's children as the
  // protocol asks (a window manager's frame carries no XdndAware; the client inside it does).
  Window find_target(int px, int py) {
    Window parent = root;
    for (;;) {
      Window child = None;
      int cx = 0, cy = 0;
      // `child` is the mapped child of `parent` that holds the point. For a frame without
      // XdndAware around an aware client, the first round yields the frame and the second the
      // client; a point with no further child ends the search with None.
      if (!XTranslateCoordinates(display, root, parent, px, py, &cx, &cy, &child) || child == None) return None;
      if (aware_version(child) > 0) return child;
      parent = child;
    }
  }

  // The server's time now, from a change to a property of our own window.
  Time server_time() {
    // Appending zero bytes leaves the property as it is but still makes the server send a
    // PropertyNotify with its time. The wait below relies on PropertyChangeMask, selected when the
    // window was created.
    XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent e;
    XWindowEvent(display, window, PropertyChangeMask, &e);
    return e.xproperty.time;
  }

  void send(Atom message, long l1, long l2 = 0, long l3 = 0, long l4 = 0) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = display;
    e.xclient.window = target;
    e.xclient.message_type = message;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(window);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(display, target, False, NoEventMask, &e);
    XFlush(display);
  }

  void send_position() {
    status_seen = false;
    // x goes in the upper 16 bits and y in the lower: (100, 50) gives 100 * 65536 + 50 = 6553650.
    // The mask keeps the sign bits of a negative y out of x's half.
    send(position, 0, (static_cast<long>(x) << 16) | (y & 0xFFFF), static_cast<long>(time), static_cast<long>(copy));
  }

  // The data for the target, in the type asked for; any other request is refused.
  void answer(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    // None tells the requestor it was refused; it is replaced only after the answer has been
    // written to the requestor's window.
    reply.xselection.property = None;
    if (r.selection == selection && r.owner == window) {
      const Atom property = r.property != None ? r.property : r.target;  // None from obsolete clients
      if (r.target == type) {
        XChangeProperty(display, r.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        reply.xselection.property = property;
        ++data_requests;
      } else if (r.target == targets) {
        const Atom list[] = {targets, type};
        XChangeProperty(display, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 2);
        reply.xselection.property = property;
      }
    }
    XSendEvent(display, r.requestor, False, NoEventMask, &reply);
    XFlush(display);
  }

  void handle(const XEvent& e) {
    if (e.type == SelectionRequest) {
      answer(e.xselectionrequest);
    } else if (e.type == ClientMessage && static_cast<Window>(e.xclient.data.l[0]) == target && target != None) {
      // Both messages carry the target's window as their first item, so late answers from another
      // window do not get here; bit 0 of the second item means yes.
      if (e.xclient.message_type == status) {
        status_seen = true;
        accepted = (e.xclient.data.l[1] & 1) != 0;
      } else if (e.xclient.message_type == finished) {
        finished_seen = true;
        // Before version 5 a finish said nothing of success.
        finished_ok = version < 5 || (e.xclient.data.l[1] & 1) != 0;
      }
    }
  }

  // Handles events until `done` holds; false when the deadline passed first.
  bool pump(const std::function<bool()>& done, Deadline deadline) {
    for (;;) {
      // Events Xlib has already read no longer make the socket readable, so its queue is emptied
      // before poll() is called.
      while (XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        handle(e);
        if (done()) return true;
      }
      if (done()) return true;
      // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(display), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
  }
};

XdndSource::XdndSource(const std::string& display, std::string type, std::string data)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.type_name = std::move(type);
  s.data = std::move(data);
  s.display = XOpenDisplay(display.c_str());
  if (!s.display) {
    s.error = "cannot open the display " + display;
    return;
  }
  Display* d = s.display;
  s.root = DefaultRootWindow(d);
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  // InputOnly and never mapped: the window only serves to own the selection and to send and
  // receive messages. The event mask is what server_time() depends on.
  s.window = XCreateWindow(d, s.root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask,
                           &attributes);
  s.aware = XInternAtom(d, "XdndAware", False);
  s.selection = XInternAtom(d, "XdndSelection", False);
  s.enter = XInternAtom(d, "XdndEnter", False);
  s.position = XInternAtom(d, "XdndPosition", False);
  s.status = XInternAtom(d, "XdndStatus", False);
  s.leave = XInternAtom(d, "XdndLeave", False);
  s.drop = XInternAtom(d, "XdndDrop", False);
  s.finished = XInternAtom(d, "XdndFinished", False);
  s.copy = XInternAtom(d, "XdndActionCopy", False);
  s.targets = XInternAtom(d, "TARGETS", False);
  s.type = XInternAtom(d, s.type_name.c_str(), False);
  s.stamp = XInternAtom(d, "TOVALINE_TEST_XDND_TIME", False);
}

XdndSource::~XdndSource() {
  if (state_->display) {
    if (state_->window != None) XDestroyWindow(state_->display, state_->window);
    XCloseDisplay(state_->display);
  }
}

const std::string& XdndSource::error() const { return state_->error; }
bool XdndSource::finds_target(int x, int y) { return state_->error.empty() && state_->find_target(x, y) != None; }
bool XdndSource::accepted() const { return state_->accepted; }
bool XdndSource::drop_succeeded() const { return state_->finished_ok; }
int XdndSource::data_requests() const { return state_->data_requests; }

std::string XdndSource::enter(int x, int y, Deadline deadline) {
  State& s = *state_;
  if (!s.error.empty()) return s.error;
  if (s.target != None) return "a drag is under way";
  // The selection is taken before XdndEnter goes out, as the target may ask for the data at once.
  // The server ignores a claim whose time is older than the last change of owner, hence the
  // server's own time and the check of the result.
  s.time = s.server_time();
  XSetSelectionOwner(s.display, s.selection, s.window, s.time);
  if (XGetSelectionOwner(s.display, s.selection) != s.window) return "cannot own XdndSelection";
  const Window target = s.find_target(x, y);
  if (target == None) return "no XDND-aware window at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
  const long theirs = s.aware_version(target);
  if (theirs < kOldestVersion)
    return "the window at (" + std::to_string(x) + ", " + std::to_string(y) + ") speaks XDND version " +
           std::to_string(theirs);
  // Set only after every check passed, so an earlier return leaves no drag under way. From here on
  // a failed enter() keeps the target, and leave() or drop() is still needed to end the drag.
  s.target = target;
  s.version = std::min(theirs, kOurVersion);
  s.x = x;
  s.y = y;
  s.accepted = false;
  // The version sits in the top byte (5 << 24 = 83886080); bit 0 stays clear, which says that the
  // types fit in the message itself.
  s.send(s.enter, s.version << 24, static_cast<long>(s.type));
  s.send_position();
  // `nudge` flips between 1 and -1, so from x = 100 the positions sent are 100, 101, 100, 101
  // until the target accepts.
  for (int nudge = 1;; nudge = -nudge) {
    if (!s.pump([&s] { return s.status_seen; }, deadline)) return "no XdndStatus came";
    if (s.accepted) return "";
    // pump() reports a status even after the deadline, so a target that keeps refusing is given up
    // here.
    if (std::chrono::steady_clock::now() >= deadline) return "the target refused the drag";
    // The pointer moves by one pixel and back: the target answers each position.
    s.x += nudge;
    s.send_position();
  }
}

std::string XdndSource::leave() {
  State& s = *state_;
  if (s.target == None) return "no drag under way";
  s.send(s.leave, 0);
  XSync(s.display, False);
  s.target = None;
  return "";
}

std::string XdndSource::drop(Deadline deadline) {
  State& s = *state_;
  if (s.target == None) return "no drag under way";
  s.finished_seen = false;
  s.send(s.drop, 0, static_cast<long>(s.time));
  // The target stays set during the wait, since handle() compares messages with it; it is cleared
  // afterwards even when no finish came.
  const bool finished = s.pump([&s] { return s.finished_seen; }, deadline);
  s.target = None;
  return finished ? "" : "no XdndFinished came";
}

}  // namespace tova::testing
