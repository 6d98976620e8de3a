// Own windows out of a screen grab: unmapped for the grab and mapped back after it, except those
// the window host hid meanwhile. The hides' bookkeeping on its own, plain X windows under Xvfb, and
// a window of the GTK host hidden by the host during a grab.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "gui_desktop.h"
#include "platform/display_capture.h"
#include "platform/host_window_hides.h"
#include "support/x_windows.h"
#include "support/xvfb.h"

// Last: Xlib defines Status, None and Bool as macros.
#include <X11/Xlib.h>

namespace tova {
namespace {

using namespace std::chrono_literals;
using Windows = std::vector<std::uint32_t>;

// What map_back leaves to map, or nothing when it does not call at all.
std::optional<Windows> mapped_back(const HostWindowHides& hides, const Windows& windows, std::uint64_t mark) {
  std::optional<Windows> out;
  hides.map_back(windows, mark, [&out](const Windows& kept) { out = kept; });
  return out;
}

TEST(HostWindowHides, OnlyHidesSinceTheMarkKeepAWindowHidden) {
  HostWindowHides hides;
  int ran = 0;
  hides.hide(7, [&] { ++ran; });  // before the grab: the window was shown again since
  const std::uint64_t mark = hides.mark();
  hides.hide(8, [&] { ++ran; });
  EXPECT_EQ(ran, 2);
  EXPECT_GT(hides.mark(), mark);
  EXPECT_EQ(mapped_back(hides, {7, 8, 9}, mark), (Windows{7, 9}));
  EXPECT_EQ(mapped_back(hides, {8}, mark), std::nullopt);
  // A later grab is not bound by earlier hides.
  EXPECT_EQ(mapped_back(hides, {8}, hides.mark()), (Windows{8}));
  // A hide whose own work hides another window (a handler of the first, say) notes both.
  const std::uint64_t before = hides.mark();
  hides.hide(10, [&] { hides.hide(11, [] {}); });
  EXPECT_EQ(mapped_back(hides, {10, 11, 12}, before), (Windows{12}));
}

TEST(HostWindowHides, TheLastHideIsTimedOnceCarriedOut) {
  HostWindowHides hides;
  EXPECT_EQ(hides.last_hide_time(), std::nullopt);
  const auto before = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> during;
  hides.hide(3, [&] {
    std::this_thread::sleep_for(20ms);
    during = hides.last_hide_time();
  });
  // Not while the hide is still on its way to the window system.
  EXPECT_EQ(during, std::nullopt);
  const auto first = hides.last_hide_time();
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(*first - before, 20ms);
  hides.hide(4, [] {});
  EXPECT_GE(hides.last_hide_time(), first);
}

TEST(HostWindowHides, AHideWaitsUntilTheWindowsAreMappedBack) {
  HostWindowHides hides;
  const std::uint64_t mark = hides.mark();
  std::atomic<bool> mapping = false;
  std::atomic<bool> hide_saw_mapping = true;
  std::thread host;
  hides.map_back({5}, mark, [&](const Windows&) {
    mapping = true;
    host = std::thread([&] { hides.hide(5, [&] { hide_saw_mapping = mapping.load(); }); });
    std::this_thread::sleep_for(50ms);
    mapping = false;
  });
  host.join();
  // The host's hide came after the map: it is the one that holds.
  EXPECT_FALSE(hide_saw_mapping.load());
  EXPECT_EQ(mapped_back(hides, {5}, mark), std::nullopt);
}

class X11WindowHidingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }
  std::uint32_t shown_window() {
    Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 10, 10, 120, 80, 0, 0, 0);
    XMapWindow(dpy_, w);
    XSync(dpy_, False);
    return static_cast<std::uint32_t>(w);
  }
  bool viewable(std::uint32_t w) {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }
  // The host's hide, as the GTK host does it: unmapped on a connection of its own, carried out.
  void host_hides(std::uint32_t w) {
    host_window_hides().hide(w, [&] {
      XUnmapWindow(dpy_, w);
      XSync(dpy_, False);
    });
  }

  Display* dpy_ = nullptr;
};

TEST_F(X11WindowHidingTest, WindowsComeBackUnlessTheHostHidThemDuringTheGrab) {
  const std::uint32_t front = shown_window();
  const std::uint32_t hud = shown_window();
  const std::uint32_t never_shown = static_cast<std::uint32_t>(
      XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 10, 10, 0, 0, 0));
  XSync(dpy_, False);
  // Hidden by the host before the grab and shown again: that earlier hide does not count.
  host_hides(front);
  XMapWindow(dpy_, front);
  XSync(dpy_, False);
  ASSERT_TRUE(viewable(front));

  auto hiding = make_system_window_hiding();
  const Windows hidden = hiding->hide({front, hud, never_shown});
  EXPECT_EQ(hidden, (Windows{front, hud}));
  EXPECT_FALSE(viewable(front));
  EXPECT_FALSE(viewable(hud));

  host_hides(hud);  // the recording display hidden on capture, while the grab runs
  hiding->restore(hidden);
  EXPECT_TRUE(viewable(front));
  EXPECT_FALSE(viewable(hud));
  EXPECT_FALSE(viewable(never_shown));

  // Shown again by the host, the window takes part in the next grab as before.
  XMapWindow(dpy_, hud);
  XSync(dpy_, False);
  const Windows again = hiding->hide({hud});
  EXPECT_EQ(again, (Windows{hud}));
  hiding->restore(again);
  EXPECT_TRUE(viewable(hud));
}

using testing::GuiHostTest;

TEST_F(GuiHostTest, AWindowTheHostHidesDuringAGrabStaysHidden) {
  const std::string label = "hidden-during-grab";
  ensure_window(label);
  auto x_mapped = [&label](bool wanted) {
    for (int i = 0; i < 150; ++i) {
      auto x = testing::x_window_with_role(label);
      if (x && x->mapped == wanted) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(x_mapped(true));
  auto number = windows().native_window_number(label);
  ASSERT_TRUE(number) << number.error();

  // GTK unmaps a window it holds hidden as soon as it sees it mapped, so only the map requests
  // themselves show whether the window came back for a moment.
  Display* watcher = XOpenDisplay(nullptr);
  ASSERT_NE(watcher, nullptr);
  XSelectInput(watcher, *number, StructureNotifyMask);
  XSync(watcher, False);
  auto maps_seen = [watcher] {
    XSync(watcher, False);
    int maps = 0;
    while (XPending(watcher) > 0) {
      XEvent event;
      XNextEvent(watcher, &event);
      if (event.type == MapNotify) ++maps;
    }
    return maps;
  };

  auto hiding = make_system_window_hiding();
  const Windows hidden = hiding->hide({*number});
  ASSERT_EQ(hidden, (Windows{*number}));
  ASSERT_TRUE(windows().hide(label).ok());
  hiding->restore(hidden);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(maps_seen(), 0);
  const auto x = testing::x_window_with_role(label);
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->mapped);
  EXPECT_FALSE(*windows().is_visible(label));

  // The host shows it again; a grab the host leaves alone puts it back.
  ASSERT_TRUE(windows().show(label).ok());
  ASSERT_TRUE(x_mapped(true));
  EXPECT_EQ(maps_seen(), 1);
  const Windows again = hiding->hide({*number});
  ASSERT_EQ(again, (Windows{*number}));
  EXPECT_TRUE(x_mapped(false));
  hiding->restore(again);
  EXPECT_TRUE(x_mapped(true));
  EXPECT_EQ(maps_seen(), 1);
  EXPECT_TRUE(*windows().is_visible(label));
  XCloseDisplay(watcher);
}

}  // namespace
}  // namespace tova
