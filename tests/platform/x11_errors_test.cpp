// The trap of our X connections' errors at the very end of the process: a holder of one of our
// connections may close it from a static destructor that runs after every other static is gone,
// and its errors are still trapped then, not handed to Xlib's handler (which ends the process).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/x11/x11_errors.h"
#include "support/xvfb.h"

// Last: Xlib defines Status, None and Bool as macros.
#include <X11/Xlib.h>

namespace tova {
namespace {

// Made before every static without a priority, so ended after all of them, as the process's
// shortcut backend or selection copier may be. Its end makes a request that the server refuses and
// closes the connection; the process ends with 0 only when the trap kept that refusal.
struct LateConnection {
  Display* display = nullptr;
  ~LateConnection() {
    if (!display) return;
    // An id of our own that names no window: the server answers BadWindow.
    XMapWindow(display, XAllocID(display));
    XSync(display, False);
    const int code = x11::take_error(display);
    x11::stop_ignoring_errors_on(display);
    XCloseDisplay(display);
    std::fprintf(stderr, "late connection: error code %d\n", code);
    std::fflush(stderr);
    _exit(code == BadWindow ? 0 : 3);
  }
};
__attribute__((init_priority(101))) LateConnection g_late_connection;

TEST(X11ErrorTrapDeathTest, AConnectionClosedAfterEveryOtherStaticStillHasItsErrorsTrapped) {
  // A fresh process whose statics all end at its exit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto open_then_exit = [] {
    // A server of the child's own: it must outlive the child's statics, and it ends with the child.
    const testing::XDisplay server = testing::start_xvfb("640x480x24");
    if (!server.error.empty()) {
      std::fprintf(stderr, "%s\n", server.error.c_str());
      std::exit(4);
    }
    g_late_connection.display = XOpenDisplay(server.name.c_str());
    if (!g_late_connection.display) std::exit(5);
    x11::ignore_errors_on(g_late_connection.display);
    std::exit(0);
  };
  EXPECT_EXIT(open_then_exit(), ::testing::ExitedWithCode(0), "late connection: error code 3");
}

}  // namespace
}  // namespace tova
