/*
 * Runs a small X client inside the test process, with two windows and a thread that answers key
 * presses and selection requests. The constructor does its setup on one connection and then hands
 * that connection to the thread, which is its only user until the destructor has joined it.
 * Control+C makes the thread claim CLIPBOARD, and the requests that follow are served from the
 * content held at that moment. Tests talk to the thread through atomic counters and through the
 * mutex around that content.
 */
#include "support/x_copy_target.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

// Last: Xlib defines Status, None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace tova::testing {

struct XCopyTarget::State {
  Options options;
  std::string error;
  Display* dpy = nullptr;
  Window window = 0;
  Window other = 0;  // a second window that can take the focus
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int> copies{0};
  std::atomic<int> keys{0};
  mutable std::mutex mutex;  // guards options.on_copy

  Atom atom(const char* name) const { return XInternAtom(dpy, name, False); }

  // A requestor waits for this event after asking for a selection. A `property` of None tells it
  // the conversion was refused; otherwise the data must already be stored there.
  void reply(const XSelectionRequestEvent& request, Atom property) {
    XEvent out{};
    out.xselection.type = SelectionNotify;
    out.xselection.requestor = request.requestor;
    out.xselection.selection = request.selection;
    out.xselection.target = request.target;
    out.xselection.property = property;
    out.xselection.time = request.time;
    XSendEvent(dpy, request.requestor, False, NoEventMask, &out);
    XFlush(dpy);
  }

  // The content is looked up at each request, not at the key press, so a later set_on_copy also
  // changes what an already owned CLIPBOARD delivers.
  void serve(const XSelectionRequestEvent& request) {
    Targets targets;
    if (request.selection == XA_PRIMARY) {
      if (options.primary_text) targets = {{"UTF8_STRING", *options.primary_text}, {"STRING", *options.primary_text}};
    } else {
      std::lock_guard lock(mutex);
      targets = options.on_copy;
    }
    // Old clients may leave the property out; by the selection convention the target's own name is
    // used then.
    const Atom property = request.property == None ? request.target : request.property;
    if (request.target == atom("TARGETS")) {
      std::vector<Atom> list{atom("TARGETS")};
      for (const auto& t : targets) list.push_back(atom(t.first.c_str()));
      // Xlib takes format 32 data as an array of longs, which is the size of an Atom, so the list
      // goes in unconverted. With one entry in `targets` it holds two atoms, TARGETS itself first.
      XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply(request, property);
      return;
    }
    for (const auto& t : targets) {
      if (atom(t.first.c_str()) != request.target) continue;
      XChangeProperty(dpy, request.requestor, property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(t.second.data()), static_cast<int>(t.second.size()));
      reply(request, property);
      return;
    }
    reply(request, None);
  }

  void loop() {
    while (!stop) {
      if (XPending(dpy) == 0) {
        // The short wait bounds how long a stop request goes unnoticed: about 10 ms on an idle
        // connection.
        pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
        ::poll(&fd, 1, 10);
        continue;
      }
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == KeyPress) {
        ++keys;
        // Index 0 is the key's unshifted symbol, so Control+Shift+C counts as a copy too.
        const KeySym symbol = XLookupKeysym(&event.xkey, 0);
        if (symbol == XK_c && (event.xkey.state & ControlMask)) {
          bool answers = false;
          {
            std::lock_guard lock(mutex);
            answers = !options.on_copy.empty();
          }
          // Without content the selection stays with its present owner, yet the press is still
          // counted below.
          if (answers) XSetSelectionOwner(dpy, atom("CLIPBOARD"), window, event.xkey.time);
          XFlush(dpy);
          // Counted last, so whoever sees the new count knows that the claim on CLIPBOARD has
          // already been sent.
          ++copies;
        }
      } else if (event.type == SelectionRequest) {
        serve(event.xselectionrequest);
      }
    }
  }

  Window make_window(int x) {
    const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, 10, 200, 100, 0, 0, 0);
    long pid = static_cast<long>(::getpid());
    XChangeProperty(dpy, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    // Selected before mapping; otherwise the MapNotify awaited below might never be delivered.
    XSelectInput(dpy, w, KeyPressMask | StructureNotifyMask);
    XMapWindow(dpy, w);
    // Focus goes only to a viewable window.
    XEvent event;
    do XWindowEvent(dpy, w, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    return w;
  }
};

XCopyTarget::XCopyTarget(Options options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  s.dpy = XOpenDisplay(nullptr);
  if (!s.dpy) {
    s.error = "cannot open the display";
    return;
  }
  s.other = s.make_window(400);
  s.window = s.make_window(10);
  // The class hint wants writable strings, hence this copy.
  std::string name = s.options.wm_class;
  XClassHint hint{};
  hint.res_name = name.data();
  hint.res_class = name.data();
  XSetClassHint(s.dpy, s.window, &hint);
  long active = static_cast<long>(s.window);
  XChangeProperty(s.dpy, DefaultRootWindow(s.dpy), s.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&active), 1);
  XSetInputFocus(s.dpy, s.window, RevertToParent, CurrentTime);
  if (s.options.primary_text) XSetSelectionOwner(s.dpy, XA_PRIMARY, s.window, CurrentTime);
  // Waits until the server has handled the requests above, so focus and ownership are settled
  // before the thread takes over.
  XSync(s.dpy, False);
  s.thread = std::thread([&s] { s.loop(); });
}

XCopyTarget::~XCopyTarget() {
  State& s = *state_;
  if (!s.dpy) return;
  // The thread must end before the calls below use its connection.
  s.stop = true;
  if (s.thread.joinable()) s.thread.join();
  XDeleteProperty(s.dpy, DefaultRootWindow(s.dpy), s.atom("_NET_ACTIVE_WINDOW"));
  XDestroyWindow(s.dpy, s.window);
  XDestroyWindow(s.dpy, s.other);
  XSync(s.dpy, False);
  XCloseDisplay(s.dpy);
}

const std::string& XCopyTarget::error() const { return state_->error; }

void XCopyTarget::set_on_copy(Targets targets) {
  std::lock_guard lock(state_->mutex);
  state_->options.on_copy = std::move(targets);
}

int XCopyTarget::copy_presses() const { return state_->copies.load(); }
int XCopyTarget::key_presses() const { return state_->keys.load(); }

bool XCopyTarget::wait_for_copy_presses(int n) const {
  // At most 300 rounds of 10 ms, so about three seconds before giving up.
  for (int i = 0; i < 300; ++i) {
    if (state_->copies.load() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void XCopyTarget::move_focus_elsewhere() {
  // On a connection of its own: the window's connection belongs to its thread.
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  XSetInputFocus(dpy, state_->other, RevertToParent, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

}  // namespace tova::testing
