// The desktop's windows as the window manager lists them, read from root properties that the test
// sets itself under Xvfb (which runs no window manager).
#include <gtest/gtest.h>

#include <vector>

#include "platform/desktop_windows.h"
#include "support/xvfb.h"

// Last: Xlib defines Status, None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tova {
namespace {

class DesktopWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (!dpy_) return;
    XDeleteProperty(dpy_, DefaultRootWindow(dpy_), atom("_NET_CLIENT_LIST_STACKING"));
    XDeleteProperty(dpy_, DefaultRootWindow(dpy_), atom("_NET_ACTIVE_WINDOW"));
    XCloseDisplay(dpy_);
  }
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }
  Window window(int x, int y, int w, int h, long pid) {
    Window win = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, 0, 0);
    XChangeProperty(dpy_, win, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    return win;
  }
  void set_windows(Atom property, std::vector<Window> list) {
    std::vector<long> items(list.begin(), list.end());
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), property, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(items.data()), static_cast<int>(items.size()));
    XSync(dpy_, False);
  }

  Display* dpy_ = nullptr;
};

TEST_F(DesktopWindowsTest, FrontToBackWithOwnersOpacityAndDocks) {
  auto desktop = make_system_desktop_windows();
  // No window manager list: nothing is known.
  EXPECT_EQ(desktop->front_to_back(), std::nullopt);
  EXPECT_EQ(desktop->active_process_id(), std::nullopt);

  const Window bottom = window(10, 20, 300, 200, 4001);
  const Window top = window(50, 60, 100, 80, 4002);
  const Window panel = window(0, 0, 640, 30, 4003);
  const Window gone = window(0, 0, 10, 10, 4004);
  long half = 0x7fffffff;
  XChangeProperty(dpy_, top, atom("_NET_WM_WINDOW_OPACITY"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&half), 1);
  long dock = static_cast<long>(atom("_NET_WM_WINDOW_TYPE_DOCK"));
  XChangeProperty(dpy_, panel, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dock), 1);
  XDestroyWindow(dpy_, gone);
  // Bottom to top, as the window manager keeps it; a window that went away is passed over.
  set_windows(atom("_NET_CLIENT_LIST_STACKING"), {bottom, gone, top, panel});
  set_windows(atom("_NET_ACTIVE_WINDOW"), {top});

  auto listed = desktop->front_to_back();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, static_cast<std::uint32_t>(panel));
  EXPECT_TRUE((*listed)[0].dock);
  EXPECT_EQ((*listed)[1].id, static_cast<std::uint32_t>(top));
  EXPECT_EQ((*listed)[1].pid, 4002);
  ASSERT_TRUE((*listed)[1].opacity);
  EXPECT_NEAR(*(*listed)[1].opacity, 0.5, 0.001);
  EXPECT_FALSE((*listed)[1].dock);
  EXPECT_EQ((*listed)[2].pid, 4001);
  EXPECT_EQ((*listed)[2].width, 300);
  EXPECT_EQ((*listed)[2].height, 200);
  EXPECT_FALSE((*listed)[2].opacity);
  EXPECT_EQ(desktop->active_process_id(), 4002);
}

}  // namespace
}  // namespace tova
